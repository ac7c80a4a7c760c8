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
#include "kxshown.h"
#include "package.h"
#include "package_dest.h"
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
            static_cast<uint64_t>(st.st_size) < kReadBufferSize) {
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
    // Goes on reading at pos (behind the current position).
    void SkipTo(uint64_t pos) {
        if (pos >= bufOff_ && pos <= bufOff_ + len_) {
            idx_ = static_cast<size_t>(pos - bufOff_);
            return;
        }
        bufOff_ = pos;
        idx_ = len_ = 0;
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
        size_t paced = pacer_.Begin();
        if (want > paced) want = paced;
        for (;;) {
            ssize_t r = pread(fd_, buf_, want, static_cast<off_t>(bufOff_));
            if (r < 0) {
                if (errno == EINTR) continue;
                err_ = true;
                return false;
            }
            pacer_.End();
            len_ = static_cast<size_t>(r);
            return r > 0;
        }
    }

    int fd_;
    unsigned char* buf_ = nullptr;
    size_t cap_ = kReadBufferSize;
    uint64_t bufOff_;  // file offset of buf_[0]
    size_t idx_ = 0;
    size_t len_ = 0;
    uint64_t limit_;
    bool err_ = false;
    bool kernelCopy_ = true;
    Pacer pacer_;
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
            uint64_t want = pacer_.Begin();
            if (want > n) want = n;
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
            pacer_.End();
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

// True when path is root or lies below it.
bool WithinRoot(const std::string& path, const std::string& root) {
    if (path.size() < root.size() || path.compare(0, root.size(), root) != 0) return false;
    return path.size() == root.size() || path[root.size()] == '/';
}

// A file or folder that could not be made for want of space is a failure of the disk, like a write
// that could not finish, and not a refused entry: the package must stay to be unpacked again.
bool DiskFull(int err) { return err == ENOSPC || err == EDQUOT; }

// Recreates the folder stream at the reader's position under the destination. Every record must
// lie in the stream's root folder, and with rootName that root must be the folder of that name:
// a folder entry unpacks into the folder the header announced, nowhere else.
int UnpackStream(Reader& r, SafeDest& dest, ProgressFunction progress, void* userObject,
                 uint64_t done, uint64_t total, const char* rootName, bool fillFolders = false) {
    const char* destDir = dest.Dir().c_str();
    uint64_t start = r.Pos();
    unsigned char magic[2];
    if (!r.ReadExact(magic, 2) || magic[0] != 'Q' || magic[1] != 'B') {
        DBG(30, "file magic error\n");
        SetErrorText("a folder in the package is damaged (no folder stream)");
        return -10;
    }
    ProgressClock clock;
    auto report = [&] {
        Report(progress, userObject, done + (r.Pos() - start), total);
        clock.Reported();
    };
    std::string path, root;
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
                   "too long", KXShownText(path).c_str());
            return -2;
        }
        if (first) {
            if (type != 'd' || (rootName != nullptr ? path != rootName
                                                    : path.find('/') != std::string::npos)) {
                Refuse("refused the folder %s of a package: its stream starts with \"%s\"",
                       KXShownText(rootName).c_str(), KXShownText(path).c_str());
                return -10;
            }
            root = path;
        } else if (!WithinRoot(path, root)) {
            Refuse("refused the folder %s of a package: its record \"%s\" lies outside it",
                   KXShownText(root).c_str(), KXShownText(path).c_str());
            return -10;
        }
        if (type == 'd') {
            if (!dest.MakeFolder(path, fillFolders)) {
                DBG(40, "KXMkDir %s/%s error\n", destDir, path.c_str());
                return DiskFull(errno) ? -5 : -6;
            }
            if (clock.Due()) report();
            continue;
        }
        uint32_t size = 0;
        if (!r.BE32(&size)) {
            DBG(40, "EOF of fp\n");
            SetErrorText("a folder in the package is cut short");
            return -4;
        }
        SafeDest::File out;
        if (!dest.BeginFile(path, &out, size)) {
            const int err = errno;
            DBG(40, "can't open %s/%s for writing\n", destDir, path.c_str());
            return DiskFull(err) ? -5 : -1;
        }
        Reader::Copy c = r.CopyTo(out.fd.Get(), size, [&](uint64_t) { report(); });
        if (c == Reader::kCut) {
            dest.Discard(&out);
            DBG(40, r.Error() ? "ERROR of fp\n" : "EOF of fp\n");
            SetErrorText("the package ends inside the file %s", KXShownText(path).c_str());
            return -4;
        }
        if (c == Reader::kWriteError) {
            SetErrorText("can't write the file %s/%s: %s", KXShownText(destDir).c_str(), KXShownText(path).c_str(),
                         strerror(errno));
            dest.Discard(&out);
            return -5;
        }
        if (!dest.Commit(&out)) return DiskFull(errno) ? -5 : -1;
        if (size == 0 && clock.Due()) report();
    }
}

struct OpenPackage {
    UniqueFd fd;
    std::unique_ptr<Reader> reader;
    std::unique_ptr<HeaderEntries> header;
    int headerLen = 0;
    dev_t selfDev = 0;
    ino_t selfIno = 0;
};

// Opens the package and reads its header. 0, -1 (not opened) or -2 (bad header).
int Open(const char* packagePath, OpenPackage& p, bool logOpenFailure) {
    p.fd.Reset(packagePath ? open(packagePath, O_RDONLY | O_CLOEXEC) : -1);
    if (!p.fd.Valid()) {
        if (logOpenFailure) DBG(40, "can't open %s for reading\n", packagePath ? packagePath : "");
        SetErrorText("can't open the package %s", KXShownText(packagePath).c_str());
        return -1;
    }
    struct stat st;
    if (fstat(p.fd.Get(), &st) == 0) {
        p.selfDev = st.st_dev;
        p.selfIno = st.st_ino;
    }
    p.reader.reset(new (std::nothrow) Reader(p.fd.Get(), 0, kNoLimit));
    p.header.reset(new (std::nothrow) HeaderEntries);
    if (!p.reader || !p.reader->Ok() || !p.header) return -1;
    HeaderEntries& h = *p.header;
    p.headerLen = ParseHeader(ReaderReadExact, p.reader.get(), &h.count, h.names, h.sizes);
    return p.headerLen < 0 ? -2 : 0;
}

// The first refusal of an extraction, kept while the other entries are still written.
struct FirstFailure {
    int rc = 0;
    std::string text;
    void Note(int code) {
        if (rc != 0) return;
        rc = code;
        text = GetPackageErrorText();
    }
    int Result() const {
        if (rc != 0) SetErrorText("%s", text.c_str());
        return rc;
    }
};

}  // namespace

int UnpackageDir(FILE* stream, const char* destDir, ProgressFunction progress, void* userObject,
                 uint64_t done, uint64_t total) {
    if (stream == nullptr || destDir == nullptr) return -1;
    ClearErrorText();
    off_t start = ftello(stream);
    if (start < 0) return -4;
    Reader r(fileno(stream), static_cast<uint64_t>(start), kNoLimit);
    if (!r.Ok()) return -4;
    SafeDest dest;
    int rc;
    if (!dest.Open(destDir, true)) {
        DBG(40, "KXMkDir %s error\n", destDir);
        rc = -6;
    } else {
        struct stat st;
        if (fstat(fileno(stream), &st) == 0) dest.Protect(st.st_dev, st.st_ino);
        rc = UnpackStream(r, dest, progress, userObject, done, total, nullptr);
    }
    (void)fseeko(stream, static_cast<off_t>(r.Pos()), SEEK_SET);
    return rc;
}

bool IsListableEntryName(const char* name) { return name != nullptr && strpbrk(name, "\r\n") == nullptr; }

namespace {

// Writes the entries into dest, opened here at destDir on the first entry to write unless the caller
// opened it already (destDir then only names it).
int ExtractInto(SafeDest& dest, const char* destDir, const char* packagePath, ProgressFunction progress,
                void* userObject, bool fillFolders) {
    ClearErrorText();
    if (destDir == nullptr) return -3;
    OpenPackage p;
    int rc = Open(packagePath, p, false);
    if (rc < 0) return rc;
    if (dest.IsOpen()) dest.Protect(p.selfDev, p.selfIno);
    const HeaderEntries& h = *p.header;
    Reader& r = *p.reader;
    uint64_t total = 0;
    for (int i = 0; i < h.count; ++i) total += h.sizes[i];
    // Checked before anything is copied: a package passing 2^31 - 1 bytes is never valid.
    if (total > kMaxPackageDataSize ||
        static_cast<uint64_t>(p.headerLen) + total > static_cast<uint64_t>(INT_MAX)) {
        Refuse("refused a package whose entries add up to %llu bytes",
               static_cast<unsigned long long>(total));
        return KX_ERROR_PACKAGE_TOO_LARGE;
    }
    uint64_t done = 0;
    bool created = dest.IsOpen();
    // A refused entry is left out and the others are still written; the first refusal is the
    // result. A failure of the disk or a package that ends early stops everything.
    FirstFailure failed;
    for (int i = 0; i < h.count; ++i) {
        uint64_t entryEnd = r.Pos() + h.sizes[i];
        const uint64_t entryStart = done;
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
            continue;
        }
        if (!IsListableEntryName(name)) {
            // The list leaves it out, so the user could never see, save or delete it: not written, and
            // not a refusal either, which would keep the package for an entry nobody can ask for.
            DBG(30, "entry %d of %s passed over: its name holds a line end\n", i, packagePath);
            done = entryStart + h.sizes[i];
            r.SkipTo(entryEnd);
            continue;
        }
        bool folder = name[0] == '\\';
        if (!dest.IsOpen() || (folder && !created)) {
            if (!dest.Open(destDir, folder)) {
                if (DiskFull(errno)) return -5;
                if (folder) {
                    DBG(40, "KXMkDir %s error\n", destDir);
                    return failed.rc != 0 ? failed.Result() : -6;
                }
                return failed.rc != 0 ? failed.Result() : -3;
            }
            dest.Protect(p.selfDev, p.selfIno);
            created = created || folder;
        }
        if (folder) {
            if (!IsSafeComponent(name + 1, strlen(name + 1))) {
                Refuse("refused the folder entry \"%s\" of a package: its name is not one plain "
                       "folder name", KXShownText(name + 1).c_str());
                failed.Note(-2);
            } else {
                rc = UnpackStream(r, dest, progress, userObject, done, total, name + 1, fillFolders);
                const std::string shown = KXShownText(name + 1);
                if (rc < 0 && strstr(GetPackageErrorText(), shown.c_str()) == nullptr) {
                    std::string why = GetPackageErrorText();
                    SetErrorText("the folder %s: %s", shown.c_str(), why.c_str());
                }
                if (rc == -5) return rc;
                if (rc < 0) {
                    failed.Note(rc);
                } else if (static_cast<uint64_t>(rc) != h.sizes[i]) {
                    Refuse("refused the folder %s of a package: its stream is %d bytes, its entry %u",
                           KXShownText(name + 1).c_str(), rc, h.sizes[i]);
                    failed.Note(KX_ERROR_UNKNOWN_ERROR);
                }
            }
        } else if (!IsOuterFileName(name) || strlen(destDir) + 1 + strlen(name) > kMaxDestPathLen) {
            Refuse("refused the file entry \"%s\" of a package: its name is not one plain file "
                   "name, or the path would be too long", KXShownText(name).c_str());
            failed.Note(-2);
        } else {
            SafeDest::File out;
            if (!dest.BeginFile(name, &out, h.sizes[i])) {
                if (DiskFull(errno)) return -5;
                failed.Note(-3);
            } else {
                Reader::Copy c = r.CopyTo(out.fd.Get(), h.sizes[i], [&](uint64_t piece) {
                    done += piece;
                    Report(progress, userObject, done, total);
                });
                if (c == Reader::kCut) {
                    dest.Discard(&out);
                    SetErrorText("the package ends inside the file %s", KXShownText(name).c_str());
                    failed.Note(-4);
                    return failed.Result();
                }
                if (c == Reader::kWriteError) {
                    SetErrorText("can't write the file %s/%s: %s", KXShownText(destDir).c_str(),
                                 KXShownText(name).c_str(), strerror(errno));
                    dest.Discard(&out);
                    return -5;
                }
                if (dest.Commit(&out)) continue;
                if (DiskFull(errno)) return -5;
                failed.Note(-3);
            }
        }
        done = entryStart + h.sizes[i];
        r.SkipTo(entryEnd);
    }
    // A package cut inside an entry that was left out still reads as cut.
    struct stat now;
    if (fstat(p.fd.Get(), &now) == 0 && static_cast<uint64_t>(now.st_size) < r.Pos()) {
        SetErrorText("the package ends inside an entry");
        failed.Note(-4);
    }
    return failed.Result();
}

}  // namespace

int ExtractPackedFiles(const char* destDir, const char* packagePath, ProgressFunction progress,
                       void* userObject) {
    SafeDest dest;
    return ExtractInto(dest, destDir, packagePath, progress, userObject, false);
}

int ExtractPackedFilesInto(int destFd, const char* destShown, const char* packagePath, ProgressFunction progress,
                           void* userObject, size_t* written) {
    ClearErrorText();
    SafeDest dest;
    dest.SetMarkEvery(true);
    int rc = dest.OpenAt(destFd, destShown) ? ExtractInto(dest, destShown ? destShown : "", packagePath, progress,
                                                          userObject, true)
                                            : -3;
    if (written) *written = dest.Written();
    return rc;
}

int ExtractAttachmentInfoFromPackage(const char* packagePath, JobStru* job, int* leftOut,
                                     std::string* firstLeftOut) {
    ClearErrorText();
    if (leftOut) *leftOut = 0;
    if (firstLeftOut) firstLeftOut->clear();
    if (job == nullptr) return -2;
    OpenPackage p;
    int rc = Open(packagePath, p, true);
    if (rc < 0) return rc;
    // Names are listed as they stand, whatever extraction makes of them: one odd name never
    // hides the other attachments. Only a name the info file cannot keep is left out: listed, it
    // would make every save of the message's info fail, and the message would never be filed.
    // (A name is at most kPackageNameSize - 1 bytes and ends at its first NUL, so every other name
    // fits the info file whole.)
    static_assert(kPackageNameSize <= kAttNameSize, "every package name fits the attachment list");
    const HeaderEntries& h = *p.header;
    if (job->attachmentInfo == nullptr) MallocAttachmentInfoForJob(job);
    MsgAttachmentInfo* list = job->attachmentInfo;
    if (list == nullptr) return -2;
    int n = h.count > 0 ? h.count - 1 : 0;
    int listed = 0, omitted = 0;
    SetAttachmentCount(list, n);
    for (int i = 0; i < n; ++i) {
        const char* name = h.names[i + 1];
        if (!IsListableEntryName(name)) {
            // As it stands: whoever shows it escapes it.
            if (omitted++ == 0 && firstLeftOut) *firstLeftOut = name;
            DBG(40, "attachment %d of package %s left out of the list: its name holds a line end\n", i + 1,
                packagePath);
            continue;
        }
        SetAttachmentName(list, listed, name);
        list->attFileSize[listed] = h.sizes[i + 1];
        ++listed;
    }
    SetAttachmentCount(list, listed);
    if (leftOut) *leftOut = omitted;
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
    // Written as a new file renamed over the old one: a kill leaves the old letter or the new.
    std::string letter = letterPath ? letterPath : "";
    size_t slash = letter.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : letter.substr(0, slash);
    std::string base = slash == std::string::npos ? letter : letter.substr(slash + 1);
    SafeDest dest;
    SafeDest::File out;
    bool opened = IsSafeComponent(base.data(), base.size()) && dest.Open(folder.c_str(), false);
    dest.SetWholeOnly(true);
    if (opened) dest.Protect(p.selfDev, p.selfIno);
    if (!opened || !dest.BeginFile(base, &out)) {
        if (GetPackageErrorText()[0] == '\0')
            SetErrorText("can't create the letter %s", KXShownText(letter).c_str());
        return -3;
    }
    // A letter longer than any reader shows is kept one byte past the limit, enough for the reader to
    // know it was cut, rather than whole on the disk for nobody.
    const uint64_t keep = std::min<uint64_t>(h.sizes[0], static_cast<uint64_t>(kJobLetterFileMax) + 1);
    p.reader->SetLimit(static_cast<uint64_t>(p.headerLen) + keep);
    Reader::Copy c = p.reader->CopyTo(out.fd.Get(), keep, [](uint64_t) {});
    if (c == Reader::kCut) {
        dest.Discard(&out);
        SetErrorText("the package ends inside the letter");
        return -4;
    }
    if (c == Reader::kWriteError || fsync(out.fd.Get()) != 0) {
        SetErrorText("can't write the letter %s: %s", KXShownText(letterPath).c_str(), strerror(errno));
        dest.Discard(&out);
        return -5;
    }
    if (!dest.Commit(&out)) return -5;
    return 0;
}
