// Request texts for the control server: the command and parameter tables and a bounded text builder.
//
// A request is "1.6 <command>\n" followed by "<key>: <value>\n" lines, at most 8192 bytes. No value may
// carry a CR or LF (a C string cannot carry a NUL): such a value could add lines of its own to the
// request, so the builder refuses it and the request is never sent.
#pragma once

#include <cstddef>

#include "ctrl_frame.h"
#include "kxresult.h"

constexpr const char* kCtrlProtocolVersion = "1.6";

// The command words, in protocol order.
enum CtrlCommand {
    CMD_REGISTER, CMD_UPDATE_PROFILE, CMD_KEEP_ALIVE, CMD_SEND_FILE, CMD_FILE_UPLOADED, CMD_CANCEL_JOB,
    CMD_FILE_RECEIVED, CMD_VERIFY_EMAIL, CMD_CHANGE_PASSWORD, CMD_ADD_GROUP, CMD_UPDATE_GROUP,
    CMD_DELETE_GROUP, CMD_ADD_FRIEND, CMD_UPDATE_FRIEND, CMD_DELETE_FRIEND, CMD_ADD_MEMBER,
    CMD_DELETE_MEMBER, CMD_DOWNLOAD_FRIEND, CMD_DOWNLOAD_GROUP, CMD_DOWNLOAD_PROFILE,
    CMD_DOWNLOAD_ADDRESS_BOOK, CMD_QUERY_TASK_BY_TID, CMD_QUERY_USER_IP, CMD_COUNT
};
extern const char command[CMD_COUNT][50];

// The parameter keys, in protocol order.
enum CtrlParam {
    PARA_UID, PARA_ACCOUNT, PARA_EMAIL, PARA_NNAME, PARA_PASSWORD, PARA_FIRST_NAME, PARA_LAST_NAME,
    PARA_WORK_PHONE, PARA_HOME_PHONE, PARA_CELL_PHONE, PARA_GENDER, PARA_COUNTRY, PARA_STATE, PARA_CITY,
    PARA_HOME_ADDR1, PARA_HOME_ADDR2, PARA_ZIP, PARA_GID, PARA_OWNER, PARA_GNAME, PARA_MEMBER_ID, PARA_IP,
    PARA_PORT, PARA_ROUTER, PARA_MACHINE_ID, PARA_OUTGOING, PARA_INCOMING, PARA_START, PARA_QUOTA,
    PARA_CLIENT_TYPE, PARA_UPLOAD, PARA_DOWNLOAD, PARA_DISK_SPACE, PARA_ACCEPT, PARA_VOLUNTEER,
    PARA_VCAPACITY, PARA_CURTIME, PARA_JOB_ID, PARA_SENDER_ACCT, PARA_RECEIVER_ACCT, PARA_SMACHINE_ID,
    PARA_RMACHINE_ID, PARA_CHECKSUM, PARA_FILE_SIZE, PARA_TIME_STAMP, PARA_BEGIN_TIME, PARA_EXPIRE_TIME,
    PARA_STATUS, PARA_REPLY, PARA_SENDER_IP, PARA_SENDER_PORT, PARA_SENDER_ROUTER, PARA_SENDER_OUTGO,
    PARA_SENDER_INCOM, PARA_RCVER_IP, PARA_RCVER_PORT, PARA_RCVER_ROUTER, PARA_RCVER_OUTGO,
    PARA_RCVER_INCOM, PARA_DATA_ROUTER_IP, PARA_DATA_ROUTER_PORT, PARA_N_RECEIVERS, PARA_N_MAIL,
    PARA_NEW_ACCT, PARA_USER_MSG, PARA_USER_SUBJECT, PARA_ENCRYPT_ALG, PARA_ENCRYPT_KEY, PARA_NEW_PASSWORD,
    PARA_COUNT
};
extern const char paraName[PARA_COUNT][50];

// True when the text holds a CR or LF (or is missing).
bool CtrlValueUnsafe(const char* value);

// Builds request text in a fixed buffer. The first failure sticks: later additions do nothing and
// Error() reports it (KX_ERROR_INVALID_REQUEST_VALUE for CR/LF, KX_ERROR_UNKNOWN_ERROR for a missing
// value, KX_ERROR_COMPRESSION when the text would pass 8192 bytes).
class CtrlRequest {
public:
    // Starts with the first line "1.6 <command word>\n".
    explicit CtrlRequest(CtrlCommand cmd);
    // Starts empty (for texts that are only key lines, such as a profile).
    CtrlRequest();

    void AddText(const char* key, const char* value);
    void AddText(CtrlParam p, const char* value) { AddText(paraName[p], value); }
    void AddInt(CtrlParam p, long value);
    void AddULong(CtrlParam p, unsigned long value);

    int Error() const { return error_; }
    const char* Text() const { return buf_; }
    int Length() const { return len_; }

private:
    void Append(const char* key, const char* value);

    char buf_[kCtrlFrameMaxData + 1];
    int len_ = 0;
    int error_ = 0;
};

// The exchange every request shares: connects to the control server named by the settings, sends req,
// reads the reply into reply and takes its first line. Returns the reply's code, or KX_ERROR_SOCKET,
// the send's code, KX_ERROR_NETWORK_RECEIVING (no first line), or req.Error() (nothing sent). The
// connection is closed before it returns; retLogFormat is the request's own "ret [%d]\n" trace line.
int CtrlExchange(const CtrlRequest& req, CtrlReply* reply, const char* retLogFormat);
