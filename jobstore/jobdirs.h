// The client directory tree: <root>/<e-mail>/{Inbox,Sent,Incoming,Outgoing}/<job id>/..., and the
// shared <root>/Drafts (addressed with an empty e-mail part).
//
// Job identifiers and e-mail addresses become directory names, so every function that builds a
// path refuses names that are not a single plain path component; such a call writes an empty path
// and returns a negative value. Every recursive delete stays strictly inside the client root and
// never follows a symbolic link.
#pragma once

#include <cstddef>

#include "jobstru.h"

// Job locations (index into gJobLocationStrings).
constexpr int JOB_LOC_INBOX = 0;
constexpr int JOB_LOC_SENT = 1;
constexpr int JOB_LOC_INCOMING = 2;
constexpr int JOB_LOC_OUTGOING = 3;
constexpr int JOB_LOC_DRAFTS = 4;
constexpr int kJobLocationCount = 5;
// "Inbox", "Sent", "Incoming", "Outgoing", "Drafts".
extern const char* const gJobLocationStrings[kJobLocationCount];

// Job file names.
constexpr const char* kJobInfoFile = "info";
constexpr const char* kJobInfoBakFile = "info.bak";
constexpr const char* kJobStateFile = "info.state";
constexpr const char* kJobLetterFile = "letter";
constexpr const char* kJobDataFile = "data";
constexpr const char* kJobFilesFolder = "files";

// The longest client root whose every job folder entry fits the path buffers (kJobPathSize, its
// terminator included): root "/" e-mail (255) "/" folder (8) "/" job id (100) "/" name (255). A deeper
// root would leave some accounts' messages, or all of them, without a path.
constexpr size_t kMaxClientRootBytes = kJobPathSize - 1 - (1 + 255 + 1 + 8 + 1 + (kJobIdSize - 1) + 1 + 255);

// 1 when name is one non-empty path component: no '/', no control character (below 0x20, or 0x7F),
// not "." or "..", at most 255 bytes. Else 0.
int IsValidPathComponent(const char* name);
// 1 for an account's e-mail that can name its folder in the client root: a path component with an '@' that
// does not begin with '.', so it can never be one of the root's own names (Drafts, the accounts file, the
// logs, the lock file, the hand-over folder, a removal or temporary's leftover).
int IsAccountFolderName(const char* email);
// 1 when id is non-empty and all decimal digits (at most 100). Else 0.
int IsServerJobId(const char* id);
// 1 when email is empty or a valid path component.
int IsValidEmailPart(const char* email);

// Paths. Each writes NUL-terminated text into out (outSize bytes, callers give 2048) and returns
// 0, or -1 (out set to "") when a name is refused or the path would not fit.
// Folder: root/email/folder (empty e-mail: root//folder).
int GetFolderPath(const char* root, const char* email, const char* folder, char* out,
                  size_t outSize = 2048);
int GetJobDirPath(const char* root, const char* email, const char* folder, const char* jobId,
                  char* out, size_t outSize = 2048);
int GetJobFilePath(const char* root, const char* email, const char* folder, const char* jobId,
                   const char* fileName, char* out, size_t outSize = 2048);

// Makes sure the root (created with mode 0700, parents 0755) and the account's directory with its
// four folders (0755) exist, then makes the root the current directory (ends the process with
// status 1 when it cannot be entered). 0, or -1 when the e-mail is refused (nothing created) or a
// link or other non-folder stands at the account's name or one of its folders (never followed).
// An empty e-mail creates only the root.
int InitAccountDirectories(const char* root, const char* email);
// 1 when path lies below root (path begins with root and '/') and every part of it below root that
// exists is a real folder (never a link, whatever it points at); parts still missing are fine. 0 else.
// Folders are made below root only after this holds, so none is made or written outside through a link.
int IsRealFolderPathBelowRoot(const char* root, const char* path);

// Deletes root/email and everything in it. 0, or negative (-1 refused name / outside the root,
// else a negative errno).
int RemoveAccountDirectory(const char* root, const char* email);
// Deletes root/email/folder/jobId and everything in it. Same results.
int RemoveJobDir(const char* root, const char* email, const char* folder, const char* jobId);
// Deletes path and everything in it when path lies strictly below root (after resolving the
// parents' links; the last component itself is never followed: a link is removed as a link).
// A folder goes as KXSafelyRmTreeAt removes it. 0; -1 when refused; else a negative errno.
int RemoveTreeBelowRoot(const char* root, const char* path);

// Moves a job's info, info.state, letter and data (removed instead when dropData is 1) from
// oldDir into oldDir/../../folder/newId and removes oldDir when it is then empty.
// 0; -1 when a name is refused or oldDir is not a real directory below KXRootDir (nothing moved);
// -280 when the target folder is unusable; -290 when oldDir cannot be removed at the end.
// The old info is removed only after its copy is complete.
int MoveJobDirRelatively(const char* newId, const char* oldDir, const char* folder, int dropData);
// Does nothing; returns 0.
int MoveJobDirBetween();
