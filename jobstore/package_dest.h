// Writing received files into a destination folder that may already hold anything.
//
// The one way received files reach the disk, for extraction from a package and for copies from a
// message's files folder alike:
// - every folder below the destination is reached through folder descriptors opened with
//   O_NOFOLLOW | O_DIRECTORY, so a link planted anywhere on the way is never followed;
// - a file is created under a temporary name (O_CREAT | O_EXCL) in its own folder and renamed
//   into place when complete, so a hard link or an existing file is replaced, never written
//   through, and the new file never has execute permission;
// - a link, FIFO, socket, device or folder standing at a file's name is refused with a text
//   naming it, and so is the file the caller protects (the package being read);
// - the descriptors held stay bounded whatever the depth, and each record costs O(1) in its
//   depth beyond reading its path: the folder chain in use is kept and left through "..", each
//   step checked against the folder it must reach.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "package_io.h"

namespace qbpkg {

class SafeDest {
public:
    // Opens destDir (created with mode 0755 first when create). False with the text set.
    bool Open(const char* destDir, bool create);
    bool IsOpen() const { return root_.Valid(); }
    int RootFd() const { return root_.Get(); }
    const std::string& Dir() const { return dir_; }
    // A file that is never replaced (the package being read).
    void Protect(dev_t dev, ino_t ino) { protected_.push_back({dev, ino}); }

    // Creates the folder rel ('/'-separated plain components below the destination). With
    // reuse, a real folder already there is used as it is; without, it is refused. False with
    // the text set.
    bool MakeFolder(std::string_view rel, bool reuse);

    // A file being written: `fd` is open on the temporary file until Commit or Discard, which
    // must come before the next call on the SafeDest.
    struct File {
        UniqueFd fd;
        int parent = -1;
        std::string tmp;
        std::string leaf;
        std::string rel;
    };
    // Checks what stands at rel and creates the temporary file. False with the text set.
    bool BeginFile(std::string_view rel, File* f);
    // Renames the finished file into place. False with the text set (the temporary is gone).
    bool Commit(File* f);
    void Discard(File* f);
    // True for the name of a temporary file BeginFile makes (left behind only by a crash).
    static bool IsTemporaryName(const char* name);

private:
    struct Level {
        std::string name;
        dev_t dev;
        ino_t ino;
    };
    struct Id {
        dev_t dev;
        ino_t ino;
    };
    // The folder holding rel's last component; -1 with the text set.
    int ParentOf(std::string_view rel, std::string_view* leaf);
    bool Up(size_t keep, std::string_view rel);
    bool Down(std::string_view name, std::string_view rel);
    int Current() const { return chain_.empty() ? root_.Get() : cur_.Get(); }

    std::string dir_;
    UniqueFd root_;
    UniqueFd cur_;              // the folder chain_.back(), when chain_ is not empty
    std::vector<Level> chain_;  // folders below the destination, outermost first
    std::vector<Id> protected_;
    std::vector<Id> swept_;  // folders already cleared of a killed writer's temporaries
};

}  // namespace qbpkg
