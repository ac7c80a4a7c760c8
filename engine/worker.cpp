// The transfer worker's state machine: transfer steps with retries, checksum test, report, filing.
#include "worker.h"

#include "folder_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <semaphore>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alert_sink.h"
#include "client_globals.h"
#include "client_main.h"
#include "crypto.h"
#include "user_acct.h"
#include "data_router.h"
#include "drsock.h"
#include "jobdirs.h"
#include "jobfiles.h"
#include "jobstru.h"
#include "kxlog.h"
#include "kxos.h"
#include "kxresult.h"
#include "kxshown.h"
#include "package.h"
#include "proxy_values.h"
#include "requests.h"

std::atomic<int> gWorkerTickMillis{1000};

namespace {
// Unpacking is disk work whose reader holds a large buffer per package: a few at a time finish as
// soon as all at once, and the engine's memory stays flat however many downloads end together.
constexpr int kUnpacksAtOnce = 4;
std::counting_semaphore<kUnpacksAtOnce> gUnpackSlots{kUnpacksAtOnce};
struct UnpackSlot {
    UnpackSlot() { gUnpackSlots.acquire(); }
    ~UnpackSlot() { gUnpackSlots.release(); }
    UnpackSlot(const UnpackSlot&) = delete;
    UnpackSlot& operator=(const UnpackSlot&) = delete;
};

// Left to itself the heap raises its threshold for separate mappings to the largest block freed, so
// after one package buffer every later one comes from the heap of its thread and stays resident
// there when freed, one per worker thread that ever ran. A fixed threshold keeps large buffers in
// mappings of their own that go back to the system when freed.
constexpr int kHeapMappingThreshold = 256 << 10;
void FixHeapMappingThreshold() {
    static std::once_flag once;
    std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, kHeapMappingThreshold); });
}
}  // namespace

namespace {

std::atomic<WorkerCancelJobFn> gCancelJobFn{nullptr};
std::atomic<WorkerFileUploadedFn> gFileUploadedFn{nullptr};
std::atomic<WorkerFileReceivedFn> gFileReceivedFn{nullptr};

int DoCancelJob(const char* uid, const char* pw, const char* jobId, int isUpload) {
    WorkerCancelJobFn fn = gCancelJobFn.load();
    return fn ? fn(uid, pw, jobId, isUpload) : CancelJob(uid, pw, jobId, isUpload);
}
int DoFileUploaded(const char* uid, const char* pw, const char* jobId, const char* subject, const char* msg) {
    WorkerFileUploadedFn fn = gFileUploadedFn.load();
    return fn ? fn(uid, pw, jobId, subject, msg) : FileUploaded(uid, pw, jobId, subject, msg);
}
int DoFileReceived(const char* uid, const char* pw, const char* jobId) {
    WorkerFileReceivedFn fn = gFileReceivedFn.load();
    return fn ? fn(uid, pw, jobId) : FileReceived(uid, pw, jobId);
}

struct JobLock {
    JobLock() { pthread_mutex_lock(&jobsMutex); }
    ~JobLock() { pthread_mutex_unlock(&jobsMutex); }
    JobLock(const JobLock&) = delete;
    JobLock& operator=(const JobLock&) = delete;
};

void Tick() { std::this_thread::sleep_for(std::chrono::milliseconds(gWorkerTickMillis.load())); }

// A wait with start value v: v + 1 ticks, unless sleepTime is lowered meanwhile. With pollCancel, returns
// true as soon as the user's cancel is seen.
bool Wait(JobStru* job, uint32_t v, bool pollCancel) {
    job->sleepTime.store(v);
    for (;;) {
        Tick();
        if (pollCancel && job->userCancellation.load() != 0) return true;
        if (job->sleepTime.fetch_sub(1) == 0) return false;  // it has just gone to -1
    }
}

bool IsRetryCode(int s) { return IsCodeForSmallRetry(s) || IsCodeForBigRetry(s); }

// The statuses with which a job leaves the transfer folders: the clean-up codes, and a transfer this
// client can never make, which would otherwise wait in its folder for ever.
bool IsCodeForFiling(int s) { return IsCodeForCleanup(s) || IsCodeForLocalRefusal(s); }

void PackagePath(const JobStru* job, char* out, size_t size) { snprintf(out, size, "%s/data", job->workDir); }

// A job that keeps failing is tried again at every scan until it expires, which may be days away: the
// user hears of each message and cause once while it lasts, not at every try. A mark goes when its
// condition clears (ForgetTellingOf), so the same cause met again later is told again.
std::mutex toldMutex;
std::set<std::string> told;

std::string TellingKey(const JobStru* job, const char* what) {
    return std::string(job->workDir) + "|" + job->jobId + "|" + what + "|";
}

bool FirstTellingOf(const JobStru* job, const char* what, int code) {
    std::lock_guard<std::mutex> l(toldMutex);
    return told.insert(TellingKey(job, what) + std::to_string(code)).second;
}

// Drops the job's marks of what (every code).
void ForgetTellingOf(const JobStru* job, const char* what) {
    const std::string key = TellingKey(job, what);
    std::lock_guard<std::mutex> l(toldMutex);
    auto it = told.lower_bound(key);
    while (it != told.end() && it->compare(0, key.size(), key) == 0) it = told.erase(it);
}

// Reads the subject and the other letter fields the job's alerts and reports name.
void LoadLetter(JobStru* job) {
    char letter[kJobPathSize + 16];
    snprintf(letter, sizeof letter, "%s/letter", job->workDir);
    GetJobLetterFromFile(letter, job);
}

// "the message "subject" (id)" for an upload, "the message id from sender" for a download. The subject,
// the id and the sender came from outside (a forwarded subject, the server, another sender).
std::string WhichMessage(const JobStru* job) {
    const std::string id = KXShownText(job->jobId);
    if (job->uIndex == -1) {
        if (job->subject && *job->subject) return "The message \"" + KXShownText(job->subject) + "\" (" + id + ")";
        return "The message " + id;
    }
    return "The message " + id + " from " + KXShownText(job->senderEmail);
}

// What the user is told, once, when a transfer's retries are used up and it waits for the next scans.
std::string StalledTransferText(const JobStru* job, int s) {
    const bool upload = job->uIndex == -1;
    std::string cause;
    switch (s) {
        case KX_ERROR_SOCKET:
        case KX_ERROR_NETWORK_SENDING:
        case KX_ERROR_NETWORK_RECEIVING:
            cause = "its data router (" + KXShownText(job->dataRouterIp) + ":" + std::to_string(job->dataRouterPort) +
                    ") cannot be reached or does not answer";
            break;
        case KX_ERROR_OUT_OF_DISK: cause = "there is too little free disk space for its files"; break;
        case KX_ERROR_DISK_WRITE: cause = "its files cannot be written to the disk"; break;
        case KX_ERROR_SEEK:
        case KX_ERROR_DATA_FILE:
            cause = upload ? "its package cannot be read from the disk" : "its files cannot be opened on the disk";
            break;
        case KX_ERROR_UNKNOWN_ERROR: cause = "its data router refuses the transfer"; break;
        default: cause = std::string("the transfer fails (") + KXResultName(s) + ")"; break;
    }
    return WhichMessage(job) + (upload ? " cannot be sent now: " : " cannot be received now: ") + cause +
           ". Quarrybox keeps trying until the message expires (" + KXShownText(job->expireTime) + ").";
}

// Phase B: transfer steps until the package is across, the job is cancelled or expired, or a step fails
// for good. Returns the status reached (saved).
int TransferPhase(JobStru* job) {
    bool movedOn = false;
    for (;;) {
        if (job->userCancellation.load() != 0) {
            DBG(30, "got cancellation req1 for %s\n", job->jobId);
            UpdateJobDiskFile(job, JOB_STATUS_CANCEL_REQUESTED);
            return JOB_STATUS_CANCEL_REQUESTED;
        }
        if (CheckIfJobExpired(job)) {
            std::string text = "job " + KXShownText(job->jobId) + " expired";
            // Its files are not kept (see the end of the worker), so the user must not look for them.
            if (job->uIndex != -1)
                text += ": the message from " + KXShownText(job->senderEmail) +
                        " did not arrive whole, and none of its files were kept";
            DBG(40, "%s\n", text.c_str());
            job->retryTimes = MAX_TRANSFER_RETRY_TIMES;
            // Saved before the alert, which waits for the user, so a quit meanwhile keeps the outcome.
            UpdateJobDiskFile(job, JOB_STATUS_EXPIRED);
            NotifyGui(text.c_str(), "Client Message", 1);
            return JOB_STATUS_EXPIRED;
        }
        int withLogin = (job->dataSock == -1 || GetNeedTunneling() == 10) ? 1 : 0;
        int s;
        int connected = job->dataSock == -1 ? ConnectDataSock(job) : 0;
        if (connected != 0) {
            DBG(6, "ConnectDataSock failed\n");
            s = connected == -1 ? KX_ERROR_SOCKET : connected;
        } else {
            s = job->uIndex == -1 ? UploadFileSegment(job, withLogin) : DownloadFileSegment(job, withLogin);
        }
        if (s < 0) {
            DBG(10, "error, close connection\n");
            CleanupConnection(job);
            CloseJobDataFile(job);
        }
        // A step that went through ends a stall: should the transfer stall again, the user hears of it.
        // (Once per worker: a stall ends the worker, so a later step of it has nothing to clear.)
        if (!movedOn && (s == 0 || s == JOB_STATUS_TRANSFERRED)) {
            ForgetTellingOf(job, "transfer");
            movedOn = true;
        }
        if (s == 0) {
            DBG(10, "tunnel flag: %d\n", job->tunnelFlag);
            if (job->tunnelFlag & HTTP_HDR_CLOSE) {
                DBG(10, "ok, close Http\n");
                CleanupConnection(job);
                job->tunnelFlag = 0;
            }
            continue;
        }
        // An upload whose package is gone from its folder can never be sent: it ends as an expired one
        // does, filed in Sent with one alert, instead of being tried until it expires.
        struct stat package;
        char packagePath[kJobPathSize + 16];
        PackagePath(job, packagePath, sizeof packagePath);
        if (job->uIndex == -1 && s == KX_ERROR_DATA_FILE && lstat(packagePath, &package) != 0 && errno == ENOENT) {
            LoadLetter(job);
            const std::string text = WhichMessage(job) +
                                     " cannot be sent: its package is gone from the Outgoing folder. It was not "
                                     "sent and is filed in Sent; please send its files again.";
            DBG(40, "%s\n", text.c_str());
            CleanupConnection(job);
            job->retryTimes = MAX_TRANSFER_RETRY_TIMES;
            UpdateJobDiskFile(job, JOB_STATUS_EXPIRED);
            NotifyGui(text.c_str(), "Client Message", 1);
            return JOB_STATUS_EXPIRED;
        }
        if (IsCodeForLocalRefusal(s)) {
            DBG(40, "job %s cannot be transferred (%d); it is not tried again\n", job->jobId, s);
            UpdateJobDiskFile(job, s);
            return s;
        }
        if (IsRetryCode(s) && job->retryTimes < MAX_TRANSFER_RETRY_TIMES) {
            job->retryTimes++;
            UpdateJobDiskFile(job, s);
            DBG(6, "begin to sleep....\n");
            if (Wait(job, WORKER_RETRY_WAIT, true)) {
                DBG(30, "got cancellation req2 for %s\n", job->jobId);
                UpdateJobDiskFile(job, JOB_STATUS_CANCEL_REQUESTED);
                return JOB_STATUS_CANCEL_REQUESTED;
            }
            DBG(6, "wake up\n");
            continue;
        }
        UpdateJobDiskFile(job, s);
        if (s < 0) {
            // Told without waiting for the user: the transfer goes on trying while the alert is up.
            if (FirstTellingOf(job, "transfer", s)) {
                if (job->uIndex == -1) LoadLetter(job);
                const std::string text = StalledTransferText(job, s);
                DBG(40, "%s\n", text.c_str());
                TellGui(text.c_str(), "Client Message");
            }
            // Retries used up: the job is reloaded at the next scan, which follows at once; keep the
            // retry pacing here so that a dead router is not dialled at every pass.
            if (Wait(job, WORKER_RETRY_WAIT, true)) {
                DBG(30, "got cancellation req2 for %s\n", job->jobId);
                UpdateJobDiskFile(job, JOB_STATUS_CANCEL_REQUESTED);
                return JOB_STATUS_CANCEL_REQUESTED;
            }
        }
        return s;
    }
}

// A report the client itself refused to send (a value it cannot carry): sending it again can never help.
bool IsLocalRefusal(int r) {
    return r == KX_ERROR_INVALID_REQUEST_VALUE || r == KX_ERROR_COMPRESSION || r == KX_ERROR_VALUE_TOO_LONG;
}

// What the user is told when the server never learns of a job's outcome (s as the report phase had it).
std::string ReportNotMadeText(const JobStru* job, int s) {
    std::string which = KXShownText(job->jobId);
    if (job->subject && *job->subject) which = "\"" + KXShownText(job->subject) + "\" (" + which + ")";
    if (s == JOB_STATUS_CANCEL_REQUESTED)
        return "The cancellation of the message " + which +
               " could not be reported to the server; the message is removed here.";
    if (job->uIndex == -1)
        return "The message " + which +
               " was sent, but the server could not be told, so its recipients may not be notified of it. It is "
               "filed in Sent.";
    return "The message " + which + " was received, but the server could not be told so.";
}

// Phase D: report the outcome (s is 60, -331 or 80). Returns the status reached (not saved). When the
// report could not be made (refused before sending, or every try failed), refusal is set to a text for
// the user.
int ReportPhase(JobStru* job, int s, std::string* refusal) {
    const char* owner = GetJobOwnerAcct(job);
    char uid[USER_ACCT_UID_SIZE] = "";
    char password[USER_ACCT_PASSWORD_SIZE] = "";
    if (!GetUserIdPasswdByAcct(owner, uid, sizeof uid, password, sizeof password)) {
        DBG(40, "couldn't find user ID & passwd for [%s]\n", owner);
        // Accounts only join the engine in a run, never come back to it: waiting could never help, and a
        // job sent back to the scan would be started and stopped here every hour until it expired.
        *refusal = ReportNotMadeText(job, s);
        return s == JOB_STATUS_CANCEL_REQUESTED ? JOB_STATUS_CANCELLED : JOB_STATUS_REPORT_FAILED;
    }
    bool done = false;
    for (int tries = 0; tries < MAX_HQ_RETRY_TIMES && !done; ++tries) {
        int r;
        if (s == JOB_STATUS_CANCEL_REQUESTED) {
            r = DoCancelJob(uid, password, job->jobId, job->uIndex == -1 ? 1 : 0);
            if (r == KX_SVR_RET_OK) { s = JOB_STATUS_CANCELLED; done = true; }
        } else if (job->uIndex == -1) {
            LoadLetter(job);
            r = DoFileUploaded(uid, password, job->jobId, job->subject ? job->subject : "",
                               job->msg ? job->msg : "");
            if (r == KX_SVR_RET_OK) { s = JOB_STATUS_REPORTED; job->states |= 1; done = true; }
        } else {
            r = DoFileReceived(uid, password, job->jobId);
            if (r == KX_SVR_RET_OK) { s = JOB_STATUS_REPORTED; done = true; }
        }
        if (done) break;
        if (IsLocalRefusal(r)) {
            DBG(40, "report of job %s cannot be sent (%d); the job is filed without it\n", job->jobId, r);
            *refusal = ReportNotMadeText(job, s);
            memset(password, 0, sizeof password);
            return s == JOB_STATUS_CANCEL_REQUESTED ? JOB_STATUS_CANCELLED : JOB_STATUS_REPORT_FAILED;
        }
        Wait(job, WORKER_REPORT_WAIT, false);
        if (CheckIfJobExpired(job)) {
            DBG(40, "couldn't notify server status before job is expired\n");
            memset(password, 0, sizeof password);
            return s;
        }
    }
    memset(password, 0, sizeof password);
    if (!done) {
        DBG(6, "reached MAX_HQ_RETRY_TIMES, report not sent yet\n");
        *refusal = ReportNotMadeText(job, s);
        s = s == JOB_STATUS_CANCEL_REQUESTED ? JOB_STATUS_CANCELLED : JOB_STATUS_REPORT_FAILED;
    }
    return s;
}

// Where an incoming job's directory will be once filed: <account>/Inbox/<jobId>, canonical.
std::string InboxJobDir(const JobStru* job) {
    std::string dir = job->workDir;
    for (int up = 0; up < 2; ++up) {
        size_t slash = dir.find_last_of('/');
        dir = slash == std::string::npos ? std::string() : dir.substr(0, slash);
    }
    std::string inbox = dir + "/Inbox";
    char real[PATH_MAX];
    if (realpath(inbox.c_str(), real)) inbox = real;
    return inbox + "/" + job->jobId;
}

// What the user is told, once, when a filed message's files could not all be unpacked (rc as
// UnpackFiledMessage gave it, right after the call, on its thread).
std::string UnpackFailedText(const std::string& which, const char* dir, int rc) {
    std::string why = KXShownText(GetPackageErrorText(), 300);
    if (why.empty()) why = "its files folder could not be made";
    struct stat st;
    if (lstat((std::string(dir) + "/" + kPackageKeptMark).c_str(), &st) == 0)
        return which + " arrived, but some of its files could not be unpacked (" + why +
               "). It is shown with the files that could be kept, and its package stays beside them.";
    return which + " arrived, but not all of its files could be written to the disk (" + why + ", code " +
           std::to_string(rc) + "; the disk may be full). Its package is kept and unpacked again at the next start.";
}

}  // namespace

void WorkerSetReportFunctions(WorkerCancelJobFn cancel, WorkerFileUploadedFn uploaded, WorkerFileReceivedFn received) {
    gCancelJobFn.store(cancel);
    gFileUploadedFn.store(uploaded);
    gFileReceivedFn.store(received);
}

int IsCodeForSmallRetry(int code) {
    return code == KX_ERROR_SOCKET || code == KX_ERROR_NETWORK_RECEIVING || code == KX_ERROR_NETWORK_SENDING;
}

int IsCodeForBigRetry(int code) {
    return code == KX_ERROR_OUT_OF_DISK || code == KX_ERROR_SEEK || code == KX_ERROR_DISK_WRITE ||
           code == KX_ERROR_DATA_FILE || code == KX_ERROR_UNKNOWN_ERROR;
}

int IsCodeForDoneWithDR(int code) {
    return code == JOB_STATUS_TRANSFERRED || code == JOB_STATUS_VERIFIED || code == JOB_STATUS_CHECKSUM_MISMATCH ||
           code == JOB_STATUS_CANCEL_REQUESTED;
}

int IsCodeForLocalRefusal(int code) { return code == KX_ERROR_LOGIN_TOO_LARGE || code == KX_ERROR_COMPRESSION; }

int IsCodeForCleanup(int code) {
    return code == JOB_STATUS_REPORTED || code == JOB_STATUS_CANCELLED || code == JOB_STATUS_EXPIRED ||
           code == JOB_STATUS_REPORT_FAILED;
}

int GetJobStatus(JobStru* job) {
    JobLock lock;
    return job->status;
}

int UpdateJobDiskFile(JobStru* job, int status) {
    JobLock lock;
    job->status = status;
    char info[kJobPathSize + 16];
    snprintf(info, sizeof info, "%s/info", job->workDir);
    DBG(6, "to save it to [%s]...", info);
    SaveJobInfoFile(job, info);
    DBG(6, "done\n");
    return 0;
}

void RecycleJobSlot(JobStru* job) {
    FreeJobStru(job);
    MallocJobStru(job);
}

int CleanupJob(JobStru* job, std::string* alert) {
    JobLock lock;
    CleanupConnection(job);
    CloseJobDataFile(job);
    DBG(10, "CLeanup: job->jobId %s\n", job->jobId);
    const int status = job->status;
    // A job that leaves its transfer folder is over: what it stalled on no longer holds.
    if (IsCodeForFiling(status)) ForgetTellingOf(job, "transfer");
    if (status == JOB_STATUS_CANCELLED) {
        DBG(30, "Cleanup Job: it's a CANCELLED job\n");
        RemoveTreeBelowRoot(KXRootDir, job->workDir);
    } else if (IsCodeForFiling(status)) {
        if (job->uIndex == -1) {
            DBG(30, "it's a finished OUTGOING job\n");
            MoveJobDirRelatively(job->jobId, job->workDir, "Sent", 1);
        } else {
            DBG(30, "it's a finished INCOMING job\n");
            char data[kJobPathSize + 16], letter[kJobPathSize + 16], info[kJobPathSize + 16];
            snprintf(data, sizeof data, "%s/data", job->workDir);
            snprintf(letter, sizeof letter, "%s/letter", job->workDir);
            snprintf(info, sizeof info, "%s/info", job->workDir);
            // The letter is taken from the package only here, and the package goes once it is unpacked:
            // a letter the disk did not take now would be lost for good, so the message waits unfiled.
            const int letterRc = ExtractLetterFromPackage(data, letter);
            int leftOut = 0;
            std::string firstLeftOut;
            ExtractAttachmentInfoFromPackage(data, job, &leftOut, &firstLeftOut);
            // Filed without its attachment list the message would show no files; unfiled, the next
            // scan finds it in Incoming with its status and files it again.
            const int saved = letterRc == -5 ? letterRc : SaveJobInfoFile(job, info);
            if (saved != 0) {
                DBG(40, "job %s: info could not be saved (%d); left in [%s] for the next scan\n", job->jobId, saved,
                    job->workDir);
                if (alert && FirstTellingOf(job, "filing", saved))
                    *alert = WhichMessage(job) +
                             " arrived, but it cannot be filed in the Inbox now: its " +
                             (letterRc == -5 ? "letter" : "description") +
                             " could not be saved (the disk may be full). It stays in the Incoming folder and is "
                             "filed as soon as it can be saved.";
            } else {
                ForgetTellingOf(job, "filing");
                MoveJobDirRelatively(job->jobId, job->workDir, "Inbox", 0);
                if (leftOut > 0 && alert) {
                    *alert = "The message " + KXShownText(job->jobId) + " from " + KXShownText(job->senderEmail) +
                             " arrived with " + std::to_string(leftOut) +
                             " attachment(s) whose name holds a line break (the first: \"" +
                             KXShownText(firstLeftOut) +
                             "\"); such a name cannot be kept with the message, so the message is shown without "
                             "them.";
                }
            }
        }
    }
    RecycleJobSlot(job);
    return 0;
}

int UnpackFiledMessage(const char* dir, bool replace) {
    const std::string files = std::string(dir) + "/files";
    const std::string data = std::string(dir) + "/data";
    struct stat st;
    if (replace && lstat(files.c_str(), &st) == 0) {
        const int removed = RemoveTreeBelowRoot(KXRootDir, files.c_str());
        if (removed != 0) DBG(40, "what was unpacked into [%s] could not be removed (%d)\n", files.c_str(), removed);
    }
    mkdir(files.c_str(), 0755);
    if (lstat(files.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        DBG(40, "error access dir [%s]\n", files.c_str());
        return -1;
    }
    UnpackSlot slot;
    const int rc = ExtractPackedFiles(files.c_str(), data.c_str(), nullptr, nullptr);
    if (rc >= 0) {
        unlink(data.c_str());
        return rc;
    }
    // A disk that failed may work at the next start; refused entries stay refused.
    if (rc == -5) {
        DBG(40, "unpacking [%s] failed on the disk; its package stays for the next start\n", dir);
        return rc;
    }
    DBG(30, "the package of [%s] stays beside what could be unpacked (%d): %s\n", dir, rc, GetPackageErrorText());
    const std::string mark = std::string(dir) + "/" + kPackageKeptMark;
    const int fd = open(mark.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    else DBG(40, "can't mark [%s]\n", mark.c_str());
    return rc;
}

int FinishCutUnpacks(USER_ACCT_INFO* account) {
    char inbox[kJobPathSize];
    if (!account || GetFolderPath(KXRootDir, account->email, "Inbox", inbox, sizeof inbox) != 0) return 0;
    DIR* d = OpenRealFolder(inbox);
    if (!d) return 0;
    // A message whose delete was cut short is no message any more: its tree goes now rather than at the
    // next delete in the Inbox, however long that is in coming.
    if (KXFinishCutRemovalsAt(dirfd(d)) > 0) rewinddir(d);
    std::vector<std::string> cut;
    while (struct dirent* e = readdir(d)) {
        if (!IsServerJobId(e->d_name)) continue;
        const std::string dir = std::string(inbox) + "/" + e->d_name;
        struct stat st;
        if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        // Unpacking again first takes away what a cut unpacking left in files; a kill during that delete
        // leaves the old copy in the message's folder under the removal mark, and the message, once
        // unpacked, is not looked at again. So every message's folder is swept, also one whose package
        // is gone. A link at the message's name is never entered.
        const int messageFd = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (messageFd >= 0) {
            if (KXFinishCutRemovalsAt(messageFd) > 0)
                DBG(30, "finished a delete cut short in message [%s]\n", dir.c_str());
            close(messageFd);
        }
        if (lstat((dir + "/data").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (lstat((dir + "/" + kPackageKeptMark).c_str(), &st) == 0) continue;
        cut.push_back(dir);
    }
    closedir(d);
    int finished = 0;
    for (const std::string& dir : cut) {
        JobStru* job = NewJobStru();
        if (GetJobInfoFromFile((dir + "/info").c_str(), job) != 0) {
            DBG(40, "message [%s] has a package but no readable info; left alone\n", dir.c_str());
            DeleteJobStru(&job);
            continue;
        }
        const std::string data = dir + "/data";
        bool whole = job->status != JOB_STATUS_EXPIRED;
        bool unknown = false;
        if (whole && job->checksum && *job->checksum) {
            char sum[256] = "";
            // A package that could not be read through says nothing of whether it arrived whole, and it
            // is the message's only whole copy: it stays for a start that can read it.
            unknown = GetFileChecksum(data.c_str(), sum, sizeof sum) != 0;
            whole = !unknown && strcmp(sum, job->checksum) == 0;
        }
        const std::string which = WhichMessage(job);
        DeleteJobStru(&job);
        if (unknown) {
            DBG(40, "the package of message [%s] could not be read to check it; left for the next start\n",
                dir.c_str());
            const std::string text = which +
                                     " arrived, but its package could not be read to check it (the disk or the "
                                     "file's permissions may be at fault), so its files are not all there yet. The "
                                     "package is kept, and a start that can read it unpacks them.";
            NotifyGui(text.c_str(), "Client Message", 1);
            continue;
        }
        if (!whole) {
            // What its worker does with such a package: nothing of it is taken for the message's files.
            DBG(30, "message [%s] did not arrive whole; its package left from a cut run is removed\n", dir.c_str());
            unlink(data.c_str());
        } else {
            DBG(30, "message [%s] was cut off while it was unpacked; unpacking it again\n", dir.c_str());
            const int rc = UnpackFiledMessage(dir.c_str(), true);
            DBG(30, "message [%s] unpacked again (%d)\n", dir.c_str(), rc);
            if (rc < 0) {
                const std::string text = UnpackFailedText(which, dir.c_str(), rc);
                NotifyGui(text.c_str(), "Client Message", 1);
            }
        }
        ++finished;
    }
    if (finished) gMsgNumChanged.fetch_add(1);
    return finished;
}

void WorkerThreadFunc(JobStru* job) {
    DBG(6, "enter WorkerThreadFunc\n");
    FixHeapMappingThreshold();
    int s = GetJobStatus(job);
    bool damaged = false;
    int redownloads = 0;

    for (;;) {
        if (s == JOB_STATUS_TRANSFERRING) s = TransferPhase(job);
        if (s != JOB_STATUS_TRANSFERRED) break;
        s = CompareFileChecksum(job);
        if (s != JOB_STATUS_CHECKSUM_MISMATCH || job->uIndex == -1) break;
        if (redownloads >= MAX_REDOWNLOADS_ON_MISMATCH) {
            damaged = true;
            break;
        }
        // A damaged download is fetched once more from the start before anyone sees it.
        ++redownloads;
        char data[kJobPathSize + 16];
        PackagePath(job, data, sizeof data);
        DBG(40, "package of job %s does not match its checksum; downloading it again (%d)\n", job->jobId,
            redownloads);
        CleanupConnection(job);
        CloseJobDataFile(job);
        unlink(data);
        job->fileOffset.store(DR_OFFSET_UNKNOWN);
        UpdateJobDiskFile(job, JOB_STATUS_TRANSFERRING);
        s = JOB_STATUS_TRANSFERRING;
    }

    std::string refusal;
    if (s == JOB_STATUS_VERIFIED || s == JOB_STATUS_CHECKSUM_MISMATCH || s == JOB_STATUS_CANCEL_REQUESTED)
        s = ReportPhase(job, s, &refusal);

    if (!IsCodeForFiling(s)) DBG(40, "should be code for quit, instead it's %d\n", s);
    DBG(6, "quit thread with %d, retry = %u\n", s, job->retryTimes);
    UpdateJobDiskFile(job, s);
    const bool cancelled = job->userCancellation.load() != 0;
    if (cancelled) DBG(30, "JobThread: I just got signal and I'll cancel the job\n");

    const bool incoming = job->uIndex != -1;
    // An expired download never got its whole package, and a damaged one does not match what was sent:
    // nothing of either is unpacked where the user would take it for the message's files.
    const bool partial = incoming && (s == JOB_STATUS_EXPIRED || IsCodeForLocalRefusal(s) || damaged);
    std::string filedDir, filedData;
    std::string damagedText;
    if (incoming) {
        filedDir = InboxJobDir(job);
        filedData = filedDir + "/data";
    }
    std::string refusedText;
    if (IsCodeForLocalRefusal(s)) {
        if (incoming) {
            refusedText = WhichMessage(job) +
                          " cannot be received: its description is too long to ask the data router for it. It is "
                          "filed in the Inbox without its files.";
        } else {
            LoadLetter(job);
            refusedText = WhichMessage(job) +
                          " cannot be sent: its list of recipients is too long to hand it to the data router. It "
                          "was not sent and is filed in Sent; please send the files again to fewer recipients at "
                          "a time.";
        }
    }
    if (damaged)
        damagedText = "The message " + KXShownText(job->jobId) + " from " + KXShownText(job->senderEmail) +
                      " arrived damaged: its files do not match what was sent, so none of them were kept.";

    const std::string which = incoming ? WhichMessage(job) : std::string();
    std::string leftOutText;
    CleanupJob(job, &leftOutText);  // the record may serve another job from here on

    // The user may have deleted the message meanwhile; unpacking then would leave files without
    // a message in the Inbox.
    std::string unpackText;
    struct stat filedInfo;
    if (incoming && (stat((filedDir + "/info").c_str(), &filedInfo) != 0 || !S_ISREG(filedInfo.st_mode))) {
        DBG(30, "message %s is no longer in the Inbox; its files are not unpacked\n", filedDir.c_str());
    } else if (partial) {
        DBG(30, "message %s did not arrive whole; its package is removed\n", filedDir.c_str());
        unlink(filedData.c_str());
    } else if (incoming) {
        const int rc = UnpackFiledMessage(filedDir.c_str(), false);
        if (rc < 0) unpackText = UnpackFailedText(which, filedDir.c_str(), rc);
    }
    if (!cancelled) ClientAddDiskScanReminder();
    if (IsCodeForFiling(s)) gMsgNumChanged.fetch_add(1);
    if (damaged && IsCodeForCleanup(s)) NotifyGui(damagedText.c_str(), "Client Message", 1);
    if (!refusal.empty()) NotifyGui(refusal.c_str(), "Client Message", 1);
    if (!refusedText.empty()) NotifyGui(refusedText.c_str(), "Client Message", 1);
    if (!leftOutText.empty()) NotifyGui(leftOutText.c_str(), "Client Message", 1);
    if (!unpackText.empty()) NotifyGui(unpackText.c_str(), "Client Message", 1);
    DBG(6, "end of poll thread\n");
}
