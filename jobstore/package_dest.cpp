// The safe writer of received files (see package_dest.h).
#include "package_dest.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kxlog.h"
#include "kxos.h"

namespace qbpkg {

namespace {

std::string Str(std::string_view v) { return std::string(v.data(), v.size()); }

const char* KindOf(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISREG(mode)) return "a file";
    return "something of an unknown kind";
}

}  // namespace

bool SafeDest::Open(const char* destDir, bool create) {
    dir_ = destDir ? destDir : "";
    chain_.clear();
    swept_.clear();
    cur_.Reset();
    if (create) (void)mkdir(dir_.c_str(), 0755);
    root_.Reset(open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_.Valid()) {
        SetErrorText("can't open the folder %s: %s", dir_.c_str(), strerror(errno));
        return false;
    }
    return true;
}

bool SafeDest::OpenAt(int folderFd, const char* shown) {
    dir_ = shown ? shown : "";
    chain_.clear();
    swept_.clear();
    cur_.Reset();
    root_.Reset();
    int err = EBADF;
    if (folderFd >= 0) {
        root_.Reset(fcntl(folderFd, F_DUPFD_CLOEXEC, 0));
        struct stat st;
        err = !root_.Valid() || fstat(root_.Get(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    }
    if (err != 0) {
        root_.Reset();
        SetErrorText("can't open the folder %s: %s", dir_.c_str(), strerror(err));
        errno = err;
        return false;
    }
    return true;
}

bool SafeDest::Up(size_t keep, std::string_view rel) {
    if (keep == chain_.size()) return true;
    if (keep == 0) {
        chain_.clear();
        cur_.Reset();
        return true;
    }
    // One open of "../.." and so on, checked against the folder it must reach: a folder moved
    // meanwhile can never lead the writer elsewhere.
    std::string up;
    for (size_t i = keep; i < chain_.size(); ++i) up += i == keep ? ".." : "/..";
    UniqueFd fd(openat(cur_.Get(), up.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    const Level& want = chain_[keep - 1];
    if (!fd.Valid() || fstat(fd.Get(), &st) != 0 || st.st_dev != want.dev ||
        st.st_ino != want.ino) {
        Refuse("can't write %s/%.*s: a folder on its way was moved meanwhile", dir_.c_str(),
               static_cast<int>(rel.size()), rel.data());
        chain_.clear();
        cur_.Reset();
        return false;
    }
    chain_.resize(keep);
    cur_ = std::move(fd);
    return true;
}

bool SafeDest::Down(std::string_view name, std::string_view rel) {
    std::string n = Str(name);
    UniqueFd fd(openat(Current(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd.Valid() || fstat(fd.Get(), &st) != 0) {
        int err = errno;
        struct stat lst;
        if (fstatat(Current(), n.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(lst.st_mode))
            Refuse("refused to write %s/%.*s: %s stands in the way at %s", dir_.c_str(),
                   static_cast<int>(rel.size()), rel.data(), KindOf(lst.st_mode), n.c_str());
        else
            SetErrorText("can't open the folder %s/%.*s: %s", dir_.c_str(),
                         static_cast<int>(rel.size()), rel.data(), strerror(err));
        errno = err;
        return false;
    }
    chain_.push_back(Level{std::move(n), st.st_dev, st.st_ino});
    cur_ = std::move(fd);
    return true;
}

int SafeDest::ParentOf(std::string_view rel, std::string_view* leaf) {
    size_t slash = rel.rfind('/');
    *leaf = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    std::string_view parent = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
    // Keep the leading folders the chain in use shares with the parent.
    size_t keep = 0, from = 0;
    while (from < parent.size() && keep < chain_.size()) {
        size_t end = parent.find('/', from);
        if (end == std::string_view::npos) end = parent.size();
        if (parent.substr(from, end - from) != chain_[keep].name) break;
        ++keep;
        from = end + 1;
    }
    if (!Up(keep, rel)) return -1;
    while (from < parent.size()) {
        size_t end = parent.find('/', from);
        if (end == std::string_view::npos) end = parent.size();
        if (!Down(parent.substr(from, end - from), rel)) return -1;
        from = end + 1;
    }
    return Current();
}

bool SafeDest::MakeFolder(std::string_view rel, bool reuse) {
    std::string_view leafView;
    int parent = ParentOf(rel, &leafView);
    if (parent < 0) return false;
    std::string leaf = Str(leafView);
    if (mkdirat(parent, leaf.c_str(), 0755) == 0) {
        ++written_;
        return true;
    }
    int err = errno;
    struct stat st;
    if (err == EEXIST && fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode) && reuse) return true;
        if (!S_ISDIR(st.st_mode)) {
            Refuse("refused to create the folder %s/%.*s: %s stands in the way", dir_.c_str(),
                   static_cast<int>(rel.size()), rel.data(), KindOf(st.st_mode));
            errno = EEXIST;
            return false;
        }
    }
    SetErrorText("can't create the folder %s/%.*s: %s", dir_.c_str(),
                 static_cast<int>(rel.size()), rel.data(), strerror(err));
    errno = err;
    return false;
}

bool SafeDest::CheckStanding(const File* f, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) {
        Refuse("refused to write %s/%s: %s stands there", dir_.c_str(), f->rel.c_str(), KindOf(st.st_mode));
        errno = EEXIST;
        return false;
    }
    for (const Id& id : protected_) {
        if (id.dev == st.st_dev && id.ino == st.st_ino) {
            Refuse("refused to write %s/%s: it would replace the package being read", dir_.c_str(),
                   f->rel.c_str());
            errno = EEXIST;
            return false;
        }
    }
    return true;
}

void SafeDest::SweepOnce(int folder) {
    struct stat pst;
    if (fstat(folder, &pst) != 0) return;
    for (const Id& id : swept_)
        if (id.dev == pst.st_dev && id.ino == pst.st_ino) return;
    swept_.push_back({pst.st_dev, pst.st_ino});
    (void)KXRemoveStaleTemporariesAt(folder);
}

bool SafeDest::NamedTemporary(File* f) {
    SweepOnce(f->parent);
    // 0666 under the umask: a received file never has execute permission.
    int fd = KXCreateTemporaryAt(f->parent, f->leaf.c_str(), 0666, &f->tmp);
    if (fd < 0) {
        const int err = errno;
        f->tmp.clear();
        SetErrorText("can't create the file %s/%s: %s", dir_.c_str(), f->rel.c_str(), strerror(err));
        errno = err;
        return false;
    }
    f->fd.Reset(fd);
    return true;
}

mode_t SafeDest::FinalMode() {
    static const mode_t mode = [] {
        // The umask as the process has it, read without changing it (umask(2) would, for every thread).
        mode_t mask = 022;
        if (FILE* fp = fopen("/proc/self/status", "re")) {
            char line[256];
            unsigned value = 0;
            while (fgets(line, sizeof line, fp))
                if (sscanf(line, "Umask: %o", &value) == 1) {
                    mask = static_cast<mode_t>(value & 0777);
                    break;
                }
            fclose(fp);
        }
        return static_cast<mode_t>(0666 & ~mask);
    }();
    return mode;
}

bool SafeDest::BeginFile(std::string_view rel, File* f, uint64_t size) {
    f->fd.Reset();
    f->tmp.clear();
    f->direct = false;
    f->marked = markEvery_ || size > kMarkAbove;
    f->rel = Str(rel);
    std::string_view leafView;
    f->parent = ParentOf(rel, &leafView);
    if (f->parent < 0) return false;
    f->leaf = Str(leafView);
    // A file under the very name of an unfinished one would be swept away by the next writer here.
    if (IsTemporaryName(f->leaf.c_str())) {
        Refuse("refused to write %s/%s: the name is kept for unfinished files", dir_.c_str(), f->rel.c_str());
        errno = EINVAL;
        return false;
    }
    // A free name is created at once (never through a link, never over anything) and written in place;
    // a large file is write-only until Commit gives it its final mode, the mark of one a crash cut short.
    int fd = wholeOnly_ ? -1
                        : openat(f->parent, f->leaf.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                                 f->marked ? kCutShortMode : FinalMode());
    if (wholeOnly_) errno = EEXIST;
    if (fd >= 0) {
        f->fd.Reset(fd);
        f->direct = true;
        return true;
    }
    if (errno != EEXIST) {
        const int err = errno;
        SetErrorText("can't create the file %s/%s: %s", dir_.c_str(), f->rel.c_str(), strerror(err));
        errno = err;
        return false;
    }
    struct stat st;
    if (fstatat(f->parent, f->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!CheckStanding(f, st)) return false;
    } else if (errno != ENOENT || !wholeOnly_) {
        SetErrorText("can't write %s/%s: %s", dir_.c_str(), f->rel.c_str(), strerror(errno));
        return false;
    }
    return NamedTemporary(f);  // replacing a file: a named temporary renamed over it
}

bool SafeDest::Commit(File* f) {
    if (f->direct) {
        int err = 0;
        bool modeSet = !f->marked || fchmod(f->fd.Get(), FinalMode()) == 0;
        if (!modeSet) {
            // A file system that keeps no modes of its own (FAT, say) may refuse the change; the file
            // is whole all the same unless it still carries the mark.
            err = errno;
            struct stat st;
            modeSet = fstat(f->fd.Get(), &st) == 0 && !IsCutShort(st);
        }
        if (!modeSet) {
            Discard(f);
        } else if (close(f->fd.Release()) != 0) {
            err = errno;
            f->direct = false;
            (void)unlinkat(f->parent, f->leaf.c_str(), 0);  // made by this call a moment ago
        } else {
            f->direct = false;
            ++written_;
            return true;
        }
        SetErrorText("can't write %s/%s: %s", dir_.c_str(), f->rel.c_str(), strerror(err));
        errno = err;
        return false;
    }
    if (f->tmp.empty()) return false;
    // A second descriptor keeps the writer's lock past the checked close until the rename is done, so a
    // sweeper never takes a finished file for a stale one.
    int keep = fcntl(f->fd.Get(), F_DUPFD_CLOEXEC, 0);
    int closed = close(f->fd.Release());
    bool ok = keep >= 0 && closed == 0 &&
              renameat(f->parent, f->tmp.c_str(), f->parent, f->leaf.c_str()) == 0;
    int err = errno;
    if (keep >= 0) close(keep);
    if (!ok) {
        (void)unlinkat(f->parent, f->tmp.c_str(), 0);
        f->tmp.clear();
        SetErrorText("can't write %s/%s: %s", dir_.c_str(), f->rel.c_str(), strerror(err));
        errno = err;
        return false;
    }
    f->tmp.clear();
    ++written_;
    return true;
}

bool SafeDest::IsTemporaryName(const char* name) { return KXIsOwnTemporaryName(name); }

bool SafeDest::IsCutShort(const struct ::stat& st) {
    return S_ISREG(st.st_mode) && (st.st_mode & 07777) == kCutShortMode;
}

void SafeDest::Discard(File* f) {
    if (f->direct && f->fd.Valid()) {
        // Only the file this writer made goes, not whatever was put at its name meanwhile.
        struct stat mine, there;
        if (fstat(f->fd.Get(), &mine) == 0 && fstatat(f->parent, f->leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
            mine.st_dev == there.st_dev && mine.st_ino == there.st_ino)
            (void)unlinkat(f->parent, f->leaf.c_str(), 0);
    }
    f->direct = false;
    f->fd.Reset();
    if (!f->tmp.empty()) (void)unlinkat(f->parent, f->tmp.c_str(), 0);
    f->tmp.clear();
}

}  // namespace qbpkg
