// Text, size, copy and Base64 helpers shared by the engine, the control-server client and the model.
// None keeps state; all run on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "jobstru.h"  // ProgressFunction

// Message-text escape for the control server: '%' -> "%%", LF -> "%n", CR -> "%r".
// Writes NUL-terminated into out (outSize bytes; 2 * strlen + 1 always suffice). 0, or -1 when the
// escaped text does not fit (out then holds "").
int UserMsgEncode(const char* text, char* out, size_t outSize);
// Undoes the escape; an unknown "%x" gives x, a trailing '%' ends the text (both logged). 0 or -1.
int UserMsgDecode(const char* text, char* out, size_t outSize);

// 1234567 -> "1,234,567" (at most 13 characters; outSize >= 14). 0, or -1 when it does not fit.
int PrintPunctuatedFileSize(uint32_t size, char* out, size_t outSize = 14);
// "%d bytes", "%2.2f KB", "%2.2f MB", "%2.2f GB". 0 (cut to outSize; 32 always suffice).
int PrintFriendlyFileSize(uint32_t size, char* out, size_t outSize = 32);

// "%lu-%s": seconds since 1970 and GetMyMacAddr's text (empty when there is none), cut to len - 1.
// Returns the characters written.
int GetMyMachineId(char* out, int len);

// First position where pattern occurs ignoring case; null when none or text is empty.
const char* StrStrCase(const char* text, const char* pattern);
// The same, comparing only the first n characters of pattern.
const char* StrStrCaseN(const char* text, const char* pattern, int n);
// 1 when text ends with suffix ignoring case.
int StringEndWith(const char* text, const char* suffix);
// Cuts suffix off text when StringEndWith holds; returns the suffix length, else 0.
int RmoveTrailingStr(char* text, const char* suffix);
// 1 when text holds an '@' and a '.'.
int IsValidEmailAddress(const char* text);
// Copies text without ' " < > into out (outSize bytes, cut). Returns strlen(text); null gives "" and 0.
int GetCleanEmail(const char* text, char* out, size_t outSize);
// Replaces the first '/' with '-' and returns a pointer to it, or null.
char* ReplaceSlashWithDash(char* text);

// Copies at most 8192 bytes of a regular file (a FIFO or link as the source is refused) with one read;
// the copy is owner-only (0600), since job files hold the job key, and replaces what stands at dst
// whole (a link there is replaced, never written through). 0; -1 when the source cannot be opened or
// read, or the copy cannot be written and put in place (dst is then as it was).
int CopySmallFile(const char* src, const char* dst);
// The copies write received files: through the package readers' safe writer (package_dest.h), so
// each target is a new file renamed into place, without execute permission, and a link, FIFO,
// device or folder standing at a target's name is refused, never followed or written through.
// Progress ((copied + doneBefore) / total * 100; total 0 reports 100) comes at least every MiB
// and every 100 ms. A refusal's text is in GetPackageErrorText().
//
// Copies a whole regular file (never a FIFO or device, never through a link). Bytes copied; -1 when
// the source cannot be opened, is a link or is not a regular file, or the target is refused; -250 when the copy fails.
long CopyOneFile(const char* src, const char* dst, uint32_t total, uint32_t doneBefore,
                 ProgressFunction progress, void* userObject);
// Copies the contents of src into the existing folder dst, recursively (folders 0755, an existing
// real folder reused). Links, FIFOs and devices in src are not copied. An item that cannot be
// copied is left out and the others still are; the result is then the first failure (-1, or -280
// when a folder cannot be created). A destination inside src is refused (-1). A failing disk
// (-250) stops at once. Otherwise the bytes copied. Descriptors stay bounded at any depth.
long CopyOneDir(const char* src, const char* dst, uint32_t total, uint32_t doneBefore,
                ProgressFunction progress, void* userObject);
// CopyOneDir into a folder the user chose, open at dstFd (read through a copy, never closed here;
// dstShown names it in texts): opened once, when it was chosen, so nothing put at its path since is
// written to. Every file made at a free name is write-only until it is whole, so a kill never leaves a
// short file there that looks like a whole one. *written (may be null): the files put in place and
// folders made, 0 when nothing at all could be written. KX_ERROR_MKDIR also when dstFd is no folder.
long CopyOneDirInto(const char* src, int dstFd, const char* dstShown, uint32_t total, uint32_t doneBefore,
                    ProgressFunction progress, void* userObject, size_t* written = nullptr);

// Base64 on one line. Encode: 1 and nothing written for empty input; 0 when out is null, *cap is 0
// or the text and its NUL do not fit; else 1 with *cap = text length.
int Base64Encode(const unsigned char* data, int len, char* out, int* cap);
// Decode: 1 and nothing written for empty input; 0 when out is null or *cap is 0; reads at most
// *cap - 1 bytes; 1 with *cap = bytes when any came out, else 0. Output not NUL-terminated.
int Base64Decode(const char* text, int len, unsigned char* out, int* cap);
