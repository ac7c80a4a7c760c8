// The portability layer: thin wrappers over the platform for files, folders, time, sleep and threads.
// Plain wrappers return their platform call's result with its own convention (0 / -1 with errno set, a
// stream or nullptr, a count). Nothing here logs or keeps hidden state (beyond a counter that keeps
// temporary names apart when the system gives no random bytes, and a lock failure tests can set);
// locks are taken only on files this layer creates or removes itself; every member is
// thread-safe (reentrant forms of the time conversions, no static buffers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>

// ---- sleep and clock ----
// Sleeps the whole time (resumed after signals); returns 0.
int KXSleep(unsigned int seconds);
// Sleeps the given milliseconds (resumed after signals, no 32-bit overflow); returns 0.
int KXMilliSleep(unsigned int milliseconds);
int KXGetTimeOfDay(struct timeval* tv);
int KXSetTimeOfDay(const struct timeval* tv);
// The kernel's coarse clock, the one a change's file time is taken from. Read before a file is, it
// tells which of the file's times may still change unseen (KXTimeClearlyBefore).
struct timespec KXFileClockNow();
// True when the file time t lies before reading by at least the granule its file system keeps (whole
// seconds on ext4 with small inodes, ext2 and ext3, two seconds on FAT, 10 ms for some), so that no change
// made at or after the reading can have got it. A change made after a reading may get a time up to a
// granule before it (a save at x.5 after a read at x.2 is stamped x.0): a file whose time is not clearly
// before a reading taken before it was read may have changed since without a new time, and is read
// again. The granule is never larger than the largest power of ten dividing the time's nanoseconds, and
// a time in whole seconds may come from two-second FAT.
bool KXTimeClearlyBefore(const struct timespec& t, const struct timespec& reading);

// ---- text ----
int KXStrNCaseCmp(const char* a, const char* b, size_t n);
int KXSnprintf(char* buffer, int size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// ---- streams ----
FILE* KXFOpen(const char* path, const char* mode);
int KXFseek(FILE* stream, long offset, int origin);
long KXFTell(FILE* stream);
int KXFileNo(FILE* stream);
// fgetc's result unchanged: 0..255, or EOF (-1) at end of file / on error.
int KXFGetc(FILE* stream);
int KXFPutc(int c, FILE* stream);
char* KXFGets(char* buffer, int size, FILE* stream);
int KXFPuts(const char* text, FILE* stream);
int KXFPrintf(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
size_t KXFRead(void* buffer, size_t itemSize, size_t itemCount, FILE* stream);
size_t KXFWrite(const void* buffer, size_t itemSize, size_t itemCount, FILE* stream);
int KXFClose(FILE* stream);
FILE* KXPipeOpen(const char* command, const char* mode);
int KXPipeClose(FILE* stream);

// ---- descriptors and paths ----
int KXOpen(const char* path, int flags, int mode);
int64_t KXLSeek(int fd, int64_t offset, int origin);
int KXUnlink(const char* path);
int KXDup(int fd);
int KXAccess(const char* path, int mode);
int KXStat(const char* path, struct stat* st);
int KXFStat(int fd, struct stat* st);
// Truncates (or extends) the file to length bytes; 0 or -1.
int KXTruncate(const char* path, int64_t length);
int KXChMod(const char* path, int mode);   // mode cut to 16 bits
int KXMkDir(const char* path, int mode);   // mode cut to 16 bits; callers pass 0755
int KXRmDir(const char* path);
int KXChDir(const char* path);
char* KXGetCwd(char* buffer, size_t size);
int KXFsync(int fd);
int KXGetPid(void);

// Creates path and its missing parents (each new folder with mode); 0 when it exists as a folder
// afterwards, -1 otherwise (errno set).
int KXMkDirParents(const char* path, int mode);

// ---- fixed hooks ----
int KXFSInit(void);
int KXGetFlagMode(void);
int KXGetMode(int mode);
int KXGetFlag(int flag);
int KXGetAccMode(int mode);

// ---- files with behaviour of their own ----
// Size in bytes as a signed 32-bit value (the low 32 bits), 0 when the path cannot be examined.
int KXFileSize(const char* path);
// The full 64-bit size, 0 when the path cannot be examined.
int64_t KXFileSize64(const char* path);
// Last modification in seconds since 1970, 0 when the path cannot be examined.
time_t KXGetFileModifyTime(const char* path);
// Pointer into path just after its last '/', or path itself; "a/b/" gives "". Nothing is copied.
const char* KXGetFileNameFromFullPath(const char* path);
char* KXGetFileNameFromFullPath(char* path);

// Deletes a folder tree. The tree is first renamed, inside its own folder, to a name that carries
// KX_REMOVAL_PREFIX (a control character no account, job or file name the system makes or accepts can
// hold) and a random tag, never over anything that stands there, so a scan never sees a half-deleted
// tree under its own name and no neighbour ("<path>.rm", say) is ever touched. The remover holds an
// exclusive flock on the tree from before the rename until it is gone, so a tree such a remover left
// (killed part-way) is known dead by its free lock and is finished by the next removal in the same
// folder; where locks are unavailable nothing is finished that way. When the rename fails, path itself
// is deleted with KXRmDirRecursive. A path that is not a folder (a file, or a symbolic link even to a
// folder) is left alone under its own name and gives 0.
constexpr const char* KX_REMOVAL_PREFIX = ".kxrm\x01";
int KXSafelyRmDirRecursive(const char* path);
// The same for the entry name of the open folder dirFd. A tree another removal holds is left to it
// (result 0).
int KXSafelyRmTreeAt(int dirFd, const char* name);
// Finishes, in the open folder dirFd, the removals a killed remover left: only trees named with
// KX_REMOVAL_PREFIX and an exact tag, real folders, whose remover's lock is free. How many went.
int KXFinishCutRemovalsAt(int dirFd);
// Deletes a folder and everything in it. The last component of path is never followed, however the
// path is written: "link", "link/", "link//" and "link/." all name the link itself, which is left alone
// (result 0, nothing behind it deleted). A path ending in ".." or naming "/" or "." is refused with
// -EINVAL. Symbolic links inside the tree are removed as links and never followed; folders inside the
// tree that deny entry or deletion are made accessible to their owner so their entries can go. At most
// four descriptors are open at any moment, whatever the depth of the tree. Results: 0 when the tree is
// gone, or when path is not a folder (nothing deleted); otherwise the negated errno of the first failure
// (-ENOENT, i.e. -2, for a missing path; -EACCES, -ENOTEMPTY, ...).
int KXRmDirRecursive(const char* path);
// Deletes the entry name (one path component) of the open folder dirFd: a folder with everything in it,
// as KXRmDirRecursive does, anything else (a link included) as an entry. 0 or the negated errno.
int KXRmTreeAt(int dirFd, const char* name);

// ---- locks ----
// flock(2), unless a test made every lock fail with a given errno (KXSetLockFailureForTesting).
int KXFlock(int fd, int operation);
// 0 restores real locks; ENOLCK or EOPNOTSUPP imitate a network home whose lock service is gone.
void KXSetLockFailureForTesting(int err);
// True for an errno that says this file system cannot lock at all (rather than "someone holds it").
bool KXLocksUnavailable(int err);

// Replaces the file at path with exactly len bytes of data, so that a kill, a full disk or a power cut
// leaves either the old file whole or the new one, never a mix: the bytes go into a new temporary file
// in the same folder (created with O_EXCL and mode, less the umask; see KXCreateTemporaryAt for its
// name and lock), every write is checked, the file is synced and renamed over path. A link or any
// other file standing at path is replaced, never written through. With KX_WRITE_SYNC_DIR the folder is
// synced too, so the rename itself survives a power cut. On failure the temporary file is removed and
// path is untouched. A write first sweeps the folder of the temporaries killed writers left (see
// KXRemoveStaleTemporariesAt). Where the file system cannot lock, the write goes ahead unlocked.
// Results: 0; -1 when the temporary file cannot be created; -2 when a write, the sync or the rename
// fails (errno set in both cases).
constexpr int KX_WRITE_SYNC_DIR = 1;
// Every temporary file name the system makes begins with this: a control character that no account,
// job or received file name can hold, and no user plausibly types.
constexpr const char* KX_TEMP_PREFIX = ".kxtmp\x01";
// The control character both marks above carry; a name from outside that holds it is refused, so no
// received file or folder is ever taken for one of this program's leftovers.
constexpr char KX_OWN_MARK = '\x01';
int KXWriteFileAtomic(const char* path, const void* data, size_t len, int mode, int flags);
// 1 when name (one path component) begins with KX_TEMP_PREFIX, else 0.
int KXIsTemporaryFileName(const char* name);
// Creates a new temporary file in dirFd for writing: KX_TEMP_PREFIX, eight letters or digits, '.', up
// to 200 bytes of hint (a reminder for whoever lists the folder). It holds an exclusive flock taken at
// once, kept until the caller closes it (after its rename), which is how a sweeper tells a live
// writer's file from a dead one; where the file system cannot lock it is made unlocked. The
// descriptor (its name in *name), or -1 with errno (nothing is left behind then).
int KXCreateTemporaryAt(int dirFd, const char* hint, int mode, std::string* name);
// A fresh name of that shape (for a file that gets its name only once it is locked).
std::string KXTemporaryName(const char* hint);
// A temporary left by a killed writer is removed the next time a writer uses its folder: a file whose
// name isOurs accepts (by default the exact shape KXCreateTemporaryAt gives), that is a regular file
// (links, folders and FIFOs stay, links are never followed), that nobody holds locked, and that is
// more than KX_TEMP_SWEEP_AGE seconds away from the clock, before or after it (so one a writer has just
// created and not yet locked stays, and one whose time lies far in the future still goes).
// Where locks are unavailable nothing is removed. Returns how many were removed.
constexpr int KX_TEMP_SWEEP_AGE = 60;
using KXTemporaryNameTest = bool (*)(const char* name);
bool KXIsOwnTemporaryName(const char* name);
int KXRemoveStaleTemporariesAt(int dirFd, KXTemporaryNameTest isOurs = KXIsOwnTemporaryName);
int KXRemoveStaleTemporaries(const char* dirPath, KXTemporaryNameTest isOurs = KXIsOwnTemporaryName);

// Opens path for appending (created 0600), only as a regular file with no other name: a link at the
// name is never followed, a FIFO never waited on, and a hard link planted at the name (which would
// have our lines, or a truncation, land in another file) is unlinked and a new file made in its place.
// With truncate the file is emptied. A descriptor, or -1 with errno.
int KXOpenAppendOwnFile(const char* path, bool truncate);

// Opens a file the system does not control for reading: never through a link at the last component,
// never blocking on a FIFO or device, only a regular file of at most maxBytes. nullptr with errno
// (ELOOP for a link, EINVAL for anything not a regular file, EFBIG for a larger file). With followLink,
// for files whose link is the owner's own choice, a link is followed but what it names is held to the
// same rules.
FILE* KXFOpenRegular(const char* path, size_t maxBytes, bool followLink = false);
// The whole of such a file into out (at most maxBytes, even when it grows while read). 0, or -1 with
// errno as KXFOpenRegular.
int KXReadRegularFile(const char* path, size_t maxBytes, std::string* out);

// Free space of the volume holding path in KB: available blocks times the volume's block size / 1024.
// 0 on success, -1 on failure (then *kb is left as the caller set it).
int KXGetFreeSpace(const char* path, unsigned long* kb);

// ---- directory walk ----
// The platform's directory stream. One thread at a time. Entries come in directory order, "." and ".."
// included. name must hold KX_DIR_NAME_SIZE bytes (longer names are cut); isDir gets 1 when the entry is
// a directory as listed (links count as 0; an untyped listing is checked without following links), else 0.
typedef DIR* KXDirectoryIterator;
constexpr int KX_DIR_NAME_SIZE = 256;
// Opens the walk and gives entry one at once; nullptr when it cannot be opened or lists nothing.
KXDirectoryIterator KXOpenDirectoryIterator(const char* path, char* name, char* isDir);
// 1 with the next entry, 0 at the end (name and isDir untouched).
int KXDirectoryIteratorNextFileName(KXDirectoryIterator it, char* name, char* isDir);
int KXDirectoryIteratorGetLastError(KXDirectoryIterator it);  // 0
int KXCloseDirectoryIterator(KXDirectoryIterator it);

// ---- time texts: "dd-mm-yyyy hh:mm:ss" (19 characters) ----
constexpr int KX_TIME_TEXT_SIZE = 20;
// Current time in UTC into dst (at least 20 bytes); 0.
int KXSerializeGmtTime(char* dst);
// The given time in UTC into dst (size bytes, cut); the count vsnprintf reports, -1 on a bad argument.
int KXFormatGmtTime(time_t t, char* dst, size_t size);
// Reads a time text into *tm (tm_mday, tm_mon from 0, tm_year from 1900, tm_hour, tm_min, tm_sec; other
// fields untouched). 0 on success; -1 when text or tm is null or the text has fewer than six fields
// (then *tm is untouched).
int KXReadGmtTime(const char* text, struct tm* tm);
// timegm: a broken-down UTC time to seconds since 1970 (-1 on failure).
time_t KXTimeGm(struct tm* tm);
// "Mmm dd yyyy" -> month * 100 + day ("Dec 31 1999" -> 1231; an unknown month gives the day alone).
int KXConvertStrTimeToInt(const char* text);

// ---- threads ----
typedef void* (*KXThreadEntry)(void*);
// Starts a joinable thread running entry(argument); stores its id in *id; 0, or -1 on failure.
int KXCreateThread(pthread_t* id, KXThreadEntry entry, void* argument);
int KXThreadDetach(pthread_t thread);
int KXThreadDetachSelf(void);
[[noreturn]] void KXThreadEnd(void);

// ---- the client's directory ----
// $XDG_DATA_HOME/Quarrybox when XDG_DATA_HOME is an absolute path, else $HOME/.local/share/Quarrybox
// (HOME from the environment, else the password database). Only computes the path; nothing is created.
// Empty when no home folder can be found.
std::string KXDefaultClientRootDir();
// The user's home folder as an absolute path without a trailing '/' ("" for "/"): $HOME when it is
// absolute, else the password database's. Empty, with found false, when neither names one.
std::string KXUserHomeDir(bool* found = nullptr);
