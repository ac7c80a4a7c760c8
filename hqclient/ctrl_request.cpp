/*
 * Builds a request as text, one "key: value" line after another, in a fixed buffer that stays
 * NUL-terminated. AddText checks key and value for line breaks, while the number methods format
 * digits and go straight to Append, which checks the room left. Because the first error sticks, a
 * caller can add every line without testing each one and leave Error() to be looked at before
 * sending.
 */
#include "ctrl_request.h"

#include <cstdio>
#include <cstring>

#include "kxresult.h"

// Indexed by CtrlCommand, so the rows must keep the order of that enum.
const char command[CMD_COUNT][50] = {
    "Register", "UpdateProfile", "KeepAlive", "SendFile", "FileUploaded", "CancelJob", "FileReceived",
    "VerifyEmail", "ChangePassword", "AddGroup", "UpdateGroup", "DeleteGroup", "AddFriend", "UpdateFriend",
    "DeleteFriend", "AddMember", "DeleteMember", "DownloadFriend", "DownloadGroup", "DownloadProfile",
    "DownloadAddressBook", "QueryTaskByTid", "QueryUserIP",
};

// Indexed by CtrlParam; reply lines are matched with the same words, so a changed spelling affects
// both directions.
const char paraName[PARA_COUNT][50] = {
    "UID", "Account", "EMAIL", "NNAME", "Password", "FirstName", "LastName", "WorkPhone", "HomePhone",
    "CellPhone", "Gender", "Country", "State", "City", "HomeAddr1", "HomeAddr2", "Zip", "Gid", "OWNER",
    "GNAME", "MemberID", "IP", "Port", "Router", "MachineID", "Outgoing", "Incoming", "Start", "Quota",
    "ClientType", "Upload", "Download", "DiskSpace", "ACCEPT", "VOLUNTEER", "VCAPACITY", "CURTIME", "JobId",
    "SenderAcct", "ReceiverAcct", "SMachineID", "RMachineID", "Checksum", "FileSize", "TimeStamp",
    "BeginTime", "ExpireTime", "Status", "Reply", "SENDERIP", "SENDERPORT", "SENDEROUTER", "SENDEROUTGO",
    "SENDERINCOM", "RCVERIP", "RCVERPORT", "RCVEROUTER", "RCVEROUTGO", "RCVERINCOM", "DataRouterIP",
    "DataRouterPort", "nReceivers", "nMail", "newAcct", "UserMsg", "UserSubject", "EncryptAlg",
    "EncryptKey", "NewPassword",
};

bool CtrlValueUnsafe(const char* value)
{
    return !value || strpbrk(value, "\r\n") != nullptr;
}

CtrlRequest::CtrlRequest()
{
    buf_[0] = '\0';
}

CtrlRequest::CtrlRequest(CtrlCommand cmd) : CtrlRequest()
{
    int n = snprintf(buf_, sizeof buf_, "%s %s\n", kCtrlProtocolVersion, command[cmd]);
    len_ = n;
}

void CtrlRequest::Append(const char* key, const char* value)
{
    if (error_) return;
    // Key, ": ", value and "\n": UID with 12345 needs 3 + 2 + 5 + 1 = 11 bytes. A text of exactly
    // 8192 bytes still fits, as buf_ has one more byte for the NUL.
    size_t need = strlen(key) + 2 + strlen(value) + 1;
    if (need > static_cast<size_t>(kCtrlFrameMaxData - len_)) {
        error_ = KX_ERROR_COMPRESSION;
        return;
    }
    int n = snprintf(buf_ + len_, sizeof buf_ - static_cast<size_t>(len_), "%s: %s\n", key, value);
    len_ += n;
}

void CtrlRequest::AddText(const char* key, const char* value)
{
    if (error_) return;
    if (!key || !value) {
        error_ = KX_ERROR_UNKNOWN_ERROR;
        return;
    }
    if (CtrlValueUnsafe(value) || CtrlValueUnsafe(key)) {
        error_ = KX_ERROR_INVALID_REQUEST_VALUE;
        return;
    }
    Append(key, value);
}

void CtrlRequest::AddInt(CtrlParam p, long value)
{
    // Room for a 64-bit long with its sign (20 characters) and the NUL.
    char v[32];
    snprintf(v, sizeof v, "%ld", value);
    Append(paraName[p], v);
}

void CtrlRequest::AddULong(CtrlParam p, unsigned long value)
{
    char v[32];
    snprintf(v, sizeof v, "%lu", value);
    Append(paraName[p], v);
}
