#include "jobstru.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

#include "crypto.h"
#include "js_log.h"

namespace {

char* NewText(size_t size) {
    // calloc zeroes the block, so a new text reads as "" and a copy one byte shorter than the
    // block is already terminated.
    char* p = static_cast<char*>(calloc(1, size));
    if (!p) abort();  // an unusable record would be written to disk as garbage later
    return p;
}

// Shared by filling, releasing and moving from a record. The socket, files and connection are only
// forgotten here, so whoever opened them must still hold them or have closed them. `states` and
// `encryptalg` are left alone; MoveJobStru clears them in src itself.
void ResetScalars(JobStru* job) {
    job->nReceivers = 0;
    job->fileSize = 0;
    job->dataRouterPort = kDefaultDataRouterPort;
    job->retryTimes = 0;
    job->sleepTime.store(0);
    job->status = 0;
    job->reservedConn = nullptr;
    job->userCancellation.store(0);
    // 0 is a valid descriptor, so -1 marks "no socket".
    job->dataSock = -1;
    job->workDir[0] = '\0';
    job->timeStarted = 0;
    job->bufLen = 0;
    job->tunnelFlag = 0;
    job->fileOffset.store(kNoFileOffset);
    job->uIndex = 0;
    job->dataFileFp = nullptr;
    job->ctrlFileFp = nullptr;
    job->jobThreadId = 0;
}

// Every text the record owns besides the receivers, with the capacity MallocJobStru gives it
// (0: sized by its writer, left null by MallocJobStru).
struct OwnedText {
    char* JobStru::*field;
    size_t size;
};
// An owned text missing from this table would be neither allocated, freed nor moved.
constexpr OwnedText kOwnedTexts[] = {
    {&JobStru::jobId, kJobIdSize},          {&JobStru::senderAcct, kJobTextSize},
    {&JobStru::senderEmail, kJobTextSize},  {&JobStru::checksum, kJobTextSize},
    {&JobStru::dataRouterIp, kJobTextSize}, {&JobStru::issueTime, kJobTextSize},
    {&JobStru::expireTime, kJobTextSize},   {&JobStru::version, kJobVersionSize},
    {&JobStru::encryptkey, kJobKeySize},    {&JobStru::subject, 0},
    {&JobStru::msg, 0},
};
constexpr int kSingleTexts = static_cast<int>(std::size(kOwnedTexts));
// 11 single texts plus 10 receiver accounts and 10 receiver e-mails give 31 slots.
constexpr int kOwnedTextCount = kSingleTexts + 2 * kMaxReceivers;

// The k-th owned text pointer of the record (0 <= k < kOwnedTextCount), and its capacity.
char** OwnedTextSlot(JobStru* job, int k) {
    if (k < kSingleTexts) return &(job->*kOwnedTexts[k].field);
    // Slots 11 to 20 are accounts and 21 to 30 e-mails: k = 23 becomes 12, which is
    // receiverEmail[2].
    k -= kSingleTexts;
    return k < kMaxReceivers ? &job->receiverAcct[k] : &job->receiverEmail[k - kMaxReceivers];
}
size_t OwnedTextSize(int k) { return k < kSingleTexts ? kOwnedTexts[k].size : kJobTextSize; }

constexpr size_t FixedTextBytes() {
    size_t total = 2 * kMaxReceivers * kJobTextSize;
    for (const OwnedText& t : kOwnedTexts) total += t.size;
    return total;
}
constexpr size_t kFixedTextBytes = FixedTextBytes();

bool InTextBlock(const JobStru* job, const char* p) {
    if (!job->textBlock || !p) return false;
    const auto at = reinterpret_cast<uintptr_t>(p);
    const auto base = reinterpret_cast<uintptr_t>(job->textBlock);
    return at >= base && at - base < kFixedTextBytes;
}

// nAtts is a plain field that can hold a value outside the array, so loops take their bound from
// here: -3 gives 0 and 60 gives 51.
int UsedEntries(const MsgAttachmentInfo* list) {
    return list->nAtts < 0 ? 0 : (list->nAtts > kMaxAttEntries ? kMaxAttEntries : list->nAtts);
}

}  // namespace

void FreeStrucItem(void** field) {
    if (!field || !*field) return;
    free(*field);
    *field = nullptr;
}

void MallocJobStru(JobStru* job) {
    char* block = NewText(kFixedTextBytes);
    job->textBlock = block;
    size_t at = 0;
    for (int k = 0; k < kOwnedTextCount; ++k) {
        const size_t size = OwnedTextSize(k);
        if (!size) continue;
        *OwnedTextSlot(job, k) = block + at;
        at += size;
    }
    strcpy(job->version, kJobRecordVersion);
    ResetScalars(job);
}

void FreeJobStru(JobStru* job) {
    if (job->encryptkey) OPENSSL_cleanse(job->encryptkey, kJobKeySize);
    for (int k = 0; k < kOwnedTextCount; ++k) {
        char** slot = OwnedTextSlot(job, k);
        if (InTextBlock(job, *slot))
            *slot = nullptr;
        else
            FreeStrucItem(slot);
    }
    FreeStrucItem(&job->textBlock);
    if (job->attachmentInfo) FreeAttachmentInfoForJob(job);
    FreeEncryptState(&job->encryptState);
    ResetScalars(job);
}

JobStru* NewJobStru() {
    JobStru* job = new JobStru();
    MallocJobStru(job);
    return job;
}

void DeleteJobStru(JobStru** job) {
    if (!job || !*job) return;
    // JobStru has no destructor that frees its buffers, so the contents must go before the record
    // does.
    FreeJobStru(*job);
    delete *job;
    *job = nullptr;
}

void MoveJobStru(JobStru* dst, JobStru* src) {
    if (dst == src) return;
    FreeJobStru(dst);
    for (int k = 0; k < kOwnedTextCount; ++k) {
        char** from = OwnedTextSlot(src, k);
        *OwnedTextSlot(dst, k) = *from;
        *from = nullptr;  // src no longer owns it
    }
    dst->states = src->states;
    dst->nReceivers = src->nReceivers;
    dst->fileSize = src->fileSize;
    dst->dataRouterPort = src->dataRouterPort;
    dst->retryTimes = src->retryTimes;
    dst->sleepTime.store(src->sleepTime.load());
    dst->status = src->status;
    dst->attachmentInfo = src->attachmentInfo;
    dst->reservedConn = src->reservedConn;
    dst->userCancellation.store(src->userCancellation.load());
    dst->dataSock = src->dataSock;
    memcpy(dst->workDir, src->workDir, sizeof dst->workDir);
    dst->timeStarted = src->timeStarted;
    dst->bufLen = src->bufLen;
    dst->tunnelFlag = src->tunnelFlag;
    dst->fileOffset.store(src->fileOffset.load());
    dst->uIndex = src->uIndex;
    dst->dataFileFp = src->dataFileFp;
    dst->ctrlFileFp = src->ctrlFileFp;
    dst->jobThreadId = src->jobThreadId;
    dst->encryptalg = src->encryptalg;
    dst->encryptState = src->encryptState;
    dst->textBlock = src->textBlock;

    src->textBlock = nullptr;
    src->attachmentInfo = nullptr;
    src->encryptState = nullptr;
    src->states = 0;
    src->encryptalg = 0;
    ResetScalars(src);
}

void MallocCompactAttachmentInfoForJob(JobStru* job) {
    MsgAttachmentInfo* list = new (std::nothrow) MsgAttachmentInfo();
    if (!list) abort();
    job->attachmentInfo = list;
}

void MallocAttachmentInfoForJob(JobStru* job) {
    MallocCompactAttachmentInfoForJob(job);
    // Fills all 51 entries but leaves nAtts at 0; the writer sets the count.
    for (int i = 0; i < kMaxAttEntries; ++i) job->attachmentInfo->attFileName[i] = NewText(kAttNameSize);
}

int SetAttachmentName(MsgAttachmentInfo* list, int index, const char* name) {
    if (!list || index < 0 || index >= kMaxAttEntries) return -1;
    if (!name) name = "";
    const size_t len = strnlen(name, kAttNameSize - 1);
    // The copy is complete before the old name is freed, so name may point to the entry's current
    // text.
    char* copy = NewText(len + 1);
    memcpy(copy, name, len);
    free(list->attFileName[index]);
    list->attFileName[index] = copy;
    return 0;
}

void SetAttachmentCount(MsgAttachmentInfo* list, int count) {
    if (!list) return;
    count = count < 0 ? 0 : (count > kMaxAttEntries ? kMaxAttEntries : count);
    // Clears up to the end of the array, not just to the old nAtts, because buffers can exist
    // beyond the count. Growing from 2 to 5 entries leaves 2 to 4 as they are, possibly with null
    // names.
    for (int i = count; i < kMaxAttEntries; ++i) {
        FreeStrucItem(&list->attFileName[i]);
        list->attFileSize[i] = 0;
    }
    list->nAtts = count;
}

void RemoveAttachmentAt(MsgAttachmentInfo* list, int index) {
    if (!list) return;
    const int n = UsedEntries(list);
    if (index < 0 || index >= n) return;
    char* gone = list->attFileName[index];
    // With three entries and index 1, entry 2's pointer moves to entry 1 and entry 2 becomes null,
    // so no text has two owners.
    for (int k = index + 1; k < n; ++k) {
        list->attFileName[k - 1] = list->attFileName[k];
        list->attFileSize[k - 1] = list->attFileSize[k];
    }
    list->attFileName[n - 1] = nullptr;
    list->attFileSize[n - 1] = 0;
    free(gone);
    list->nAtts = n - 1;
}

const char* AttachmentNameAt(const MsgAttachmentInfo* list, int index) {
    // The index is checked against the array, not nAtts. The result still belongs to the list and
    // is valid only until that name is replaced or freed.
    if (!list || index < 0 || index >= kMaxAttEntries || !list->attFileName[index]) return "";
    return list->attFileName[index];
}

void FreeAttachmentInfoForJob(JobStru* job) {
    MsgAttachmentInfo* list = job->attachmentInfo;
    if (!list) return;
    // Visits every entry, since names may be allocated past nAtts.
    for (int i = 0; i < kMaxAttEntries; ++i) {
        FreeStrucItem(&list->attFileName[i]);
        list->attFileSize[i] = 0;
    }
    list->nAtts = 0;
    delete list;
    job->attachmentInfo = nullptr;
}

int AddLetterToAtachments(const char* letterPath, MsgAttachmentInfo* list) {
    if (!list || !letterPath) return -1;
    if (list->nAtts >= kMaxAttEntries) {
        DBG(40, "already have too many attachments\n");
        return -1;
    }
    const int n = UsedEntries(list);
    // Entry n is unused, so its name (if any) is dropped before the entries move down one.
    FreeStrucItem(&list->attFileName[n]);
    // Runs from the last entry down so that no entry is overwritten before it has moved. n is at
    // most 50 here, so k + 1 stays within the array.
    for (int k = n - 1; k >= 0; --k) {
        list->attFileName[k + 1] = list->attFileName[k];
        list->attFileSize[k + 1] = list->attFileSize[k];
    }
    // Entry 1 now owns the old first name; without this null, SetAttachmentName would free it.
    list->attFileName[0] = nullptr;
    SetAttachmentName(list, 0, letterPath);
    struct stat st;
    // A letter that cannot be examined is still listed, with size 0.
    list->attFileSize[0] = (stat(letterPath, &st) == 0) ? static_cast<uint32_t>(st.st_size) : 0;
    list->nAtts = n + 1;
    return 0;
}

void RemoveLetterFromAtachments(MsgAttachmentInfo* list) { RemoveAttachmentAt(list, 0); }

// Looks at the first character only. An id starting with 'Q' is logged as temporary but still
// gives 0, as do null and "".
int IsValidJobId(const char* jobId) {
    if (!jobId) jobId = "";
    if (jobId[0] >= '0' && jobId[0] <= '9') {
        DBG(10, "job id [%s] looks OK\n", jobId);
        return 1;
    }
    if (jobId[0] == 'Q')
        DBG(30, "temp job id [%s]\n", jobId);
    else
        DBG(40, "job id [%s] is invalid\n", jobId);
    return 0;
}

char* GetRandomJobId(char* buf) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // A 64-bit long needs up to 20 characters with its sign, plus the NUL, hence the 21 bytes buf
    // must have.
    sprintf(buf, "%ld", static_cast<long>(tv.tv_sec));
    return buf;
}

int CheckIfJobExpiredAt(const JobStru* job, time_t now) {
    int day, mon, year, hour, min, sec;
    if (!job->expireTime ||
        sscanf(job->expireTime, "%d-%d-%d %d:%d:%d", &day, &mon, &year, &hour, &min, &sec) != 6)
        return 1;  // an expiry we cannot read must not keep a job alive forever
    struct tm cur;
    gmtime_r(&now, &cur);
    // Both arrays run from year to second in struct tm's numbering, so the first difference
    // decides. Expiry "31-12-2024 23:59:59" starts 124, 11, 31; on 1 January 2025 the current time
    // starts 125, 0, 1, and 125 > 124 means expired.
    const int expiry[6] = {year - 1900, mon - 1, day, hour, min, sec};
    const int current[6] = {cur.tm_year, cur.tm_mon, cur.tm_mday, cur.tm_hour, cur.tm_min, cur.tm_sec};
    for (int i = 0; i < 6; ++i)
        if (current[i] != expiry[i]) return current[i] > expiry[i] ? 1 : 0;
    return 0;
}

int CheckIfJobExpired(const JobStru* job) { return CheckIfJobExpiredAt(job, time(nullptr)); }

const char* GetJobOwnerAcct(const JobStru* job) {
    if (job->uIndex == -1) return job->senderAcct ? job->senderAcct : "";
    // uIndex is 1-based: 3 selects receiverAcct[2].
    if (job->uIndex >= 1 && job->uIndex <= kMaxReceivers && job->receiverAcct[job->uIndex - 1])
        return job->receiverAcct[job->uIndex - 1];
    return "";
}

int IsOneOfReceivers(const char* acct, const JobStru* job) {
    int n = job->nReceivers;
    if (n > kMaxReceivers) n = kMaxReceivers;
    for (int i = 0; i < n; ++i) {
        if (!job->receiverAcct[i]) continue;
        DBG(20, "to compare [%s] w/ [%s]\n", acct, job->receiverAcct[i]);
        // Returns the same 1-based numbering uIndex uses, which leaves 0 free for "not found".
        if (strcmp(acct, job->receiverAcct[i]) == 0) return i + 1;
    }
    return 0;
}

void DBG_DUMP_JOB(int index, const JobStru* job) {
    // timeStarted is 32 bits wide, so it is widened into a real time_t before its address is
    // passed on.
    time_t t = job->timeStarted;
    struct tm lt;
    localtime_r(&t, &lt);
    char when[16];
    snprintf(when, sizeof when, "%02d:%02d:%02d", lt.tm_hour, lt.tm_min, lt.tm_sec);
    DBG(20, "%3.3d: status = %d, time = %s, socket = %d\n", index, job->status, when, job->dataSock);
    (void)when;
}
