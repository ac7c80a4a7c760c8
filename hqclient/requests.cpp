/*
 * Carries out the client's individual requests to the control server, apart from the poll. Each
 * one builds a CtrlRequest, passes it to CtrlExchange and returns the resulting code; CodeOnly
 * serves those that need nothing else from the reply, while Register and SendFile also take values
 * from its lines. Arguments are mostly not tested one by one: a null or a line break makes the
 * builder fail, and the exchange then returns that error without sending. Values from a reply
 * reach the caller's buffers only after the whole reply was read and checked.
 */
#include "requests.h"

#include <cstring>
#include <memory>
#include <string>

#include "client_globals.h"
#include "ctrl_request.h"
#include "helpers.h"
#include "jobdirs.h"
#include "jobstru.h"
#include "kxlog.h"
#include "kxresult.h"
#include "kxutf8.h"
#include "user_acct.h"

namespace {

// Pairs a profile field with the key it is sent under, so a new field needs just one more table
// row.
struct ProfileField {
    const char* UserProfile::*field;
    CtrlParam key;
};

// Serialisation order of the profile.
constexpr ProfileField kProfileFields[] = {
    {&UserProfile::firstName, PARA_FIRST_NAME}, {&UserProfile::lastName, PARA_LAST_NAME},
    {&UserProfile::password, PARA_PASSWORD},    {&UserProfile::email, PARA_EMAIL},
    {&UserProfile::account, PARA_ACCOUNT},      {&UserProfile::workPhone, PARA_WORK_PHONE},
    {&UserProfile::homePhone, PARA_HOME_PHONE}, {&UserProfile::cellPhone, PARA_CELL_PHONE},
    {&UserProfile::gender, PARA_GENDER},        {&UserProfile::homeAddr1, PARA_HOME_ADDR1},
    {&UserProfile::homeAddr2, PARA_HOME_ADDR2}, {&UserProfile::city, PARA_CITY},
    {&UserProfile::state, PARA_STATE},          {&UserProfile::zip, PARA_ZIP},
    {&UserProfile::country, PARA_COUNTRY},
};

void AddProfile(CtrlRequest& req, const UserProfile* profile)
{
    if (!profile->account) DBG(40, "up->account is NULL\n");
    for (const ProfileField& f : kProfileFields) {
        const char* v = profile->*f.field;
        // A null field is left out, while an empty string is sent as a line with an empty value.
        // Null has to be caught here, because AddText would turn it into an error that stops the
        // whole request.
        if (v) req.AddText(f.key, v);
    }
}

// The reply of a request whose caller wants only the code.
int CodeOnly(const CtrlRequest& req, const char* retLogFormat)
{
    // The exchange needs a place for the reply even though its lines are dropped here.
    auto reply = std::make_unique<CtrlReply>();
    return CtrlExchange(req, reply.get(), retLogFormat);
}

// Adding, deleting and updating a friend differ only in the command word and the trace text; the
// five lines and their order are shared.
int FriendRequest(CtrlCommand cmd, const char* entry, const char* uid, const char* password,
                  const char* account, const char* firstName, const char* lastName)
{
    DBG(10, "%s", entry);
    CtrlRequest req(cmd);
    req.AddText(PARA_UID, uid);
    req.AddText(PARA_PASSWORD, password);
    req.AddText(PARA_ACCOUNT, account);
    req.AddText(PARA_FIRST_NAME, firstName);
    req.AddText(PARA_LAST_NAME, lastName);
    return CodeOnly(req, "retCode [%d]\n");
}

// Every line break (CR LF, CR or LF) becomes one space.
std::string OneLineSubject(const char* subject)
{
    std::string out;
    for (const char* p = subject; *p; ++p) {
        if (*p == '\r' || *p == '\n') {
            // Skips the CR of a CR LF pair so that it gives one space: "a\r\nb" becomes "a b", but
            // "a\n\nb" gets two spaces. Looking at p[1] is within the text, as at worst it is the
            // NUL.
            if (p[0] == '\r' && p[1] == '\n') ++p;
            out += ' ';
        } else {
            out += *p;
        }
    }
    return out;
}

// A password longer than the account chain carries is refused before anything is sent.
bool PasswordTooLong(const char* password)
{
    // Counting stops one byte past the limit, which is enough to tell. The limit is in bytes, not
    // characters, and a null password passes, leaving it to the code that builds the request.
    return password && strnlen(password, kMaxPasswordBytes + 1) > kMaxPasswordBytes;
}

}  // namespace

// Returns the text's length without the NUL, or a failure with buf left empty once the arguments
// have passed. A line break has its own code so that the caller can tell it from lack of room,
// which gives -1.
int SerializeUserProfileToBuf(const UserProfile* profile, char* buf, size_t cap)
{
    if (!profile || !buf || cap == 0) return -1;
    buf[0] = '\0';
    CtrlRequest lines;
    AddProfile(lines, profile);
    if (lines.Error() == KX_ERROR_INVALID_REQUEST_VALUE) return KX_ERROR_INVALID_REQUEST_VALUE;
    // Equality fails too: a text of 100 characters needs a cap of at least 101, because the copy
    // below includes the NUL.
    if (lines.Error() || static_cast<size_t>(lines.Length()) >= cap) return -1;
    memcpy(buf, lines.Text(), static_cast<size_t>(lines.Length()) + 1);
    return lines.Length();
}

// Returns the server's code with the user id in uidBuf; on any failure uidBuf is not written.
int Register(const UserProfile* profile, char* uidBuf, size_t uidCap)
{
    DBG(10, "Enter register\n");
    if (!profile || !uidBuf || uidCap == 0) return KX_ERROR_UNKNOWN_ERROR;
    // An account registered with a password the client could not keep would be lost at once.
    if (PasswordTooLong(profile->password)) {
        DBG(40, "registration refused: password longer than %zu bytes\n", kMaxPasswordBytes);
        return KX_ERROR_VALUE_TOO_LONG;
    }
    CtrlRequest req(CMD_REGISTER);
    AddProfile(req, profile);
    auto reply = std::make_unique<CtrlReply>();
    int code = CtrlExchange(req, reply.get(), "ret [%d]\n");
    // An existing account is let through as well, since its reply must also supply the user id.
    // The code is returned unchanged, so the caller can still tell the two cases apart.
    if (code != KX_SVR_RET_OK && code != KX_SVR_RET_ACCOUNT_EXISTS) {
        DBG(40, "ERROR: retCode [%d]\n", code);
        return code;
    }
    char value[kCtrlLineBufSize];
    // At most 255 characters are accepted however large the buffer is; with uidCap 64 the limit is
    // 63.
    const size_t cap = uidCap < 256 ? uidCap : 256;
    std::string uid;
    bool haveUid = false;
    // Reads to the end of the reply, so if UID occurs more than once the last one counts.
    while (const char* line = reply->NextLine()) {
        if (CtrlLineValue(line, paraName[PARA_UID], value, sizeof value) == 1) {
            uid = value;
            haveUid = true;
            DBG(10, "%s: [%s]\n", paraName[PARA_UID], value);
        } else if (CtrlLineValue(line, paraName[PARA_TIME_STAMP], value, sizeof value) == 1) {
            DBG(10, "%s: [%s]\n", paraName[PARA_TIME_STAMP], value);
        }
    }
    // Without its whole user id the account could never be polled: a reply that names none, or one that
    // does not fit, is no successful registration.
    if (!haveUid || uid.empty() || uid.size() > cap - 1) {
        DBG(40, "registration answered %d without a usable user id\n", code);
        return KX_ERROR_UNKNOWN_ERROR;
    }
    // The size check above leaves room for the NUL that is copied along.
    memcpy(uidBuf, uid.c_str(), uid.size() + 1);
    return code;
}

int ChangePassword(const char* uid, const char* password, const char* newPassword)
{
    DBG(10, "Enter ChangePassword\n");
    // Only the new password is measured; the current one is sent as given, so an account whose
    // password is over the limit can still change it.
    if (PasswordTooLong(newPassword)) {
        DBG(40, "new password refused: longer than %zu bytes\n", kMaxPasswordBytes);
        return KX_ERROR_VALUE_TOO_LONG;
    }
    CtrlRequest req(CMD_CHANGE_PASSWORD);
    req.AddText(PARA_UID, uid);
    req.AddText(PARA_PASSWORD, password);
    req.AddText(PARA_NEW_PASSWORD, newPassword);
    return CodeOnly(req, "ret [%d]\n");
}

int UpdateProfile(const UserProfile* profile, const char* uid, const char* password)
{
    DBG(10, "Enter UpdateProfile\n");
    if (!profile) return KX_ERROR_UNKNOWN_ERROR;
    CtrlRequest req(CMD_UPDATE_PROFILE);
    // The account's own credentials go first; when the profile has a password set, AddProfile adds
    // a further Password line after them.
    req.AddText(PARA_UID, uid);
    req.AddText(PARA_PASSWORD, password);
    AddProfile(req, profile);
    return CodeOnly(req, "ret [%d]\n");
}

// Registers an outgoing job and fills the record with what the server assigns to it: job id, data
// router, times and encryption key. newAcctCount is written only when the reply has a newAcct
// line.
int SendFile(const char* uid, const char* password, JobStru* job, int* newAcctCount)
{
    DBG(10, "Enter SendFile\n");
    if (!job || !newAcctCount) return KX_ERROR_UNKNOWN_ERROR;
    // Set before the request is built, which names it, and compared later with the algorithm in
    // the reply.
    job->encryptalg = ENCALG_AES;
    int nReceivers = job->nReceivers;
    // Keeps the index into receiverAcct below within 0..9. Zero passes and sends no ReceiverAcct
    // line.
    if (nReceivers < 0 || nReceivers > 10) return KX_ERROR_UNKNOWN_ERROR;

    CtrlRequest req(CMD_SEND_FILE);
    req.AddText(PARA_UID, uid);
    req.AddText(PARA_PASSWORD, password);
    req.AddText(PARA_MACHINE_ID, gMachineID);
    // Sent as a signed number: 3000000000 goes out as -1294967296. ReadOneJob's conversion back to
    // unsigned gives the original size again.
    req.AddInt(PARA_FILE_SIZE, static_cast<int32_t>(job->fileSize));
    req.AddText(PARA_CHECKSUM, job->checksum);
    req.AddInt(PARA_ENCRYPT_ALG, job->encryptalg);
    req.AddInt(PARA_N_RECEIVERS, nReceivers);
    for (int i = 0; i < nReceivers; ++i) req.AddText(PARA_RECEIVER_ACCT, job->receiverAcct[i]);

    auto reply = std::make_unique<CtrlReply>();
    int code = CtrlExchange(req, reply.get(), "retCode [%d]\n");
    if (code != KX_SVR_RET_OK) return code;

    // Values are gathered first and stored only when the whole reply fits, so a refused reply leaves
    // the record as it was and the registration can be repeated with it.
    struct TextField {
        // value is the waiting place and dest the field in the job record. cap is the size of dest
        // but also limits what CtrlLineValue writes into value, so it must not be larger than
        // kCtrlLineBufSize.
        CtrlParam key;
        char* dest;
        size_t cap;
        char value[kCtrlLineBufSize];
        bool seen;
    };
    TextField texts[] = {
        {PARA_DATA_ROUTER_IP, job->dataRouterIp, kJobTextSize, {}, false},
        {PARA_BEGIN_TIME, job->issueTime, kJobTextSize, {}, false},
        {PARA_EXPIRE_TIME, job->expireTime, kJobTextSize, {}, false},
        {PARA_JOB_ID, job->jobId, kJobIdSize, {}, false},
        {PARA_ENCRYPT_KEY, job->encryptkey, kJobKeySize, {}, false},
    };
    bool havePort = false, haveNewAcct = false, tooLong = false;
    int port = 0, newAcct = 0;
    while (const char* line = reply->NextLine()) {
        LogReplyLine(line);
        bool matched = false;
        for (TextField& t : texts) {
            int r = CtrlLineValue(line, paraName[t.key], t.value, t.cap);
            if (r == 0) continue;
            matched = true;
            if (r < 0) {
                DBG(40, "%s value too long in reply\n", paraName[t.key]);
                // The loop goes on so that the remaining lines are still logged; the reply is
                // refused after it.
                tooLong = true;
            } else {
                t.seen = true;
                if (t.key == PARA_ENCRYPT_KEY)
                    DBG(10, "%s: [(redacted)]\n", paraName[t.key]);
                else
                    DBG(10, "%s: [%s]\n", paraName[t.key], t.value);
            }
            break;
        }
        if (matched) continue;
        char value[kCtrlLineBufSize];
        if (CtrlLineValue(line, paraName[PARA_DATA_ROUTER_PORT], value, sizeof value) == 1) {
            port = CtrlParseInt(value);
            havePort = true;
            DBG(10, "%s: [%d]\n", paraName[PARA_DATA_ROUTER_PORT], port);
        } else if (CtrlLineValue(line, paraName[PARA_NEW_ACCT], value, sizeof value) == 1) {
            newAcct = CtrlParseInt(value);
            haveNewAcct = true;
            DBG(10, "newAcctNum = [%d]\n", newAcct);
        } else if (CtrlLineValue(line, paraName[PARA_ENCRYPT_ALG], value, sizeof value) == 1) {
            int alg = CtrlParseInt(value);
            // A different algorithm is only logged; the record keeps the one that was asked for.
            if (alg != job->encryptalg) DBG(40, "Asked for encalg %d, got encalg %d\n", job->encryptalg, alg);
        }
    }
    if (tooLong) return KX_ERROR_UNKNOWN_ERROR;
    // The job id becomes the job directory's name.
    for (const TextField& t : texts) {
        // Has to come before the copying below, so that a refused id leaves the earlier one in the
        // record.
        if (t.key == PARA_JOB_ID && t.seen && !IsServerJobId(t.value)) {
            DBG(40, "job id [%s] from server refused\n", t.value);
            return KX_ERROR_UNKNOWN_ERROR;
        }
    }
    // No check follows from here on, so the values are stored together. A field that the reply did
    // not name keeps its earlier value.
    for (TextField& t : texts) {
        if (t.seen) memcpy(t.dest, t.value, strlen(t.value) + 1);
    }
    if (havePort) job->dataRouterPort = port;
    if (haveNewAcct) *newAcctCount = newAcct;
    return code;
}

int FileUploaded(const char* uid, const char* password, const char* jobId, const char* subject,
                 const char* msg)
{
    DBG(10, "Enter FileUploaded\n");
    // A message without a subject or body is still reported, with empty values.
    if (!subject) subject = "";
    if (!msg) msg = "";
    // The body is cut before escaping, so the escaped text may be up to twice as long; the cut never
    // falls inside a character.
    constexpr size_t kMaxBody = 2000;
    char body[kMaxBody + 1];
    // Measuring up to 2001 bytes shows whether there is more than fits: a message of 5000 bytes
    // counts as 2001 and is cut to 2000 or slightly less, at a character boundary.
    size_t n = Utf8Cut(msg, strnlen(msg, kMaxBody + 1), kMaxBody);
    memcpy(body, msg, n);
    body[n] = '\0';
    // A subject is one line; a line break from wherever it came would make the request unsendable.
    std::string oneLine = OneLineSubject(subject);
    // Twice the body and the NUL, 4001 bytes, for a body in which each byte is escaped to two.
    char escaped[2 * kMaxBody + 1];
    UserMsgEncode(body, escaped, sizeof escaped);

    CtrlRequest req(CMD_FILE_UPLOADED);
    req.AddText(PARA_UID, uid);
    req.AddText(PARA_PASSWORD, password);
    req.AddText(PARA_JOB_ID, jobId);
    // The subject is not shortened, unlike the body. One that does not fit into the 8192 bytes of
    // the request makes the builder fail, and nothing is reported to the server.
    req.AddText(PARA_USER_SUBJECT, oneLine.c_str());
    req.AddText(PARA_USER_MSG, escaped);
    return CodeOnly(req, "retCode [%d]\n");
}

int CancelJob(const char* uid, const char* password, const char* jobId, int isUpload)
{
    DBG(10, "Enter CancelJob\n");
    CtrlRequest req(CMD_CANCEL_JOB);
    req.AddText(PARA_UID, uid);
    // The direction is told by the key alone: "Upload: 1" for any nonzero isUpload, otherwise
    // "Download: 1".
    req.AddText(isUpload ? PARA_UPLOAD : PARA_DOWNLOAD, "1");
    req.AddText(PARA_PASSWORD, password);
    req.AddText(PARA_JOB_ID, jobId);
    return CodeOnly(req, "retCode [%d]\n");
}

int FileReceived(const char* uid, const char* password, const char* jobId)
{
    DBG(10, "Enter FileReceived\n");
    CtrlRequest req(CMD_FILE_RECEIVED);
    req.AddText(PARA_UID, uid);
    req.AddText(PARA_PASSWORD, password);
    req.AddText(PARA_JOB_ID, jobId);
    // Names this machine as the one that received the job, in addition to the account.
    req.AddText(PARA_MACHINE_ID, gMachineID);
    return CodeOnly(req, "retCode [%d]\n");
}

int DownloadAddressBook(const char* uid, const char* password)
{
    DBG(10, "Enter DownloadAddressBook\n");
    CtrlRequest req(CMD_DOWNLOAD_ADDRESS_BOOK);
    req.AddText(PARA_UID, uid);
    req.AddText(PARA_PASSWORD, password);
    auto reply = std::make_unique<CtrlReply>();
    int code = CtrlExchange(req, reply.get(), "ret [%d]\n");
    if (code != KX_SVR_RET_OK) return code;
    char value[kCtrlLineBufSize];
    static constexpr CtrlParam kLogged[] = {PARA_ACCOUNT, PARA_FIRST_NAME, PARA_LAST_NAME};
    // The entries go to the log only; the caller gets just the code.
    while (const char* line = reply->NextLine()) {
        for (CtrlParam p : kLogged) {
            if (CtrlLineValue(line, paraName[p], value, sizeof value) == 1) {
                DBG(10, "%s: [%s]\n", paraName[p], value);
                // A line has one key, so the remaining ones need not be tried.
                break;
            }
        }
    }
    return code;
}

int AddFriend(const char* uid, const char* password, const char* account, const char* firstName,
              const char* lastName)
{
    return FriendRequest(CMD_ADD_FRIEND, "Enter AddFriend\n", uid, password, account, firstName, lastName);
}

// The names are required here too: a null one stops the request before it is sent.
int DeleteFriend(const char* uid, const char* password, const char* account, const char* firstName,
                 const char* lastName)
{
    return FriendRequest(CMD_DELETE_FRIEND, "Enter DeleteFriend\n", uid, password, account, firstName,
                         lastName);
}

// An empty name is sent as an empty value, whereas null makes the request fail.
int UpdateFriend(const char* uid, const char* password, const char* account, const char* firstName,
                 const char* lastName)
{
    return FriendRequest(CMD_UPDATE_FRIEND, "Enter UpdateFriend\n", uid, password, account, firstName,
                         lastName);
}
