// The engine's run-time record of one account, the table of all ten, and the free-disk value of the poll.
//
// The poll (KeepAlive) takes a record; the engine fills the table at configuration time and appends an
// account while it runs (InitUserAcct, ClientSetUserAccounts, ClientAddUserAccount live in the engine).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

struct JobStru;

// Job slots per account, shared by uploads and downloads.
constexpr int MAX_JOBS_PER_QUEUE = 5;
// Records in the account table.
constexpr int MAX_USER_ACCTS = 10;

// Buffer sizes of the record's texts (including the terminating NUL). The password holds what the
// account store holds (255 characters), so a long password is never cut short on its way to the server.
constexpr int USER_ACCT_UID_SIZE = 256;
constexpr int USER_ACCT_PASSWORD_SIZE = 256;
// The longest password the whole chain carries, in bytes of UTF-8: the accounts window, the account
// store, the keyring and the engine's record all refuse a longer one rather than cut it.
constexpr size_t kMaxPasswordBytes = 255;
static_assert(kMaxPasswordBytes + 1 == USER_ACCT_PASSWORD_SIZE);
constexpr int USER_ACCT_ACCOUNT_SIZE = 256;
constexpr int USER_ACCT_EMAIL_SIZE = 256;

// Make records value-initialised (new USER_ACCT_INFO()), never by memset: some fields are atomics.
struct USER_ACCT_INFO {
    char uid[USER_ACCT_UID_SIZE];            // user id given by the control server; sent as "UID"
    char password[USER_ACCT_PASSWORD_SIZE];  // in clear in memory; never logged
    char account[USER_ACCT_ACCOUNT_SIZE];    // account identifier: the e-mail followed by "/PC"
    char email[USER_ACCT_EMAIL_SIZE];        // also the name of the account's directory under KXRootDir
    std::atomic<uint32_t> nextCheckTime;     // seconds since 1970 when the next poll is due
    std::atomic<int32_t> quota;              // kilobytes from the last accepted poll; -1 = not known yet
    std::atomic<int32_t> start;              // 1 until the first poll of the run that the server accepted
    std::atomic<int32_t> repairDue;          // 1 for an account that joined the running engine, until the engine
                                             // gave its folders the repair a start gives
    JobStru* jobs[MAX_JOBS_PER_QUEUE];       // job slots; a slot is free when its record's status is 0
    pthread_t jobThreads[MAX_JOBS_PER_QUEUE];
};

// The account table: all ten records are made at configuration time; the first totalUserAccts are in use.
// A record is complete before the count is raised to cover it.
extern USER_ACCT_INFO* userAccts[MAX_USER_ACCTS];
extern std::atomic<int> totalUserAccts;

// Free kilobytes under KXRootDir as measured before the last poll (0 before the first).
extern std::atomic<unsigned long> gDiskSpace;
