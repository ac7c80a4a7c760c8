// Result codes shared by every layer of the client.
//
// A control-server request succeeds with KX_SVR_RET_OK (1000); local operations succeed with 0; failures
// are negative. Values from -1010 to -1090 and 1000 arrive from the control server in a reply's first
// line and are handed on unchanged. Each value has exactly one name here. Job status values other than
// the three JOB_STATUS_* failure codes below belong to the transfer worker.
#pragma once

constexpr int KX_SVR_RET_OK = 1000;
constexpr int KX_INVALID_SOCKET = -1;
constexpr int KX_ERROR_UNKNOWN_ERROR = -10;
constexpr int KX_ERROR_ACCESS = -20;
constexpr int KX_ERROR_SSL_CREATE = -90;
constexpr int KX_ERROR_LOCAL_ADDRESS = -100;
constexpr int KX_ERROR_NETWORK_SENDING = -150;
constexpr int KX_ERROR_NETWORK_RECEIVING = -160;
// A value for a control-server request holds CR or LF; the request is refused and nothing is sent.
constexpr int KX_ERROR_INVALID_REQUEST_VALUE = -170;
constexpr int KX_ERROR_FILE_OPEN = -220;
constexpr int KX_ERROR_DATA_FILE = -240;
constexpr int KX_ERROR_DISK_WRITE = -250;
constexpr int KX_ERROR_DIR_ACCESS = -270;
constexpr int KX_ERROR_MKDIR = -280;
constexpr int KX_ERROR_RMDIR = -290;
constexpr int KX_ERROR_CANCELLED = -300;
constexpr int KX_ERROR_NOT_INITIALIZED = -310;
constexpr int KX_ERROR_VALUE_TOO_LONG = -320;
constexpr int JOB_STATUS_CHECKSUM_MISMATCH = -331;
constexpr int KX_ERROR_QUOTA_UNKNOWN = -350;
constexpr int KX_ERROR_SSL_HANDSHAKE = -440;
constexpr int KX_ERROR_SEEK = -470;
constexpr int KX_ERROR_SSL_SETUP = -500;
constexpr int KX_ERROR_SOCKET = -530;
constexpr int JOB_STATUS_EXPIRED = -540;
constexpr int KX_ERROR_OUT_OF_DISK = -560;
constexpr int KX_ERROR_COMPRESSION = -580;
constexpr int KX_ERROR_DECOMPRESSION = -590;
constexpr int KX_ERROR_LOGIN_TOO_LARGE = -600;
constexpr int KX_ERROR_PACKAGE_TOO_LARGE = -610;
constexpr int JOB_STATUS_REPORT_FAILED = -620;
constexpr int KX_ERROR_HTTP_STATUS = -630;
constexpr int KX_ERROR_HTTP_NOT_SUPPORTED = -640;
constexpr int KX_SVR_RET_NEED_SW_UPGRADE = -1010;
constexpr int KX_SVR_RET_DB_FAILED = -1020;
constexpr int KX_SVR_RET_PASSWD_ERR = -1030;
constexpr int KX_SVR_RET_TASK_BUSY = -1040;
constexpr int KX_SVR_RET_AUTO_LOGOFF = -1050;
constexpr int KX_SVR_RET_ACCOUNT_EXISTS = -1060;
constexpr int KX_ERROR_OUT_OF_QUOTA = -1070;
constexpr int KX_SVR_RET_EXCEED_FILESIZE_LIMIT = -1080;
constexpr int KX_SVR_RET_EXCEED_SEND_LIMIT = -1090;

// The constant's name ("KX_ERROR_SOCKET"), or "UNKNOWN_CODE" for a value that has none. Never null;
// the text is static. These names are also the words the log lines use.
const char* KXResultName(int code);

// A short English description of the code (for logs and diagnostics, not for alerts), or
// "unknown result code" for a value that has none. Never null; static text.
const char* KXResultMessage(int code);

// True when the value is one of the codes above.
bool KXResultIsKnown(int code);

// Every known code in table order (count stored in *count); for tests and diagnostics.
const int* KXResultAllCodes(int* count);
