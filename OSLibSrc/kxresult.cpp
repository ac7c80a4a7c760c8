/*
 * Turns numeric result codes into a name and an English message, and lists every code it knows.
 * One compile-time table is the single source: the lookups scan it through Find, and a plain array
 * of the codes is derived from it for callers that want to walk them all. Nothing is written after
 * compilation, so the functions need no initialisation or locking and can be called from any
 * thread.
 */
#include "kxresult.h"

#include <cstddef>

namespace {

// Both strings are literals, so their pointers stay valid for the whole run and nobody frees them.
struct ResultEntry {
    int code;
    const char* name;
    const char* message;
};

// The # operator takes the argument's spelling before any expansion, so the printed name cannot
// drift from the constant: KX_RESULT(KX_ERROR_SEEK, "...") stores the value, then "KX_ERROR_SEEK",
// then the text.
#define KX_RESULT(name, text) {name, #name, text}

// A new code needs just one row here; the count, the code list and the lookups follow from it. Row
// order is also the order in which KXResultAllCodes gives the codes.
constexpr ResultEntry kResults[] = {
    KX_RESULT(KX_SVR_RET_OK, "the control server accepted the request"),
    KX_RESULT(KX_INVALID_SOCKET, "invalid socket"),
    KX_RESULT(KX_ERROR_UNKNOWN_ERROR, "a check failed without a more precise code"),
    KX_RESULT(KX_ERROR_ACCESS, "an entry cannot be examined or a connection cannot be bound to its socket"),
    KX_RESULT(KX_ERROR_SSL_CREATE, "the TLS connection object cannot be made"),
    KX_RESULT(KX_ERROR_LOCAL_ADDRESS, "the machine's local network address cannot be read"),
    KX_RESULT(KX_ERROR_NETWORK_SENDING, "a send came up short"),
    KX_RESULT(KX_ERROR_NETWORK_RECEIVING, "no reply line, or a reply came up short"),
    KX_RESULT(KX_ERROR_INVALID_REQUEST_VALUE, "a request value holds a line break; nothing was sent"),
    KX_RESULT(KX_ERROR_FILE_OPEN, "a file cannot be opened"),
    KX_RESULT(KX_ERROR_DATA_FILE, "the package file cannot be opened, or ends early, during a transfer"),
    KX_RESULT(KX_ERROR_DISK_WRITE, "a write came up short"),
    KX_RESULT(KX_ERROR_DIR_ACCESS, "a directory cannot be examined or created"),
    KX_RESULT(KX_ERROR_MKDIR, "a directory cannot be created"),
    KX_RESULT(KX_ERROR_RMDIR, "a job's old directory cannot be removed after its move"),
    KX_RESULT(KX_ERROR_CANCELLED, "the user cancelled the packing of a message"),
    KX_RESULT(KX_ERROR_NOT_INITIALIZED, "the configuration-file module has not been initialised"),
    KX_RESULT(KX_ERROR_VALUE_TOO_LONG, "a value (a configuration value, a password) is longer than what takes it"),
    KX_RESULT(JOB_STATUS_CHECKSUM_MISMATCH, "a transferred package's checksum differs from the registered one"),
    KX_RESULT(KX_ERROR_QUOTA_UNKNOWN, "an account's quota is not known yet"),
    KX_RESULT(KX_ERROR_SSL_HANDSHAKE, "the TLS handshake failed, or the server's certificate did not verify"),
    KX_RESULT(KX_ERROR_SEEK, "positioning in the package file failed"),
    KX_RESULT(KX_ERROR_SSL_SETUP, "the TLS context refused a certificate or key file, or the cipher list"),
    KX_RESULT(KX_ERROR_SOCKET, "no connection could be made"),
    KX_RESULT(JOB_STATUS_EXPIRED, "the job's expiry time has passed"),
    KX_RESULT(KX_ERROR_OUT_OF_DISK, "4096 KB or less are free under the client root directory"),
    KX_RESULT(KX_ERROR_COMPRESSION, "compression failed or its result does not fit its buffer"),
    KX_RESULT(KX_ERROR_DECOMPRESSION, "a job info file cannot be decompressed"),
    KX_RESULT(KX_ERROR_LOGIN_TOO_LARGE, "a compressed data-router login part is longer than 1016 bytes"),
    KX_RESULT(KX_ERROR_PACKAGE_TOO_LARGE, "the entries of a package add up to more than 2147483646 bytes"),
    KX_RESULT(JOB_STATUS_REPORT_FAILED, "20 reports of a job to the control server failed"),
    KX_RESULT(KX_ERROR_HTTP_STATUS, "an HTTP reply's status is not 200"),
    KX_RESULT(KX_ERROR_HTTP_NOT_SUPPORTED, "an HTTP reply's status is 501 or 503 (the proxy does not support CONNECT)"),
    KX_RESULT(KX_SVR_RET_NEED_SW_UPGRADE, "the client's version is too old for the service"),
    KX_RESULT(KX_SVR_RET_DB_FAILED, "the server's database failed"),
    KX_RESULT(KX_SVR_RET_PASSWD_ERR, "the account is not activated, or the password is wrong"),
    KX_RESULT(KX_SVR_RET_TASK_BUSY, "the account has a task busy on another machine"),
    KX_RESULT(KX_SVR_RET_AUTO_LOGOFF, "the account is being used on another machine"),
    KX_RESULT(KX_SVR_RET_ACCOUNT_EXISTS, "the account exists already and the password matched"),
    KX_RESULT(KX_ERROR_OUT_OF_QUOTA, "the sender is out of quota"),
    KX_RESULT(KX_SVR_RET_EXCEED_FILESIZE_LIMIT, "the package is larger than the service allows"),
    KX_RESULT(KX_SVR_RET_EXCEED_SEND_LIMIT, "the sender has reached the sending limit"),
};

#undef KX_RESULT

constexpr size_t kResultCount = sizeof(kResults) / sizeof(kResults[0]);

constexpr bool ValuesAreUnique() {
    // Starting j at i + 1 compares each pair once and never an entry with itself.
    for (size_t i = 0; i < kResultCount; ++i)
        for (size_t j = i + 1; j < kResultCount; ++j)
            if (kResults[i].code == kResults[j].code) return false;
    return true;
}
// Two constants sharing a value stop the build here. Without this, Find would return the earlier
// row for both and the later name could never be reported.
static_assert(ValuesAreUnique(), "one value, one name");

// The array is wrapped in a struct because a function cannot return a bare array by value.
struct CodeList {
    int codes[kResultCount];
};

constexpr CodeList MakeCodeList() {
    // The braces zero the array first; constexpr functions before C++20 may not leave a local
    // uninitialised.
    CodeList list{};
    for (size_t i = 0; i < kResultCount; ++i) list.codes[i] = kResults[i].code;
    return list;
}
constexpr CodeList kCodeList = MakeCodeList();

// A linear scan, returning a pointer into the static table or nullptr for an unlisted code.
const ResultEntry* Find(int code) {
    for (const ResultEntry& e : kResults)
        if (e.code == code) return &e;
    return nullptr;
}

}  // namespace

// Never returns null, so the result can go straight into a "%s" format.
const char* KXResultName(int code) {
    const ResultEntry* e = Find(code);
    return e ? e->name : "UNKNOWN_CODE";
}

const char* KXResultMessage(int code) {
    const ResultEntry* e = Find(code);
    return e ? e->message : "unknown result code";
}

bool KXResultIsKnown(int code) { return Find(code) != nullptr; }

// The array belongs to this module and has no terminator, so the count is the only way to know
// where it ends. A null count is accepted and skipped.
const int* KXResultAllCodes(int* count) {
    if (count) *count = static_cast<int>(kResultCount);
    return kCodeList.codes;
}
