// Engine thread: start-up, the one-second main loop, the stop, and the functions the user interface calls.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

struct USER_ACCT_INFO;
struct JobStru;
struct AccountList;

// The client's own version, logged at start and compared by the version check.
constexpr const char* kClientVersion = "1.10";
// Seconds between two polls of an account, and the spread of the first polls after start.
constexpr int kPollIntervalSeconds = 1800;
// A folder scan runs when more seconds than this have passed since the last one (or on reminder).
constexpr uint32_t kScanIntervalSeconds = 120;
// The buffer size the quota text is meant for.
constexpr size_t kQuotaTextSize = 1024;

// Set by ClientNotifyShutdown and by the SIGINT handler; the main loop stops when it sees it.
extern std::atomic<int> gShutdown;
// When the last folder scan ended (seconds since 1970, 0 before the first).
extern std::atomic<uint32_t> gLastScanDiskTime;

// --- Configuration, before the engine thread starts -------------------------------------------------------

// Copies the machine identifier into gMachineID (cut to its field).
int ClientSetMachineId(const char* machineId);
// Copies the client root directory into KXRootDir; a path longer than the field is refused (-1).
int ClientSetKXRootDir(const char* path);

// One account as the account list holds it.
struct ClientAccountEntry {
    const char* email;
    const char* account;   // the e-mail followed by "/PC"
    const char* password;
    const char* uid;
};
// Makes the 10 account records and copies the first count entries into them (count is clamped to 0..10).
int ClientSetUserAccountEntries(const ClientAccountEntry* entries, int count);
// The account list's form of the above; list may be none (no accounts). The list is not kept. An account
// without a password (the keyring could not give it at load) is asked of the keyring once more; when it
// still has none it is left out, and the engine's start names it in the log and in an alert.
int ClientSetUserAccounts(const AccountList* list);
// Names each account ClientSetUserAccounts left out for want of a password, once: a log line and an alert
// (which blocks until dismissed). The engine's start calls it once its log is open.
void ClientReportAccountsWithoutPassword();

// --- While the engine runs ---------------------------------------------------------------------------------

// Appends a newly registered account (first polled one poll interval later, EnginePollInterval) and
// creates its folders. An account the engine serves already (removed and registered again in this run)
// keeps its one record, which takes the new user id and password. Returns 0 when the engine took the
// account (also when one of its folders could not be made or is a link, which is then left unused), or -1
// when all 10 records are in use, a text is missing or too long, or the e-mail is served under another
// account identifier.
int ClientAddUserAccount(const char* email, const char* account, const char* password, const char* uid);
// 1 when the engine serves the account (by its identifier, the e-mail followed by "/PC"), else 0.
int ClientHasUserAccount(const char* account);
// 1 when the account was left out of the engine for want of a password (ClientSetUserAccounts) and has
// not been brought in since: its messages wait and it is not checked. Handing it to ClientAddUserAccount
// with a password that works brings it in.
int ClientIsAccountLeftOut(const char* account);
// Send & Receive: every account is polled at the next pass at least 2 seconds on, and every running
// transfer's remaining wait is cut to 2 seconds. Takes jobsMutex for the walk of the slots.
int ClientGuiCheckAccountMails();
// Asks the engine to stop; returns at once.
int ClientNotifyShutdown();
// The quota lines of all accounts ("%s: %1.3f GB\n"), always NUL-terminated within textSize (lines that do
// not fit are left out whole). 0, or -350 with the one-line notice when a quota is not known yet.
int UserCheckQuota(char* text, size_t textSize = kQuotaTextSize);

// --- Engine internals shared with the worker and the control-server client ---------------------------------

// Fills a value-initialised record: empty texts, next poll one poll interval on, quota -1, start 1, five
// free slots.
int InitUserAcct(USER_ACCT_INFO* record);
// What a start does to each account's folders before its first scan: makes missing folders, repairs the
// transfer folders' messages cut off by an earlier run and finishes cut-off unpackings in the Inbox.
// Engine thread only, while no transfer of the account runs.
void RepairAccountFolders(USER_ACCT_INFO* record);
// Finishes the deletes cut short in the root or in one folder below it (a real folder only); how many went.
int FinishCutRemovalsIn(const std::string& folder);
// Creates the client root and the account's folders; makes the root the current directory.
int CheckKXDirectories(USER_ACCT_INFO* record);
// 1 and the account's user id and password, or 0 with the buffers untouched. The short form needs buffers
// of at least USER_ACCT_UID_SIZE and USER_ACCT_PASSWORD_SIZE bytes.
int GetUserIdPasswdByAcct(const char* account, char* uid, size_t uidSize, char* password, size_t passwordSize);
int GetUserIdPasswdByAcct(const char* account, char* uid, char* password);

// Blocks SIGPIPE and SIGALRM for the calling thread and starts the signal waiter.
void MCSignalHandlerSetup();
// Body of the signal waiter: takes the blocked signals with sigwait and logs them, for ever.
void* MCThreadSignalWaiter(void* set);

// The engine thread's body: start-up, main loop, stop. Ends the process (status 0) instead of returning.
[[noreturn]] void ClientMain();
// Starts a detached thread running ClientMain; 0, or -1 when the thread cannot be made.
int ClientStartEngineThread();

// --- Pieces of ClientMain, also used by the tests -----------------------------------------------------------

// Start-up steps up to the main loop (jobsMutex exists statically, so nothing is made here).
void EngineStartUp();
// One pass of the main loop: returns 1 when the shutdown flag was seen (nothing else done), else 0.
// sleepSeconds is the pass's sleep (1 in the engine).
int EngineMainLoopPass(unsigned sleepSeconds = 1);
// The stop: log, unsubscribe, clean up the socket layers, flush and end the process with status 0.
[[noreturn]] void EngineStop();

// Seconds since 1970 as the engine sees them (an installed clock for tests, else the system clock).
uint32_t EngineNow();
using EngineClockFn = uint32_t (*)();
void EngineSetClock(EngineClockFn clock);   // none restores the system clock

// The poll the main loop sends for each account (KeepAlive unless replaced, for tests).
using EnginePollFn = int (*)(USER_ACCT_INFO* record, const char* uid, const char* password);
void EngineSetPollFunction(EnginePollFn fn);   // none restores KeepAlive
// Seconds between polls: setting PollInterval (1..1800), 1800 by default. Also bounds the first polls'
// random spread after start.
int EnginePollInterval();
