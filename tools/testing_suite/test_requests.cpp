// The single requests of the driver, each for the first account of the engine's table.
#include <cstdio>
#include <cstring>
#include <string>

#include "crypto.h"
#include "jobstru.h"
#include "keepalive.h"
#include "kxlog.h"
#include "kxresult.h"
#include "requests.h"
#include "suite_driver.h"
#include "user_acct.h"

namespace {

constexpr int kLineSize = 512;  // input lines of at most 511 characters

// Returns a borrowed pointer to the table's own entry, or null after logging that the table is
// empty. Callers turn null into KX_ERROR_UNKNOWN_ERROR.
USER_ACCT_INFO* FirstAccount() {
    if (totalUserAccts.load() < 1 || !userAccts[0]) {
        DBG(40, "no account registered yet\n");
        return nullptr;
    }
    return userAccts[0];
}

// Asks for a job id; false when the input has ended.
bool ReadTaskId(char* id, int size) {
    printf("taskId: ");
    fflush(stdout);
    if (!ReadInputLine(id, size)) return false;
    printf("taskId got: [%s]\n", id);
    return true;
}

}  // namespace

// For a size of 512, a line of 600 characters leaves 511 in the buffer, and the loop drops the
// other 89 with the line end. Without that, the rest would be read as the answer to the next
// prompt. A last line without a line end is still returned.
bool ReadInputLine(char* buffer, int size) {
    if (!buffer || size < 2 || !fgets(buffer, size, stdin)) return false;
    size_t len = strlen(buffer);
    if (len && buffer[len - 1] == '\n') {
        buffer[--len] = '\0';
    } else if (len == static_cast<size_t>(size - 1)) {
        int c;
        while ((c = getchar()) != EOF && c != '\n') {
        }
    }
    // Checked after the newline is gone, so input with CR LF line ends yields the same text.
    if (len && buffer[len - 1] == '\r') buffer[--len] = '\0';
    return true;
}

void PopulateDefaultProfile(UserProfile* profile, const char* account, const char* email, const char* password) {
    if (!profile) return;
    profile->firstName = "Test";
    profile->lastName = "User";
    profile->password = password;
    profile->email = email;
    profile->account = account;
    profile->workPhone = "555-0100";
    profile->homePhone = "555-0101";
    profile->cellPhone = "555-0102";
    profile->gender = "1";
    profile->homeAddr1 = "1 Test Street";
    profile->homeAddr2 = "";
    profile->city = "Testville";
    profile->state = "CA";
    profile->zip = "94000";
    profile->country = "US";
}

int TestUpdateProfile(UserProfile* profile) {
    USER_ACCT_INFO* a = FirstAccount();
    if (!a || !profile) return KX_ERROR_UNKNOWN_ERROR;
    // Static because the profile keeps only the pointer: the caller's profile outlives this call,
    // and a local string would leave its email dangling.
    static std::string email;
    email = "update@" + TestEmailDomain();
    // These pointers borrow the account's own texts, so the profile is valid only as long as the
    // account entry is.
    profile->account = a->account;
    profile->password = a->password;
    profile->email = email.c_str();
    profile->zip = "94001";
    return UpdateProfile(profile, a->uid, a->password);
}

int TestKeepAlive() {
    USER_ACCT_INFO* a = FirstAccount();
    if (!a) return KX_ERROR_UNKNOWN_ERROR;
    int rc = KeepAlive(a, a->uid, a->password);
    // Cleared after the request, whatever its result, so a start value set by the caller counts
    // for one keep-alive only.
    a->start.store(0);
    return rc;
}

int TestSendFile() {
    USER_ACCT_INFO* a = FirstAccount();
    if (!a) return KX_ERROR_UNKNOWN_ERROR;
    JobStru* job = NewJobStru();
    job->uIndex = -1;
    job->encryptalg = ENCALG_AES;
    job->nReceivers = 0;
    job->fileSize = 0;
    int newAcct = 0;
    int rc = SendFile(a->uid, a->password, job, &newAcct);
    DeleteJobStru(&job);
    return rc;
}

int TestFileUploaded() {
    USER_ACCT_INFO* a = FirstAccount();
    char id[kLineSize];
    // The account is tested first, so no job id is asked for when the table is empty.
    if (!a || !ReadTaskId(id, sizeof id)) return KX_ERROR_UNKNOWN_ERROR;
    return FileUploaded(a->uid, a->password, id, "test user subj", "test user msg");
}

int TestFileReceived() {
    USER_ACCT_INFO* a = FirstAccount();
    char id[kLineSize];
    if (!a || !ReadTaskId(id, sizeof id)) return KX_ERROR_UNKNOWN_ERROR;
    return FileReceived(a->uid, a->password, id);
}

int TestCancelJob() {
    USER_ACCT_INFO* a = FirstAccount();
    char id[kLineSize];
    if (!a || !ReadTaskId(id, sizeof id)) return KX_ERROR_UNKNOWN_ERROR;
    return CancelJob(a->uid, a->password, id, 1);
}

int TestChecksum() {
    char line[kLineSize];
    // The length includes the line end: "abc" and a newline give 4. A line longer than 511
    // characters is logged in several pieces, each with its own checksum.
    while (fgets(line, sizeof line, stdin)) {
        int len = static_cast<int>(strlen(line));
        DBG(20, "len = %d, cksum = %d\n", len, static_cast<int>(GetDataCheckSum(line, len)));
    }
    return 0;
}
