#include "keepalive.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "alert_sink.h"
#include "client_globals.h"
#include "ctrl_request.h"
#include "ctrl_server.h"
#include "jobdirs.h"
#include "jobfiles.h"
#include "jobstru.h"
#include "kxlog.h"
#include "kxshown.h"
#include "kxos.h"
#include "kxresult.h"
#include "user_acct.h"

namespace {

enum class Conv { Text, Int, UInt };

// Ties one reply key to a field of the job record. Conv selects which of the three member pointers
// is used; the other two are null and must not be followed.
struct BlockKey {
    CtrlParam key;
    Conv conv;
    // Where the value goes in the job record, and the field's capacity for texts.
    char* JobStru::*text;
    size_t cap;
    int32_t JobStru::*i32;
    uint32_t JobStru::*u32;
};

// JobId belongs to this table like the other keys, but its line also ends the block, so values
// that come after it would be read as part of the next job.
const BlockKey kBlockKeys[] = {
    {PARA_SENDER_ACCT, Conv::Text, &JobStru::senderAcct, kJobTextSize, nullptr, nullptr},
    {PARA_DATA_ROUTER_IP, Conv::Text, &JobStru::dataRouterIp, kJobTextSize, nullptr, nullptr},
    {PARA_DATA_ROUTER_PORT, Conv::Int, nullptr, 0, &JobStru::dataRouterPort, nullptr},
    {PARA_CHECKSUM, Conv::Text, &JobStru::checksum, kJobTextSize, nullptr, nullptr},
    {PARA_FILE_SIZE, Conv::UInt, nullptr, 0, nullptr, &JobStru::fileSize},
    {PARA_BEGIN_TIME, Conv::Text, &JobStru::issueTime, kJobTextSize, nullptr, nullptr},
    {PARA_EXPIRE_TIME, Conv::Text, &JobStru::expireTime, kJobTextSize, nullptr, nullptr},
    {PARA_ENCRYPT_ALG, Conv::Int, nullptr, 0, &JobStru::encryptalg, nullptr},
    {PARA_ENCRYPT_KEY, Conv::Text, &JobStru::encryptkey, kJobKeySize, nullptr, nullptr},
    {PARA_JOB_ID, Conv::Text, &JobStru::jobId, kJobIdSize, nullptr, nullptr},
};

// A null result means the code has no name here, and the caller then logs the number instead.
const char* KeepAliveCodeName(int code)
{
    switch (code) {
    case KX_INVALID_SOCKET: return "KX_INVALID_SOCKET";
    case KX_ERROR_UNKNOWN_ERROR: return "KX_ERROR_UNKNOWN_ERROR";
    case KX_ERROR_NETWORK_SENDING: return "KX_ERROR_NETWORK_SENDING";
    case KX_ERROR_NETWORK_RECEIVING: return "KX_ERROR_NETWORK_RECEIVING";
    case KX_ERROR_SOCKET: return "KX_ERROR_SOCKET";
    case KX_SVR_RET_NEED_SW_UPGRADE: return "KX_SVR_RET_NEED_SW_UPGRADE";
    case KX_SVR_RET_DB_FAILED: return "KX_SVR_RET_DB_FAILED";
    case KX_SVR_RET_PASSWD_ERR: return "KX_SVR_RET_PASSWD_ERR";
    case KX_SVR_RET_TASK_BUSY: return "KX_SVR_RET_TASK_BUSY";
    case KX_SVR_RET_AUTO_LOGOFF: return "KX_SVR_RET_AUTO_LOGOFF";
    default: return nullptr;
    }
}

// The receiver's e-mail from an account identifier: the text before its last '/', or all of it.
void EmailFromAccount(const char* account, char* out, size_t cap)
{
    const char* slash = strrchr(account, '/');
    size_t n = slash ? static_cast<size_t>(slash - account) : strlen(account);
    if (n >= cap) n = cap - 1;
    memcpy(out, account, n);
    out[n] = '\0';
}

// Takes one new job into the account's Incoming folder; true when it was filed.
bool FileIncomingJob(const USER_ACCT_INFO* acct, JobStru* job)
{
    char inboxDir[4096], incomingDir[4096], infoPath[4096];
    // All three paths are built before the disk is touched, so a path that does not fit leaves
    // nothing behind.
    if (GetJobDirPath(KXRootDir, acct->email, "Inbox", job->jobId, inboxDir, sizeof inboxDir) != 0 ||
        GetJobDirPath(KXRootDir, acct->email, "Incoming", job->jobId, incomingDir, sizeof incomingDir) != 0 ||
        GetJobFilePath(KXRootDir, acct->email, "Incoming", job->jobId, "info", infoPath, sizeof infoPath) != 0) {
        DBG(40, "job path too long for %s\n", job->jobId);
        return false;
    }
    // A directory for this job in Inbox, or below in Incoming, means an earlier poll already took
    // it. The result is false, but this is the ordinary case of a job that the server lists again.
    if (KXAccess(inboxDir, R_OK) == 0) {
        DBG(10, "%s got las time\n", inboxDir);
        return false;
    }
    if (KXAccess(incomingDir, R_OK) == 0) {
        DBG(10, "%s Got Las time\n", incomingDir);
        return false;
    }
    // A link planted at the account's or its Incoming folder's name must not carry the job outside.
    if (!IsRealFolderPathBelowRoot(KXRootDir, incomingDir) || KXMkDir(incomingDir, 0755) != 0) {
        DBG(40, "can't create job directory %s\n", incomingDir);
        return false;
    }
    if (SaveJobInfoFile(job, infoPath) != 0) {
        // Without its info file the directory would hide the job from every later poll.
        DBG(40, "can't save %s, job %s left for the next poll\n", infoPath, job->jobId);
        RemoveJobDir(KXRootDir, acct->email, "Incoming", job->jobId);
        return false;
    }
    // Reached only once the directory and its info file both exist, so whoever reacts to the
    // changed counter can find the job.
    ClientAddDiskScanReminder();
    gMsgNumChanged.fetch_add(1);
    DBG(30, "got a new job %s\n", job->jobId);
    return true;
}

// Works in two phases on one reply: NextLine takes the header lines up to nMail, then the job
// blocks are read directly from the text at reply->pos.
void TakeInJobs(USER_ACCT_INFO* acct, CtrlReply* reply)
{
    char value[kCtrlLineBufSize];
    int count = 0;
    while (const char* line = reply->NextLine()) {
        LogReplyLine(line);
        if (CtrlLineValue(line, paraName[PARA_QUOTA], value, sizeof value) == 1) {
            int quota = CtrlParseInt(value);
            acct->quota.store(quota);
            DBG(20, "%s: %dK\n", paraName[PARA_QUOTA], quota);
        } else if (CtrlLineValue(line, paraName[PARA_N_MAIL], value, sizeof value) == 1) {
            count = CtrlParseInt(value);
            DBG(10, "%s [%d]\n", paraName[PARA_N_MAIL], count);
            // nMail must be the last header line taken: pos now stands at the first job block, and
            // another NextLine would swallow that block's first line. Without an nMail line count
            // stays 0 and no job is read.
            break;
        }
    }
    // The e-mail becomes a folder name in each job path, so it is checked once before any path is
    // built from it. The quota has been stored by then and is kept either way.
    bool pathSafe = IsValidPathComponent(acct->email);
    if (!pathSafe && count > 0) DBG(40, "account e-mail [%s] cannot name a folder, no intake\n", acct->email);

    for (int i = 0; i < count && pathSafe; ++i) {
        // A fresh record for each block, so a field missing from one block cannot keep the value
        // of the block before.
        JobStru* job = NewJobStru();
        int used = ReadOneJob(reply->text + reply->pos, acct, job);
        // Without the end of this block there is no telling where the next one starts, so the
        // intake stops here; jobs filed earlier in the loop stay.
        if (used < 0) {
            DeleteJobStru(&job);
            break;
        }
        // Moved before the job is judged, so a refused job is stepped over and the next block is
        // still read.
        reply->pos += used;
        DBG(10, "i=%d, jb->jobId=%s]\n", i, job->jobId);
        // Only a server job id (digits) may name a directory.
        if (!IsServerJobId(job->jobId))
            DBG(40, "job id [%s] from server refused\n", job->jobId);
        else
            FileIncomingJob(acct, job);
        DeleteJobStru(&job);
    }
}

}  // namespace

// Takes plain text rather than the CtrlReply and does not move the reply's position; the caller
// adds the returned count itself. Lines with keys outside the table are counted but otherwise
// ignored.
int ReadOneJob(const char* text, const USER_ACCT_INFO* acct, JobStru* job)
{
    if (!text || !acct || !job) return KX_ERROR_UNKNOWN_ERROR;
    char line[kCtrlLineBufSize];
    char value[kCtrlLineBufSize];
    int used = 0;
    bool tooLong = false;
    while (GetLineFromTextBuf(text + used, line, sizeof line)) {
        // The line still has its "\n", so its length leads exactly to the start of the next line.
        used += static_cast<int>(strlen(line));
        for (const BlockKey& k : kBlockKeys) {
            const char* name = paraName[k.key];
            if (!CtrlLineHasKey(line, name)) continue;
            // The result needs no test: the key is known to match, and value is as large as the
            // line it is taken from.
            CtrlLineValue(line, name, value, sizeof value);
            if (k.conv == Conv::Text) {
                size_t n = strlen(value);
                // The NUL needs a byte too, so a value of exactly cap characters is already too
                // long. It is not cut, since a shortened key or checksum would be useless; the job
                // is given up instead.
                if (n >= k.cap) {
                    DBG(40, "%s value of %zu characters too long, job skipped\n", name, n);
                    tooLong = true;
                } else {
                    memcpy(job->*k.text, value, n + 1);
                    DBG(10, "%s [%s]\n", name, k.key == PARA_ENCRYPT_KEY ? "(redacted)" : value);
                }
            } else if (k.conv == Conv::Int) {
                job->*k.i32 = CtrlParseInt(value);
                DBG(10, "%s [%d]\n", name, job->*k.i32);
            } else {
                // The conversion to unsigned wraps, which restores sizes sent as signed numbers:
                // -1294967296 becomes 3000000000. CtrlParseInt would clamp a size written as
                // 3000000000 to 2147483647.
                job->*k.u32 = static_cast<uint32_t>(CtrlParseNumber(value));
                DBG(10, "%s [%lu]\n", name, static_cast<unsigned long>(job->*k.u32));
            }
            break;
        }
        if (CtrlLineHasKey(line, paraName[PARA_JOB_ID])) {
            // The block names no receiver, so the record gets the polled account as its single
            // one.
            job->nReceivers = 1;
            snprintf(job->receiverAcct[0], kJobTextSize, "%s", acct->account);
            EmailFromAccount(acct->account, job->receiverEmail[0], kJobTextSize);
            job->uIndex = 1;
            // Done at the end because the JobId line itself fills the field. The count is still
            // returned, so the caller can skip just this job and go on.
            if (tooLong) job->jobId[0] = '\0';
            return used;
        }
    }
    DBG(40, "in ReadOneJob, readline retur NULL\n");
    return KX_ERROR_UNKNOWN_ERROR;
}

namespace {

// A poll this client refuses to send (its user id or password holds a line break) would be refused the
// same way every half hour while the account silently gets no mail: the user is told once per account
// while it lasts. A poll the server answered (the account's user id and password were replaced) clears
// the mark (holds false), so values that break again are told again.
void AlertUnsendablePollOnce(const char* email, bool holds)
{
    static std::mutex mutex;
    static std::set<std::string> told;
    const std::string who = email ? email : "";
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!holds) {
            told.erase(who);
            return;
        }
        if (!told.insert(who).second) return;
    }
    DBG(40, "poll of [%s] cannot be sent: a value of the account cannot be put into a request\n", who.c_str());
    const std::string text = "The account " + KXShownText(who) +
                             " cannot be checked for new messages: its user id or password holds a character that "
                             "cannot be sent to the server. Please remove the account and add it again.";
    // Told once, without waiting: the other accounts are polled meanwhile.
    TellGui(text.c_str(), "Error Message");
}

// A refused poll is refused the same way every half hour until something changes (a password error
// stays until the next start): each cause is told once per account, and a poll the server takes again
// lets the next refusal be told afresh.
bool FirstRefusalOf(const char* email, int code)
{
    static std::mutex mutex;
    static std::map<std::string, int> told;
    std::lock_guard<std::mutex> lock(mutex);
    const std::string who = email ? email : "";
    if (code == KX_SVR_RET_OK) {
        told.erase(who);
        return false;
    }
    auto [it, added] = told.emplace(who, code);
    if (!added && it->second == code) return false;
    it->second = code;
    return true;
}

// An account the engine serves without a password is never polled: the user hears so once while it lasts.
// A poll with a password (one given since) clears the mark (holds false), so losing it again is told again.
void AlertNoPasswordOnce(const char* email, bool holds)
{
    static std::mutex mutex;
    static std::set<std::string> told;
    const std::string who = email ? email : "";
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!holds) {
            told.erase(who);
            return;
        }
        if (!told.insert(who).second) return;
    }
    const std::string text = "The account " + KXShownText(who) +
                             " has no password here, so it is not checked for new messages and its messages are "
                             "not sent. Please choose Change Password for it in the Accounts window and start "
                             "Quarrybox again.";
    // Told once, without waiting: the other accounts are polled meanwhile.
    TellGui(text.c_str(), "Error Message");
}

}  // namespace

bool KeepAliveAlertFor(int code, const char* email, std::string* text, std::string* title)
{
    const std::string who = KXShownText(email);
    std::string t, h = "Server Message";
    switch (code) {
    case KX_SVR_RET_OK:
    case KX_INVALID_SOCKET:
    case KX_ERROR_UNKNOWN_ERROR:
    case KX_ERROR_NETWORK_SENDING:
    case KX_ERROR_NETWORK_RECEIVING:
    case KX_ERROR_SOCKET:
        return false;
    case KX_SVR_RET_NEED_SW_UPGRADE:
        t = "Good news, there's a new and improved version of Quarrybox available. Please go to " + CtrlWebHost() +
            " for your upgrade\n";
        break;
    case KX_SVR_RET_DB_FAILED:
        t = "Sorry, Quarrybox has encountered a database error. Please try again later";
        break;
    case KX_SVR_RET_PASSWD_ERR:
        t = who + " account not activated or password error.\n";
        break;
    case KX_SVR_RET_TASK_BUSY:
        t = who + " has a task busy on another machine\n";
        break;
    case KX_SVR_RET_AUTO_LOGOFF:
        t = "The account " + who +
            " is being used on another machine. You can continue to use Quarrybox on this machine only when "
            "there's no Quarrybox activities on the other machine.\n";
        break;
    default:
        t = "Sorry, there is a problem with your current version of Quarrybox. Please visit " + CtrlWebHost() +
            " and reinstall";
        h = "Message";
        break;
    }
    if (text) *text = t;
    if (title) *title = h;
    return true;
}

int KeepAlive(USER_ACCT_INFO* acct, const char* uid, const char* password)
{
    if (!acct) return KX_ERROR_UNKNOWN_ERROR;
    // The server would refuse every poll without a password; nothing is sent.
    if (!password || !*password) {
        DBG(40, "poll of [%s] not sent: the account has no password\n", acct->email);
        AlertNoPasswordOnce(acct->email, true);
        return KX_ERROR_UNKNOWN_ERROR;
    }
    AlertNoPasswordOnce(acct->email, false);
    DBG(30, "start to contact server\n");
    unsigned long kb = gDiskSpace.load();
    if (KXGetFreeSpace(KXRootDir, &kb) == 0) gDiskSpace.store(kb);

    CtrlRequest req(CMD_KEEP_ALIVE);
    req.AddText(PARA_UID, uid);
    int start = acct->start.load();
    if (start != 0) req.AddInt(PARA_START, start);
    req.AddText(PARA_PASSWORD, password);
    req.AddText(PARA_MACHINE_ID, gMachineID);
    req.AddInt(PARA_CLIENT_TYPE, 2);
    req.AddULong(PARA_DISK_SPACE, gDiskSpace.load());

    auto reply = std::make_unique<CtrlReply>();
    int code = CtrlExchange(req, reply.get(), "ret [%d]\n");
    // Without a first line (no connection, nothing sent, nothing read) there is no server code to act on.
    if (reply->pos == 0) {
        if (code == KX_ERROR_INVALID_REQUEST_VALUE || code == KX_ERROR_VALUE_TOO_LONG || code == KX_ERROR_COMPRESSION)
            AlertUnsendablePollOnce(acct->email, true);
        return code;
    }
    AlertUnsendablePollOnce(acct->email, false);

    if (code == KX_SVR_RET_OK) {
        FirstRefusalOf(acct->email, code);
        if (start != 0) acct->start.store(0);
        TakeInJobs(acct, reply.get());
        return code;
    }
    const char* name = KeepAliveCodeName(code);
    if (name)
        DBG(40, "KeepAlive: %s\n", name);
    else
        DBG(40, "KeepAlive: Unknown retCode = %d\n", code);
    std::string text, title;
    if (KeepAliveAlertFor(code, acct->email, &text, &title) && FirstRefusalOf(acct->email, code))
        NotifyGui(text.c_str(), title.c_str(), 1);
    return code;
}
