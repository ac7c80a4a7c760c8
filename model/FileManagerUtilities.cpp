/*
 * Makes one folder, after its missing parents if asked, and treats anything already at the path as
 * a failure.
 */
#include "FileManagerUtilities.h"

#include <QFile>

#include <cerrno>
#include <string>
#include <sys/stat.h>

#include "kxos.h"

bool CreateDirectoryAtNativePath(const char* path, bool createParents) {
    if (!path || !*path) return false;
    struct stat st;
    if (lstat(path, &st) == 0) return false;
    if (createParents) {
        std::string parent(path);
        while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
        // Trailing slashes are gone by now, so "/a/b/" gives the parent "/a"; for "/a" the slash
        // is at 0 and no parent is made.
        size_t slash = parent.rfind('/');
        if (slash != std::string::npos && slash > 0) {
            parent.resize(slash);
            if (KXMkDirParents(parent.c_str(), 0755) != 0) return false;
        }
    }
    return KXMkDir(path, 0755) == 0;
}

bool CreateDirectoryAtPath(const QString& path, bool createParents) {
    return CreateDirectoryAtNativePath(QFile::encodeName(path).constData(), createParents);
}
