/*
 * Runs the fixed test modes and the interactive menu on top of the single requests.
 * RunTestingSuite first resets the engine's accounts, sets the machine id and fills the shared
 * test profile, then picks a mode from the first argument or falls back to the menu. RegisterTest
 * is the common first step of the modes: it adds the account to the engine's table, from which the
 * later requests take their first entry. The work folder and the password override are shared
 * state that main sets before the driver starts.
 */
#include "suite_driver.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client_main.h"
#include "folder_scan.h"
#include "helpers.h"
#include "jobstru.h"
#include "kxlog.h"
#include "kxos.h"
#include "kxresult.h"
#include "kxsettings.h"
#include "requests.h"
#include "testing_suite.h"  // the engine's entry, which this program brings in full
#include "user_acct.h"

namespace {

const char* gToolName = "qb_testing_suite";
// Holds pointers only. TestUpdateProfile redirects some of them to the first account's texts, so
// the profile carries over from one menu choice to the next.
UserProfile upf;
std::string gWorkDir;
std::string gPasswordOverride;
// Kept apart from the text so that an empty password given as an option still counts as an
// override.
bool gHavePasswordOverride = false;

constexpr int kLineSize = 512;
// Rounds of the job-record test; 0 or less runs until the process is stopped.
constexpr long kJobTestRounds = 100000;
// Heap growth over the job-record test that counts as a leak.
constexpr size_t kLeakBytes = 1 << 20;

size_t HeapInUse() { return mallinfo2().uordblks; }

// The folder scan of the first account; nothing while no account is registered.
void ScanFirstAccount() {
    if (totalUserAccts.load() > 0) SyncDiskJobsWithMem(1);
}

}  // namespace

// The engine's one call of the driver reaches the full driver in this program.
int TestingSuite(int argc, char** argv) { return RunTestingSuite(argc, argv); }

void SetTestingSuiteWorkDir(const std::string& dir) { gWorkDir = dir; }
const std::string& TestingSuiteWorkDir() { return gWorkDir; }

void SetDefaultPasswordOverride(const char* password) {
    gHavePasswordOverride = password != nullptr;
    gPasswordOverride = password ? password : "";
}

// The setting is read once, at the first call, and kept in a static so that the returned pointer
// stays valid. A pointer to the override lasts until the override is set again.
const char* DefaultPassword() {
    static std::string fromSettings = KXSettingGet("DefaultPassword", "12345678");
    return gHavePasswordOverride ? gPasswordOverride.c_str() : fromSettings.c_str();
}

std::string TestEmailDomain() { return KXSettingGet("TestEmailDomain", "example.com"); }

// The registration's own code is only logged; the value returned is that of the keep-alive that
// follows. An empty password, as from a bare Enter in the menu, is replaced by the default one.
int RegisterTest(const char* email, const char* password) {
    if (!password || !*password) password = DefaultPassword();
    if (!email || !*email) {
        DBG(40, "no account e-mail given\n");
        return KX_ERROR_UNKNOWN_ERROR;
    }
    std::string account = std::string(email) + "/PC";
    UserProfile profile;
    PopulateDefaultProfile(&profile, account.c_str(), email, password);
    char uid[USER_ACCT_UID_SIZE] = "";
    int rc = Register(&profile, uid, sizeof uid);
    DBG(20, "Register account returned code %d with uid %s\n", rc, uid);
    ClientAddUserAccount(email, account.c_str(), password, uid);
    return TestKeepAlive();
}

int AutoTest(const char* mode) {
    // Only the first letter counts: "send" and "s" both send, "receive" only keeps alive. With any
    // other text each round is just the folder scan and the pause.
    char first = mode ? mode[0] : '\0';
    std::string bak = gWorkDir + "/test.bak", dat = gWorkDir + "/test.dat";
    for (;;) {
        if (first == 's') {
            // A missing test.bak is logged and the round goes on with the send request.
            if (CopyOneFile(bak.c_str(), dat.c_str(), 0, 0, nullptr, nullptr) < 0)
                DBG(20, "no test data to copy in [%s]\n", gWorkDir.c_str());
            int rc = TestSendFile();
            // These three results end the loop. Other failures are logged and tried again after
            // the pause, and the receive mode has no such exit.
            if (rc == KX_SVR_RET_AUTO_LOGOFF || rc == KX_ERROR_OUT_OF_QUOTA || rc == KX_SVR_RET_ACCOUNT_EXISTS)
                return rc;
            if (rc != KX_SVR_RET_OK) DBG(40, "TestSendFile: %d\n", rc);
        } else if (first == 'r') {
            TestKeepAlive();
        }
        ScanFirstAccount();
        KXSleep(4);
    }
}

int JobTest() {
    DBG(20, "size of a job %d\n", static_cast<int>(sizeof(JobStru)));
    long rounds = KXSettingGetInt("JobTestRounds", kJobTestRounds);
    size_t base = 0;
    JobStru job;
    for (long i = 1; rounds <= 0 || i <= rounds; ++i) {
        MallocJobStru(&job);  // never returns without its buffers: a failed allocation aborts
        FreeJobStru(&job);
        DBG(20, "i = [%d]\n", static_cast<int>(i));
        // The baseline is taken after the first round, so memory the allocator or the log sets up
        // once is not counted as growth.
        if (i == 1) base = HeapInUse();
    }
    size_t now = HeapInUse();
    // With a baseline of 3,000,000 bytes the test fails above 4,048,576. The margin allows for
    // small changes elsewhere in the heap.
    if (now > base + kLeakBytes) {
        DBG(40, "out of memory\n");
        return -1;
    }
    return 0;
}

void UserTest() {
    for (long n = 0;; ++n) {
        std::string email = "u" + std::to_string(n) + "@" + TestEmailDomain();
        RegisterTest(email.c_str(), DefaultPassword());
        // TestKeepAlive clears start after its request, so the flag is set again here for the
        // first of the two calls below.
        if (totalUserAccts.load() > 0) userAccts[0]->start.store(1);
        TestKeepAlive();
        TestKeepAlive();
    }
}

int ShowTheMenu() {
    printf("Testing menu:\n1. RegisterProfile\n2. UpdateProfile\n3. KeepAlive\n4. SendFile\n"
           "5. FileUploaded\n6. FileReceived\n7. CancelJob\n8. Quit\n\n");
    printf("Command: ");
    fflush(stdout);
    char line[kLineSize];
    if (!ReadInputLine(line, sizeof line)) return 1;
    // atoi gives 0 for an empty line or for text, which lands in the default branch and shows the
    // menu again.
    int command = atoi(line);
    switch (command) {
    case 1: {
        char email[kLineSize], password[kLineSize];
        printf("New account email: ");
        fflush(stdout);
        if (!ReadInputLine(email, sizeof email)) return 1;
        printf("New account password: ");
        fflush(stdout);
        if (!ReadInputLine(password, sizeof password)) return 1;
        RegisterTest(email, password);
        memset(password, 0, sizeof password);
        break;
    }
    case 2: TestUpdateProfile(&upf); break;
    case 3: TestKeepAlive(); ScanFirstAccount(); break;
    case 4: TestSendFile(); ScanFirstAccount(); break;
    case 5: TestFileUploaded(); break;
    case 6: TestFileReceived(); break;
    case 7: TestCancelJob(); break;
    case 8: return 1;
    default: DBG(40, "wrong command [%d] chosen\n", command); break;
    }
    return 0;
}

int MenuTest() {
    while (ShowTheMenu() == 0) {
    }
    return 0;
}

int RunTestingSuite(int argc, char** argv) {
    DBG(20, "enter TestingSuite, argc=%d\n", argc);
    if (!argv) return 0;
    if (argv[0]) gToolName = argv[0];
    ClientSetUserAccounts(nullptr);
    char machineId[256] = "";
    GetMyMachineId(machineId, sizeof machineId);
    ClientSetMachineId(machineId);
    // Menu entry 2 starts from the test profile; the entry fills in the account's own texts.
    PopulateDefaultProfile(&upf, "", "", "");

    if (argc >= 2 && argv[1]) {
        const char* mode = argv[1];
        const char* email = argc > 2 ? argv[2] : nullptr;
        const char* password = argc > 3 ? argv[3] : DefaultPassword();
        // strstr finds the name anywhere in the argument, so "my-regtest" selects this mode too.
        // An argument holding several names takes the first match in the order of these checks.
        if (strstr(mode, "regtest")) {
            DBG(20, "perform regtest\n");
            RegisterTest(email, password);
            return 0;
        }
        bool autoMode = strstr(mode, "autotest"), jobMode = strstr(mode, "jobtest"),
             userMode = strstr(mode, "usertest");
        if (autoMode || jobMode || userMode) {
            RegisterTest(email, password);
            if (autoMode) {
                if (argc < 5) {
                    printf("Usage: %s autotest <acctEmail> <acctPass> <send|receive>\n", gToolName);
                    return 0;
                }
                DBG(20, "perform autotest\n");
                AutoTest(argv[4]);
                return 0;
            }
            if (jobMode) {
                DBG(20, "perform jobtest\n");
                JobTest();
                return 0;
            }
            DBG(20, "perform usertest\n");
            // Does not return, so control cannot fall through to the menu below.
            UserTest();
        }
    }
    DBG(20, "perform menutest\n");
    MenuTest();
    return 0;
}
