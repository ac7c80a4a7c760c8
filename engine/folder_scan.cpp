// The folder scan, the loading of a job into a free slot, the registration of queued outgoing messages and
// the start-up repair. The job directories on disk are the engine's only list of work.
#include "folder_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "alert_sink.h"
#include "client_globals.h"
#include "client_main.h"
#include "jobdirs.h"
#include "jobfiles.h"
#include "helpers.h"
#include "jobstru.h"
#include "kxlog.h"
#include "kxos.h"
#include "kxresult.h"
#include "kxshown.h"
#include "kxsettings.h"
#include "requests.h"
#include "url_opener.h"
#include "user_acct.h"
#include "worker.h"

std::atomic<int> gShowedQuotaPage{0};
std::atomic<int> gToldQuotaPageNotOpened{0};

namespace {
// Given to a loaded job that is neither done with the router nor in cleanup. It has to be nonzero,
// since status 0 marks a slot as free.
constexpr int kStatusTransferring = 40;
}

namespace {

// Null in either pointer selects the built-in function (SendFile, WorkerThreadFunc). They are
// atomic because worker threads read gWorker while another thread may set it.
std::atomic<EngineRegisterFn> gRegister{nullptr};
std::atomic<EngineWorkerFn> gWorker{nullptr};

// Joins a, "/" and b into out (kJobPathSize bytes); false when the result would not fit.
bool JoinPath(char* out, const char* a, const char* b) {
    // snprintf returns the length the whole text needs, without the terminator, so a result equal
    // to kJobPathSize is already cut short. With a size of 10, "abcd/efgh" (9) fits and
    // "abcd/efghi" (10) is refused.
    int n = snprintf(out, kJobPathSize, "%s/%s", a, b);
    return n > 0 && static_cast<size_t>(n) < kJobPathSize;
}

bool FolderPath(char* out, const USER_ACCT_INFO* account, const char* folder) {
    int n = snprintf(out, kJobPathSize, "%s/%s/%s", KXRootDir, account->email, folder);
    return n > 0 && static_cast<size_t>(n) < kJobPathSize;
}

// Follows symbolic links, so a link to a regular file passes too.
bool IsRegularFile(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Uses lstat so that a dangling symbolic link still counts as an occupied name, where stat would
// report nothing there.
bool PathExists(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

int RunRegister(const char* uid, const char* password, JobStru* job, int* count) {
    EngineRegisterFn fn = gRegister.load();
    return fn ? fn(uid, password, job, count) : SendFile(uid, password, job, count);
}

// Adapts the engine's worker signature to the one pthread_create wants. The null result goes
// nowhere, because the threads are detached and cannot be joined.
void* WorkerTrampoline(void* arg) {
    EngineWorkerFn fn = gWorker.load();
    if (fn) fn(static_cast<JobStru*>(arg));
    else WorkerThreadFunc(static_cast<JobStru*>(arg));
    return nullptr;
}

// Returns 0 or a nonzero error. On an error no thread has the record, so the caller still owns job
// and must delete it. The thread is detached, so the id stored in t must not be joined.
int StartWorkerThread(pthread_t* t, JobStru* job) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return -1;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(t, &attr, WorkerTrampoline, job);
    pthread_attr_destroy(&attr);
    return rc;
}

// A registered message's info file must describe what the server gave before the directory takes the
// server's id as its name: read it back and compare.
bool SavedInfoMatches(const JobStru* job, const char* infoPath) {
    // Loads the file into a separate record, so the comparison tests what a later scan will read
    // and not what is still in memory. The load comes first in the chain, and the fields are
    // compared only if it succeeded.
    JobStru* check = NewJobStru();
    bool ok = GetJobInfoFromFile(infoPath, check) == 0 && strcmp(check->jobId, job->jobId) == 0 &&
              strcmp(check->dataRouterIp, job->dataRouterIp) == 0 &&
              check->dataRouterPort == job->dataRouterPort && strcmp(check->expireTime, job->expireTime) == 0 &&
              check->encryptalg == job->encryptalg && strcmp(check->encryptkey, job->encryptkey) == 0 &&
              check->fileSize == job->fileSize;
    DeleteJobStru(&check);
    return ok;
}

// Gives a registered message's directory the server's id as its name. Never replaces another directory.
void RenameRegisteredJob(const JobStru* job, const char* jobDir, const char* folderPath) {
    char newDir[kJobPathSize];
    if (!JoinPath(newDir, folderPath, job->jobId)) {
        DBG(40, "path for job %s too long\n", job->jobId);
        return;
    }
    DBG(6, "rename %s to %s\n", jobDir, newDir);
    // rename() may silently replace an empty directory, so the target is tested first. When the
    // name is taken the message keeps its old directory, and the next scan comes back here through
    // the id saved in its info file.
    if (PathExists(newDir)) {
        DBG(40, "can't rename %s: %s exists already\n", jobDir, newDir);
        return;
    }
    if (rename(jobDir, newDir) != 0) {
        DbgPerror("rename");
        return;
    }
    DBG(6, "rename successful\n");
    // The new name starts with a digit, which is what makes CheckFolderForNewJobs load the job.
    // Whether the directory pass now running still returns the new name is not defined, so a
    // further scan may be needed.
    ClientAddDiskScanReminder();
    gMsgNumChanged.fetch_add(1);
}

void LogRefusal(int r) {
    // The refusals a registration expects are logged by name, anything else by number.
    static constexpr int kNamed[] = {
        KX_SVR_RET_PASSWD_ERR, KX_SVR_RET_AUTO_LOGOFF, KX_ERROR_OUT_OF_QUOTA, KX_INVALID_SOCKET,
        KX_ERROR_SOCKET, KX_ERROR_COMPRESSION, KX_ERROR_UNKNOWN_ERROR, KX_ERROR_NETWORK_SENDING,
        KX_ERROR_NETWORK_RECEIVING, KX_SVR_RET_EXCEED_FILESIZE_LIMIT, KX_SVR_RET_EXCEED_SEND_LIMIT,
        KX_SVR_RET_DB_FAILED,
    };
    for (int code : kNamed) {
        if (r == code) {
            DBG(40, "%s\n", KXResultName(r));
            return;
        }
    }
    DBG(40, "SendFile got return %d\n", r);
}

// Refusals of a registration that the same message meets again at every try: the client could not send
// a value of it, or the server refused it for good. Such a message is not registered again in this run.
bool IsPermanentRefusal(int r) {
    // A code not listed counts as temporary and is tried again at the next scan. The verdict is
    // kept in memory only, so a restart gives even a refused message a new try.
    switch (r) {
        case KX_ERROR_INVALID_REQUEST_VALUE:
        case KX_ERROR_VALUE_TOO_LONG:
        case KX_ERROR_COMPRESSION:
        case KX_SVR_RET_NEED_SW_UPGRADE:
        case KX_SVR_RET_EXCEED_FILESIZE_LIMIT:
        case KX_SVR_RET_EXCEED_SEND_LIMIT:
            return true;
        default:
            return false;
    }
}

// What this run already told the user about each queued message (its directory, by device and inode so
// that a new directory of the same name starts afresh): the last refusal, and whether it was final.
// Guarded by jobsMutex, which every scan holds.
struct QueuedRefusal {
    dev_t dev;
    ino_t ino;
    int code;
    bool final;
};
// Not a server's code: the message names a sender account this engine does not serve.
constexpr int kUnservedSender = -0x7fff0001;
// Keyed by the full path of the queued directory. The reference gives callers the one shared map,
// which is built at first use.
std::map<std::string, QueuedRefusal>& QueuedRefusals() {
    static std::map<std::string, QueuedRefusal> refusals;
    return refusals;
}
// The pointer leads into the map itself: it dies when the entry is erased, and its contents change
// when the entry is assigned. An entry left by an earlier directory of the same path is dropped on
// the way.
const QueuedRefusal* KnownRefusal(const char* jobDir, const struct stat& st) {
    auto it = QueuedRefusals().find(jobDir);
    if (it == QueuedRefusals().end()) return nullptr;
    if (it->second.dev != st.st_dev || it->second.ino != st.st_ino) {
        QueuedRefusals().erase(it);
        return nullptr;
    }
    return &it->second;
}

// The out-of-quota page, opened once per run. Only a page the opener took counts as shown: without a
// browser the next refusal tries again, and the user is told once where the page is. The opener may
// take seconds to answer, so a refusal met under the job lock only asks for the page (the account's
// e-mail), and the scan opens it once the lock is released.
std::string& PendingQuotaPage() {
    static std::string* email = new std::string();
    return *email;
}

void AskForQuotaPage(const USER_ACCT_INFO* account) {
    if (gShowedQuotaPage.load() == 0 && PendingQuotaPage().empty()) PendingQuotaPage() = account->email;
}

// The account the user was told of while gToldQuotaPageNotOpened is set. Engine thread only.
std::string& ToldQuotaPageEmail() {
    static std::string* email = new std::string();
    return *email;
}

// A message of the account told of got registered: it is no longer over its quota, so being over it
// again is told again.
void QuotaRefusalEnded(const USER_ACCT_INFO* account) {
    if (gToldQuotaPageNotOpened.load() != 0 && ToldQuotaPageEmail() == account->email) {
        ToldQuotaPageEmail().clear();
        gToldQuotaPageNotOpened.store(0);
    }
}

void ShowPendingQuotaPage() {
    const std::string email = std::move(PendingQuotaPage());
    PendingQuotaPage().clear();
    if (email.empty() || gShowedQuotaPage.load() != 0) return;
    const std::string url = OutOfQuotaURL(email.c_str());
    if (KXOpenURL(url.c_str()) == 0) {
        gShowedQuotaPage.store(1);
        return;
    }
    DBG(40, "out-of-quota page of %s could not be opened\n", email.c_str());
    if (gToldQuotaPageNotOpened.exchange(1) != 0) return;
    ToldQuotaPageEmail() = email;
    const std::string text = "The account " + KXShownText(email) +
                             " is over its quota, so its messages cannot be sent now, and the page that tells more "
                             "could not be opened in a web browser. Please open it yourself: " +
                             KXShownText(url, 2 * kShownTextChars);
    // Told once, without waiting: the scan goes on meanwhile.
    TellGui(text.c_str(), "Server Message");
}

// Deletes a job directory found by the start-up repair.
void RemoveEntry(const char* entry) {
    DBG(30, "to remove dir [%s]\n", entry);
    RemoveTreeBelowRoot(KXRootDir, entry);
}

// Filing a received message moves its info into the Inbox first and its other files after it; a kill in
// between leaves an Incoming directory without info beside the Inbox's directory of the same job. The
// move is finished, so the message keeps its package (and is unpacked at this start). True when entry
// was such a leftover and is gone now.
bool FinishCutFiling(const USER_ACCT_INFO* account, const char* name, const char* entry) {
    char inboxDir[kJobPathSize], inboxInfo[kJobPathSize];
    if (!IsServerJobId(name) || GetJobDirPath(KXRootDir, account->email, "Inbox", name, inboxDir, sizeof inboxDir) != 0 ||
        !JoinPath(inboxInfo, inboxDir, "info"))
        return false;
    struct stat st;
    if (lstat(inboxDir, &st) != 0 || !S_ISDIR(st.st_mode) || lstat(entry, &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    JobStru* job = NewJobStru();
    const bool filed = GetJobInfoFromFile(inboxInfo, job) == 0 && strcmp(job->jobId, name) == 0;
    DeleteJobStru(&job);
    if (!filed) return false;
    std::string unmoved;
    for (const char* file : {"letter", "data", "info.state"}) {
        char from[kJobPathSize], to[kJobPathSize];
        if (!JoinPath(from, entry, file) || !JoinPath(to, inboxDir, file)) continue;
        if (lstat(from, &st) != 0 || !S_ISREG(st.st_mode) || lstat(to, &st) == 0) continue;
        if (rename(from, to) != 0) {
            DbgPerror("rename");
            unmoved += unmoved.empty() ? file : std::string(", ") + file;
        }
    }
    // What could not be moved is the message's only copy: it stays where it is for the next start.
    if (!unmoved.empty()) {
        DBG(40, "filing of message [%s] was cut off and could not be finished; kept\n", entry);
        const std::string text = "The message " + KXShownText(name) + " of " + KXShownText(account->email) +
                                 " is in the Inbox, but some of its files (" + unmoved +
                                 ") could not be moved there after it. They are kept in the Incoming folder and "
                                 "moved at the next start.";
        NotifyGui(text.c_str(), "Client Message", 1);
        return true;
    }
    DBG(30, "filing of message [%s] was cut off; finished into [%s]\n", entry, inboxDir);
    RemoveEntry(entry);
    return true;
}

}  // namespace

// A transfer folder is listed only when it and every folder above it up to the root is a real folder:
// a link planted at an account's folder, or at the account's own folder, is never followed.
DIR* OpenRealFolder(const char* folderPath) {
    if (!IsRealFolderPathBelowRoot(KXRootDir, folderPath)) {
        DBG(40, "not scanned: [%s] is not a real folder\n", folderPath);
        return nullptr;
    }
    int fd = open(folderPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* dir = fdopendir(fd);
    if (!dir) close(fd);
    return dir;
}


void EngineSetRegisterFunction(EngineRegisterFn fn) { gRegister.store(fn); }
void EngineSetWorkerFunction(EngineWorkerFn fn) { gWorker.store(fn); }

bool OutgoingRefusalAlert(int r, const char* email, char* header, size_t headerSize, char* text, size_t textSize) {
    static const char kNetwork[] =
        "Sorry, Quarrybox has encounted a network error. I will retry later, and you don't need to do anything.";
    static const char kRestart[] = "Sorry, Quarrybox is having a problem. Please exit and restart";
    static const char kSending[] =
        "Sorry, Quarrybox is having a problem sending or receiving data. I will retry later, and you don't need "
        "to do anything.";
    const std::string who = KXShownText(email);
    const char* h = "Error Message";
    std::string t;
    switch (r) {
        case 1000:
        case -1070:
            return false;
        case -1030:
            h = "Server Message";
            t = who + " account not activated or password error\n";
            break;
        case -1050:
            h = "Server Message";
            t = "The account " + who +
                " is being used on another machine. You can continue to use Quarrybox on this machine only when "
                "there's no Quarrybox activities on the other machine.\n";
            break;
        case -1:
        case -530: t = kNetwork; break;
        case -580:
        case -10: t = kRestart; break;
        case -150:
        case -160: t = kSending; break;
        case -1080: t = "Sorry, you're over your limit. Please refer to FAQs for remedies"; break;
        case -1090: t = "Limit exceeded, you can't Quarrybox others anymore though you can still receive."; break;
        case -1020:
            h = "Server Message";
            t = "Sorry, Quarrybox has encountered a network error. I will retry later, and you don't need to do "
                "anything.";
            break;
        default:
            h = "Message";
            t = "Sorry, there is a problem with your current version of Quarrybox. Please visit " +
                KXSettingGet("WebHost", "www.quarrybox.net") + " and reinstall";
            break;
    }
    if (header && headerSize) snprintf(header, headerSize, "%s", h);
    if (text && textSize) snprintf(text, textSize, "%s", t.c_str());
    return true;
}

int SyncDiskJobsWithMem(int count) {
    DBG(6, "SyncDiskJobsWithMem\n");
    // Keeps the index within the userAccts table whatever the caller passes; zero or a negative
    // count visits no account.
    if (count > MAX_USER_ACCTS) count = MAX_USER_ACCTS;
    for (int i = 0; i < count; ++i) {
        if (!userAccts[i]) continue;
        // Each call takes and releases jobsMutex itself, so other threads can get in between two
        // folders.
        CheckFolderForNewJobs(userAccts[i], "Incoming");
        CheckFolderForNewJobs(userAccts[i], "Outgoing");
    }
    gLastScanDiskTime.store(EngineNow());
    return 0;
}

int CheckFolderForNewJobs(USER_ACCT_INFO* account, const char* folder) {
    const bool outgoing = strcmp(folder, "Outgoing") == 0;
    const bool incoming = strcmp(folder, "Incoming") == 0;
    pthread_mutex_lock(&jobsMutex);
    char folderPath[kJobPathSize];
    DIR* dir = FolderPath(folderPath, account, folder) ? OpenRealFolder(folderPath) : nullptr;
    if (!dir) {
        pthread_mutex_unlock(&jobsMutex);
        return 0;
    }
    errno = 0;
    while (struct dirent* de = readdir(dir)) {
        const char* name = de->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        char jobDir[kJobPathSize];
        char infoPath[kJobPathSize];
        if (!JoinPath(jobDir, folderPath, name) || !JoinPath(infoPath, jobDir, "info")) {
            DBG(40, "path too long in [%s]\n", folderPath);
            continue;
        }
        if (name[0] >= '0' && name[0] <= '9' && (incoming || outgoing)) {
            if (!IsServerJobId(name)) {
                DBG(40, "left alone: [%s] is not a job id\n", jobDir);
            } else if (IsRegularFile(infoPath)) {
                if (TryLoadOneDiskJob(account, folder, jobDir, infoPath) == 1) DBG(6, "loaded a new job %s\n", name);
            } else {
                DBG(40, "abnormal [%s]\n", jobDir);
            }
        } else if (outgoing && name[0] == 'Q') {
            StartOutgoingJob(account, infoPath, jobDir, folderPath);
        }
        errno = 0;
    }
    if (errno != 0) DBG(40, "last error is %d\n", errno);
    closedir(dir);
    pthread_mutex_unlock(&jobsMutex);
    ShowPendingQuotaPage();
    return 0;
}

int TryLoadOneDiskJob(USER_ACCT_INFO* account, const char* folder, const char* jobDir, const char* infoPath) {
    JobStru* job = NewJobStru();
    if (GetJobInfoFromFile(infoPath, job) != 0) {
        DBG(40, "read job info failed, file is [%s]\n", infoPath);
        DeleteJobStru(&job);
        // A save cut short (disk full) leaves the previous info in info.bak: a running job keeps its
        // directory, and a resting one gets its info back instead of being thrown away.
        for (int i = 0; i < MAX_JOBS_PER_QUEUE; ++i) {
            if (account->jobs[i]->status != 0 && strcmp(account->jobs[i]->workDir, jobDir) == 0) return 0;
        }
        char bakPath[kJobPathSize];
        job = NewJobStru();
        if (!JoinPath(bakPath, jobDir, "info.bak") || GetJobInfoFromFile(bakPath, job) != 0 ||
            CopyJobInfoFile(bakPath, infoPath) != 0) {
            DeleteJobStru(&job);
            RemoveTreeBelowRoot(KXRootDir, jobDir);
            return 0;
        }
        DBG(30, "restored %s from its backup\n", infoPath);
    }
    // The directory found is the job's place; an info file naming another job is not acted on.
    const char* dirName = strrchr(jobDir, '/');
    dirName = dirName ? dirName + 1 : jobDir;
    if (!IsServerJobId(job->jobId) || strcmp(job->jobId, dirName) != 0) {
        DBG(40, "left alone: info of [%s] names job [%s]\n", jobDir, job->jobId);
        DeleteJobStru(&job);
        return 0;
    }
    const bool own = strcmp(job->senderAcct, account->account) == 0;
    const bool incoming = strcmp(folder, "Incoming") == 0;
    const bool outgoing = strcmp(folder, "Outgoing") == 0;
    if ((own && incoming) || (!own && outgoing)) {
        DeleteJobStru(&job);
        RemoveTreeBelowRoot(KXRootDir, jobDir);
        return 0;
    }
    int freeSlot = -1;
    for (int i = 0; i < MAX_JOBS_PER_QUEUE; ++i) {
        JobStru* s = account->jobs[i];
        if (s->status != 0 && strcmp(s->jobId, job->jobId) == 0) {
            DeleteJobStru(&job);   // running already
            return 0;
        }
    }
    for (int i = 0; i < MAX_JOBS_PER_QUEUE && freeSlot < 0; ++i) {
        if (account->jobs[i]->status == 0) freeSlot = i;
    }
    if (freeSlot < 0) {
        DeleteJobStru(&job);   // waits for a later scan
        return 0;
    }
    if (own) {
        job->uIndex = -1;
        DBG(6, "to send a package in %s\n", jobDir);
    } else {
        job->uIndex = IsOneOfReceivers(account->account, job);
        if (job->uIndex == 0) {
            DBG(40, "ERR: Receiver %d\n", 0);
            DeleteJobStru(&job);
            return 0;
        }
        DBG(6, "to receive a package in %s\n", jobDir);
    }
    snprintf(job->workDir, sizeof job->workDir, "%s", jobDir);
    // A job this client already found it can never transfer keeps that status: its worker files it.
    if (!IsCodeForDoneWithDR(job->status) && !IsCodeForCleanup(job->status) && !IsCodeForLocalRefusal(job->status))
        job->status = kStatusTransferring;

    pthread_t t;
    if (StartWorkerThread(&t, job) != 0) {
        DBG(40, "can't create thread\n");
        DeleteJobStru(&job);
        return 0;
    }
    account->jobThreads[freeSlot] = t;
    DBG(30, "set new %s job(%s) at slot %d\n", own ? "outgoing" : "incoming", job->jobId, freeSlot);
    // The worker waits for jobsMutex (held by this scan) before it looks at its record.
    JobStru* old = account->jobs[freeSlot];
    account->jobs[freeSlot] = job;
    DeleteJobStru(&old);
    return 1;
}

int StartOutgoingJob(USER_ACCT_INFO* account, const char* infoPath, const char* jobDir, const char* folderPath) {
    JobStru* job = NewJobStru();
    if (GetJobInfoFromFile(infoPath, job) != 0) {
        DBG(40, "load file failed\n");
        DeleteJobStru(&job);
        return 1;
    }
    job->uIndex = -1;
    struct stat dirStat {};
    const bool haveStat = lstat(jobDir, &dirStat) == 0;
    const QueuedRefusal* known = haveStat ? KnownRefusal(jobDir, dirStat) : nullptr;
    if (known && known->final) {
        DeleteJobStru(&job);
        return 1;
    }
    char uid[USER_ACCT_UID_SIZE] = {};
    char password[USER_ACCT_PASSWORD_SIZE] = {};
    if (!GetUserIdPasswdByAcct(GetJobOwnerAcct(job), uid, sizeof uid, password, sizeof password)) {
        // Its sender may still join this run, so the message is looked at again; the user hears once why
        // it waits.
        DBG(40, "queued message [%s] names sender [%s], which is not served\n", jobDir, GetJobOwnerAcct(job));
        if (haveStat && !(known && known->code == kUnservedSender)) {
            QueuedRefusals()[jobDir] = QueuedRefusal{dirStat.st_dev, dirStat.st_ino, kUnservedSender, false};
            const char* name = strrchr(jobDir, '/');
            // A sender left out at the start (its password not in the keyring) joins once the user gives
            // the password, and the message then goes; any other sender never does.
            const bool joins = ClientIsAccountLeftOut(GetJobOwnerAcct(job)) == 1;
            const std::string text =
                "The queued message " + KXShownText(name ? name + 1 : jobDir) + " in the Outgoing folder of " +
                KXShownText(account->email) + " names the sender " + KXShownText(GetJobOwnerAcct(job)) +
                (joins ? ", an account Quarrybox does not serve now because the keyring could not give its "
                         "password, so it waits unsent. It is sent once Change Password in the Accounts window "
                         "brings that account in."
                       : ", an account Quarrybox does not serve now, so it is not sent. Please delete it and "
                         "write it again from a served account.");
            // Told once, without waiting: the scan holds the job lock, and the message only waits.
            TellGui(text.c_str(), "Error Message");
        }
        DeleteJobStru(&job);
        return 1;
    }
    // Registered before, but the rename did not happen: only the rename is retried, so the message is
    // never registered twice.
    if (IsServerJobId(job->jobId)) {
        explicit_bzero(password, sizeof password);
        RenameRegisteredJob(job, jobDir, folderPath);
        DeleteJobStru(&job);
        return 1;
    }
    int count = 0;
    // More recipients than a request may name, or none, can never be registered.
    int r = job->nReceivers < 1 || job->nReceivers > static_cast<int>(kMaxReceivers) ? KX_ERROR_INVALID_REQUEST_VALUE
                                                                          : RunRegister(uid, password, job, &count);
    explicit_bzero(password, sizeof password);
    if (r == KX_SVR_RET_OK) {
        QueuedRefusals().erase(jobDir);
        QuotaRefusalEnded(account);
        if (!IsServerJobId(job->jobId)) {
            DBG(40, "SendFile gave an unusable job id; the message stays queued\n");
        } else if (SaveJobInfoFile(job, infoPath) != 0 || !SavedInfoMatches(job, infoPath)) {
            DBG(40, "info file of [%s] not saved; the message stays queued\n", jobDir);
        } else {
            RenameRegisteredJob(job, jobDir, folderPath);
        }
        DeleteJobStru(&job);
        return 1;
    }
    LogRefusal(r);
    const bool final = IsPermanentRefusal(r);
    // Each refusal of a message is told once in a run: a message the network keeps from registering is
    // tried again at every scan without a new alert each time, and one refused for good is not tried again.
    const bool told = known && known->code == r;
    if (haveStat) QueuedRefusals()[jobDir] = QueuedRefusal{dirStat.st_dev, dirStat.st_ino, r, final};
    if (r == KX_ERROR_OUT_OF_QUOTA) {
        AskForQuotaPage(account);
    } else if (!told) {
        char header[64];
        char text[USER_ACCT_EMAIL_SIZE + 512];
        if (r == KX_ERROR_INVALID_REQUEST_VALUE || r == KX_ERROR_VALUE_TOO_LONG) {
            const char* name = strrchr(jobDir, '/');
            const std::string shown = "The queued message " + KXShownText(name ? name + 1 : jobDir) + " of " +
                                      KXShownText(account->email) +
                                      " cannot be sent: its recipients or another of its values cannot be put into "
                                      "a request. It stays in the Outgoing folder and is not tried again; please "
                                      "delete it and write it again.";
            NotifyGui(shown.c_str(), "Error Message", 1);
        } else if (OutgoingRefusalAlert(r, account->email, header, sizeof header, text, sizeof text)) {
            NotifyGui(text, header, 1);
        }
    }
    DeleteJobStru(&job);
    return 1;
}

int FsckUserJobs(USER_ACCT_INFO* account, const char* folder) {
    const bool incoming = strcmp(folder, "Incoming") == 0;
    char folderPath[kJobPathSize];
    DIR* dir = FolderPath(folderPath, account, folder) ? OpenRealFolder(folderPath) : nullptr;
    if (!dir) return 0;
    // A delete cut short may have left the message's info and package whole under the removal mark:
    // such a tree is finished here, not taken for a job (and one another removal holds stays).
    if (KXFinishCutRemovalsAt(dirfd(dir)) > 0) rewinddir(dir);
    while (struct dirent* de = readdir(dir)) {
        const char* name = de->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        char entry[kJobPathSize], infoPath[kJobPathSize], bakPath[kJobPathSize], dataPath[kJobPathSize];
        if (!JoinPath(entry, folderPath, name) || !JoinPath(infoPath, entry, "info") ||
            !JoinPath(bakPath, entry, "info.bak") || !JoinPath(dataPath, entry, "data")) {
            DBG(40, "path too long in [%s]\n", folderPath);
            continue;
        }
        JobStru* job = NewJobStru();
        bool keep = true;
        const char* lost = "its description could not be read";
        if (GetJobInfoFromFile(infoPath, job) != 0) {
            DBG(40, "%s is missing or corrupted\n", infoPath);
            DeleteJobStru(&job);
            job = NewJobStru();
            if (GetJobInfoFromFile(bakPath, job) != 0) {
                DBG(40, "%s is missing or corrupted\n", bakPath);
                if (incoming && FinishCutFiling(account, name, entry)) {
                    DeleteJobStru(&job);
                    continue;
                }
                keep = false;
            } else {
                DBG(6, "%s is good\n", bakPath);
                DBG(6, "copy %s to %s\n", bakPath, infoPath);
                if (CopyJobInfoFile(bakPath, infoPath) != 0) {
                    DBG(40, "CopySmallFile failed\n");
                    keep = false;
                }
            }
        }
        if (keep) {
            long long expected = job->fileSize;
            long long real = static_cast<long long>(KXFileSize64(dataPath));
            // A download announced without a size (0) has no size to be larger than: its checksum
            // alone tells whether what arrived is whole.
            if (incoming && expected != 0 && expected < real) {
                DBG(40, "supposedDataSize(%d) < real FileSize(%d)\n", static_cast<int>(expected), static_cast<int>(real));
                keep = false;
            } else if (!incoming && expected != real) {
                DBG(40, "supposedDataSize(%d) != real FileSize(%d)\n", static_cast<int>(expected), static_cast<int>(real));
                keep = false;
                lost = PathExists(dataPath) ? "its package is not the one it was queued with" : "its package is missing";
            }
        }
        // A message the user wrote and queued goes without being sent: that is never done in silence. (A
        // download the server was not told of comes again with the next check for messages.)
        if (!keep && !incoming && (IsServerJobId(name) || name[0] == 'Q' || name[0] == 'T')) {
            char letterPath[kJobPathSize];
            if (JoinPath(letterPath, entry, "letter")) GetJobLetterFromFile(letterPath, job);
            std::string which = KXShownText(name);
            if (job->subject && *job->subject) which = "\"" + KXShownText(job->subject) + "\" (" + which + ")";
            if (name[0] == 'T') lost = "its packing was cut short";
            const std::string text = "The queued message " + which + " of " + KXShownText(account->email) +
                                     " cannot be sent: " + lost +
                                     ". It was removed from the Outgoing folder; please send its files again.";
            DBG(40, "%s\n", text.c_str());
            NotifyGui(text.c_str(), "Client Message", 1);
        }
        DeleteJobStru(&job);
        if (!keep) RemoveEntry(entry);
    }
    closedir(dir);
    return 0;
}

JobStru* FindMemoryJobById(const char* email, const char* jobId) {
    // An empty id is refused because it would match any record whose jobId is empty.
    if (!email || !jobId || !*jobId) return nullptr;
    int n = totalUserAccts.load();
    for (int i = 0; i < n; ++i) {
        USER_ACCT_INFO* r = userAccts[i];
        if (!r || strcmp(r->email, email) != 0) continue;
        for (int s = 0; s < MAX_JOBS_PER_QUEUE; ++s) {
            // status is not tested, so the record found may be that of a finished job still
            // sitting in a free slot. The pointer is the live record, which a scan can replace and
            // free once jobsMutex is released.
            if (r->jobs[s] && strcmp(r->jobs[s]->jobId, jobId) == 0) return r->jobs[s];
        }
        DBG(6, "find: jid %s not found\n", jobId);
        // The first account with this email decides; accounts after it are not searched.
        return nullptr;
    }
    DBG(6, "find: email %s not found\n", email);
    return nullptr;
}

int CheckIfUserHasJobs(USER_ACCT_INFO* account) {
    for (int i = 0; i < MAX_JOBS_PER_QUEUE; ++i) {
        // Counts any nonzero status, so a job still in cleanup keeps the account busy.
        if (account->jobs[i] && account->jobs[i]->status != 0) return 1;
    }
    return 0;
}
