// The diagnostic driver: a command-line program that exercises the control-server requests against a
// live server (register an account, poll it, register and report jobs) in fixed test modes or from an
// interactive menu on standard input and output.
//
//   qb_testing_suite [--default-password PW] [--verbose] [<mode> <acctEmail> [acctPass] [send|receive]]
//
// Modes (searched for as part of the first argument, in this order): regtest, autotest, jobtest,
// usertest; anything else, or no argument, opens the menu. The password defaults to the setting
// DefaultPassword (environment QUARRYBOX_DefaultPassword, or --default-password). The run works in a
// private folder made at start (client root, log, test files) that is removed at the end.
//
// RunTestingSuite is the full driver. This program also brings its own TestingSuite, which forwards to
// it, so the engine's one call without arguments keeps its meaning: log the entry line and return 0.
#pragma once

#include <string>

struct UserProfile;
struct USER_ACCT_INFO;

int RunTestingSuite(int argc, char** argv);

// The private work folder of this run (set once by main).
void SetTestingSuiteWorkDir(const std::string& dir);
const std::string& TestingSuiteWorkDir();
// The password used when none is given: the option's value when set, else the DefaultPassword setting.
void SetDefaultPasswordOverride(const char* password);
const char* DefaultPassword();
// The domain of generated test addresses (setting TestEmailDomain).
std::string TestEmailDomain();

// The modes. The ones that read standard input end at the end of input.
int RegisterTest(const char* email, const char* password);
int AutoTest(const char* mode);
int JobTest();
[[noreturn]] void UserTest();
int MenuTest();
// One pass of the menu: 0 to go on, 1 when the user quits or the input has ended.
int ShowTheMenu();

// One request each for the first account of the engine's table; the request's result code, or
// KX_ERROR_UNKNOWN_ERROR when the table is empty (or the input ended before a job id was read).
int TestUpdateProfile(UserProfile* profile);
int TestKeepAlive();
int TestSendFile();
int TestFileUploaded();
int TestFileReceived();
int TestCancelJob();

// Fills all 15 fields with fixed test values and the caller's texts (kept as pointers, not copied).
void PopulateDefaultProfile(UserProfile* profile, const char* account, const char* email, const char* password);
// Logs the length and checksum of every input line until the input ends; 0.
int TestChecksum();

// Reads one line of at most size - 1 characters from standard input, without its line end (the rest of a
// longer line is dropped). false at the end of input.
bool ReadInputLine(char* buffer, int size);

// Stubs of features the client does not have.
int AddGroup(const char* groupId, int userCount);
int AddOneUserToGroup(const char* groupId, int userCount);
int AddUsersToGroup(const char* groupId, int userCount);
void* ListenThreadFunc(void* argument);
int CreateListenJobThreads(USER_ACCT_INFO* account);
int CreateListenJobManager(USER_ACCT_INFO* account);
int findMyfirewallOutgoingPolicy();
int findMyfirewallIncomingPolicy();
int IsExternalClient();
