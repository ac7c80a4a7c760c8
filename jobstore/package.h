// The package file ("data"): one message's letter and attachments behind a header that lists them.
//
// Layout: a little-endian header (uint16 count; per entry uint16 name length with NUL, the name
// with '/' written as '\', uint32 size), then each entry's data in order. Entry 0 is the letter.
// A folder entry's name starts with '\' and its data is a folder stream: "QB", a 'd' root record,
// 'd' / 'f' records depth first (big-endian uint32 lengths and sizes, paths relative to the
// folder's parent with '\' as separator), and a final 'e'.
//
// A package is other people's data. The readers never write outside the destination folder:
// names with absolute or ".." parts, over-long paths, stream records outside their entry's folder
// and links, FIFOs or devices in the way are refused, never cut or followed; every file is written
// as a new file and renamed into place (see package_dest.h), never over the package being read.
// A refused entry is left out and the others are still written. On reading, '\' in an outer file
// name is an ordinary character. The writer refuses what the format cannot carry (a name holding
// '\', a file of 4 GiB or more, a package of 2^31 bytes or more) instead of cutting it.
//
// All functions return 0 (or a length) on success and a negative code on failure; the failing
// call also leaves a readable reason in GetPackageErrorText() on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "jobstru.h"  // ProgressFunction, JobStru, MsgAttachmentInfo

constexpr int kMaxPackageEntries = 51;         // the letter and 50 attachments
constexpr int kPackageNameSize = 2049;         // an entry's name with its NUL
constexpr uint32_t kMaxStreamPathLen = 2048;   // a path inside a folder stream, no NUL
constexpr uint64_t kMaxPackageDataSize = 0x7FFFFFFE;  // entries together, 2^31 - 2 bytes

// Writes the package at outPath from count absolute paths (path 0: the letter file). sizes[i] is
// the caller's measure of entry i (a folder: its files together); they decide the size limit and
// the progress total and are replaced by the sizes really written on success. Progress comes at
// least every MiB and every 100 ms of copying. *cancel (may be null) is polled after each piece
// copied; -1 stops the packing. The package appears under outPath only when it is complete; on
// any failure nothing is left there, and an unfinished package an earlier crash left beside
// outPath is removed (one a packer still writes, which it holds locked, stays).
// Result: the package length, or -1 (more than 51 entries), KX_ERROR_ACCESS (an entry cannot be
// examined or cannot be carried: a '\' in its name, a link to a folder, a dangling link, not a
// file or folder), KX_ERROR_PACKAGE_TOO_LARGE, KX_ERROR_FILE_OPEN (a file cannot be opened or a
// folder stream failed, a folder inside included: one that cannot be opened or listed fails the
// packing, never travels empty), KX_ERROR_SEEK, KX_ERROR_CANCELLED, KX_ERROR_DISK_WRITE (also when
// the package cannot be flushed to the disk).
int PackFiles(const char* outPath, int count, const char* const* paths, uint32_t* sizes,
              ProgressFunction progress, void* userObject, int* cancel);

// Writes the folder stream of parent + "/" + name at the stream's position (depth 0: magic, root
// record and end byte around the records). done/total feed the progress percentage. Result: the
// bytes written, or a negative code (-1 a file not opened, -4 a file shrank, -5 an item not
// examined / not carried / a write failed, -6 a subfolder failed, KX_ERROR_PACKAGE_TOO_LARGE).
int PackageDir(FILE* stream, const char* parent, const char* name, int depth,
               ProgressFunction progress, void* userObject, uint64_t done, uint64_t total);

// Reads the header at the stream's position (offset 0) into count, names and sizes (51 entries).
// Result: the header length, or -2 (cut in the count or a name length, or a count above 51 or a
// name length of 0 or above 2049), -3 (cut in a name, or a name without its NUL), -4 (cut in a
// size). Nothing is stored beyond 51 entries and 2049-byte names.
int ReadPackedFileHeader(FILE* stream, uint16_t* count, char (*names)[kPackageNameSize],
                         uint32_t* sizes);

// True when a received entry's name can stand in the message's attachment list: a name holding a line
// end cannot be kept there. Listing and extraction both pass over exactly the entries this refuses, so
// nothing lands in a message's files that its list does not show.
bool IsListableEntryName(const char* name);

// Writes every entry but the letter into destDir. An entry whose name is not listable (see
// IsListableEntryName) is passed over without counting as a refusal. An entry that is refused (its name, something in
// its way, a damaged folder stream) is left out and the later entries are still written; the
// result is then the first refusal's code and GetPackageErrorText() names that entry. A failing
// disk (-5) or a package that ends early (-4) stops at once. Result: 0, or -1 (package not
// opened), -2 (bad header or an entry name refused), -3 (a file not created: a link, FIFO, device
// or folder in the way, or the package itself), -4 (package ended inside an entry), -5 (a file not
// written), KX_ERROR_PACKAGE_TOO_LARGE (header and data pass 2^31 - 1 bytes; checked before
// anything is written), or a folder stream's code (see UnpackageDir; -10 also when a record lies
// outside the entry's folder).
// A real folder already standing at a folder entry's name, or at one of its folder records, is refused (-6).
int ExtractPackedFiles(const char* destDir, const char* packagePath, ProgressFunction progress,
                       void* userObject);

// ExtractPackedFiles into a folder the user chose and agreed to have replaced into, open at destFd (read
// through a copy, never closed here; destShown names it in texts). It was opened once, when it was
// chosen, so nothing put at its path since is written to. A real folder already standing at a folder
// entry's name, or at one of its folder records, is written into as a copy would: what it holds beside
// the package's files stays. Every file made at a free name is write-only until it is whole, so a kill
// never leaves a short file there that looks like a whole one. *written (may be null): the files put in
// place and folders made, 0 when nothing at all could be written. Result as ExtractPackedFiles (-3 also
// when destFd is no folder).
int ExtractPackedFilesInto(int destFd, const char* destShown, const char* packagePath, ProgressFunction progress,
                           void* userObject, size_t* written = nullptr);

// Recreates the folder stream at the stream's position under destDir. Result: the stream's
// length, or -10 (bad magic, a first record that is not one folder, or a later record outside
// it), -1 (bad record type, a file not created), -2 (path too long or refused), -4 (cut), -5 (not
// written), -6 (folder not created, an existing one included).
int UnpackageDir(FILE* stream, const char* destDir, ProgressFunction progress, void* userObject,
                 uint64_t done, uint64_t total);

// Fills job's attachment list (made when missing) with entries 1..count-1 of the header, names as
// they stand (readers of the list check them), except a name the job's info file cannot hold (one with
// a line end): that entry is left out, so the rest of the list can still be saved, and counted in
// *leftOut when given (with the first such name, as it stands, in *firstLeftOut).
// Result: 0, -1 (package not opened), -2 (bad header).
int ExtractAttachmentInfoFromPackage(const char* packagePath, JobStru* job, int* leftOut = nullptr,
                                     std::string* firstLeftOut = nullptr);

// Writes entry 0's data to letterPath, as a new file synced and renamed over the old; of a letter
// longer than kJobLetterFileMax only kJobLetterFileMax + 1 bytes (the reader shows it cut). Result: 0,
// -1 (package not opened), -2 (bad header or no entry), -3 (letter not created), -4 (package cut),
// -5 (letter not written).
int ExtractLetterFromPackage(const char* packagePath, const char* letterPath);

// The reason of this thread's last package failure ("" when none yet).
const char* GetPackageErrorText();

// Does nothing.
void TestRecursive();
