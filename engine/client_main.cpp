// The engine thread: start-up, the one-second main loop, the stop, the account table and the functions the
// user interface calls.
#include "client_main.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "accounts.h"
#include "alert_sink.h"
#include "client_globals.h"
#include "credential_store.h"
#include "drsock.h"
#include "folder_scan.h"
#include "hqsock.h"
#include "jobdirs.h"
#include "jobstru.h"
#include "keepalive.h"
#include "kxlog.h"
#include "kxshown.h"
#include "kxos.h"
#include "kxresult.h"
#include "kxsettings.h"
#include "netcheck.h"
#include "proxy_settings.h"
#include "testing_suite.h"
#include "user_acct.h"
#include "worker.h"

// Set by SigintHandler and ClientNotifyShutdown. EngineMainLoopPass reads it before and after its
// sleep and again before each account, so a stop waits at most for the step in progress.
std::atomic<int> gShutdown{0};
// While this is still 0, a wall-clock time lies far beyond the scan interval, so the first main
// loop pass scans the disk at once.
std::atomic<uint32_t> gLastScanDiskTime{0};

namespace {

// Null means the system time. It is atomic because the clock may be swapped while another thread
// is in EngineNow.
std::atomic<EngineClockFn> gClock{nullptr};
std::atomic<EnginePollFn> gPoll{nullptr};

// Records replaced by a second configuration stay reachable (and are never freed): a detached thread
// started under the old table may still hold one of their job records.
std::vector<USER_ACCT_INFO*>& RetiredRecords() {
    // The vector is allocated and never deleted, so no static destructor can take the records away
    // from threads still running at exit.
    static std::vector<USER_ACCT_INFO*>* v = new std::vector<USER_ACCT_INFO*>();
    return *v;
}

// Copies src into a field of size bytes; false (field untouched) when it does not fit.
bool CopyField(char* dst, size_t size, const char* src) {
    if (!src) src = "";
    size_t n = strlen(src);
    // The terminator needs a byte too: a field of 8 takes at most 7 characters. Refusing is
    // preferred to cutting, since a shortened e-mail or path would name something else.
    if (n >= size) return false;
    memcpy(dst, src, n + 1);
    return true;
}

// The accounts whose password could not be read from the keyring when the table was filled; they are
// left out of the table (an empty password would only be refused at every poll) and named once the
// engine's log and alerts are up.
std::mutex gUnreadMutex;
std::vector<std::string>& AccountsWithoutPassword() {
    static std::vector<std::string>* v = new std::vector<std::string>();
    return *v;
}
// The account identifiers of those accounts, until a password for one of them brings it into the engine
// (ClientAddUserAccount). Guarded by gUnreadMutex.
std::vector<std::string>& LeftOutAccounts() {
    static std::vector<std::string>* v = new std::vector<std::string>();
    return *v;
}

// Messages that wait in one transfer folder of an account the engine does not serve: job directories,
// and in Outgoing also the messages queued for registration. Only a real folder is looked into.
int CountWaitingMessages(const std::string& email, const char* folder, bool queuedToo) {
    const std::string path = std::string(KXRootDir) + "/" + email + "/" + folder;
    if (!IsValidPathComponent(email.c_str()) || !IsRealFolderPathBelowRoot(KXRootDir, path.c_str())) return 0;
    DIR* dir = opendir(path.c_str());
    if (!dir) return 0;
    int n = 0;
    while (struct dirent* e = readdir(dir)) {
        const char first = e->d_name[0];
        if (!((first >= '0' && first <= '9') || (queuedToo && first == 'Q'))) continue;
        struct stat st;
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) ++n;
    }
    closedir(dir);
    return n;
}

std::string MessagesText(int n) { return n == 1 ? "1 message" : std::to_string(n) + " messages"; }

// Checks every text before it copies the first one, so a refused entry leaves the record as it was
// and the caller can use the same record for the next entry. A null uid or password is accepted
// and stored as an empty text.
bool FillRecordTexts(USER_ACCT_INFO* r, const char* email, const char* account, const char* password,
                     const char* uid) {
    // The e-mail names the account's directory under the root: it must be one plain path component.
    if (!email || !IsValidPathComponent(email) || !account || !*account) return false;
    // Looks at no more than one byte past the limit, which is enough to tell a password of exactly
    // the limit (accepted) from a longer one, however long the text is.
    if (password && strnlen(password, kMaxPasswordBytes + 1) > kMaxPasswordBytes) {
        DBG(40, "account [%s] refused: its password is longer than %zu bytes\n", account, kMaxPasswordBytes);
        return false;
    }
    // These tests use the same bound as CopyField, which is why the results of the four copies
    // below need no check.
    if (strlen(email) >= sizeof r->email || strlen(account) >= sizeof r->account ||
        (uid && strlen(uid) >= sizeof r->uid) || (password && strlen(password) >= sizeof r->password)) {
        return false;
    }
    CopyField(r->email, sizeof r->email, email);
    CopyField(r->account, sizeof r->account, account);
    CopyField(r->uid, sizeof r->uid, uid);
    CopyField(r->password, sizeof r->password, password);
    return true;
}

// Guards the uid and password of the records in use: an account registered again while it is served
// gets them replaced while the engine's threads read them. No other lock is taken while it is held.
std::mutex gCredentialsMutex;

// The first of the first n records whose account identifier or e-mail (its folders) is the one given,
// or -1.
int RecordServing(int n, const char* account, const char* email) {
    for (int i = 0; i < n; ++i) {
        const USER_ACCT_INFO* r = userAccts[i];
        if (r && ((account && strcmp(r->account, account) == 0) || (email && strcmp(r->email, email) == 0))) return i;
    }
    return -1;
}

extern "C" void SigintHandler(int) {
    // Only the flag: the interrupted thread may hold the log's lock.
    gShutdown.store(1);
}

// Needs no return value: ClientMain ends in EngineStop, and its _exit ends the whole process.
void* EngineThreadBody(void*) { ClientMain(); }

}  // namespace

// --- Clock and poll hooks ---------------------------------------------------------------------------------

uint32_t EngineNow() {
    // Loaded once into a local, so the pointer tested is the pointer called even if EngineSetClock
    // stores null in between.
    EngineClockFn fn = gClock.load();
    if (fn) return fn();
    return static_cast<uint32_t>(time(nullptr));
}

void EngineSetClock(EngineClockFn clock) { gClock.store(clock); }
// Null gives the polling back to KeepAlive.
void EngineSetPollFunction(EnginePollFn fn) { gPoll.store(fn); }

int EnginePollInterval() {
    long v = KXSettingGetInt("PollInterval", kPollIntervalSeconds);
    // An out-of-range value is replaced by the default, not moved to the nearest bound, so the
    // setting can only shorten the interval. The result is at least 1, which EngineStartUp needs
    // because it uses it as a divisor.
    if (v < 1 || v > kPollIntervalSeconds) v = kPollIntervalSeconds;
    return static_cast<int>(v);
}

// --- Configuration --------------------------------------------------------------------------------------

int ClientSetMachineId(const char* machineId) {
    if (!machineId) machineId = "";
    // An id that is too long is cut to fit, unlike the root directory below, which is refused.
    snprintf(gMachineID, sizeof gMachineID, "%s", machineId);
    DBG(30, "set machine id to [%s]\n", gMachineID);
    return 0;
}

int ClientSetKXRootDir(const char* path) {
    // On refusal the previous root stays in force.
    if (!path || !CopyField(KXRootDir, sizeof KXRootDir, path)) {
        DBG(40, "client root directory refused: empty or longer than %d characters\n",
            static_cast<int>(sizeof KXRootDir) - 1);
        return -1;
    }
    DBG(6, "set KXRootDir to [%s]\n", KXRootDir);
    return 0;
}

int InitUserAcct(USER_ACCT_INFO* record) {
    if (!record) return -1;
    record->uid[0] = record->password[0] = record->account[0] = record->email[0] = '\0';
    record->nextCheckTime.store(EngineNow() + static_cast<uint32_t>(EnginePollInterval()));
    record->quota.store(-1);
    record->start.store(1);
    record->repairDue.store(0);
    for (int i = 0; i < MAX_JOBS_PER_QUEUE; ++i) {
        record->jobs[i] = NewJobStru();
        record->jobThreads[i] = pthread_t();
    }
    return 0;
}

int ClientSetUserAccountEntries(const ClientAccountEntry* entries, int count) {
    if (count < 0 || !entries) count = 0;
    if (count > MAX_USER_ACCTS) count = MAX_USER_ACCTS;
    totalUserAccts.store(0);
    {
        std::lock_guard<std::mutex> lock(gUnreadMutex);
        LeftOutAccounts().clear();
    }
    for (int i = 0; i < MAX_USER_ACCTS; ++i) {
        if (userAccts[i]) RetiredRecords().push_back(userAccts[i]);
        userAccts[i] = new USER_ACCT_INFO();
        InitUserAcct(userAccts[i]);
    }
    int used = 0;
    for (int i = 0; i < count; ++i) {
        const ClientAccountEntry& e = entries[i];
        // One record per account: a second one would scan the same folders and start a second worker
        // for each of its messages.
        if (RecordServing(used, e.account, e.email) >= 0) {
            DBG(40, "account %d left out: listed before\n", i);
            continue;
        }
        if (!FillRecordTexts(userAccts[used], e.email, e.account, e.password, e.uid)) {
            DBG(40, "account %d left out: a text is missing or longer than its field\n", i);
            continue;
        }
        ++used;
    }
    totalUserAccts.store(used);
    return 0;
}

int ClientSetUserAccounts(const AccountList* list) {
    ClientAccountEntry entries[MAX_USER_ACCTS] = {};
    // A password the list lacks is asked of the keyring once more (it may have been locked a moment ago).
    char reread[MAX_USER_ACCTS][USER_ACCT_PASSWORD_SIZE] = {};
    int n = 0;
    std::vector<std::string> unread, unreadAccounts;
    if (list) {
        int count = list->count < 0 ? 0 : (list->count > MAX_USER_ACCTS ? MAX_USER_ACCTS : list->count);
        for (int i = 0; i < count; ++i) {
            const AccountInfo* a = list->accounts[i];
            if (!a) continue;
            const char* password = a->password;
            if (!password || !*password) {
                if (CredentialStoreGet(a->account, reread[n], sizeof reread[n]) == 1 && reread[n][0]) {
                    password = reread[n];
                } else {
                    unread.emplace_back(a->email ? a->email : (a->account ? a->account : ""));
                    if (a->account) unreadAccounts.emplace_back(a->account);
                    continue;
                }
            }
            entries[n++] = {a->email, a->account, password, a->uid};
        }
    }
    int rc = ClientSetUserAccountEntries(entries, n);
    {
        std::lock_guard<std::mutex> lock(gUnreadMutex);
        AccountsWithoutPassword() = unread;
        LeftOutAccounts() = unreadAccounts;
    }
    explicit_bzero(reread, sizeof reread);
    return rc;
}

void ClientReportAccountsWithoutPassword() {
    std::vector<std::string> unread;
    {
        std::lock_guard<std::mutex> lock(gUnreadMutex);
        unread.swap(AccountsWithoutPassword());
    }
    for (const std::string& email : unread) {
        const int sending = CountWaitingMessages(email, "Outgoing", true);
        const int receiving = CountWaitingMessages(email, "Incoming", false);
        DBG(40,
            "password of account [%s] could not be read from the keyring; the account is not served (%d "
            "outgoing, %d incoming waiting)\n",
            email.c_str(), sending, receiving);
        std::string waiting;
        if (sending == 0 && receiving == 0) {
            waiting = "no message of it is waiting in Sending or Receiving";
        } else {
            waiting = "its " + MessagesText(sending) + " in Sending " + (sending == 1 ? "waits" : "wait") +
                      " unsent";
            if (receiving > 0)
                waiting += " and its " + MessagesText(receiving) + " in Receiving " +
                           (receiving == 1 ? "waits" : "wait") + " unreceived";
        }
        std::string text = "The password of the account " + KXShownText(email) +
                           " could not be read from the keyring, so Quarrybox does not serve this account: it is "
                           "not checked for messages, and " + waiting +
                           ". To serve it now, select it in the Accounts window, choose Change Password and enter "
                           "its current password as the old one together with a new one. Or unlock the keyring "
                           "and start Quarrybox again.";
        // Told without waiting: the engine thread raises it at start, and the other accounts' polls and
        // transfers go on while it is up.
        TellGui(text.c_str(), "Client Message");
    }
}

namespace {

// True when every one of the account's folder names holds something, whatever it is; below a link at the
// account's own name nothing is looked at.
bool AccountFolderNamesStand(const char* root, const char* email) {
    std::string account = std::string(root ? root : "") + "/" + (email ? email : "");
    struct stat st;
    if (lstat(account.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return true;
    for (const char* folder : {"Inbox", "Sent", "Incoming", "Outgoing"})
        if (lstat((account + "/" + folder).c_str(), &st) != 0) return false;
    return true;
}

}  // namespace

int FinishCutRemovalsIn(const std::string& folder) {
    // Below the root only a real folder: a link planted at Sent or Drafts is never entered.
    DIR* dir = folder == KXRootDir ? opendir(KXRootDir) : OpenRealFolder(folder.c_str());
    if (!dir) return 0;
    const int n = KXFinishCutRemovalsAt(dirfd(dir));
    closedir(dir);
    if (n > 0) DBG(30, "finished %d delete(s) cut short in [%s]\n", n, folder.c_str());
    return n;
}

void RepairAccountFolders(USER_ACCT_INFO* r) {
    CheckKXDirectories(r);
    FsckUserJobs(r, "Outgoing");
    FsckUserJobs(r, "Incoming");
    // The server was told of these messages already and will not send them again.
    FinishCutUnpacks(r);
    // A message deleted from Sent while the program was stopped half-way is no message any more.
    FinishCutRemovalsIn(std::string(KXRootDir) + "/" + r->email + "/Sent");
}

int CheckKXDirectories(USER_ACCT_INFO* record) {
    return InitAccountDirectories(KXRootDir, record->email);
}

namespace {

// Makes the account's folders as it joins. False when they could not be made at all. A link or another
// file found at one of its folder names does not keep the account out: the engine serves it all the
// same and never follows such a link (the scans and the poll use real folders only), so the caller hears
// that the account was taken. An account whose folders could not be made at all (a client folder that may
// not be written, a full disk) has nowhere to keep its mail and is not taken.
bool MakeJoiningAccountFolders(USER_ACCT_INFO* r) {
    if (CheckKXDirectories(r) == 0) return true;
    if (!AccountFolderNamesStand(KXRootDir, r->email)) {
        DBG(40, "account [%s] not taken: its folders could not be made\n", r->email);
        return false;
    }
    DBG(40, "account [%s] taken, but a folder of it is not a real folder and is not used\n", r->email);
    return true;
}

void ForgetLeftOut(const char* account) {
    std::lock_guard<std::mutex> lock(gUnreadMutex);
    auto& leftOut = LeftOutAccounts();
    for (auto it = leftOut.begin(); it != leftOut.end();) it = *it == account ? leftOut.erase(it) : it + 1;
}

// An account the engine serves already, handed in again (removed and registered again in this run): its
// one record takes the new user id and password. 0, or -1 when a text does not fit or the e-mail is
// served under another account identifier.
int RenewServedAccount(USER_ACCT_INFO* r, const char* email, const char* account, const char* password,
                       const char* uid) {
    if (!email || !account || strcmp(r->email, email) != 0 || strcmp(r->account, account) != 0) {
        DBG(40, "account [%s] refused: its folders are served under another account identifier\n",
            email ? email : "");
        return -1;
    }
    if (!password) password = "";
    if (!uid) uid = "";
    if (strnlen(password, kMaxPasswordBytes + 1) > kMaxPasswordBytes || strlen(uid) >= sizeof r->uid) {
        DBG(40, "account [%s] refused: a text is longer than its field\n", account);
        return -1;
    }
    // The removal took its folders with it; a registration gives the account all four again.
    if (!MakeJoiningAccountFolders(r)) return -1;
    {
        std::lock_guard<std::mutex> lock(gCredentialsMutex);
        CopyField(r->uid, sizeof r->uid, uid);
        CopyField(r->password, sizeof r->password, password);
    }
    const int interval = EnginePollInterval();
    r->nextCheckTime.store(EngineNow() + static_cast<uint32_t>(interval));
    DBG(6, "check2 %s in %d seconds\n", r->email, interval);
    ForgetLeftOut(account);
    return 0;
}

}  // namespace

int ClientAddUserAccount(const char* email, const char* account, const char* password, const char* uid) {
    int n = totalUserAccts.load();
    const int served = RecordServing(n, account, email);
    if (served >= 0) return RenewServedAccount(userAccts[served], email, account, password, uid);
    if (n >= MAX_USER_ACCTS) {
        DBG(40, "no free account record for a new account\n");
        return -1;
    }
    if (!userAccts[n]) {
        userAccts[n] = new USER_ACCT_INFO();
        InitUserAcct(userAccts[n]);
    }
    USER_ACCT_INFO* r = userAccts[n];
    if (!FillRecordTexts(r, email, account, password, uid)) {
        DBG(40, "new account refused: a text is missing or longer than its field\n");
        return -1;
    }
    const int interval = EnginePollInterval();
    r->nextCheckTime.store(EngineNow() + static_cast<uint32_t>(interval));
    DBG(6, "check2 %s in %d seconds\n", r->email, interval);
    if (!MakeJoiningAccountFolders(r)) return -1;
    // Its folders may hold what a run cut off before this one left the account out; the engine thread
    // repairs them before its first scan of them, as a start would have.
    r->repairDue.store(1);
    // Only now is the record complete; the engine threads read records below the count.
    totalUserAccts.store(n + 1);
    ForgetLeftOut(r->account);
    return 0;
}

int ClientHasUserAccount(const char* account) {
    return account && GetUserIdPasswdByAcct(account, nullptr, 0, nullptr, 0) ? 1 : 0;
}

int ClientIsAccountLeftOut(const char* account) {
    if (!account) return 0;
    std::lock_guard<std::mutex> lock(gUnreadMutex);
    for (const std::string& a : LeftOutAccounts())
        if (a == account) return ClientHasUserAccount(account) ? 0 : 1;
    return 0;
}

int GetUserIdPasswdByAcct(const char* account, char* uid, size_t uidSize, char* password, size_t passwordSize) {
    if (!account) return 0;
    int n = totalUserAccts.load();
    for (int i = 0; i < n; ++i) {
        USER_ACCT_INFO* r = userAccts[i];
        if (r && strcmp(r->account, account) == 0) {
            std::lock_guard<std::mutex> lock(gCredentialsMutex);
            if (uid && uidSize) snprintf(uid, uidSize, "%s", r->uid);
            if (password && passwordSize) snprintf(password, passwordSize, "%s", r->password);
            return 1;
        }
    }
    return 0;
}

// The caller's buffers must have the full USER_ACCT_UID_SIZE and USER_ACCT_PASSWORD_SIZE, or be
// null.
int GetUserIdPasswdByAcct(const char* account, char* uid, char* password) {
    return GetUserIdPasswdByAcct(account, uid, USER_ACCT_UID_SIZE, password, USER_ACCT_PASSWORD_SIZE);
}

// --- Functions for the user interface --------------------------------------------------------------------

int ClientGuiCheckAccountMails() {
    int n = totalUserAccts.load();
    uint32_t now = EngineNow();
    for (int i = 0; i < n; ++i) {
        USER_ACCT_INFO* r = userAccts[i];
        // The main loop polls only when its time is greater than this one: asked at 100, the
        // account is set to 101 and polled by the first pass that reads 102 or later.
        r->nextCheckTime.store(now + 1);
        DBG(6, "check1 %s in %d seconds\n", r->email, 1);
        pthread_mutex_lock(&jobsMutex);
        for (int s = 0; s < MAX_JOBS_PER_QUEUE; ++s) {
            JobStru* job = r->jobs[s];
            // Only shortens a wait: 30 becomes 2, while 1 stays 1. Slots with status 0 are passed
            // over.
            if (job && job->status != 0 && job->sleepTime.load() > 2) job->sleepTime.store(2);
        }
        pthread_mutex_unlock(&jobsMutex);
    }
    return 0;
}

int ClientNotifyShutdown() {
    DBG(6, "in ClientNotifyShutdown\n");
    gShutdown.store(1);
    return 0;
}

int UserCheckQuota(char* text, size_t textSize) {
    if (!text || textSize == 0) return KX_ERROR_UNKNOWN_ERROR;
    text[0] = '\0';
    size_t used = 0;
    bool full = false;
    int n = totalUserAccts.load();
    for (int i = 0; i < n; ++i) {
        USER_ACCT_INFO* r = userAccts[i];
        int32_t q = r->quota.load();
        if (q == -1) {
            snprintf(text, textSize, "%s", "Quota info will be retrieved next time your client talks to server\n");
            return KX_ERROR_QUOTA_UNKNOWN;
        }
        if (full) continue;
        float gb = static_cast<float>(q) * (1.0f / 1048576.0f);
        // The quota alert shows these lines: each address is one line, whatever it holds.
        const std::string email = KXShownText(r->email);
        char line[4 * kShownTextChars + 64];
        int len = snprintf(line, sizeof line, "%s: %1.3f GB\n", email.c_str(), static_cast<double>(gb));
        if (len < 0 || used + static_cast<size_t>(len) >= textSize) {
            full = true;   // a line that does not fit is left out whole, and so are the ones after it
            continue;
        }
        memcpy(text + used, line, static_cast<size_t>(len) + 1);
        used += static_cast<size_t>(len);
    }
    return 0;
}

// --- Signals ----------------------------------------------------------------------------------------------

void* MCThreadSignalWaiter(void* arg) {
    sigset_t set;
    // The thread owns the set it is handed: it copies it to its own stack, then frees the
    // allocation.
    memcpy(&set, arg, sizeof set);
    delete static_cast<sigset_t*>(arg);
    DBG(20, "MCThreadSignalWaiter() started\n");
    for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == SIGPIPE) DBG(40, "Received SIGPIPE!\n");
        else if (sig == SIGALRM) DBG(40, "Received SIGALRM!\n");
    }
    return nullptr;
}

void MCSignalHandlerSetup() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigaddset(&set, SIGALRM);
    // A blocked SIGPIPE no longer ends the process; a write to a closed connection fails with
    // EPIPE instead. The mask covers this thread and those it creates afterwards, so EngineStartUp
    // calls this before its other steps.
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
        DBG(40, "Can't sigmask!\n");
        DbgPerror("pthread_sigmask");
        return;
    }
    // Allocated because this function may return before the new thread has read the set. If the
    // thread cannot be created, the set is still owned here and freed below.
    sigset_t* copy = new sigset_t(set);
    pthread_t t;
    if (pthread_create(&t, nullptr, MCThreadSignalWaiter, copy) != 0) {
        delete copy;
        DBG(40, "Can't spawn Signal Waiter Thread!\n");
        DbgPerror("pthread_create");
        return;
    }
    pthread_detach(t);
}

// --- Start-up, main loop, stop ------------------------------------------------------------------------------

void EngineStartUp() {
    // jobsMutex is initialised statically, so it exists before this thread (or any other) can block.
    srand(static_cast<unsigned>(time(nullptr)));
    MCSignalHandlerSetup();

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SigintHandler;
    sa.sa_flags = SA_RESTART;   // a transfer blocked in a socket call is not cut short by the stop request
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);

    InitLog();
    DBG(30, "Client version [%s]\n", kClientVersion);
    ClientReportAccountsWithoutPassword();
    DBG(6, "gMsgNumChanged is %d\n", gMsgNumChanged.load());
    DBG(6, "MAX_JOBS_PER_QUEUE : %d\n", MAX_JOBS_PER_QUEUE);

    LoadProxyValues();
    SubscribeToProxyNotifications();

    if (DRSockInit() != 0) {
        NotifyGui("Network initialization error. Please restart application.", "Message", 1);
    }
    (void)HQSockInit(nullptr, nullptr);
    (void)CheckNewVersion(1);

    int interval = EnginePollInterval();
    for (int i = 0; i < totalUserAccts.load(); ++i) {
        USER_ACCT_INFO* r = userAccts[i];
        r->repairDue.store(0);
        RepairAccountFolders(r);
        r->nextCheckTime.store(EngineNow() + static_cast<uint32_t>(rand() % interval));
    }
    FinishCutRemovalsIn(std::string(KXRootDir) + "/Drafts");
    // An account removed while the program was stopped half-way left its whole tree in the root.
    FinishCutRemovalsIn(KXRootDir);
    DBG(6, "finished FSCK JOBS\n");
    TestingSuite(0, nullptr);
}

int EngineMainLoopPass(unsigned sleepSeconds) {
    if (gShutdown.load()) return 1;
    if (sleepSeconds) KXSleep(sleepSeconds);
    // A stop asked for during the sleep is not held up by a scan or a poll.
    if (gShutdown.load()) return 1;
    ProxyRunLoopPass();

    // An account that joined since the last pass is repaired on this thread before any scan or poll
    // could start a transfer of it; one that joins during this pass waits for the next.
    const int served = totalUserAccts.load();
    for (int i = 0; i < served; ++i) {
        USER_ACCT_INFO* r = userAccts[i];
        if (r->repairDue.exchange(0) != 0) RepairAccountFolders(r);
    }

    uint32_t now = EngineNow();
    if (static_cast<uint32_t>(now - gLastScanDiskTime.load()) > kScanIntervalSeconds ||
        ClientGetDiskScanReminder()) {
        ClientRemoveDiskScanReminder();
        SyncDiskJobsWithMem(served);
        // The reminder may have been meant for an account that joined meanwhile: the next pass scans it.
        if (totalUserAccts.load() != served) ClientAddDiskScanReminder();
    }

    int interval = EnginePollInterval();
    for (int i = 0; i < served; ++i) {
        if (gShutdown.load()) break;
        USER_ACCT_INFO* r = userAccts[i];
        if (now > r->nextCheckTime.load()) {
            char uid[USER_ACCT_UID_SIZE] = {};
            char password[USER_ACCT_PASSWORD_SIZE] = {};
            GetUserIdPasswdByAcct(r->account, uid, sizeof uid, password, sizeof password);
            EnginePollFn poll = gPoll.load();
            if (poll) poll(r, uid, password);
            else KeepAlive(r, uid, password);
            explicit_bzero(password, sizeof password);
            r->nextCheckTime.store(now + static_cast<uint32_t>(interval));
            DBG(6, "check4 %s in %d seconds\n", r->email, interval);
        }
    }
    return 0;
}

void EngineStop() {
    DBG(6, "main loop, to shutdown...\n");
    DebugPrintRcInfo();
    KXSleep(1);
    UnsubscribeProxyNotifications();
    DRSockCleanup();
    HQSockCleanup();   // keeps the context: detached workers may be inside a request right now
    // _exit does not flush stdio, so buffered output would be lost without these two calls.
    fflush(stdout);
    fflush(stderr);
    // Detached workers still run: no static destructors, no atexit handlers.
    _exit(0);
}

void ClientMain() {
    EngineStartUp();
    while (EngineMainLoopPass(1) == 0) {
    }
    EngineStop();
}

// The thread is detached because it never returns to be joined. A result of 0 means only that it
// was created; start-up then runs on that thread, so the account table should be filled before
// this call.
int ClientStartEngineThread() {
    pthread_t t;
    if (pthread_create(&t, nullptr, EngineThreadBody, nullptr) != 0) return -1;
    pthread_detach(t);
    return 0;
}
