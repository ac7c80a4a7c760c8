// One function per control-server request. Each builds its text, makes one exchange and returns the
// result code: the server's code (1000 = accepted), or KX_ERROR_SOCKET (-530, no connection),
// KX_ERROR_COMPRESSION (-580) / KX_ERROR_NETWORK_SENDING (-150) (not sent), KX_ERROR_NETWORK_RECEIVING
// (-160, no reply line), KX_ERROR_INVALID_REQUEST_VALUE (a value holds CR or LF; nothing sent) or
// KX_ERROR_UNKNOWN_ERROR (a missing argument). All block the calling thread for the whole exchange and
// may run on several threads at once. Nothing here shows anything to the user.
#pragma once

#include <cstddef>

#include "ctrl_request.h"  // KX_ERROR_INVALID_REQUEST_VALUE

struct JobStru;

// The registration profile; fields may be null (absent) and are not owned.
struct UserProfile {
    const char* firstName;
    const char* lastName;
    const char* password;
    const char* email;
    const char* account;
    const char* workPhone;
    const char* homePhone;
    const char* cellPhone;
    const char* gender;
    const char* homeAddr1;
    const char* homeAddr2;
    const char* city;
    const char* state;
    const char* zip;
    const char* country;
};

// Writes the profile's "<key>: <value>\n" lines (present fields only, in protocol order) into buf
// (capacity cap, NUL-terminated). The number of characters written, or a negative code: -1 when it does
// not fit, KX_ERROR_INVALID_REQUEST_VALUE when a field holds CR or LF.
int SerializeUserProfileToBuf(const UserProfile* profile, char* buf, size_t cap);

// Registers an account. On 1000 or KX_SVR_RET_ACCOUNT_EXISTS (-1060) the reply's user id goes into
// uidBuf (uidCap bytes, at most 255 characters are taken); on any other code uidBuf is left as it was.
// Both refuse a (new) password longer than kMaxPasswordBytes with KX_ERROR_VALUE_TOO_LONG before
// anything is sent: the client could not keep it.
int Register(const UserProfile* profile, char* uidBuf, size_t uidCap = 256);
int ChangePassword(const char* uid, const char* password, const char* newPassword);
int UpdateProfile(const UserProfile* profile, const char* uid, const char* password);

// Registers an outgoing message. Sets job->encryptalg to 1 (AES) first. On 1000 the job takes the
// reply's data router, begin and expiry times, job id and AES key, and *newAcctCount the "newAcct" value
// (left as the caller set it when absent). On any other code the job is left as it was (but for
// encryptalg). A reply value that does not fit its field, or a job id that is not all digits, refuses
// the reply (KX_ERROR_UNKNOWN_ERROR), leaving the job unchanged.
int SendFile(const char* uid, const char* password, JobStru* job, int* newAcctCount);

// Reports a completed upload; the body is cut to at most its first 2000 bytes, never inside a UTF-8
// character, and then escaped. Each line break of the subject is sent as a space.
int FileUploaded(const char* uid, const char* password, const char* jobId, const char* subject,
                 const char* msg);
// Reports a cancelled transfer; isUpload non-zero for an outgoing job.
int CancelJob(const char* uid, const char* password, const char* jobId, int isUpload);
int FileReceived(const char* uid, const char* password, const char* jobId);

// Address book and friends; nothing in the client calls them.
int DownloadAddressBook(const char* uid, const char* password);
int AddFriend(const char* uid, const char* password, const char* account, const char* firstName,
              const char* lastName);
int DeleteFriend(const char* uid, const char* password, const char* account, const char* firstName,
                 const char* lastName);
int UpdateFriend(const char* uid, const char* password, const char* account, const char* firstName,
                 const char* lastName);
