#include "jobdirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client_globals.h"
#include "package_dest.h"
#include "helpers.h"
#include "jobfiles.h"
#include "js_log.h"
#include "kxos.h"

const char* const gJobLocationStrings[kJobLocationCount] = {"Inbox", "Sent", "Incoming", "Outgoing",
                                                             "Drafts"};

namespace {

const char* const kAccountFolders[] = {"Inbox", "Sent", "Incoming", "Outgoing"};

int Refuse(char* out, size_t outSize) {
    if (out && outSize) out[0] = '\0';
    return -1;
}

bool Fits(int n, size_t size) { return n >= 0 && static_cast<size_t>(n) < size; }

// Canonical absolute path of an existing path, or "".
std::string RealPath(const char* path) {
    char buf[PATH_MAX];
    if (!path || !*path || !realpath(path, buf)) return "";
    return buf;
}

bool StrictlyBelow(const std::string& path, const std::string& root) {
    if (root.empty() || path.size() <= root.size()) return false;
    if (path.compare(0, root.size(), root) != 0) return false;
    return root == "/" || path[root.size()] == '/';
}

bool Below(const std::string& path, const std::string& root) {
    return path == root || StrictlyBelow(path, root);
}

// Removes what a writer killed mid-rewrite left in a job directory (its temporary files only), so the
// directory can go once its own files have moved.
void RemoveLeftTemporaries(const char* dirPath) { KXRemoveStaleTemporaries(dirPath); }

void MakeDirIfMissing(const char* path, int mode) {
    struct stat st;
    if (stat(path, &st) != 0) mkdir(path, static_cast<mode_t>(mode));
}

// Creates the parents of path (0755), not path itself.
void MakeParents(const char* path) {
    std::string p(path);
    for (size_t i = 1; i < p.size(); ++i) {
        if (p[i] != '/') continue;
        std::string prefix = p.substr(0, i);
        MakeDirIfMissing(prefix.c_str(), 0755);
    }
}

}  // namespace

int IsValidPathComponent(const char* name) {
    if (!name || !*name) return 0;
    size_t n = strnlen(name, 256);
    if (n > 255) return 0;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p)
        if (*p == '/' || *p < 0x20 || *p == 0x7F) return 0;
    return 1;
}

int IsAccountFolderName(const char* email) {
    return IsValidPathComponent(email) && email[0] != '.' && strchr(email, '@') != nullptr ? 1 : 0;
}

int IsServerJobId(const char* id) {
    if (!id || !*id) return 0;
    size_t n = 0;
    for (const char* p = id; *p; ++p, ++n)
        if (*p < '0' || *p > '9' || n >= 100) return 0;
    return 1;
}

int IsValidEmailPart(const char* email) {
    return (email && (*email == '\0' || IsValidPathComponent(email))) ? 1 : 0;
}

int GetFolderPath(const char* root, const char* email, const char* folder, char* out,
                  size_t outSize) {
    if (!out || outSize == 0) return -1;
    if (!root || !*root || !IsValidEmailPart(email) || !IsValidPathComponent(folder)) {
        DBG(40, "refused folder path for [%s] [%s]\n", email ? email : "", folder ? folder : "");
        return Refuse(out, outSize);
    }
    if (!Fits(snprintf(out, outSize, "%s/%s/%s", root, email, folder), outSize))
        return Refuse(out, outSize);
    return 0;
}

int GetJobDirPath(const char* root, const char* email, const char* folder, const char* jobId,
                  char* out, size_t outSize) {
    if (!out || outSize == 0) return -1;
    if (!IsValidPathComponent(jobId)) {
        DBG(40, "refused job id [%s]\n", jobId ? jobId : "");
        return Refuse(out, outSize);
    }
    if (GetFolderPath(root, email, folder, out, outSize) != 0) return -1;
    size_t used = strlen(out);
    if (!Fits(snprintf(out + used, outSize - used, "/%s", jobId), outSize - used))
        return Refuse(out, outSize);
    return 0;
}

int GetJobFilePath(const char* root, const char* email, const char* folder, const char* jobId,
                   const char* fileName, char* out, size_t outSize) {
    if (!out || outSize == 0) return -1;
    if (!IsValidPathComponent(fileName)) return Refuse(out, outSize);
    if (GetJobDirPath(root, email, folder, jobId, out, outSize) != 0) return -1;
    size_t used = strlen(out);
    if (!Fits(snprintf(out + used, outSize - used, "/%s", fileName), outSize - used))
        return Refuse(out, outSize);
    return 0;
}

int InitAccountDirectories(const char* root, const char* email) {
    if (!root || !*root || !IsValidEmailPart(email)) {
        DBG(40, "refused account directory [%s]\n", email ? email : "");
        return -1;
    }
    struct stat st;
    if (stat(root, &st) != 0) {
        MakeParents(root);
        mkdir(root, 0700);  // the client's private tree: messages, accounts, log
    }
    if (chdir(root) != 0) {
        DBG(40, "chdir [%s] failed\n", root);
        exit(1);
    }
    if (!*email) return 0;
    char path[kJobPathSize];
    if (!Fits(snprintf(path, sizeof path, "%s/%s", root, email), sizeof path)) return -1;
    // The account's folders are made only inside a real folder, relative to it, and each must be a real
    // folder: a link or file planted at any of the names is refused, never followed out of the root.
    (void)mkdir(path, 0755);
    int accountFd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (accountFd < 0) {
        DBG(40, "refused account directory [%s]: not a folder\n", path);
        return -1;
    }
    int result = 0;
    for (const char* folder : kAccountFolders) {
        struct stat st;
        if ((mkdirat(accountFd, folder, 0755) != 0 && errno != EEXIST) ||
            fstatat(accountFd, folder, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
            DBG(40, "refused account folder [%s/%s]\n", path, folder);
            result = -1;
        }
    }
    close(accountFd);
    return result;
}

int IsRealFolderPathBelowRoot(const char* root, const char* path) {
    if (!root || !*root || !path) return 0;
    std::string r(root);
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    std::string p(path);
    if (p.compare(0, r.size(), r) != 0 || p.size() <= r.size() + 1 || (r != "/" && p[r.size()] != '/')) return 0;
    std::string prefix = r;
    size_t i = r.size();
    while (i < p.size()) {
        while (i < p.size() && p[i] == '/') ++i;
        size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        if (j == i) break;
        std::string part = p.substr(i, j - i);
        if (part == "." || part == "..") return 0;
        prefix += (prefix == "/" ? "" : "/") + part;
        struct stat st;
        if (lstat(prefix.c_str(), &st) != 0) return errno == ENOENT ? 1 : 0;
        if (!S_ISDIR(st.st_mode)) return 0;
        i = j;
    }
    return 1;
}

int RemoveTreeBelowRoot(const char* root, const char* path) {
    std::string rroot = RealPath(root);
    if (rroot.empty() || !path || !*path) return -1;
    std::string p(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
    if (!IsValidPathComponent(last.c_str())) {
        DBG(40, "refused to delete [%s]\n", path);
        return -1;
    }
    std::string rparent = RealPath(parent.c_str());
    if (rparent.empty() || !Below(rparent, rroot)) {
        DBG(40, "refused to delete [%s]: outside [%s]\n", path, root);
        return -1;
    }
    int parentFd = open(rparent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0) return -errno;
    struct stat st;
    int result;
    if (fstatat(parentFd, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        result = -errno;
    } else if (!S_ISDIR(st.st_mode)) {
        result = unlinkat(parentFd, last.c_str(), 0) == 0 ? 0 : -errno;
    } else {
        // Renamed first (under a name only a removal makes, never over a neighbour), so a scan never
        // sees a half-deleted job or account under its own name.
        result = KXSafelyRmTreeAt(parentFd, last.c_str());
    }
    close(parentFd);
    return result;
}

int RemoveAccountDirectory(const char* root, const char* email) {
    if (!root || !*root || !email || !IsValidPathComponent(email)) {
        DBG(40, "refused to remove account directory [%s]\n", email ? email : "");
        return -1;
    }
    char path[kJobPathSize];
    if (!Fits(snprintf(path, sizeof path, "%s/%s", root, email), sizeof path)) return -1;
    return RemoveTreeBelowRoot(root, path);
}

int RemoveJobDir(const char* root, const char* email, const char* folder, const char* jobId) {
    char path[kJobPathSize];
    if (GetJobDirPath(root, email, folder, jobId, path, sizeof path) != 0) return -1;
    return RemoveTreeBelowRoot(root, path);
}

int MoveJobDirRelatively(const char* newId, const char* oldDir, const char* folder, int dropData) {
    if (!IsValidPathComponent(newId) || !IsValidPathComponent(folder) || !oldDir || !*oldDir) {
        DBG(40, "refused to move [%s] to [%s]/[%s]\n", oldDir ? oldDir : "", folder ? folder : "",
            newId ? newId : "");
        return -1;
    }
    struct stat st;
    std::string old = RealPath(oldDir);
    if (lstat(oldDir, &st) != 0 || !S_ISDIR(st.st_mode) || old.empty()) {
        DBG(40, "refused to move [%s]: not a job directory\n", oldDir);
        return -1;
    }
    // Without a client root there is nothing to keep the move inside.
    std::string rroot = RealPath(KXRootDir);
    if (rroot.empty() || !StrictlyBelow(old, rroot)) {
        DBG(40, "refused to move [%s]: outside [%s]\n", oldDir, KXRootDir);
        return -1;
    }
    // The named folder of the same account: oldDir/../../folder/newId.
    size_t a = old.rfind('/');
    size_t b = a == std::string::npos || a == 0 ? std::string::npos : old.rfind('/', a - 1);
    if (b == std::string::npos) return -1;
    std::string account = b == 0 ? "" : old.substr(0, b);
    if (!Below(account, rroot)) return -1;
    char newDir[kJobPathSize];
    if (!Fits(snprintf(newDir, sizeof newDir, "%s/%s/%s", account.c_str(), folder, newId),
              sizeof newDir))
        return -1;
    if (old == newDir) return 0;  // moving onto itself would copy info over itself, then delete it

    mkdir(newDir, 0755);
    // Only a real folder of our own below the root takes the files: a link planted at the new name (or
    // a folder of the path that is a link) would carry them out of the client's tree.
    struct stat nst;
    if (lstat(newDir, &nst) != 0 || !S_ISDIR(nst.st_mode) || access(newDir, R_OK) != 0 ||
        !StrictlyBelow(RealPath(newDir), rroot)) {
        DBG(40, "error MkDir dir [%s]\n", newDir);
        return KX_ERROR_MKDIR;
    }
    char from[kJobPathSize], to[kJobPathSize];
    auto paths = [&](const char* name) {
        return Fits(snprintf(from, sizeof from, "%s/%s", old.c_str(), name), sizeof from) &&
               Fits(snprintf(to, sizeof to, "%s/%s", newDir, name), sizeof to);
    };
    auto moveFile = [&](const char* name) {
        if (!paths(name)) return;
        if (rename(from, to) != 0) {
            DBG(40, "error rename [%s] to [%s]\n", from, to);
            DbgPerror("rename");
        }
    };
    if (paths(kJobInfoFile)) {
        // Copied whole (info outgrew the small-file copy) and in one step, so the new directory never
        // holds a torn info even when the move is cut short.
        if (CopyJobInfoFile(from, to) == 0)
            unlink(from);
        else
            DBG(40, "CopySmallFile [%s] to [%s] failed\n", from, to);
    }
    if (paths(kJobStateFile) && access(from, R_OK) == 0) moveFile(kJobStateFile);
    // A backup left by a cut-short save goes with the job, so the old folder never comes back from it.
    if (paths(kJobInfoBakFile) && lstat(from, &st) == 0 && S_ISREG(st.st_mode)) moveFile(kJobInfoBakFile);
    moveFile(kJobLetterFile);
    if (dropData) {
        if (paths(kJobDataFile)) unlink(from);
    } else {
        moveFile(kJobDataFile);
    }
    RemoveLeftTemporaries(old.c_str());
    if (rmdir(old.c_str()) != 0) {
        DBG(40, "error RmDir dir [%s]\n", old.c_str());
        return KX_ERROR_RMDIR;
    }
    return 0;
}

int MoveJobDirBetween() { return 0; }
