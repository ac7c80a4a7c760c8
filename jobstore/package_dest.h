// Writing received files into a destination folder that may already hold anything.
//
// The one way received files reach the disk, for extraction from a package and for copies from a
// message's files folder alike:
// - every folder below the destination is reached through folder descriptors opened with
//   O_NOFOLLOW | O_DIRECTORY, so a link planted anywhere on the way is never followed;
// - a file whose name is free is created there (O_CREAT | O_EXCL | O_NOFOLLOW relative to the held
//   folder, so nothing that stands anywhere is written through); a large one, and in a folder the
//   user chose every one, is write-only until complete, so a crash leaves a file a later reader knows
//   as cut short (IsCutShort), and a later unpack replaces whatever a crash left; a file that replaces
//   another is written under a
//   locked temporary name (KXCreateTemporaryAt) and renamed into place when complete, so a hard
//   link or an existing file is replaced, never written through, and a crash leaves it whole;
//   the new file never has execute permission;
// - a link, FIFO, socket, device or folder standing at a file's name, and anything but a real folder
//   standing at a folder's, is refused with a text naming what stands there, and so is the file the
//   caller protects (the package being read);
// - the descriptors held stay bounded whatever the depth, and each record costs O(1) in its
//   depth beyond reading its path: the folder chain in use is kept and left through "..", each
//   step checked against the folder it must reach.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include <string>
#include <string_view>
#include <vector>

#include "package_io.h"

namespace qbpkg {

class SafeDest {
public:
    // Opens destDir (created with mode 0755 first when create). False with the text set.
    bool Open(const char* destDir, bool create);
    // Writes into the folder open at folderFd (a copy of the descriptor is kept; the caller's stays
    // its own), shown in texts as shown. A folder the user chose is opened once, when chosen, and
    // reached only through that descriptor from then on: whatever is put at its path afterwards
    // (a link to someone else's folder, say) is never written to. False with the text set.
    bool OpenAt(int folderFd, const char* shown);
    bool IsOpen() const { return root_.Valid(); }
    int RootFd() const { return root_.Get(); }
    const std::string& Dir() const { return dir_; }
    // Every file through a temporary renamed into place, free name or not: for single files whose
    // readers must never meet a cut-short one (a letter), where speed does not matter.
    void SetWholeOnly(bool on) { wholeOnly_ = on; }
    // Every file created at a free name carries the cut-short mark until Commit, whatever its size:
    // for a folder the user chose, where a kill must never leave a short file that looks whole
    // beside the user's own files. Costs a mode change per file, so not for the message's own
    // files folder, which its still standing package refills after a crash.
    void SetMarkEvery(bool on) { markEvery_ = on; }
    // Files put in place and folders made so far (over every Open).
    size_t Written() const { return written_; }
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
        bool direct = false;  // written under its final name, created by this writer
        bool marked = false;  // created write-only, the cut-short mark, until Commit
        std::string tmp;
        std::string leaf;
        std::string rel;
    };
    // Creates the file to write: at a free name the file itself, else (after checking what stands
    // there) a temporary to be renamed over it. size is what will be written, when known. False with
    // the text set.
    static constexpr uint64_t kUnknownSize = ~0ull;
    bool BeginFile(std::string_view rel, File* f, uint64_t size = kUnknownSize);
    // Puts the finished file in place with its final mode. False with the text set (the temporary,
    // or the file this writer created, is gone).
    bool Commit(File* f);
    void Discard(File* f);
    // True for the name of a temporary file BeginFile makes (left behind only by a crash).
    static bool IsTemporaryName(const char* name);
    // A file created at a free name whose data takes more than kMarkAbove bytes (or an unknown
    // amount), or any file with SetMarkEvery, is write-only for its owner (and for nobody else) until
    // Commit: a crash leaves it so. True for such a file: no reader takes it for a whole one, and a
    // later unpack replaces it like any file. Otherwise a smaller file gets its final mode at once (a
    // mode change costs as much as writing it): it is whole a few microseconds after its creation, and
    // a crash inside that window leaves it short under its name until the unpack that its still
    // standing package gets replaces it.
    static constexpr mode_t kCutShortMode = 0200;
    static constexpr uint64_t kMarkAbove = 64 * 1024;
    static bool IsCutShort(const struct ::stat& st);

private:
    // False with the text set when what stands at f's name must not be replaced.
    bool CheckStanding(const File* f, const struct ::stat& st);
    // Creates f's named temporary, after sweeping its folder once of those killed writers left.
    bool NamedTemporary(File* f);
    void SweepOnce(int folder);
    static mode_t FinalMode();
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
    bool wholeOnly_ = false;
    bool markEvery_ = false;
    size_t written_ = 0;
};

}  // namespace qbpkg
