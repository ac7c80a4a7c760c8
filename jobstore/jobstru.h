// The job record: one message in transfer or at rest, with its attachment list.
//
// A JobStru either lives by value inside a message object or in a heap block the engine or the
// control-server client owns (NewJobStru / DeleteJobStru make both steps at once). Its text buffers
// are owned by the record: MallocJobStru makes them, FreeJobStru releases them.
//
// Thread sharing: the record is used by one thread at a time, except `sleepTime`, `fileOffset` and
// `userCancellation`, which a worker changes or reads without jobsMutex while the user interface
// (holding jobsMutex) reads or lowers them. Those three are std::atomic; every other field is only
// touched under jobsMutex or by the owning thread. Because of the atomics the record cannot be
// copied with memcpy or '='; hand a record's contents to another record with MoveJobStru.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

// Capacities of the record's texts, in bytes including the terminating NUL.
constexpr size_t kJobIdSize = 101;       // job identifier: at most 100 characters
constexpr size_t kJobTextSize = 257;     // account, e-mail, checksum, router, time texts: 256
constexpr size_t kJobVersionSize = 5;    // record version: 4
constexpr size_t kJobKeySize = 100;      // Base64 text of the AES key: 99
constexpr size_t kAttNameSize = 2049;    // attachment name: 2048
constexpr size_t kJobPathSize = 2048;    // every file-system path
constexpr size_t kJobLetterSubjectSize = 513;  // subject buffer the letter reader makes
// The largest letter file: every writer refuses a longer letter (subject line, "\n" and body), and the
// reader shows a longer one (another sender's) cut to its first part with a note.
constexpr size_t kJobLetterFileMax = 16u << 20;

constexpr int kMaxReceivers = 10;
constexpr int kMaxAttEntries = 51;   // the letter plus 50 attachments

constexpr uint32_t kNoFileOffset = 0xFFFFFFFFu;
constexpr int kDefaultDataRouterPort = 80;
constexpr const char* kJobRecordVersion = "1.6";

// Encryption algorithms of package data on the wire.
constexpr int ENCALG_XOR = 0;
constexpr int ENCALG_AES = 1;

// Called after each piece of a long file operation with done / total * 100 (may pass 100).
typedef void (*ProgressFunction)(void* userObject, int percent);

struct AesCtrState;  // crypto.h

// The attachment list. Each name is null or its own malloc'd text. A list made by
// MallocAttachmentInfoForJob starts with 51 zero-filled buffers of kAttNameSize bytes that a writer
// may fill in place; every other list (one read from an info file or a package, a message object's)
// holds names sized to their texts, so a loaded message pays only for the names it has. Such a name
// is never written in place: SetAttachmentName replaces it, SetAttachmentCount grows or shrinks the
// list, RemoveAttachmentAt closes a gap. Readers take a null name as "".
struct MsgAttachmentInfo {
    int32_t nAtts = 0;                          // entries in use, 0 to 51
    char* attFileName[kMaxAttEntries] = {};     // owned, see above
    uint32_t attFileSize[kMaxAttEntries] = {};
};

struct JobStru {
    int32_t states = 0;                         // bit 0: message has been read
    char* jobId = nullptr;                      // kJobIdSize
    char* senderAcct = nullptr;                 // kJobTextSize
    char* senderEmail = nullptr;                // kJobTextSize
    int32_t nReceivers = 0;                     // 0 to 10
    char* receiverAcct[kMaxReceivers] = {};     // kJobTextSize each
    char* receiverEmail[kMaxReceivers] = {};    // kJobTextSize each
    char* checksum = nullptr;                   // kJobTextSize, decimal text
    uint32_t fileSize = 0;
    char* dataRouterIp = nullptr;               // kJobTextSize
    int32_t dataRouterPort = 0;
    char* issueTime = nullptr;                  // kJobTextSize
    char* expireTime = nullptr;                 // kJobTextSize, UTC time text
    uint32_t retryTimes = 0;
    std::atomic<uint32_t> sleepTime{0};         // counted down by the worker, lowered by the UI
    int32_t status = 0;                         // changed and read under jobsMutex
    MsgAttachmentInfo* attachmentInfo = nullptr;
    char* subject = nullptr;                    // sized by its writer
    char* msg = nullptr;                        // sized by its writer
    pthread_mutex_t drMutex;                    // never initialised, never used
    void* reservedConn = nullptr;
    std::atomic<uint8_t> userCancellation{0};   // set by the UI, read by the worker
    int32_t dataSock = 0;
    char workDir[kJobPathSize];                 // a text; only its first byte is set until written
    int32_t timeStarted = 0;
    int32_t bufLen = 0;                         // never used; the record keeps no scratch buffer
    int32_t tunnelFlag = 0;
    std::atomic<uint32_t> fileOffset{0};        // changed by the worker, read by the UI
    int32_t uIndex = 0;                         // -1 outgoing, 1..nReceivers incoming, 0 unset
    FILE* dataFileFp = nullptr;
    FILE* ctrlFileFp = nullptr;
    uint32_t jobThreadId = 0;
    char* version = nullptr;                    // kJobVersionSize
    int32_t encryptalg = 0;
    char* encryptkey = nullptr;                 // kJobKeySize
    AesCtrState* encryptState = nullptr;
    // The one block MallocJobStru carves every fixed-capacity text above from (a record is made per
    // message of a folder, and one block instead of 29 is most of the cost of making it). A text
    // pointed at a block of its own is freed on its own.
    char* textBlock = nullptr;

    // The path buffer is not zero-filled: a folder makes a record per message, and its 2 KiB are
    // read only as the text that was written into them.
    JobStru() { workDir[0] = '\0'; }
    JobStru(const JobStru&) = delete;
    JobStru& operator=(const JobStru&) = delete;
};

// Frees *field (any owned block) and sets it to null; nothing when it is null.
void FreeStrucItem(void** field);
template <typename T>
inline void FreeStrucItem(T** field) {
    void* p = *field;
    FreeStrucItem(&p);
    *field = nullptr;
}

// Fills a record whose owned pointers are null (fresh or released): allocates every owned text
// zero-filled (all in textBlock), version "1.6", scalars to their defaults (dataRouterPort 80,
// dataSock -1, fileOffset 0xFFFFFFFF). Leaves attachmentInfo, subject, msg and encryptState null.
void MallocJobStru(JobStru* job);
// Releases everything the record owns and resets every other field to MallocJobStru's default,
// except `states` and `encryptalg`. Does not close dataFileFp or dataSock; only forgets them.
void FreeJobStru(JobStru* job);

// Heap record made and filled in one step (never fails: allocation failure aborts). DeleteJobStru
// releases the contents, frees the record and sets *job to null; nothing when *job is null.
JobStru* NewJobStru();
void DeleteJobStru(JobStru** job);
// Hands everything src holds (owned buffers included) to dst, which is released first, and leaves
// src as a zeroed, unfilled record (fill it with MallocJobStru before reuse). Replaces memcpy.
void MoveJobStru(JobStru* dst, JobStru* src);

// Attachment list: a new empty list in job->attachmentInfo with 51 name buffers of kAttNameSize bytes
// to fill in place (does not free one already there).
void MallocAttachmentInfoForJob(JobStru* job);
// The same without name buffers: names come through SetAttachmentName.
void MallocCompactAttachmentInfoForJob(JobStru* job);
// Frees the list and sets job->attachmentInfo to null; nothing when there is none.
void FreeAttachmentInfoForJob(JobStru* job);

// Replaces the name of entry index (0..50) with a copy of name (null gives ""), cut to
// kAttNameSize - 1 bytes. Leaves nAtts alone. 0; -1 for a null list or an index out of range.
int SetAttachmentName(MsgAttachmentInfo* list, int index, const char* name);
// Makes the list hold count entries (clamped to 0..51): entries from count on lose their names and
// sizes; entries below count keep theirs. Nothing for a null list.
void SetAttachmentCount(MsgAttachmentInfo* list, int count);
// Removes entry index and moves the later entries up; nothing when index is not in use.
void RemoveAttachmentAt(MsgAttachmentInfo* list, int index);
// The name of entry index: "" for a null name, an index out of range or a null list.
const char* AttachmentNameAt(const MsgAttachmentInfo* list, int index);

// Puts the letter file in front of the list (entry 0). 0, or -1 when the list holds 51 entries
// already or is null (list unchanged).
int AddLetterToAtachments(const char* letterPath, MsgAttachmentInfo* list);
// Removes entry 0; nothing when the list is empty or null.
void RemoveLetterFromAtachments(MsgAttachmentInfo* list);

// 1 when the identifier begins with a decimal digit (given by the control server), else 0.
int IsValidJobId(const char* jobId);
// Writes the current time's seconds into buf (at least 21 bytes) and returns buf.
char* GetRandomJobId(char* buf);
// 1 when now (UTC) is later than expireTime; 0 during the expiry second itself and before.
// An expiry text that cannot be read counts as expired (1).
int CheckIfJobExpired(const JobStru* job);
// Same test against a given time (seconds since 1970); CheckIfJobExpired uses time(nullptr).
int CheckIfJobExpiredAt(const JobStru* job, time_t now);
// The owner's account identifier: senderAcct for uIndex -1, receiverAcct[uIndex-1] for 1..10;
// an empty text for any other uIndex.
const char* GetJobOwnerAcct(const JobStru* job);
// 1-based position of acct among the receivers (exact comparison), 0 when none.
int IsOneOfReceivers(const char* acct, const JobStru* job);
// One log line about the job.
void DBG_DUMP_JOB(int index, const JobStru* job);
