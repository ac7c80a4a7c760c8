#include "jobfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kxos.h"

#include "crypto.h"
#include "jobdirs.h"
#include "helpers.h"
#include "js_log.h"
#include "kxutf8.h"

namespace {

constexpr size_t kPathSize = kJobPathSize + 16;

// Appends formatted lines to a bounded buffer; remembers overflow and refused values.
class TextWriter {
public:
    TextWriter(char* buf, size_t size) : buf_(buf), size_(size) {
        if (size_) buf_[0] = '\0';
    }
    void Line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (overflow_ || size_ == 0) return;
        va_list ap;
        va_start(ap, format);
        int n = vsnprintf(buf_ + used_, size_ - used_, format, ap);
        va_end(ap);
        if (n < 0 || static_cast<size_t>(n) >= size_ - used_) {
            overflow_ = true;
            buf_[used_] = '\0';
            return;
        }
        used_ += static_cast<size_t>(n);
    }
    // A text value: refused when it carries a line end (it would start a line of its own).
    void Text(const char* format, const char* value) {
        if (!value) value = "";
        if (strpbrk(value, "\r\n")) bad_ = true;
        Line(format, value);
    }
    int Result() {
        if (bad_ || overflow_) {
            if (size_) buf_[0] = '\0';
            return bad_ ? -2 : -1;
        }
        return 0;
    }
    char* End() { return buf_ + used_; }
    size_t Left() const { return size_ - used_; }
    void Skip(size_t n) { used_ += n; }

private:
    char* buf_;
    size_t size_;
    size_t used_ = 0;
    bool overflow_ = false;
    bool bad_ = false;
};

int ClampCount(int n, int max) { return n < 0 ? 0 : (n > max ? max : n); }

void WriteAttachments(TextWriter& w, const MsgAttachmentInfo* list) {
    int n = ClampCount(list->nAtts, kMaxAttEntries);
    w.Line("nAtts: %d\n", n);
    for (int i = 0; i < n; ++i) {
        w.Text("AttFileName: %s\n", list->attFileName[i]);
        w.Line("AttFileSize: %d\n", static_cast<int>(list->attFileSize[i]));
    }
}

// The value of key: it must begin the text or a line and end with "\n".
bool FindValue(char* text, const char* key, char** occurrence, const char** value, size_t* len) {
    if (!text || !key || !*key) return false;
    // An occurrence inside a value (a file name may hold any text) is passed over, or every later
    // line of that key would be lost.
    char* p = strstr(text, key);
    while (p && p != text && p[-1] != '\n') p = strstr(p + 1, key);
    if (!p) return false;
    const char* v = p + strlen(key);
    const char* e = strchr(v, '\n');
    if (!e) return false;
    *occurrence = p;
    *value = v;
    *len = static_cast<size_t>(e - v);
    return true;
}

int32_t ParseInt(const char* v, size_t len) {
    size_t i = 0;
    while (i < len && (v[i] == ' ' || v[i] == '\t')) ++i;
    bool neg = false;
    if (i < len && (v[i] == '-' || v[i] == '+')) neg = v[i++] == '-';
    uint64_t acc = 0;
    for (; i < len && v[i] >= '0' && v[i] <= '9'; ++i) acc = acc * 10 + static_cast<uint64_t>(v[i] - '0');
    uint32_t bits = static_cast<uint32_t>(neg ? (~acc + 1) : acc);
    int32_t out;
    memcpy(&out, &bits, sizeof out);
    return out;
}

void GetText(char* text, const char* key, char* field, size_t size) {
    if (field) GetKeywordValue(text, key, field, KV_TYPE_STRING, size);
}

void GetInt(char* text, const char* key, int32_t* field) {
    GetKeywordValue(text, key, field, KV_TYPE_INT, sizeof *field);
}

void GetUInt(char* text, const char* key, uint32_t* field) {
    int32_t v;
    memcpy(&v, field, sizeof v);
    GetKeywordValue(text, key, &v, KV_TYPE_INT, sizeof v);
    memcpy(field, &v, sizeof v);
}

// An account identifier cut at its last '/' (the e-mail address of "e-mail/PC").
void EmailFromAcct(char* email, const char* acct) {
    if (!email || !acct || email[0]) return;
    snprintf(email, kJobTextSize, "%s", acct);
    char* slash = strrchr(email, '/');
    if (slash) *slash = '\0';
}

bool WithSuffix(char* out, const char* path, const char* suffix) {
    int n = snprintf(out, kPathSize, "%.2048s%s", path, suffix);
    return n >= 0 && static_cast<size_t>(n) < kPathSize;
}

// Replaces path with the bytes (created 0600: info and letter are private) through a temporary file.
// 0, -1 when the file cannot be created, -250 when a write, sync or the rename fails.
int WriteWholeFile(const char* path, const void* data, size_t len, const char* openLabel, int flags) {
    int r = KXWriteFileAtomic(path, data, len, 0600, flags);
    if (r == 0) return 0;
    if (r == -1) {
        DBG(40, "can't open%s [%s] for writing\n", openLabel, path);
        DbgPerror("open");
        return -1;
    }
    DBG(40, "write to [%s] failed\n", path);
    DbgPerror("write");
    return KX_ERROR_DISK_WRITE;
}

// A small file's bytes: inline up to the size nearly every info file has, on the heap (malloc'd) only beyond.
class FileBytes {
public:
    FileBytes() = default;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes() { free(heap_); }
    unsigned char* data() { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return cap_; }
    bool empty() const { return size_ == 0; }
    void setSize(size_t n) { size_ = n; }
    // Room for n bytes, the ones held so far kept: they are copied into the new block before the old
    // one goes (realloc does both). False when memory runs out; what is held then stays as it was.
    bool reserve(size_t n) {
        if (n <= cap_) return true;
        void* grown = heap_ ? realloc(heap_, n) : malloc(n);
        if (!grown) return false;
        if (!heap_) memcpy(grown, inline_, size_);
        heap_ = static_cast<unsigned char*>(grown);
        data_ = heap_;
        cap_ = n;
        return true;
    }
    // The bytes in a block of their own for free(), with room for at least extra more; none when memory
    // runs out. Holds nothing afterwards.
    char* release(size_t extra) {
        if (!reserve(size_ + extra)) return nullptr;
        char* out;
        if (heap_) {
            out = reinterpret_cast<char*>(heap_);
        } else {
            out = static_cast<char*>(malloc(size_ + extra));
            if (!out) return nullptr;
            memcpy(out, inline_, size_);
        }
        heap_ = nullptr;
        data_ = inline_;
        size_ = 0;
        cap_ = sizeof inline_;
        return out;
    }

private:
    unsigned char inline_[4096];
    unsigned char* heap_ = nullptr;
    unsigned char* data_ = inline_;
    size_t size_ = 0;
    size_t cap_ = sizeof inline_;
};

// Opens path (relative to dirFd, or as given with AT_FDCWD) as every file of a message folder is taken:
// never through a link at the name, never waiting on a FIFO planted there, only a regular file. *seen
// gets what stands at the name: the opened file's status, or (for anything but a missing name) the
// name's own. A descriptor, or -1 with errno.
int OpenRegularAt(int dirFd, const char* path, JobFileSeen* seen) {
    JobFileSeen scratch;
    if (!seen) seen = &scratch;
    seen->present = false;
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    int fd = openat(dirFd, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err != ENOENT) seen->present = fstatat(dirFd, path, &seen->st, AT_SYMLINK_NOFOLLOW) == 0;
        errno = err;
        return -1;
    }
    if (fstat(fd, &seen->st) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    seen->present = true;
    if (!S_ISREG(seen->st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Reads fd to its end or until max + 1 bytes are held (one byte beyond the limit tells a file that is
// too long from one that fits exactly). The buffer is sized from the file's size and grows only when
// the file grew while it was read. Every read gets the whole file or fails: a file that grew, or whose
// size lagged behind its bytes (a network file system), is read on to its end, and a short read before
// the size it had is no end either.
bool ReadAtMost(int fd, off_t sizeNow, FileBytes& out, size_t max) {
    const size_t limit = max + 1;
    size_t want = sizeNow > 0 ? static_cast<size_t>(sizeNow) + 1 : 1;
    if (want > limit) want = limit;
    out.setSize(0);
    if (!out.reserve(want)) return false;
    size_t got = 0;
    for (;;) {
        if (got == out.capacity()) {
            if (got >= limit) break;
            if (!out.reserve(limit)) return false;
        }
        const size_t asked = out.capacity() - got;
        ssize_t n = read(fd, out.data() + got, asked);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<size_t>(n);
        out.setSize(got);
        // A regular file that gives exactly the size it had, and less than asked, has ended: one read.
        if (static_cast<size_t>(n) < asked && sizeNow > 0 && got == static_cast<size_t>(sizeNow)) break;
    }
    out.setSize(got);
    return true;
}

// The whole file, when it holds at most max bytes and is a regular file.
bool ReadSmallFileAt(int dirFd, const char* path, FileBytes& out, size_t max, JobFileSeen* seen) {
    JobFileSeen scratch;
    if (!seen) seen = &scratch;
    out.setSize(0);
    int fd = OpenRegularAt(dirFd, path, seen);
    if (fd < 0) return false;
    bool ok = ReadAtMost(fd, seen->st.st_size, out, max);
    close(fd);
    return ok;
}

}  // namespace

int SerializeMsgAttachmentInfoToBuf(char* buf, const MsgAttachmentInfo* list, size_t bufSize) {
    if (!buf || !list) return -1;
    TextWriter w(buf, bufSize);
    WriteAttachments(w, list);
    return w.Result();
}

int SerializeJobInfoToBuf(const JobStru* job, char* buf, int brief, size_t bufSize) {
    if (!buf || !job) return -1;
    TextWriter w(buf, bufSize);
    w.Text("jobId: %s\n", job->jobId);
    w.Text("senderAcct: %s\n", job->senderAcct);
    w.Text("senderEmail: %s\n", job->senderEmail);
    int n = ClampCount(job->nReceivers, kMaxReceivers);
    w.Line("nReceivers: %d\n", n);
    for (int i = 0; i < n; ++i) {
        w.Text("receiverAcct: %s\n", job->receiverAcct[i]);
        w.Text("receiverEmail: %s\n", job->receiverEmail[i]);
    }
    w.Text("checksum: %s\n", job->checksum);
    w.Line("fileSize: %ld\n", static_cast<long>(static_cast<int32_t>(job->fileSize)));
    w.Text("dataRouterIp: %s\n", job->dataRouterIp);
    w.Line("dataRouterPort: %d\n", job->dataRouterPort);
    w.Text("issueTime: %s\n", job->issueTime);
    w.Text("expireTime: %s\n", job->expireTime);
    w.Line("retryTimes: %d\n", static_cast<int>(job->retryTimes));
    w.Text("version: %s\n", job->version);
    if (!brief) {
        w.Line("status: %d\n", job->status);
        w.Line("encalg: %d\n", job->encryptalg);
        if (job->encryptalg != 0) w.Text("enckey: %s\n", job->encryptkey);
    }
    w.Line("uIndex: %d\n", job->uIndex);
    if (!brief && job->attachmentInfo) WriteAttachments(w, job->attachmentInfo);
    return w.Result();
}

int FlashJobStateToFile(int states, const char* infoPath) {
    char path[kPathSize];
    if (!infoPath || !WithSuffix(path, infoPath, ".state")) return -1;
    char text[16];
    int n = snprintf(text, sizeof text, "%d", states);
    // The read mark alone is not worth a folder sync; the next info save syncs the folder anyway.
    return WriteWholeFile(path, text, static_cast<size_t>(n), "2", 0) == 0 ? 0 : -1;
}

int SaveJobInfoFile(const JobStru* job, const char* infoPath) {
    if (!job || !infoPath) return -1;
    std::vector<char> text(kJobInfoTextMax);
    int r = SerializeJobInfoToBuf(job, text.data(), 0, text.size());
    if (r == -2) {
        DBG(40, "job %s: a value holds a line end; info not written\n", job->jobId ? job->jobId : "");
        return -2;
    }
    if (r != 0) {
        DBG(40, "compress failed\n");
        return KX_ERROR_COMPRESSION;
    }
    std::vector<unsigned char> packed(kJobInfoFileMax);
    uLongf packedLen = packed.size();
    if (compress(packed.data(), &packedLen, reinterpret_cast<const Bytef*>(text.data()), strlen(text.data())) !=
        Z_OK) {
        DBG(40, "compress failed\n");
        return KX_ERROR_COMPRESSION;
    }
    DBG(10, "after compression, size is %d\n", static_cast<int>(packedLen));
    ApplyXOR(packed.data(), static_cast<int>(packedLen));

    char bak[kPathSize];
    if (!WithSuffix(bak, infoPath, ".bak")) return -1;
    r = WriteWholeFile(bak, packed.data(), packedLen, "1", 0);
    if (r != 0) return r;  // nothing changed: the old info and any older info.bak stand
    r = WriteWholeFile(infoPath, packed.data(), packedLen, "2", KX_WRITE_SYNC_DIR);
    if (r != 0) return r;  // info.bak, whole, stays for the start-up repair
    unlink(bak);
    return FlashJobStateToFile(job->states, infoPath);
}

namespace {

// Unpacks a whole zlib stream into out (*outLen bytes of room; the unpacked length on return), as
// uncompress() does, with one inflate state per thread kept for the next file: setting one up costs
// more than unpacking a message's few hundred bytes. Z_OK, Z_BUF_ERROR when out is too small, or
// another zlib error.
int Unpack(unsigned char* out, uLongf* outLen, const unsigned char* in, size_t inLen) {
    struct Inflater {
        z_stream z = {};
        bool ready = false;
        ~Inflater() {
            if (ready) inflateEnd(&z);
        }
    };
    thread_local Inflater inflater;
    if (!inflater.ready) {
        if (inflateInit(&inflater.z) != Z_OK) return uncompress(out, outLen, in, static_cast<uLong>(inLen));
        inflater.ready = true;
    } else if (inflateReset(&inflater.z) != Z_OK) {
        return Z_STREAM_ERROR;
    }
    z_stream& z = inflater.z;
    if (inLen > UINT32_MAX || *outLen > UINT32_MAX) return Z_BUF_ERROR;
    z.next_in = const_cast<Bytef*>(in);
    z.avail_in = static_cast<uInt>(inLen);
    z.next_out = out;
    z.avail_out = static_cast<uInt>(*outLen);
    const int r = inflate(&z, Z_FINISH);
    if (r == Z_STREAM_END) {
        *outLen = z.total_out;
        return Z_OK;
    }
    if (r == Z_NEED_DICT) return Z_DATA_ERROR;
    // Room ran out: too small a buffer. Input ran out first: a cut-short stream.
    if (r == Z_BUF_ERROR || r == Z_OK) return z.avail_out == 0 ? Z_BUF_ERROR : Z_DATA_ERROR;
    return r;
}

// Reads the record from one info file; states are left alone.
int LoadInfoText(int dirFd, const char* path, JobStru* job, JobFileSeen* seen) {
    FileBytes packed;
    if (!ReadSmallFileAt(dirFd, path, packed, kJobInfoFileMax, seen)) {
        DBG(40, "can't open1 [%s] for reading\n", path ? path : "");
        DbgPerror("open");
        return KX_ERROR_FILE_OPEN;
    }
    // Nearly every text is a few hundred bytes: it is unpacked on the stack first, and into a buffer
    // for the longest text only when it does not fit there.
    char small[16 * 1024];
    std::unique_ptr<char[]> large;
    char* text = small;
    uLongf textLen = sizeof small - 1;
    bool ok = !packed.empty() && packed.size() <= kJobInfoFileMax;
    if (ok) {
        ApplyXOR(packed.data(), static_cast<int>(packed.size()));
        int z = Unpack(reinterpret_cast<Bytef*>(text), &textLen, packed.data(), packed.size());
        if (z == Z_BUF_ERROR) {
            large.reset(new char[kJobInfoTextMax + 1]);
            text = large.get();
            textLen = kJobInfoTextMax;
            z = Unpack(reinterpret_cast<Bytef*>(text), &textLen, packed.data(), packed.size());
        }
        ok = z == Z_OK;
    }
    if (!ok) {
        DBG(40, "uncompress failed\n");
        return KX_ERROR_DECOMPRESSION;
    }
    text[textLen] = '\0';
    DBG(10, "getJobFromFile: after unzip %d\n", static_cast<int>(textLen));
    int r = GetJobInfoFromBuffer(text, job);
    if (r == 0) r = GetMsgAttachmentInfoFromBufferForJob(text, job);
    return r;
}

// The states word: the leading decimal number of a regular file of at most 64 bytes, else 0.
void LoadStates(int dirFd, const char* statePath, JobStru* job, JobFileSeen* seen) {
    job->states = 0;
    JobFileSeen scratch;
    if (!seen) seen = &scratch;
    int fd = OpenRegularAt(dirFd, statePath, seen);
    if (fd < 0) return;
    constexpr size_t kMax = 64;
    FileBytes bytes;
    const bool ok = seen->st.st_size <= static_cast<off_t>(kMax) && ReadAtMost(fd, seen->st.st_size, bytes, kMax) &&
                    bytes.size() <= kMax;
    close(fd);
    if (!ok) return;
    char text[kMax + 1];
    memcpy(text, bytes.data(), bytes.size());
    text[bytes.size()] = '\0';
    // Read as "%d" reads it: blanks, an optional sign, at least one digit.
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end != text) job->states = static_cast<int>(v);
}

bool StatePathFor(char* out, const char* infoPath) { return infoPath && WithSuffix(out, infoPath, ".state"); }

}  // namespace

int GetJobInfoFromFile(const char* infoPath, JobStru* job) {
    if (!job) return KX_ERROR_UNKNOWN_ERROR;
    int r = LoadInfoText(AT_FDCWD, infoPath, job, nullptr);
    if (r == KX_ERROR_FILE_OPEN || r == KX_ERROR_DECOMPRESSION) return r;
    char statePath[kPathSize];
    if (StatePathFor(statePath, infoPath)) LoadStates(AT_FDCWD, statePath, job, nullptr);
    else job->states = 0;
    return r;
}

int GetJobInfoFromFileOrBackup(const char* infoPath, JobStru* job, bool* fromBackup) {
    if (fromBackup) *fromBackup = false;
    if (!job) return KX_ERROR_UNKNOWN_ERROR;
    int r = LoadInfoText(AT_FDCWD, infoPath, job, nullptr);
    if (r == KX_ERROR_FILE_OPEN || r == KX_ERROR_DECOMPRESSION) {
        char bak[kPathSize];
        if (!infoPath || !WithSuffix(bak, infoPath, ".bak") || LoadInfoText(AT_FDCWD, bak, job, nullptr) != 0) return r;
        DBG(30, "[%s] unreadable, read its backup\n", infoPath);
        if (fromBackup) *fromBackup = true;
        r = 0;
    }
    char statePath[kPathSize];
    if (StatePathFor(statePath, infoPath)) LoadStates(AT_FDCWD, statePath, job, nullptr);
    else job->states = 0;
    return r;
}

namespace {
// "folder/name" (or with another separator) into out, kPathSize bytes.
bool JoinName(char* out, const char* folder, const char* name, char separator = '/') {
    const size_t f = strlen(folder), n = strlen(name);
    if (f + 1 + n >= kPathSize) return false;
    memcpy(out, folder, f);
    out[f] = separator;
    memcpy(out + f + 1, name, n + 1);
    return true;
}

int LoadLetter(int dirFd, const char* letterPath, JobStru* job, JobFileSeen* seen);
}  // namespace

int LoadJobFilesAt(int dirFd, const char* jobDir, JobStru* job, JobFilesSeen* seen) {
    JobFilesSeen scratch;
    if (!seen) seen = &scratch;
    *seen = JobFilesSeen();
    if (!job || !jobDir) return KX_ERROR_UNKNOWN_ERROR;
    char path[kPathSize];
    if (!JoinName(path, jobDir, kJobInfoFile)) return KX_ERROR_FILE_OPEN;
    int r = LoadInfoText(dirFd, path, job, &seen->info);
    if (r == KX_ERROR_FILE_OPEN || r == KX_ERROR_DECOMPRESSION) {
        // A save cut short leaves the whole new text in info.bak: what stands there counts from now on.
        char bak[kPathSize];
        seen->backupRead = true;
        if (!JoinName(bak, path, "bak", '.') || LoadInfoText(dirFd, bak, job, &seen->backup) != 0) return r;
        DBG(30, "[%s] unreadable, read its backup\n", path);
        seen->fromBackup = true;
        r = 0;
    }
    char other[kPathSize];
    if (JoinName(other, path, "state", '.')) LoadStates(dirFd, other, job, &seen->state);
    else job->states = 0;
    seen->letterResult =
        JoinName(other, jobDir, kJobLetterFile) ? LoadLetter(dirFd, other, job, &seen->letter) : KX_ERROR_FILE_OPEN;
    return r;
}

int CopyJobInfoFile(const char* src, const char* dst) {
    FileBytes bytes;
    if (!ReadSmallFileAt(AT_FDCWD, src, bytes, kJobInfoFileMax, nullptr) || bytes.size() > kJobInfoFileMax) {
        DBG(40, "can't read %s\n", src ? src : "");
        return -1;
    }
    return dst && WriteWholeFile(dst, bytes.data(), bytes.size(), "2", KX_WRITE_SYNC_DIR) == 0 ? 0 : -1;
}

int GetJobInfoFromBuffer(char* text, JobStru* job) {
    if (!text || !job) return KX_ERROR_UNKNOWN_ERROR;
    GetText(text, "jobId: ", job->jobId, kJobIdSize);
    GetText(text, "senderAcct: ", job->senderAcct, kJobTextSize);
    GetText(text, "senderEmail: ", job->senderEmail, kJobTextSize);
    EmailFromAcct(job->senderEmail, job->senderAcct);
    GetInt(text, "nReceivers: ", &job->nReceivers);
    job->nReceivers = ClampCount(job->nReceivers, kMaxReceivers);
    for (int i = 0; i < job->nReceivers; ++i) {
        GetText(text, "receiverAcct: ", job->receiverAcct[i], kJobTextSize);
        GetText(text, "receiverEmail: ", job->receiverEmail[i], kJobTextSize);
        EmailFromAcct(job->receiverEmail[i], job->receiverAcct[i]);
    }
    GetText(text, "checksum: ", job->checksum, kJobTextSize);
    GetUInt(text, "fileSize: ", &job->fileSize);
    GetText(text, "dataRouterIp: ", job->dataRouterIp, kJobTextSize);
    GetInt(text, "dataRouterPort: ", &job->dataRouterPort);
    GetText(text, "issueTime: ", job->issueTime, kJobTextSize);
    GetText(text, "expireTime: ", job->expireTime, kJobTextSize);
    GetUInt(text, "retryTimes: ", &job->retryTimes);
    GetInt(text, "status: ", &job->status);
    GetInt(text, "uIndex: ", &job->uIndex);
    GetText(text, "version: ", job->version, kJobVersionSize);
    GetInt(text, "encalg: ", &job->encryptalg);
    if (job->encryptalg != 0) GetText(text, "enckey: ", job->encryptkey, kJobKeySize);
    return 0;
}

int GetMsgAttachmentInfoFromBufferForJob(char* text, JobStru* job) {
    if (!text || !job) return KX_ERROR_UNKNOWN_ERROR;
    // A list already there is emptied and reused; each name read gets a block of its own length.
    if (!job->attachmentInfo) MallocCompactAttachmentInfoForJob(job);
    MsgAttachmentInfo* list = job->attachmentInfo;
    SetAttachmentCount(list, 0);
    int32_t count = 0;
    GetInt(text, "nAtts: ", &count);
    count = ClampCount(count, kMaxAttEntries);
    for (int i = 0; i < count; ++i) {
        char* name = GetKeywordStringValue2(text, "AttFileName: ", nullptr);
        if (name && strlen(name) >= kAttNameSize) name[kAttNameSize - 1] = '\0';
        list->attFileName[i] = name;
        if (!name) SetAttachmentName(list, i, "");
        GetUInt(text, "AttFileSize: ", &list->attFileSize[i]);
    }
    list->nAtts = count;
    return 0;
}

int GetKeywordValue(char* text, const char* key, void* dest, int kind, size_t destSize) {
    char* occurrence;
    const char* value;
    size_t len;
    if (!FindValue(text, key, &occurrence, &value, &len)) return 0;
    if (kind == KV_TYPE_STRING && dest && destSize > 0) {
        size_t n = len < destSize - 1 ? len : destSize - 1;
        memmove(dest, value, n);
        static_cast<char*>(dest)[n] = '\0';
    } else if (kind == KV_TYPE_INT && dest) {
        int32_t v = ParseInt(value, len);
        memcpy(dest, &v, sizeof v);
    }
    *occurrence = static_cast<char>(*occurrence + 1);
    return 1;
}

char* GetKeywordStringValue2(char* text, const char* key, char** out) {
    char* occurrence;
    const char* value = "";
    size_t len = 0;
    bool found = FindValue(text, key, &occurrence, &value, &len);
    char* copy = static_cast<char*>(malloc(len + 1));
    if (copy) {
        memcpy(copy, value, len);
        copy[len] = '\0';
        if (found) *occurrence = static_cast<char>(*occurrence + 1);
    }
    if (out) *out = copy;
    return copy;
}

const char kJobLetterCutNote[] =
    "\n\n[The text of this message is longer than 16 MiB, more than can be shown; only its first part is "
    "shown above.]\n";

namespace {

// How the reader divides a letter's first line (text, len bytes; lineEndAfter: a "\n" follows them) into
// the subject and the line end it drops after it. A line of up to 512 bytes is the subject whole and its
// line end goes; a longer one gives its first 512 bytes (never half a character) and its rest, with its
// line end, begins the body. A subject the reader cut to 512 bytes thus comes back unchanged once saved.
struct LetterFirstLine {
    size_t take;  // bytes of the subject
    size_t skip;  // bytes of line end after it, dropped
};
LetterFirstLine SplitLetterFirstLine(const char* text, size_t len, bool lineEndAfter) {
    const char* nl = static_cast<const char*>(memchr(text, '\n', len));
    size_t lineLen = nl ? static_cast<size_t>(nl - text) : len;
    const bool ended = nl || lineEndAfter;
    // A letter written with CR LF line ends: the CR belongs to the line end, not to the subject.
    const bool crlf = ended && lineLen > 0 && text[lineLen - 1] == '\r';
    if (crlf) --lineLen;
    if (lineLen <= kJobLetterSubjectSize - 1) return {lineLen, ended ? (crlf ? 2u : 1u) : 0u};
    return {Utf8Cut(text, lineLen, kJobLetterSubjectSize - 1), 0};
}

}  // namespace

bool JobLetterFits(const char* subject, const char* body) {
    const size_t s = subject ? strlen(subject) : 0;
    const size_t b = body ? strlen(body) : 0;
    if (s >= kJobLetterFileMax || b > kJobLetterFileMax - 1 - s) return false;
    // The reader gives the letter back as subject, "\n" and body: one byte longer than the file when its
    // first line is split for the subject. That too must fit, or the reader would show it cut.
    const LetterFirstLine first = SplitLetterFirstLine(subject ? subject : "", s, true);
    return first.skip > 0 || b < kJobLetterFileMax - 1 - s;
}

int SaveJobLetterToFile(const char* subject, const char* body, const char* letterPath) {
    if (!letterPath) {
        DBG(40, "can't open1 [] for writing\n");
        return -1;
    }
    // A letter the reader would show cut is never written: it is what the user typed.
    if (!JobLetterFits(subject, body)) {
        DBG(40, "letter for [%s] not written: it is longer than %zu bytes\n", letterPath, kJobLetterFileMax);
        return -2;
    }
    // The first line is always the subject, empty or not, so the body never becomes the subject.
    std::string text = subject ? subject : "";
    text += '\n';
    if (body) text += body;
    return WriteWholeFile(letterPath, text.data(), text.size(), "1", KX_WRITE_SYNC_DIR) == 0 ? 0 : -1;
}

namespace {

int LoadLetter(int dirFd, const char* letterPath, JobStru* job, JobFileSeen* seen) {
    JobFileSeen scratch;
    if (!seen) seen = &scratch;
    // A letter in a received message's folder is outside input: a link or FIFO there is refused rather
    // than followed or waited on, and a file of any size is read only as far as the limit.
    int fd = letterPath ? OpenRegularAt(dirFd, letterPath, seen) : -1;
    if (fd < 0) {
        const int err = letterPath ? errno : EINVAL;
        DBG(20, "L: can't open1 [%s] for reading\n", letterPath ? letterPath : "");
        // A received message has no letter until it is filed: a missing one is no error.
        errno = err;
        if (letterPath && err != ENOENT) DbgPerror("fopen");
        return KX_ERROR_FILE_OPEN;
    }
    const size_t noteLen = sizeof kJobLetterCutNote - 1;
    // Read whole, also when it grows while read, up to one byte past the limit: that byte tells a letter
    // that is longer, and whether a cut there would split a character.
    FileBytes bytes;
    const bool read = ReadAtMost(fd, seen->st.st_size, bytes, kJobLetterFileMax);
    const int err = errno;
    close(fd);
    FreeStrucItem(&job->subject);
    FreeStrucItem(&job->msg);
    if (!read) {
        DBG(40, "can't read [%s]\n", letterPath);
        return err == ENOMEM ? -1 : KX_ERROR_FILE_OPEN;
    }
    const size_t got = bytes.size();
    // The body is the letter's own buffer, the subject moved out of its front; room is kept for the note.
    char* text = bytes.release(noteLen + 1);
    if (!text) {
        DBG(40, "malloc %d bytes failed\n", static_cast<int>(got + noteLen + 1));
        return -1;
    }
    const LetterFirstLine first = SplitLetterFirstLine(text, got, false);
    size_t bodyLen = got - first.take - first.skip;
    // What is read must save again as it stands (subject, "\n", body within the limit). A longer letter
    // (another sender's, or one whose long first line the subject splits) is shown cut, never empty: the
    // body's first part, never half a character, with the note after it.
    const bool cut = got > kJobLetterFileMax || first.take + 1 + bodyLen > kJobLetterFileMax;
    if (cut) {
        bodyLen = Utf8Cut(text + first.take + first.skip, bodyLen, kJobLetterFileMax - 1 - first.take - noteLen);
        DBG(30, "letter [%s] is longer than %zu bytes: read cut\n", letterPath, kJobLetterFileMax);
    }
    // Sized to its text: a folder keeps one per message.
    job->subject = static_cast<char*>(malloc(first.take + 1));
    if (!job->subject) {
        DBG(40, "malloc %d bytes failed\n", static_cast<int>(first.take + 1));
        free(text);
        return -1;
    }
    memcpy(job->subject, text, first.take);
    job->subject[first.take] = '\0';
    // A subject is one line: a CR anywhere in it becomes a space.
    for (size_t i = 0; i < first.take; ++i)
        if (job->subject[i] == '\r') job->subject[i] = ' ';
    memmove(text, text + first.take + first.skip, bodyLen);
    if (cut) {
        memcpy(text + bodyLen, kJobLetterCutNote, noteLen);
        bodyLen += noteLen;
    }
    text[bodyLen] = '\0';
    job->msg = text;
    return 0;
}

}  // namespace

int GetJobLetterFromFile(const char* letterPath, JobStru* job) { return LoadLetter(AT_FDCWD, letterPath, job, nullptr); }
