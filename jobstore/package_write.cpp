// The package writer: PackFiles and the folder streams it writes (PackageDir).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kxlog.h"
#include "kxos.h"
#include "kxresult.h"
#include "package.h"
#include "package_io.h"

using namespace qbpkg;

namespace {

constexpr uint64_t kMaxEntrySize = 0xFFFFFFFFull;

// Buffered writer over a descriptor at explicit offsets; also the progress and cancel context of
// one packing run, since every piece it copies reports the package's length so far.
class Writer {
public:
    Writer(int fd, uint64_t start, ProgressFunction progress, void* userObject, uint64_t total,
           const int* cancel)
        : fd_(fd), pos_(start), flushed_(start), progress_(progress), user_(userObject),
          total_(total), cancel_(cancel) {
        buf_ = static_cast<unsigned char*>(malloc(kIoBufferSize));
    }
    ~Writer() { free(buf_); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    bool Ok() const { return buf_ != nullptr; }
    uint64_t Pos() const { return pos_; }
    // The highest package position the data may reach (size limit); 0 means no limit.
    void SetEndLimit(uint64_t end) { endLimit_ = end; }
    bool WouldPassLimit(uint64_t bytes) const {
        return endLimit_ != 0 && pos_ + bytes > endLimit_;
    }

    // Writes the buffer out in paced pieces, reporting between them when it is large, so a slow
    // disk never holds progress back for long.
    bool Flush() {
        size_t at = 0;
        while (at < used_) {
            size_t piece = pacer_.Begin();
            if (piece > used_ - at) piece = used_ - at;
            if (!PWriteAll(fd_, buf_ + at, piece, flushed_)) return false;
            pacer_.End();
            flushed_ += piece;
            at += piece;
            if (at < used_) Reported();
        }
        used_ = 0;
        return true;
    }
    bool Put(const void* p, size_t n) {
        if (used_ + n > kIoBufferSize) {
            if (!Flush()) return false;
            if (n >= kIoBufferSize) {
                if (!PWriteAll(fd_, p, n, flushed_)) return false;
                flushed_ += n;
                pos_ += n;
                return true;
            }
        }
        memcpy(buf_ + used_, p, n);
        used_ += n;
        pos_ += n;
        return true;
    }
    bool PutByte(unsigned char c) { return Put(&c, 1); }
    bool PutBE32(uint32_t v) {
        unsigned char b[4];
        qbpkg::PutBE32(b, v);
        return Put(b, 4);
    }

    // After each piece: report the package's length so far; true when the user cancelled.
    bool PieceDone() {
        Reported();
        return cancel_ != nullptr && __atomic_load_n(cancel_, __ATOMIC_RELAXED) == -1;
    }
    // For work that copies no bytes (folders): a report when the last one is an interval old.
    void Tick() {
        if (clock_.Due()) Reported();
    }

    enum Copy { kDone, kShort, kReadError, kWriteError, kCancelled, kTooLarge };
    // Copies src into the package: exactly `want` bytes, or (untilEof) everything up to the end of
    // the file, with `want` only a hint of the size. *copied receives the bytes copied.
    Copy CopyFrom(int src, uint64_t want, bool untilEof, uint64_t* copied);

private:
    Copy KernelCopy(int src, uint64_t want, bool untilEof, uint64_t* copied, bool* fallback);
    void Reported() {
        Report(progress_, user_, pos_, total_);
        clock_.Reported();
    }

    int fd_;
    unsigned char* buf_ = nullptr;
    size_t used_ = 0;
    uint64_t pos_;      // logical end of the package
    uint64_t flushed_;  // file offset of buf_[0]
    uint64_t endLimit_ = 0;
    ProgressFunction progress_;
    void* user_;
    uint64_t total_;
    const int* cancel_;
    Pacer pacer_;
    ProgressClock clock_;
};

Writer::Copy Writer::KernelCopy(int src, uint64_t want, bool untilEof, uint64_t* copied,
                                bool* fallback) {
    *fallback = false;
    if (!Flush()) return kWriteError;
    for (;;) {
        size_t piece = pacer_.Begin();
        if (!untilEof && want - *copied == 0) return kDone;
        if (!untilEof && want - *copied < piece) piece = static_cast<size_t>(want - *copied);
        loff_t off = static_cast<loff_t>(flushed_);
        ssize_t n = copy_file_range(src, nullptr, fd_, &off, piece, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
                errno == EPERM || errno == ETXTBSY) {
                *fallback = true;  // this pair of files cannot be copied in the kernel
                return kDone;
            }
            return errno == EIO ? kReadError : kWriteError;
        }
        pacer_.End();
        flushed_ += static_cast<uint64_t>(n);
        pos_ += static_cast<uint64_t>(n);
        *copied += static_cast<uint64_t>(n);
        if (*copied > kMaxEntrySize || WouldPassLimit(0)) return kTooLarge;
        if (PieceDone()) return kCancelled;
        if (n == 0) return untilEof ? kDone : kShort;
    }
}

Writer::Copy Writer::CopyFrom(int src, uint64_t want, bool untilEof, uint64_t* copied) {
    *copied = 0;
    if (want >= kKernelCopyMin) {
        (void)posix_fadvise(src, 0, 0, POSIX_FADV_SEQUENTIAL);
        bool fallback = false;
        Copy r = KernelCopy(src, want, untilEof, copied, &fallback);
        if (!fallback) return r;
    }
    for (;;) {
        if (!untilEof && *copied == want) return kDone;
        if (used_ == kIoBufferSize && !Flush()) return kWriteError;
        size_t room = kIoBufferSize - used_;
        size_t piece = pacer_.Begin();
        if (room > piece) room = piece;
        if (!untilEof && want - *copied < room) room = static_cast<size_t>(want - *copied);
        ssize_t n = ::read(src, buf_ + used_, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            return kReadError;
        }
        pacer_.End();
        used_ += static_cast<size_t>(n);
        pos_ += static_cast<uint64_t>(n);
        *copied += static_cast<uint64_t>(n);
        if (*copied > kMaxEntrySize || WouldPassLimit(0)) return kTooLarge;
        if (PieceDone()) return kCancelled;
        if (n == 0) return untilEof ? kDone : kShort;
    }
}

// Writes the records of one folder tree; the relative path of the folder being walked is rel_.
// A level's names are read before anything below it is opened, and the level's descriptor is
// closed while a subfolder is walked, so the depth of a tree costs no descriptors.
class DirPacker {
public:
    DirPacker(Writer& w, std::string parentForMessages, std::string rel)
        : w_(w), parent_(std::move(parentForMessages)), rel_(std::move(rel)) {}

    // Writes the records of the folder open at dir. On success dir again holds that folder
    // (it may have been reopened); a folder that cannot be listed fails the packing.
    int Records(UniqueFd& dir);
    // Writes one 'd' or 'f' record with rel_ as its path.
    bool PutRecordHead(unsigned char type);

    std::string FullPath() const {
        std::string p = parent_;
        if (!p.empty() && p.back() != '/') p += '/';
        for (char c : rel_) p += (c == '\\') ? '/' : c;
        return p;
    }

private:
    struct Item {
        std::string name;
        unsigned char type;
    };
    int File(int dirfd, const char* name);
    int ListNames(int dirfd, std::vector<Item>* items);
    int Folder(UniqueFd& dir, const char* name);

    Writer& w_;
    std::string parent_;
    std::string rel_;
};

bool DirPacker::PutRecordHead(unsigned char type) {
    return w_.PutByte(type) && w_.PutBE32(static_cast<uint32_t>(rel_.size())) &&
           w_.Put(rel_.data(), rel_.size());
}

int DirPacker::File(int dirfd, const char* name) {
    UniqueFd fd(openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.Valid()) {
        DBG(40, "can't open %s for reading\n", FullPath().c_str());
        SetErrorText("can't open %s for reading: %s", FullPath().c_str(), strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd.Get(), &st) != 0) {
        DBG(40, "can't stat %s\n", FullPath().c_str());
        SetErrorText("can't examine %s", FullPath().c_str());
        return -5;
    }
    if (S_ISDIR(st.st_mode)) {
        Refuse("can't pack %s: a link to a folder cannot travel in a package", FullPath().c_str());
        return -5;
    }
    if (!S_ISREG(st.st_mode)) {
        Refuse("can't pack %s: it is neither a file nor a folder", FullPath().c_str());
        return -5;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > kMaxEntrySize || w_.WouldPassLimit(9 + rel_.size() + size)) {
        Refuse("can't pack %s: the package would pass its size limit", FullPath().c_str());
        return KX_ERROR_PACKAGE_TOO_LARGE;
    }
    if (!PutRecordHead('f') || !w_.PutBE32(static_cast<uint32_t>(size))) return -5;
    uint64_t copied = 0;
    switch (w_.CopyFrom(fd.Get(), size, false, &copied)) {
        case Writer::kDone: return 0;
        case Writer::kShort:
            Refuse("can't pack %s: the file shrank while it was packed", FullPath().c_str());
            return -4;
        case Writer::kReadError:
            Refuse("can't pack %s: read error", FullPath().c_str());
            return -4;
        case Writer::kWriteError: return -5;
        case Writer::kCancelled: return KX_ERROR_CANCELLED;
        case Writer::kTooLarge: return KX_ERROR_PACKAGE_TOO_LARGE;
    }
    return -5;
}

// The names in the folder open at dirfd (left open), in listing order.
int DirPacker::ListNames(int dirfd, std::vector<Item>* items) {
    int copy = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    DIR* dir = copy < 0 ? nullptr : fdopendir(copy);
    if (dir == nullptr) {
        int err = errno;
        if (copy >= 0) close(copy);
        Refuse("can't list folder %s: %s", FullPath().c_str(), strerror(err));
        return -5;
    }
    rewinddir(dir);
    int rc = 0;
    for (;;) {
        errno = 0;
        struct dirent* e = readdir(dir);
        if (e == nullptr) {
            if (errno != 0) {
                Refuse("can't list folder %s: %s", FullPath().c_str(), strerror(errno));
                rc = -5;
            }
            break;
        }
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        items->push_back(Item{e->d_name, e->d_type});
    }
    closedir(dir);
    return rc;
}

// Walks the subfolder `name` of the folder open at dir, closing dir meanwhile and reopening it
// through the subfolder's "..", which must lead back to the same folder.
int DirPacker::Folder(UniqueFd& dir, const char* name) {
    struct stat here;
    if (fstat(dir.Get(), &here) != 0) {
        Refuse("can't examine folder %s: %s", FullPath().c_str(), strerror(errno));
        return -5;
    }
    UniqueFd sub(openat(dir.Get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.Valid()) {
        Refuse("can't list folder %s: %s", FullPath().c_str(), strerror(errno));
        return -5;
    }
    dir.Reset();
    int rc = Records(sub);
    if (rc < 0) return rc;
    dir.Reset(openat(sub.Get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    sub.Reset();
    struct stat back;
    if (!dir.Valid() || fstat(dir.Get(), &back) != 0 || back.st_dev != here.st_dev ||
        back.st_ino != here.st_ino) {
        Refuse("can't pack %s: the folder was moved while it was packed", FullPath().c_str());
        return -5;
    }
    return 0;
}

int DirPacker::Records(UniqueFd& dir) {
    std::vector<Item> items;
    int rc = ListNames(dir.Get(), &items);
    if (rc < 0) return rc;
    for (Item& item : items) {
        const char* name = item.name.c_str();
        if (strchr(name, '\\') != nullptr || strchr(name, KX_OWN_MARK) != nullptr) {
            Refuse("can't pack %s/%s: a name holding '\\' or the control character 0x01 cannot travel "
                   "in a package",
                   FullPath().c_str(), name);
            rc = -5;
            break;
        }
        size_t keep = rel_.size();
        rel_ += '\\';
        rel_ += name;
        if (rel_.size() > kMaxStreamPathLen) {
            Refuse("can't pack %s: its path is longer than %u bytes", FullPath().c_str(),
                   kMaxStreamPathLen);
            rc = -5;
            break;
        }
        unsigned char type = item.type;
        struct stat st;
        if (type == DT_UNKNOWN) {
            if (fstatat(dir.Get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                DBG(40, "can't stat %s\n", FullPath().c_str());
                SetErrorText("can't examine %s", FullPath().c_str());
                rc = -5;
                break;
            }
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK
                   : S_ISREG(st.st_mode) ? DT_REG : DT_FIFO;
        }
        if (type == DT_LNK) {
            if (fstatat(dir.Get(), name, &st, 0) != 0) {
                Refuse("can't pack %s: the link leads nowhere", FullPath().c_str());
                rc = -5;
                break;
            }
            if (S_ISDIR(st.st_mode)) {
                Refuse("can't pack %s: a link to a folder cannot travel in a package",
                       FullPath().c_str());
                rc = -5;
                break;
            }
            type = DT_REG;  // packed as the file it leads to; File() checks what it opened
        }
        if (type == DT_DIR) {
            if (w_.WouldPassLimit(5 + rel_.size() + 1)) {
                Refuse("can't pack %s: the package would pass its size limit", FullPath().c_str());
                rc = KX_ERROR_PACKAGE_TOO_LARGE;
                break;
            }
            if (!PutRecordHead('d')) { rc = -5; break; }
            w_.Tick();
            rc = Folder(dir, name);
            if (rc < 0) {
                if (rc != KX_ERROR_CANCELLED && rc != KX_ERROR_PACKAGE_TOO_LARGE) rc = -6;
                break;
            }
        } else if (type == DT_REG) {
            rc = File(dir.Get(), name);
            if (rc < 0) break;
        } else {
            Refuse("can't pack %s: it is neither a file nor a folder", FullPath().c_str());
            rc = -5;
            break;
        }
        rel_.resize(keep);
    }
    return rc;
}

// The folder stream of the folder open at dir named `name`, whose records carry paths starting
// with rel. depth 0 adds magic, root record and end byte.
int WriteStream(Writer& w, UniqueFd dir, const std::string& parent, const char* name,
                const std::string& rel, int depth) {
    uint64_t start = w.Pos();
    if (depth == 0) {
        size_t n = strlen(name);
        if (!w.Put("QB", 2) || !w.PutByte('d') || !w.PutBE32(static_cast<uint32_t>(n)) ||
            !w.Put(name, n))
            return -5;
    }
    DirPacker packer(w, parent, rel);
    int rc = packer.Records(dir);
    if (rc < 0) return rc;
    if (depth == 0 && !w.PutByte('e')) return -5;
    if (w.Pos() - start > kMaxEntrySize) {
        Refuse("can't pack folder %s: its stream passes 4 GiB", name);
        return KX_ERROR_PACKAGE_TOO_LARGE;
    }
    return 0;
}

std::string JoinPath(const std::string& parent, const char* name) {
    std::string p = parent;
    p += '/';
    p += name;
    return p;
}

// Removes the unfinished package on every failure path.
struct TempFile {
    std::string path;
    UniqueFd fd;
    bool keep = false;
    ~TempFile() {
        fd.Reset();
        if (!keep && !path.empty()) unlink(path.c_str());
    }
};

struct EntryPlan {
    bool folder = false;
    const char* base = nullptr;
    size_t nameLen = 0;  // with the leading '\' of a folder and the NUL
    uint64_t realSize = 0;
};

}  // namespace

int PackageDir(FILE* stream, const char* parent, const char* name, int depth,
               ProgressFunction progress, void* userObject, uint64_t done, uint64_t total) {
    (void)done;  // progress reports the package's real length, which already counts it
    if (stream == nullptr || parent == nullptr || name == nullptr) return -5;
    if (fflush(stream) != 0) return -5;
    off_t start = ftello(stream);
    if (start < 0) return -5;
    Writer w(fileno(stream), static_cast<uint64_t>(start), progress, userObject, total, nullptr);
    if (!w.Ok()) return -5;
    std::string rel = name;
    for (char& c : rel) if (c == '/') c = '\\';
    std::string path = JoinPath(parent, name);
    UniqueFd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.Valid()) {
        Refuse("can't list folder %s: %s", path.c_str(), strerror(errno));
        return -5;
    }
    const char* base = strrchr(name, '/');
    int rc = WriteStream(w, std::move(dir), parent, base ? base + 1 : name, rel, depth);
    if (!w.Flush() && rc >= 0) rc = -5;
    if (fseeko(stream, static_cast<off_t>(w.Pos()), SEEK_SET) != 0 && rc >= 0) rc = -5;
    if (rc < 0) return rc;
    uint64_t len = w.Pos() - static_cast<uint64_t>(start);
    return len > INT_MAX ? KX_ERROR_PACKAGE_TOO_LARGE : static_cast<int>(len);
}

int PackFiles(const char* outPath, int count, const char* const* paths, uint32_t* sizes,
              ProgressFunction progress, void* userObject, int* cancel) {
    ClearErrorText();
    if (count > kMaxPackageEntries || count < 0) {
        SetErrorText("a package holds at most %d entries", kMaxPackageEntries);
        return -1;
    }
    if (outPath == nullptr || (count > 0 && (paths == nullptr || sizes == nullptr))) return -1;

    EntryPlan plan[kMaxPackageEntries];
    uint64_t total = 0;
    uint64_t planned = 0;  // the caller's sizes, or a file's own size where that is larger
    uint64_t headerLen = 2;
    for (int i = 0; i < count; ++i) {
        const char* path = paths[i];
        struct stat st;
        if (path == nullptr || lstat(path, &st) != 0) {
            DBG(40, "can't stat %s\n", path ? path : "(null)");
            SetErrorText("can't examine %s", path ? path : "(null)");
            return KX_ERROR_ACCESS;
        }
        if (S_ISLNK(st.st_mode)) {
            if (stat(path, &st) != 0) {
                Refuse("can't pack %s: the link leads nowhere", path);
                return KX_ERROR_ACCESS;
            }
            if (S_ISDIR(st.st_mode)) {
                Refuse("can't pack %s: a link to a folder cannot travel in a package", path);
                return KX_ERROR_ACCESS;
            }
        }
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
            Refuse("can't pack %s: it is neither a file nor a folder", path);
            return KX_ERROR_ACCESS;
        }
        EntryPlan& e = plan[i];
        e.folder = S_ISDIR(st.st_mode);
        e.base = KXGetFileNameFromFullPath(path);
        size_t n = strlen(e.base);
        if (n == 0 || strchr(e.base, '\\') != nullptr || strchr(e.base, KX_OWN_MARK) != nullptr) {
            Refuse("can't pack %s: its name cannot travel in a package (empty, or holding '\\' or a "
                   "control character 0x01)",
                   path);
            return KX_ERROR_ACCESS;
        }
        e.nameLen = n + 1 + (e.folder ? 1 : 0);
        if (e.nameLen > static_cast<size_t>(kPackageNameSize)) {
            Refuse("can't pack %s: its name is too long", path);
            return KX_ERROR_ACCESS;
        }
        // Entry 0 is the letter: one the recipient's reader would have to cut is not sent.
        if (i == 0 && !e.folder && static_cast<uint64_t>(st.st_size) > kJobLetterFileMax) {
            SetErrorText("can't pack the letter %s: it is longer than %zu bytes", path, kJobLetterFileMax);
            return KX_ERROR_PACKAGE_TOO_LARGE;
        }
        if (!e.folder && static_cast<uint64_t>(st.st_size) > kMaxEntrySize) {
            DBG(40, "package len is too big\n");
            SetErrorText("can't pack %s: a file of 4 GiB or more cannot travel in a package", path);
            return KX_ERROR_PACKAGE_TOO_LARGE;
        }
        headerLen += e.nameLen + 6;
        total += sizes[i];
        planned += e.folder || static_cast<uint64_t>(st.st_size) < sizes[i]
                       ? sizes[i] : static_cast<uint64_t>(st.st_size);
    }
    // The whole package, header included, must stay below 2^31 bytes; known before any copying.
    if (total > kMaxPackageDataSize || headerLen + planned > static_cast<uint64_t>(INT_MAX)) {
        DBG(40, "package len is too big\n");
        SetErrorText("the attachments together are larger than %llu bytes",
                     static_cast<unsigned long long>(kMaxPackageDataSize));
        return KX_ERROR_PACKAGE_TOO_LARGE;
    }

    // Written under a temporary name and renamed when whole, so an unfinished package never
    // stands under the package's name.
    TempFile tmp;
    {
        const char* base = KXGetFileNameFromFullPath(outPath);
        std::string folder = base == outPath ? std::string(".")
                                             : std::string(outPath, static_cast<size_t>(base - outPath));
        UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // An unfinished package a killed packer left (its lock free) goes; a live packer's stays.
        if (dir.Valid()) (void)KXRemoveStaleTemporariesAt(dir.Get());
        std::string name;
        if (dir.Valid()) tmp.fd.Reset(KXCreateTemporaryAt(dir.Get(), base, 0644, &name));
        if (tmp.fd.Valid()) tmp.path = (base == outPath ? std::string() : folder) + name;
    }
    if (!tmp.fd.Valid()) {
        tmp.path.clear();
        DBG(40, "failed to open write file\n");
        SetErrorText("can't create the package %s: %s", outPath, strerror(errno));
        return KX_ERROR_FILE_OPEN;
    }
    (void)fchmod(tmp.fd.Get(), 0644);
    Writer w(tmp.fd.Get(), headerLen, progress, userObject, total, cancel);
    if (!w.Ok()) return KX_ERROR_FILE_OPEN;
    uint64_t endLimit = headerLen + kMaxPackageDataSize;
    if (endLimit > INT_MAX) endLimit = INT_MAX;
    w.SetEndLimit(endLimit);

    for (int i = 0; i < count; ++i) {
        EntryPlan& e = plan[i];
        uint64_t before = w.Pos();
        if (e.folder) {
            std::string parent(paths[i], static_cast<size_t>(e.base - paths[i]));
            while (!parent.empty() && parent.back() == '/') parent.pop_back();
            UniqueFd dir(open(paths[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!dir.Valid()) {
                Refuse("can't list folder %s: %s", paths[i], strerror(errno));
                return KX_ERROR_FILE_OPEN;
            }
            int rc = WriteStream(w, std::move(dir), parent, e.base, e.base, 0);
            if (rc < 0) {
                if (rc == KX_ERROR_CANCELLED || rc == KX_ERROR_PACKAGE_TOO_LARGE) return rc;
                if (GetPackageErrorText()[0] == '\0')
                    SetErrorText("can't write the package %s", outPath);
                return KX_ERROR_FILE_OPEN;
            }
        } else {
            UniqueFd in(open(paths[i], O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
            struct stat st;
            if (!in.Valid() || fstat(in.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
                DBG(40, "failed to open read file\n");
                SetErrorText("can't open %s for reading", paths[i]);
                return KX_ERROR_FILE_OPEN;
            }
            uint64_t copied = 0;
            switch (w.CopyFrom(in.Get(), static_cast<uint64_t>(st.st_size), true, &copied)) {
                case Writer::kDone: break;
                case Writer::kCancelled:
                    SetErrorText("packing was cancelled");
                    return KX_ERROR_CANCELLED;
                case Writer::kTooLarge:
                    DBG(40, "package len is too big\n");
                    SetErrorText("can't pack %s: the package would pass its size limit", paths[i]);
                    return KX_ERROR_PACKAGE_TOO_LARGE;
                case Writer::kShort:
                case Writer::kReadError:
                    Refuse("can't pack %s: read error", paths[i]);
                    return KX_ERROR_FILE_OPEN;
                case Writer::kWriteError:
                    Refuse("can't write the package %s: %s", outPath, strerror(errno));
                    return KX_ERROR_DISK_WRITE;
            }
        }
        e.realSize = w.Pos() - before;
        if (e.realSize > kMaxEntrySize) {
            DBG(40, "package len is too big\n");
            SetErrorText("can't pack %s: the entry passes 4 GiB", paths[i]);
            return KX_ERROR_PACKAGE_TOO_LARGE;
        }
    }
    if (!w.Flush()) {
        Refuse("can't write the package %s: %s", outPath, strerror(errno));
        return KX_ERROR_DISK_WRITE;
    }

    std::string header;
    header.resize(static_cast<size_t>(headerLen));
    unsigned char* h = reinterpret_cast<unsigned char*>(header.data());
    PutLE16(h, static_cast<uint16_t>(count));
    size_t at = 2;
    for (int i = 0; i < count; ++i) {
        const EntryPlan& e = plan[i];
        PutLE16(h + at, static_cast<uint16_t>(e.nameLen));
        at += 2;
        if (e.folder) h[at++] = '\\';
        size_t n = strlen(e.base);
        memcpy(h + at, e.base, n);
        at += n;
        h[at++] = '\0';
        PutLE32(h + at, static_cast<uint32_t>(e.realSize));
        at += 4;
    }
    if (!PWriteAll(tmp.fd.Get(), h, at, 0)) {
        DBG(40, "something wrong when writing header\n");
        SetErrorText("can't write the header of the package %s", outPath);
        return KX_ERROR_DISK_WRITE;
    }
    // No fsync here: syncing a package of a gigabyte costs the disk's whole write time on every send. A
    // package that a crash left short is caught later by its recorded size and checksum, and packing
    // only ever copies, so the user's files are untouched either way.
    // A second descriptor keeps the packer's lock past the checked close until the rename is done, so a
    // sweeper never takes the finished package for an unfinished one.
    UniqueFd keep(fcntl(tmp.fd.Get(), F_DUPFD_CLOEXEC, 0));
    if (!keep.Valid() || close(tmp.fd.Release()) != 0 || rename(tmp.path.c_str(), outPath) != 0) {
        Refuse("can't finish the package %s: %s", outPath, strerror(errno));
        return KX_ERROR_DISK_WRITE;
    }
    tmp.keep = true;
    for (int i = 0; i < count; ++i) sizes[i] = static_cast<uint32_t>(plan[i].realSize);
    return static_cast<int>(w.Pos());
}
