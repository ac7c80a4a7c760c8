#include "helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <errno.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "js_log.h"
#include "kxos.h"
#include "kxresult.h"
#include "macaddr.h"
#include "package.h"
#include "package_dest.h"
#include "package_io.h"

namespace {

constexpr size_t kCopyPiece = 8192;

// The percentage is done / total cut to a whole number: 512 of 2048 gives 25. It is not capped, so
// 150 of 100 reports 150 when the caller's total is too small.
void ReportProgress(ProgressFunction progress, void* userObject, uint64_t done, uint32_t total) {
    if (!progress) return;
    int percent = total == 0 ? 100
                             : static_cast<int>(static_cast<float>(done) / static_cast<float>(total) *
                                                100.0f);
    progress(userObject, percent);
}

}  // namespace

int UserMsgEncode(const char* text, char* out, size_t outSize) {
    if (!out || outSize == 0) return -1;
    if (!text) text = "";
    size_t o = 0;
    for (const char* p = text; *p; ++p) {
        char esc = 0;
        if (*p == '%') esc = '%';
        else if (*p == '\n') esc = 'n';
        else if (*p == '\r') esc = 'r';
        size_t need = esc ? 2 : 1;
        // The >= keeps one byte free for the NUL. "a%" becomes "a%%" and needs outSize 4: at the
        // '%', o is 1 and need is 2, so 3 >= 3 refuses a buffer of 3.
        if (o + need >= outSize) {
            out[0] = '\0';
            return -1;
        }
        if (esc) {
            out[o++] = '%';
            out[o++] = esc;
        } else {
            out[o++] = *p;
        }
    }
    out[o] = '\0';
    return 0;
}

int UserMsgDecode(const char* text, char* out, size_t outSize) {
    if (!out || outSize == 0) return -1;
    if (!text) text = "";
    size_t o = 0;
    for (const char* p = text; *p; ++p) {
        char c = *p;
        if (c == '%') {
            char next = p[1];
            // Checked before p moves on; otherwise the loop's own ++p would step over the
            // terminating NUL and read past the text.
            if (next == '\0') {
                DBG(40, "encoded user msg wrong!");
                break;
            }
            ++p;
            if (next == '%') c = '%';
            else if (next == 'n') c = '\n';
            else if (next == 'r') c = '\r';
            else {
                DBG(40, "encoded user msg wrong!");
                c = next;
            }
        }
        if (o + 1 >= outSize) {
            out[0] = '\0';
            return -1;
        }
        out[o++] = c;
    }
    out[o] = '\0';
    return 0;
}

int PrintPunctuatedFileSize(uint32_t size, char* out, size_t outSize) {
    char digits[16];
    int n = snprintf(digits, sizeof digits, "%lu", static_cast<unsigned long>(size));
    // Large enough for any 32-bit size: 10 digits, 3 commas and the NUL make 14.
    char tmp[16];
    size_t o = 0;
    // Digits before the first comma, 0 when the count divides by 3. For 1234567, n is 7 and lead
    // is 1, so commas go in before i = 1 and i = 4. For 123456 lead is 0, and the i > 0 test below
    // prevents a leading comma.
    int lead = n % 3;
    for (int i = 0; i < n; ++i) {
        if (i > 0 && (i - lead) % 3 == 0) tmp[o++] = ',';
        tmp[o++] = digits[i];
    }
    tmp[o] = '\0';
    if (!out || outSize <= o) {
        if (out && outSize) out[0] = '\0';
        return -1;
    }
    memcpy(out, tmp, o + 1);
    return 0;
}

int PrintFriendlyFileSize(uint32_t size, char* out, size_t outSize) {
    if (!out || outSize == 0) return -1;
    float f = static_cast<float>(size);
    // The unit is chosen from the exact size and the rounding comes later, so 1536 gives "1.50 KB"
    // while 1048575 is still below the MB limit and prints as "1024.00 KB".
    if (size < 1024)
        snprintf(out, outSize, "%d bytes", static_cast<int>(size));
    else if (size < 0x100000u)
        snprintf(out, outSize, "%2.2f KB", static_cast<double>(f * (1.0f / 1024.0f)));
    else if (size < 0x40000000u)
        snprintf(out, outSize, "%2.2f MB", static_cast<double>(f * (1.0f / 1048576.0f)));
    else
        snprintf(out, outSize, "%2.2f GB", static_cast<double>(f * (1.0f / 1073741824.0f)));
    return 0;
}

int GetMyMachineId(char* out, int len) {
    if (!out || len <= 0) return 0;
    memset(out, 0, static_cast<size_t>(len));
    char mac[128] = "";
    GetMyMacAddr(mac, sizeof mac);
    int n = snprintf(out, static_cast<size_t>(len), "%lu-%s",
                     static_cast<unsigned long>(time(nullptr)), mac);
    if (n < 0) return 0;
    // snprintf returns the length it wanted to write, so a cut text is reported as the len - 1
    // characters that are really in out.
    return n >= len ? len - 1 : n;
}

const char* StrStrCaseN(const char* text, const char* pattern, int n) {
    if (!text || !pattern || !*text) return nullptr;
    size_t plen = strlen(pattern);
    // A negative n selects the whole pattern, which is how StrStrCase calls this; an n beyond the
    // pattern's length has no effect.
    if (n >= 0 && static_cast<size_t>(n) < plen) plen = static_cast<size_t>(n);
    for (const char* p = text; *p; ++p)
        if (KXStrNCaseCmp(p, pattern, plen) == 0) return p;
    return nullptr;
}

const char* StrStrCase(const char* text, const char* pattern) {
    return StrStrCaseN(text, pattern, -1);
}

int StringEndWith(const char* text, const char* suffix) {
    if (!text || !suffix) return 0;
    size_t t = strlen(text), s = strlen(suffix);
    // Without this test, text + t - s would point before the start of text.
    if (s > t) return 0;
    return KXStrNCaseCmp(text + t - s, suffix, s) == 0 ? 1 : 0;
}

int RmoveTrailingStr(char* text, const char* suffix) {
    // Also covers null arguments, for which StringEndWith returns 0, so the strlen calls below get
    // real strings. "a.TXT" with ".txt" becomes "a" and returns 4.
    if (!StringEndWith(text, suffix)) return 0;
    size_t t = strlen(text), s = strlen(suffix);
    text[t - s] = '\0';
    return static_cast<int>(s);
}

int IsValidEmailAddress(const char* text) {
    return (text && strchr(text, '@') && strchr(text, '.')) ? 1 : 0;
}

int GetCleanEmail(const char* text, char* out, size_t outSize) {
    if (!out || outSize == 0) return 0;
    out[0] = '\0';
    if (!text) return 0;
    size_t o = 0;
    for (const char* p = text; *p && o + 1 < outSize; ++p)
        if (*p != '\'' && *p != '"' && *p != '<' && *p != '>') out[o++] = *p;
    out[o] = '\0';
    return static_cast<int>(strlen(text));
}

char* ReplaceSlashWithDash(char* text) {
    char* p = text ? strchr(text, '/') : nullptr;
    if (p) *p = '-';
    return p;
}

int CopySmallFile(const char* src, const char* dst) {
    FILE* in = KXFOpenRegular(src, SIZE_MAX);
    if (!in) {
        DBG(40, "can't open2 %s for reading", src);
        return -1;
    }
    unsigned char buf[kCopyPiece];
    size_t n = fread(buf, 1, sizeof buf, in);
    // Read before fclose, after which the stream may no longer be asked. A short n alone is no
    // error, since most small files end before the buffer is full.
    bool readOk = !ferror(in);
    fclose(in);
    if (!readOk) {
        DBG(40, "can't read %s\n", src);
        return -1;
    }
    // Job files hold the job's key: owner-only, whatever the umask. The copy replaces what stands at
    // dst whole (a link or hard link there is replaced, never written through), so a cut-short copy
    // leaves the old file.
    int r = KXWriteFileAtomic(dst, buf, n, 0600, 0);
    if (r == -1) {
        DBG(40, "can't open %s for writing", dst);
        return -1;
    }
    if (r != 0) {
        DBG(40, "short write of %d bytes to %s\n", static_cast<int>(n), dst);
        return -1;
    }
    return 0;
}

namespace {

// Copies the rest of src into dst in paced pieces (the kernel's file-to-file copy where it can,
// else through buffer), reporting after each. 0, or KX_ERROR_DISK_WRITE with *readFailed telling
// which side failed.
struct CopyProgress {
    ProgressFunction progress;
    void* userObject;
    // Bytes the caller counted before this call. They only shift the reported percentage and are
    // not part of the returned byte count.
    uint64_t doneBefore;
    uint32_t total;
    // Grows over all files of one call; CopyFileInto takes the difference to find a single file's
    // share.
    uint64_t copied = 0;
};

int CopyData(int src, int dst, CopyProgress& p, bool* readFailed) {
    *readFailed = false;
    qbpkg::Pacer pacer;
    bool kernel = true;
    std::vector<unsigned char> buf;
    for (;;) {
        size_t piece = pacer.Begin();
        ssize_t n;
        if (kernel) {
            // Null offsets make the kernel use and advance both descriptors' own file positions.
            // If a later piece has to fall back to read and write, it therefore goes on exactly
            // where this copy stopped.
            n = copy_file_range(src, nullptr, dst, nullptr, piece, 0);
            // The listed errors are real failures, or an interruption that is retried below. Any
            // other error means this pair of files cannot be copied this way, and the same piece
            // is tried again through memory.
            if (n < 0 && errno != EINTR && errno != ENOSPC && errno != EDQUOT && errno != EFBIG &&
                errno != EIO) {
                kernel = false;  // not possible between these files; copy through memory
                continue;
            }
            if (n < 0 && errno == EIO) *readFailed = true;
        } else {
            // Allocated only once the fallback is in use, then kept for the remaining pieces; a
            // piece larger than the buffer is trimmed to it.
            if (buf.empty()) buf.resize(qbpkg::kProgressBytes);
            n = read(src, buf.data(), piece < buf.size() ? piece : buf.size());
            if (n < 0 && errno != EINTR) *readFailed = true;
            if (n > 0 && !qbpkg::WriteAll(dst, buf.data(), static_cast<size_t>(n))) {
                DBG(40, "short write of a %d-byte piece\n", static_cast<int>(n));
                return KX_ERROR_DISK_WRITE;
            }
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return KX_ERROR_DISK_WRITE;
        }
        pacer.End();
        // Zero bytes means end of file. An empty source returns here without any progress report,
        // which CopyFileInto makes up for.
        if (n == 0) return 0;
        p.copied += static_cast<uint64_t>(n);
        ReportProgress(p.progress, p.userObject, p.copied + p.doneBefore, p.total);
    }
}

// Copies the regular file open at src to rel under dest, as a new file. Bytes copied, -1 when the
// target cannot be created or put in place, KX_ERROR_DISK_WRITE when the copy fails.
long CopyFileInto(int src, qbpkg::SafeDest& dest, const std::string& rel, CopyProgress& p) {
    qbpkg::SafeDest::File out;
    struct stat st;
    uint64_t size = fstat(src, &st) == 0 ? static_cast<uint64_t>(st.st_size) : qbpkg::SafeDest::kUnknownSize;
    if (!dest.BeginFile(rel, &out, size)) {
        DBG(40, "can't open %s/%s for writing: %s\n", dest.Dir().c_str(), rel.c_str(),
            GetPackageErrorText());
        return -1;
    }
    uint64_t before = p.copied;
    bool readFailed = false;
    if (CopyData(src, out.fd.Get(), p, &readFailed) != 0) {
        qbpkg::SetErrorText("can't copy to %s/%s: %s", dest.Dir().c_str(), rel.c_str(),
                            readFailed ? "read error" : strerror(errno));
        dest.Discard(&out);
        return KX_ERROR_DISK_WRITE;
    }
    if (!dest.Commit(&out)) return -1;
    if (p.copied == before) ReportProgress(p.progress, p.userObject, p.copied + p.doneBefore, p.total);
    return static_cast<long>(p.copied - before);
}

// Opens a file to copy: a regular file only, never through a link (a copy of a single file and a
// file inside a copied folder follow one rule), never waiting on a FIFO or a device.
int OpenSource(int dirfd, const char* name, const std::string& shown) {
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
    int fd = openat(dirfd, name, flags);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int err = errno;
        bool opened = fd >= 0;
        if (fd >= 0) close(fd);
        if (opened || err == ELOOP)
            qbpkg::Refuse("can't copy %s: it is not a plain file", shown.c_str());
        else
            qbpkg::SetErrorText("can't open %s for reading: %s", shown.c_str(), strerror(err));
        DBG(40, "can't open2 %s for reading", shown.c_str());
        return -1;
    }
    return fd;
}

// Copies the contents of the folder open at dir (its path shown as srcPath) into rel under dest
// (the destination itself for an empty rel). A level's names are read before anything below it
// is opened, and the level is closed while a subfolder is copied, so depth costs no descriptors.
// An item that cannot be copied (a link or a FIFO in the source, something standing in the way,
// a folder that cannot be listed) is left out with the first such failure as the result; a
// failing disk or a folder moved away while it is walked stops everything.
class TreeCopier {
public:
    TreeCopier(qbpkg::SafeDest& dest, CopyProgress& p) : dest_(dest), p_(p) {}
    long Copy(qbpkg::UniqueFd& dir, const std::string& srcPath, const std::string& rel);
    long First() const { return first_; }

private:
    // Keeps the first failure and ignores later ones. The text is copied at once because the error
    // text is shared and the next failing item overwrites it.
    void Note(long rc) {
        if (first_ == 0) {
            first_ = rc;
            text_ = GetPackageErrorText();
        }
    }
public:
    // Puts the first failure's text back after the walk, so that it matches the code from First().
    void RestoreText() const {
        if (first_ != 0) qbpkg::SetErrorText("%s", text_.c_str());
    }

private:
    qbpkg::SafeDest& dest_;
    CopyProgress& p_;
    long first_ = 0;
    std::string text_;
};

long TreeCopier::Copy(qbpkg::UniqueFd& dir, const std::string& srcPath, const std::string& rel) {
    std::vector<std::string> names;
    {
        int copy = fcntl(dir.Get(), F_DUPFD_CLOEXEC, 0);
        DIR* d = copy < 0 ? nullptr : fdopendir(copy);
        if (d == nullptr) {
            if (copy >= 0) close(copy);
            qbpkg::SetErrorText("can't list the folder %s: %s", srcPath.c_str(), strerror(errno));
            Note(-1);
            return 0;
        }
        rewinddir(d);
        while (struct dirent* e = readdir(d)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
            // A file the writer never finished (a crash while it unpacked) is no attachment.
            if (qbpkg::SafeDest::IsTemporaryName(e->d_name)) continue;
            names.emplace_back(e->d_name);
        }
        closedir(d);
    }
    for (const std::string& name : names) {
        std::string from = srcPath + "/" + name;
        std::string to = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        if (fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            qbpkg::SetErrorText("can't examine %s: %s", from.c_str(), strerror(errno));
            Note(-1);
            continue;
        }
        // Cut short by a crash while it was unpacked: never passed on as an attachment, and never left
        // out silently either, or a copy missing it would pass for a whole one.
        if (qbpkg::SafeDest::IsCutShort(st)) {
            qbpkg::SetErrorText("the file %s is not whole (its unpacking was cut short) and was not saved",
                                to.c_str());
            Note(-1);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (!dest_.MakeFolder(to, true)) {
                DBG(40, "error MkDir dir [%s/%s]\n", dest_.Dir().c_str(), to.c_str());
                Note(KX_ERROR_MKDIR);
                continue;
            }
            struct stat here;
            qbpkg::UniqueFd sub(openat(dir.Get(), name.c_str(),
                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub.Valid() || fstat(dir.Get(), &here) != 0) {
                qbpkg::SetErrorText("can't open the folder %s: %s", from.c_str(), strerror(errno));
                Note(-1);
                continue;
            }
            dir.Reset();
            long rc = Copy(sub, from, to);
            if (rc < 0) return rc;  // the disk failed, or a folder was moved away meanwhile
            dir.Reset(openat(sub.Get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            struct stat back;
            if (!dir.Valid() || fstat(dir.Get(), &back) != 0 || back.st_dev != here.st_dev ||
                back.st_ino != here.st_ino) {
                qbpkg::Refuse("can't copy %s: the folder was moved while it was copied",
                              srcPath.c_str());
                return -1;
            }
            continue;
        }
        int fd = OpenSource(dir.Get(), name.c_str(), from);
        if (fd < 0) {
            Note(-1);
            continue;
        }
        qbpkg::UniqueFd in(fd);
        long rc = CopyFileInto(in.Get(), dest_, to, p_);
        if (rc == KX_ERROR_DISK_WRITE) return rc;
        if (rc < 0) Note(rc);
    }
    return 0;
}

// True when the folder open at fd is the folder identified by `src` or lies inside it.
bool InsideOf(int fd, const struct stat& src) {
    // Climbs from a duplicate, leaving the caller's descriptor open. Folders are compared by
    // device and inode, so links or different spellings in the paths make no difference.
    qbpkg::UniqueFd cur(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    for (int depth = 0; cur.Valid() && depth < 4096; ++depth) {
        struct stat st, up;
        if (fstat(cur.Get(), &st) != 0) return false;
        if (st.st_dev == src.st_dev && st.st_ino == src.st_ino) return true;
        qbpkg::UniqueFd parent(openat(cur.Get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent.Valid() || fstat(parent.Get(), &up) != 0) return false;
        // At the file system's root ".." leads back to the same folder, which ends the climb.
        if (up.st_dev == st.st_dev && up.st_ino == st.st_ino) return false;  // the top
        cur = std::move(parent);
    }
    return false;
}

}  // namespace

long CopyOneFile(const char* src, const char* dst, uint32_t total, uint32_t doneBefore,
                 ProgressFunction progress, void* userObject) {
    qbpkg::ClearErrorText();
    if (src == nullptr || dst == nullptr) return -1;
    qbpkg::UniqueFd in(OpenSource(AT_FDCWD, src, src));
    if (!in.Valid()) return -1;
    std::string target = dst;
    size_t slash = target.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    std::string leaf = slash == std::string::npos ? target : target.substr(slash + 1);
    qbpkg::SafeDest dest;
    if (!qbpkg::IsOuterFileName(leaf.c_str()) || !dest.Open(folder.c_str(), false)) {
        DBG(40, "can't open %s for writing", dst);
        return -1;
    }
    dest.SetWholeOnly(true);
    CopyProgress p{progress, userObject, doneBefore, total};
    return CopyFileInto(in.Get(), dest, leaf, p);
}

namespace {

// Copies the contents of src into dest, opened here at dst unless the caller opened it already.
long CopyDirInto(const char* src, qbpkg::SafeDest& dest, const char* dst, uint32_t total, uint32_t doneBefore,
                 ProgressFunction progress, void* userObject) {
    if (src == nullptr || dst == nullptr) return -1;
    qbpkg::UniqueFd dir(open(src, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.Valid()) return 0;
    if (!dest.IsOpen() && !dest.Open(dst, false)) {
        DBG(40, "error MkDir dir [%s]\n", dst);
        return KX_ERROR_MKDIR;
    }
    struct stat srcSt;
    if (fstat(dir.Get(), &srcSt) != 0) return -1;
    // Copying a folder into itself would never end.
    if (InsideOf(dest.RootFd(), srcSt)) {
        qbpkg::Refuse("can't copy %s into %s: the destination lies inside it", src, dst);
        return -1;
    }
    std::string srcPath = src;
    while (srcPath.size() > 1 && srcPath.back() == '/') srcPath.pop_back();
    CopyProgress p{progress, userObject, doneBefore, total};
    TreeCopier copier(dest, p);
    long rc = copier.Copy(dir, srcPath, "");
    if (rc < 0) return rc;
    copier.RestoreText();
    return copier.First() < 0 ? copier.First() : static_cast<long>(p.copied);
}

}  // namespace

long CopyOneDir(const char* src, const char* dst, uint32_t total, uint32_t doneBefore,
                ProgressFunction progress, void* userObject) {
    qbpkg::ClearErrorText();
    qbpkg::SafeDest dest;
    return CopyDirInto(src, dest, dst, total, doneBefore, progress, userObject);
}

long CopyOneDirInto(const char* src, int dstFd, const char* dstShown, uint32_t total, uint32_t doneBefore,
                    ProgressFunction progress, void* userObject, size_t* written) {
    qbpkg::ClearErrorText();
    qbpkg::SafeDest dest;
    dest.SetMarkEvery(true);
    const char* shown = dstShown ? dstShown : "";
    long rc = dest.OpenAt(dstFd, shown) ? CopyDirInto(src, dest, shown, total, doneBefore, progress, userObject)
                                        : KX_ERROR_MKDIR;
    if (written) *written = dest.Written();
    return rc;
}
