// A job's files: "info" (key-value text, zlib-compressed, XOR-scrambled), its transient copy
// "info.bak", "info.state" (the states word) and "letter" (subject line, then the body); and the
// key-value text itself, whose brief form is the data-router login description.
//
// Values written into the text must not hold CR, LF or NUL: such a record is refused, never written
// (a value with a line end would inject keys). Values read back are cut to their field's capacity.
#pragma once

#include <sys/stat.h>

#include <cstddef>

#include "jobstru.h"

constexpr size_t kJobInfoBufSize = 8192;  // the brief text's buffer, and the size info files once had

// The longest full text a record can produce: every field at its capacity, kMaxReceivers receivers and
// kMaxAttEntries attachments with names of kAttNameSize - 1 characters.
constexpr size_t kJobInfoLineNumber = 12;  // room for a number written with "%d" or "%ld" and "\n"
constexpr size_t kJobInfoWorstText =
    (7 + kJobIdSize) + (12 + kJobTextSize) + (13 + kJobTextSize) + (12 + kJobInfoLineNumber) +
    kMaxReceivers * ((14 + kJobTextSize) + (15 + kJobTextSize)) + (10 + kJobTextSize) + (10 + kJobInfoLineNumber) +
    (14 + kJobTextSize) + (16 + kJobInfoLineNumber) + (11 + kJobTextSize) + (12 + kJobTextSize) +
    (12 + kJobInfoLineNumber) + (9 + kJobVersionSize) + (8 + kJobInfoLineNumber) + (8 + kJobInfoLineNumber) +
    (8 + kJobKeySize) + (8 + kJobInfoLineNumber) + (7 + kJobInfoLineNumber) +
    kMaxAttEntries * ((13 + kAttNameSize) + (13 + kJobInfoLineNumber));
// The full text's buffer in SaveJobInfoFile and GetJobInfoFromFile.
constexpr size_t kJobInfoTextMax = 128 * 1024;
static_assert(kJobInfoWorstText < kJobInfoTextMax, "every record's full text fits the info buffer");
// The largest info file: zlib's bound for kJobInfoTextMax bytes, rounded up. Older files (at most
// kJobInfoBufSize bytes) read as before.
constexpr size_t kJobInfoFileMax = kJobInfoTextMax + kJobInfoTextMax / 256 + 64;

// GetKeywordValue kinds.
constexpr int KV_TYPE_STRING = 101;
constexpr int KV_TYPE_INT = 102;

// Writes the full (brief 0) or brief (brief 1) text, NUL-terminated, into buf (bufSize bytes,
// callers give 8192). 0; -1 when it would not fit (buf then holds ""); -2 when a value holds CR, LF
// or NUL.
int SerializeJobInfoToBuf(const JobStru* job, char* buf, int brief, size_t bufSize = kJobInfoBufSize);
// Writes the "nAtts: " line and one AttFileName / AttFileSize pair per entry. 0, -1, -2 as above.
int SerializeMsgAttachmentInfoToBuf(char* buf, const MsgAttachmentInfo* list,
                                    size_t bufSize = kJobInfoBufSize);

// Writes info (by way of info.bak) and then info.state. Each file is replaced whole
// (KXWriteFileAtomic: a temporary file in the same folder, synced and renamed), so a kill or a full
// disk leaves every one of them old or new, never torn. info.bak is written first and removed once
// info is in place; after a failure while info is written, info.bak (whole, with the new text) stays
// for the start-up repair. Results: 0; -580 (KX_ERROR_COMPRESSION) when the text does not fit
// kJobInfoTextMax or does not compress; -2 when a value holds CR, LF or NUL; -1 when a file cannot be
// created; -250 (KX_ERROR_DISK_WRITE) when a write fails; a failed state file gives -1 (info itself is
// then complete).
int SaveJobInfoFile(const JobStru* job, const char* infoPath);
// Replaces infoPath + ".state" with "%d" of states. 0, or -1 when it cannot be written.
int FlashJobStateToFile(int states, const char* infoPath);

// Loads a record (filled by MallocJobStru) from info and info.state. 0; -220 (KX_ERROR_FILE_OPEN)
// when info cannot be opened; -590 (KX_ERROR_DECOMPRESSION) when it does not uncompress or is
// longer than kJobInfoFileMax.
int GetJobInfoFromFile(const char* infoPath, JobStru* job);
// As GetJobInfoFromFile, and when info cannot be read, from infoPath + ".bak" (a save cut short leaves
// the whole new text there); states still come from infoPath + ".state". *fromBackup (when given) tells
// which file was read. The result is info's when neither reads.
int GetJobInfoFromFileOrBackup(const char* infoPath, JobStru* job, bool* fromBackup = nullptr);
// What stood at one file's name when a message was read: the status of the file read (taken from its
// descriptor, before its bytes), or of the name itself when it could not be opened; present false when
// nothing stood there.
struct JobFileSeen {
    bool present = false;
    struct stat st = {};
};
struct JobFilesSeen {
    JobFileSeen info, backup, state, letter;
    bool backupRead = false;  // info did not read, so info.bak was tried (and backup tells what stood there)
    bool fromBackup = false;  // the record came from info.bak
    int letterResult = 0;     // GetJobLetterFromFile's answer for the letter
};
// Reads the message in jobDir (relative to dirFd, or any path with AT_FDCWD) as GetJobInfoFromFileOrBackup
// and GetJobLetterFromFile read it: info or, when info cannot be read, info.bak; info.state; the letter.
// Each file is opened once, relative to dirFd, under the same rules: no link at a file's name followed,
// no FIFO waited on, only regular files within their limits. *seen (when given) tells what was read.
// The result is GetJobInfoFromFileOrBackup's; a letter that cannot be read is no failure.
int LoadJobFilesAt(int dirFd, const char* jobDir, JobStru* job, JobFilesSeen* seen);
// Replaces dst with the whole info file src (at most kJobInfoFileMax bytes), as KXWriteFileAtomic does,
// synced with its folder. 0, or -1 when src cannot be read or dst cannot be written.
int CopyJobInfoFile(const char* src, const char* dst);
inline int LoadJobInfoFile(const char* infoPath, JobStru* job) { return GetJobInfoFromFile(infoPath, job); }
// Fills fields from a full or brief text (the text is altered by the look-ups). 0.
int GetJobInfoFromBuffer(char* text, JobStru* job);
// Replaces the record's attachment list with the one in the text. 0, or -10 when text or job is null.
int GetMsgAttachmentInfoFromBufferForJob(char* text, JobStru* job);

// Looks key up at the start of a line: kind 101 copies the value (up to the line's "\n", cut to
// destSize - 1) into the char buffer dest; kind 102 stores its leading decimal integer as an int32
// at dest (destSize ignored). 1 when found, else 0. The first character of the occurrence is
// increased by 1, so the next look-up of the same key finds the next line.
int GetKeywordValue(char* text, const char* key, void* dest, int kind, size_t destSize);
// A new malloc'd copy of key's value (empty when missing) stored in *out and returned; null when
// memory runs out.
char* GetKeywordStringValue2(char* text, const char* key, char** out);

// True when the letter of this subject and body (none counts as empty) fits in kJobLetterFileMax bytes, and
// so does what GetJobLetterFromFile gives back of it (a subject longer than 512 bytes is split, its rest
// beginning the body: one byte more once saved again).
bool JobLetterFits(const char* subject, const char* body);
// The note that ends the body of a letter read cut (a letter file longer than kJobLetterFileMax).
extern const char kJobLetterCutNote[];
// Replaces the letter (whole, through KXWriteFileAtomic, synced with its folder): the subject line
// (empty when there is no subject) and "\n", then the body. 0; -1 when it cannot be written, -2 when
// it would be longer than kJobLetterFileMax (nothing is written); either way the old letter stands.
int SaveJobLetterToFile(const char* subject, const char* body, const char* letterPath);
// Replaces job->subject (sized to its text, at most 512 bytes) and job->msg with the file's, read whole
// even when it grows while read. A letter that would not save again within kJobLetterFileMax (another
// sender's longer letter, or one at the limit whose long first line the subject splits) is read as its
// subject and the body's first part, cut between characters, with kJobLetterCutNote after it; letter and
// note together still fit, so the message can be saved again. 0; -1 when memory runs out; -220 when the
// file cannot be opened or read.
int GetJobLetterFromFile(const char* letterPath, JobStru* job);
