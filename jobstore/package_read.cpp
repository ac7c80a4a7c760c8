// The package readers: extraction of attachments and folder streams, the letter, the entry list.
//
// Everything written goes through descriptors of folders inside the destination, opened without
// following links, so neither a hostile path nor a link planted in the destination can lead a
// write outside it.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "kxlog.h"
#include "kxresult.h"
#include "package.h"
#include "package_io.h"

using namespace qbpkg;

namespace {

constexpr uint64_t kNoLimit = UINT64_MAX;
// Destination, '/', and a name or stream path. Nothing is cut to fit: what is longer is refused.
// Folders are reached through descriptors, so this is only the platform's own path limit.
constexpr size_t kMaxDestPathLen = PATH_MAX - 1;

// Buffered reader over a descriptor at explicit offsets that never reads at or past `limit`.
class Reader {
public:
    // The buffer is sized to the file when that is smaller than the usual buffer.
    Reader(int fd, uint64_t start, uint64_t limit) : fd_(fd), bufOff_(start), limit_(limit) {
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_size >= 0 &&
            static_cast<uint64_t>(st.st_size) < kIoBufferSize) {
            cap_ = static_cast<size_t>(st.st_size) < 4096 ? 4096 : static_cast<size_t>(st.st_size);
        }
        buf_ = static_cast<unsigned char*>(malloc(cap_));
    }
    ~Reader() { free(buf_); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool Ok() const { return buf_ != nullptr; }
    uint64_t Pos() const { return bufOff_ + idx_; }
    bool Error() const { return err_; }
    // Bytes at or past limit are never handed out, buffered ones included (the next Fill reads
    // them again once the limit is raised).
    void SetLimit(uint64_t limit) {
        limit_ = limit;
        if (bufOff_ + len_ > limit) {
            uint64_t keep = limit > bufOff_ + idx_ ? limit - bufOff_ : idx_;
            len_ = static_cast<size_t>(keep);
        }
    }

    bool ReadExact(void* dst, size_t n) {
        unsigned char* d = static_cast<unsigned char*>(dst);
        while (n > 0) {
            if (idx_ == len_ && !Fill()) return false;
            size_t take = len_ - idx_ < n ? len_ - idx_ : n;
            memcpy(d, buf_ + idx_, take);
            idx_ += take;
            d += take;
            n -= take;
        }
        return true;
    }
    // Reads one byte; -1 at the end or on an error.
    int Byte() {
        if (idx_ == len_ && !Fill()) return -1;
        return buf_[idx_++];
    }
    bool BE32(uint32_t* v) {
        unsigned char b[4];
        if (!ReadExact(b, 4)) return false;
        *v = GetBE32(b);
        return true;
    }

    enum Copy { kDone, kCut, kWriteError };
    // Copies n bytes to out, calling piece(bytes) after each piece written.
    template <typename Piece>
    Copy CopyTo(int out, uint64_t n, Piece piece);

private:
    bool Fill() {
        bufOff_ += len_;
        idx_ = len_ = 0;
        if (bufOff_ >= limit_) return false;
        uint64_t room = limit_ - bufOff_;
        size_t want = room < cap_ ? static_cast<size_t>(room) : cap_;
        for (;;) {
            ssize_t r = pread(fd_, buf_, want, static_cast<off_t>(bufOff_));
            if (r < 0) {
                if (errno == EINTR) continue;
                err_ = true;
                return false;
            }
            len_ = static_cast<size_t>(r);
            return r > 0;
        }
    }

    int fd_;
    unsigned char* buf_ = nullptr;
    size_t cap_ = kIoBufferSize;
    uint64_t bufOff_;  // file offset of buf_[0]
    size_t idx_ = 0;
    size_t len_ = 0;
    uint64_t limit_;
    bool err_ = false;
    bool kernelCopy_ = true;
};

template <typename Piece>
Reader::Copy Reader::CopyTo(int out, uint64_t n, Piece piece) {
    while (n > 0) {
        if (idx_ < len_) {
            size_t take = len_ - idx_ < n ? len_ - idx_ : static_cast<size_t>(n);
            if (!WriteAll(out, buf_ + idx_, take)) return kWriteError;
            idx_ += take;
            n -= take;
            piece(take);
            continue;
        }
        if (kernelCopy_ && n >= kKernelCopyMin) {
            uint64_t at = Pos();
            if (at >= limit_) return kCut;
            uint64_t want = n < kKernelCopyPiece ? n : kKernelCopyPiece;
            if (want > limit_ - at) want = limit_ - at;
            loff_t off = static_cast<loff_t>(at);
            ssize_t r = copy_file_range(fd_, &off, out, nullptr, static_cast<size_t>(want), 0);
            if (r < 0) {
                if (errno == EINTR) continue;
                if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) return kWriteError;
                if (errno == EIO) { err_ = true; return kCut; }
                kernelCopy_ = false;  // not possible between these files; copy through memory
                continue;
            }
            if (r == 0) return kCut;
            bufOff_ = static_cast<uint64_t>(off);  // the buffer is empty at the new position
            idx_ = len_ = 0;
            n -= static_cast<uint64_t>(r);
            piece(static_cast<uint64_t>(r));
            continue;
        }
        if (!Fill()) return kCut;
    }
    return kDone;
}

bool ReaderReadExact(void* ctx, void* dst, size_t n) {
    return static_cast<Reader*>(ctx)->ReadExact(dst, n);
}

// Descriptors of folders inside the destination, walked one component at a time without
// following links; the last parent is kept because records come depth first.
class DestTree {
public:
    explicit DestTree(int rootFd) : root_(rootFd) {}

    // The folder holding path's last component (path checked, '/' separated); -1 when a part
    // of the way is missing or not a real folder. *leaf points into path.
    int ParentOf(const std::string& path, const char** leaf) {
        size_t slash = path.rfind('/');
        *leaf = path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
        if (slash == std::string::npos) return root_;
        std::string parent = path.substr(0, slash);
        if (cached_.Valid() && parent == cachedPath_) return cached_.Get();
        size_t from = 0;
        UniqueFd cur;
        if (cached_.Valid() && parent.size() > cachedPath_.size() &&
            parent.compare(0, cachedPath_.size(), cachedPath_) == 0 &&
            parent[cachedPath_.size()] == '/') {
            cur = std::move(cached_);
            from = cachedPath_.size() + 1;
        }
        cached_.Reset();
        cachedPath_.clear();
        while (from <= parent.size()) {
            size_t end = parent.find('/', from);
            if (end == std::string::npos) end = parent.size();
            std::string comp = parent.substr(from, end - from);
            int base = cur.Valid() ? cur.Get() : root_;
            UniqueFd next(openat(base, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next.Valid()) return -1;
            cur = std::move(next);
            from = end + 1;
        }
        cached_ = std::move(cur);
        cachedPath_ = parent;
        return cached_.Get();
    }

private:
    int root_;
    UniqueFd cached_;
    std::string cachedPath_;
};

// A stream path turned into the path used on disk: '\' becomes '/'; every component must be a
// plain name. The check runs on exactly the text that is then used.
bool CheckStreamPath(std::string& path, const char* destDir) {
    for (char& c : path) if (c == '\\') c = '/';
    if (strlen(destDir) + 1 + path.size() > kMaxDestPathLen) return false;
    size_t from = 0;
    while (from <= path.size()) {
        size_t end = path.find('/', from);
        if (end == std::string::npos) end = path.size();
        if (!IsSafeComponent(path.data() + from, end - from)) return false;
        from = end + 1;
    }
    return true;
}

// Opens (creating or emptying) a regular file inside dirfd without following a link.
int CreateFileAt(int dirfd, const char* name) {
    int fd = openat(dirfd, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC |
                    O_NOCTTY | O_NONBLOCK, 0666);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EEXIST;
        return -1;
    }
    return fd;
}

// Recreates the folder stream at the reader's position under destDir (open at dest.root). With
// rootName, the stream's first record must be the folder of that name: a folder entry unpacks
// into the folder the header announced, nowhere else.
int UnpackStream(Reader& r, const char* destDir, DestTree& dest, ProgressFunction progress,
                 void* userObject, uint64_t done, uint64_t total, const char* rootName) {
    uint64_t start = r.Pos();
    unsigned char magic[2];
    if (!r.ReadExact(magic, 2) || magic[0] != 'Q' || magic[1] != 'B') {
        DBG(30, "file magic error\n");
        SetErrorText("a folder in the package is damaged (no folder stream)");
        return -10;
    }
    std::string path;
    for (bool first = true;; first = false) {
        int type = r.Byte();
        if (type == 'e') return static_cast<int>(r.Pos() - start);
        if (type != 'f' && type != 'd') {
            if (type < 0) {
                DBG(40, "EOF of fp\n");
                SetErrorText("a folder in the package is cut short");
                return -4;
            }
            DBG(40, "file type error %c\n", type);
            SetErrorText("a folder in the package is damaged (record type %d)", type);
            return -1;
        }
        uint32_t len = 0;
        if (!r.BE32(&len)) {
            DBG(40, "EOF of fp\n");
            SetErrorText("a folder in the package is cut short");
            return -4;
        }
        if (len > kMaxStreamPathLen) {
            DBG(40, "len error %d\n", static_cast<int>(len));
            SetErrorText("a path in the package is too long (%u bytes)", len);
            return -2;
        }
        path.resize(len);
        if (!r.ReadExact(path.data(), len)) {
            DBG(40, "EOF of fp\n");
            SetErrorText("a folder in the package is cut short");
            return -4;
        }
        if (memchr(path.data(), '\0', len) != nullptr || !CheckStreamPath(path, destDir)) {
            path.erase(std::find(path.begin(), path.end(), '\0'), path.end());
            Refuse("refused the path \"%s\" from a package: it would leave the destination or is "
                   "too long", path.c_str());
            return -2;
        }
        if (first && rootName != nullptr && (type != 'd' || path != rootName)) {
            Refuse("refused the folder %s of a package: its stream starts with \"%s\"", rootName,
                   path.c_str());
            return -10;
        }
        const char* leaf = nullptr;
        int parent = dest.ParentOf(path, &leaf);
        if (type == 'd') {
            if (parent < 0 || mkdirat(parent, leaf, 0755) != 0) {
                DBG(40, "KXMkDir %s/%s error\n", destDir, path.c_str());
                SetErrorText("can't create the folder %s/%s: %s", destDir, path.c_str(),
                             strerror(errno));
                return -6;
            }
            continue;
        }
        uint32_t size = 0;
        if (!r.BE32(&size)) {
            DBG(40, "EOF of fp\n");
            SetErrorText("a folder in the package is cut short");
            return -4;
        }
        UniqueFd out(parent < 0 ? -1 : CreateFileAt(parent, leaf));
        if (!out.Valid()) {
            DBG(40, "can't open %s/%s for writing\n", destDir, path.c_str());
            SetErrorText("can't create the file %s/%s: %s", destDir, path.c_str(),
                         strerror(errno));
            return -1;
        }
        Reader::Copy c = r.CopyTo(out.Get(), size, [&](uint64_t) {
            Report(progress, userObject, done + (r.Pos() - start), total);
        });
        if (c == Reader::kCut) {
            DBG(40, r.Error() ? "ERROR of fp\n" : "EOF of fp\n");
            SetErrorText("the package ends inside the file %s", path.c_str());
            return -4;
        }
        if (c == Reader::kWriteError) {
            SetErrorText("can't write the file %s/%s: %s", destDir, path.c_str(), strerror(errno));
            return -5;
        }
    }
}

// Opens destDir as a folder, creating it first when asked.
int OpenDest(const char* destDir, bool create) {
    if (create) (void)mkdir(destDir, 0755);
    return open(destDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

struct OpenPackage {
    UniqueFd fd;
    std::unique_ptr<Reader> reader;
    std::unique_ptr<HeaderEntries> header;
    int headerLen = 0;
};

// Opens the package and reads its header. 0, -1 (not opened) or -2 (bad header).
int Open(const char* packagePath, OpenPackage& p, bool logOpenFailure) {
    p.fd.Reset(packagePath ? open(packagePath, O_RDONLY | O_CLOEXEC) : -1);
    if (!p.fd.Valid()) {
        if (logOpenFailure) DBG(40, "can't open %s for reading\n", packagePath ? packagePath : "");
        SetErrorText("can't open the package %s", packagePath ? packagePath : "");
        return -1;
    }
    p.reader.reset(new (std::nothrow) Reader(p.fd.Get(), 0, kNoLimit));
    p.header.reset(new (std::nothrow) HeaderEntries);
    if (!p.reader || !p.reader->Ok() || !p.header) return -1;
    HeaderEntries& h = *p.header;
    p.headerLen = ParseHeader(ReaderReadExact, p.reader.get(), &h.count, h.names, h.sizes);
    return p.headerLen < 0 ? -2 : 0;
}

// Attachment names must be usable as one name inside a folder; a folder's keeps its '\'.
bool CheckAttachmentNames(const HeaderEntries& h) {
    for (int i = 1; i < h.count; ++i) {
        const char* n = h.names[i];
        if (n[0] == '\\') ++n;
        if (!IsSafeComponent(n, strlen(n))) {
            Refuse("refused the entry name \"%s\" from a package", h.names[i]);
            return false;
        }
    }
    return true;
}

}  // namespace

int UnpackageDir(FILE* stream, const char* destDir, ProgressFunction progress, void* userObject,
                 uint64_t done, uint64_t total) {
    if (stream == nullptr || destDir == nullptr) return -1;
    ClearErrorText();
    off_t start = ftello(stream);
    if (start < 0) return -4;
    UniqueFd root(OpenDest(destDir, true));
    Reader r(fileno(stream), static_cast<uint64_t>(start), kNoLimit);
    if (!r.Ok()) return -4;
    int rc;
    if (!root.Valid()) {
        DBG(40, "KXMkDir %s error\n", destDir);
        SetErrorText("can't open the folder %s", destDir);
        rc = -6;
    } else {
        DestTree dest(root.Get());
        rc = UnpackStream(r, destDir, dest, progress, userObject, done, total, nullptr);
    }
    (void)fseeko(stream, static_cast<off_t>(r.Pos()), SEEK_SET);
    return rc;
}

int ExtractPackedFiles(const char* destDir, const char* packagePath, ProgressFunction progress,
                       void* userObject) {
    ClearErrorText();
    if (destDir == nullptr) return -3;
    OpenPackage p;
    int rc = Open(packagePath, p, false);
    if (rc < 0) return rc;
    const HeaderEntries& h = *p.header;
    Reader& r = *p.reader;
    if (!CheckAttachmentNames(h)) return -2;
    uint64_t total = 0;
    for (int i = 0; i < h.count; ++i) total += h.sizes[i];
    if (total > kMaxPackageDataSize) {
        Refuse("refused a package whose entries add up to %llu bytes",
               static_cast<unsigned long long>(total));
        return KX_ERROR_PACKAGE_TOO_LARGE;
    }
    uint64_t done = 0;
    UniqueFd root;
    for (int i = 0; i < h.count; ++i) {
        uint64_t entryEnd = r.Pos() + h.sizes[i];
        const char* name = h.names[i];
        r.SetLimit(entryEnd);  // no entry reads into the next one
        if (i == 0) {
            unsigned char sink[4096];
            uint64_t left = h.sizes[0];
            while (left > 0) {
                size_t take = left < sizeof sink ? static_cast<size_t>(left) : sizeof sink;
                if (!r.ReadExact(sink, take)) {
                    SetErrorText("the package ends inside the letter");
                    return -4;
                }
                left -= take;
            }
        } else if (name[0] == '\\') {
            if (!root.Valid()) root.Reset(OpenDest(destDir, true));
            if (!root.Valid()) {
                DBG(40, "KXMkDir %s error\n", destDir);
                SetErrorText("can't open the folder %s", destDir);
                return -6;
            }
            DestTree dest(root.Get());
            rc = UnpackStream(r, destDir, dest, progress, userObject, done, total, name + 1);
            if (rc < 0) return rc;
            if (static_cast<uint64_t>(rc) != h.sizes[i]) {
                Refuse("refused the folder %s of a package: its stream is %d bytes, its entry %u",
                       name + 1, rc, h.sizes[i]);
                return KX_ERROR_UNKNOWN_ERROR;
            }
            done += static_cast<uint64_t>(rc);
        } else {
            if (strlen(destDir) + 1 + strlen(name) > kMaxDestPathLen) {
                Refuse("refused the file %s of a package: the path would be too long", name);
                return -3;
            }
            if (!root.Valid()) root.Reset(OpenDest(destDir, false));
            UniqueFd out(root.Valid() ? CreateFileAt(root.Get(), name) : -1);
            if (!out.Valid()) {
                SetErrorText("can't create the file %s/%s: %s", destDir, name, strerror(errno));
                return -3;
            }
            Reader::Copy c = r.CopyTo(out.Get(), h.sizes[i], [&](uint64_t piece) {
                done += piece;
                Report(progress, userObject, done, total);
            });
            if (c == Reader::kCut) {
                SetErrorText("the package ends inside the file %s", name);
                return -4;
            }
            if (c == Reader::kWriteError) {
                SetErrorText("can't write the file %s/%s: %s", destDir, name, strerror(errno));
                return -5;
            }
        }
        if (r.Pos() != entryEnd) return -4;
    }
    return 0;
}

int ExtractAttachmentInfoFromPackage(const char* packagePath, JobStru* job) {
    ClearErrorText();
    if (job == nullptr) return -2;
    OpenPackage p;
    int rc = Open(packagePath, p, true);
    if (rc < 0) return rc;
    const HeaderEntries& h = *p.header;
    if (!CheckAttachmentNames(h)) return -2;
    if (job->attachmentInfo == nullptr) MallocAttachmentInfoForJob(job);
    MsgAttachmentInfo* list = job->attachmentInfo;
    if (list == nullptr) return -2;
    int n = h.count > 0 ? h.count - 1 : 0;
    SetAttachmentCount(list, n);
    for (int i = 0; i < n; ++i) {
        SetAttachmentName(list, i, h.names[i + 1]);
        list->attFileSize[i] = h.sizes[i + 1];
    }
    return 0;
}

int ExtractLetterFromPackage(const char* packagePath, const char* letterPath) {
    ClearErrorText();
    OpenPackage p;
    int rc = Open(packagePath, p, true);
    if (rc < 0) return rc;
    const HeaderEntries& h = *p.header;
    if (h.count == 0) {
        SetErrorText("the package holds no letter");
        return -2;
    }
    UniqueFd out(letterPath ? open(letterPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)
                            : -1);
    if (!out.Valid()) {
        SetErrorText("can't create the letter %s", letterPath ? letterPath : "");
        return -3;
    }
    p.reader->SetLimit(static_cast<uint64_t>(p.headerLen) + h.sizes[0]);
    Reader::Copy c = p.reader->CopyTo(out.Get(), h.sizes[0], [](uint64_t) {});
    if (c == Reader::kCut) {
        SetErrorText("the package ends inside the letter");
        return -4;
    }
    if (c == Reader::kWriteError) {
        SetErrorText("can't write the letter %s", letterPath);
        return -5;
    }
    return 0;
}
