// Package pieces shared by the writer and the readers: failure texts, progress, the header reader.
#include "package.h"

#include <errno.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kxlog.h"
#include "kxos.h"
#include "kxshown.h"
#include "kxutf8.h"
#include "package_io.h"

namespace qbpkg {
// Room for a few outside texts of kShownTextChars characters each and the words around them.
thread_local char tErrorText[2048];

namespace {
// The text ends up in alerts and windows: whatever a writer put in it unescaped (a name from a package,
// a path of the user's) shows its control and bidirectional characters escaped.
void FormatError(const char* fmt, va_list ap) {
    // Formatting goes into a local buffer first, so an argument may itself point at tErrorText,
    // for example to wrap an earlier reason in a new one.
    char text[sizeof tErrorText];
    int n = vsnprintf(text, sizeof text, fmt, ap);
    if (n < 0) n = 0;
    // vsnprintf returns the length the whole text would have had. At 2048 or more only 2047 bytes
    // stand in the buffer, perhaps ending inside a multi-byte character, so Utf8Cut picks the
    // length instead of n.
    const size_t len = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : Utf8Cut(text, sizeof text - 1, sizeof text - 1);
    KXShownInto(tErrorText, sizeof tErrorText, text, len);
}
}  // namespace

void SetErrorText(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    FormatError(fmt, ap);
    va_end(ap);
}

// Unlike SetErrorText, this also logs the reason, taking it from tErrorText so that the log line
// carries the escaped form.
void Refuse(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    FormatError(fmt, ap);
    va_end(ap);
    DBG(40, "%s\n", tErrorText);
}

void ClearErrorText() { tErrorText[0] = '\0'; }

void Report(ProgressFunction progress, void* userObject, uint64_t done, uint64_t total) {
    if (progress == nullptr) return;
    // An empty total counts as finished and reports 100. Otherwise the result may pass 100: done 3
    // of total 2 gives 150.
    float pct = 100.0f;
    if (total != 0) pct = static_cast<float>(done) / static_cast<float>(total) * 100.0f;
    // The limit is the largest float below 2^31; INT_MAX itself would round up to 2^31 as a float
    // and no longer fit an int.
    if (pct > 2147483520.0f) pct = 2147483520.0f;  // keeps the conversion defined
    progress(userObject, static_cast<int>(pct));
}

bool IsSafeComponent(const char* s, size_t n) {
    if (n == 0) return false;
    if (n == 1 && s[0] == '.') return false;
    if (n == 2 && s[0] == '.' && s[1] == '.') return false;
    for (size_t i = 0; i < n; ++i) {
        // A NUL inside the n bytes would end the name early once it is used as a C string, so the
        // checked name and the used one would differ.
        if (s[i] == '/' || s[i] == '\\' || s[i] == '\0' || s[i] == KX_OWN_MARK) return false;
    }
    return true;
}

// Unlike IsSafeComponent this lets a backslash through: "a\b" passes here and fails there.
bool IsOuterFileName(const char* s) {
    size_t n = strlen(s);
    if (n == 0 || strcmp(s, ".") == 0 || strcmp(s, "..") == 0) return false;
    return strchr(s, '/') == nullptr && strchr(s, KX_OWN_MARK) == nullptr;
}

// Writes at the given offset without moving the descriptor's own position. After false, a leading
// part of the data may already be written.
bool PWriteAll(int fd, const void* buf, size_t n, uint64_t offset) {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Without this exit, a write that takes nothing would repeat forever.
        if (w == 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
        offset += static_cast<uint64_t>(w);
    }
    return true;
}

bool WriteAll(int fd, const void* buf, size_t n) {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// *count is set only on success, while names and sizes may be partly filled after a failure. Two
// entries both named "a.txt" (length 6 with NUL) give 2 + 12 + 12 = 26.
int ParseHeader(ReadExactFn read, void* ctx, uint16_t* count, char (*names)[kPackageNameSize],
                uint32_t* sizes) {
    unsigned char b[4];
    if (!read(ctx, b, 2)) {
        Refuse("package header: shorter than its entry count");
        return -2;
    }
    uint16_t n = GetLE16(b);
    // This check must precede the loop, since it alone keeps i inside the caller's 51-entry
    // arrays.
    if (n > kMaxPackageEntries) {
        Refuse("package header: %u entries, at most %d allowed", n, kMaxPackageEntries);
        return -2;
    }
    int length = 2;
    for (uint16_t i = 0; i < n; ++i) {
        if (!read(ctx, b, 2)) {
            Refuse("package header: cut in the name length of entry %u", i);
            return -2;
        }
        uint16_t nameLen = GetLE16(b);
        if (nameLen == 0 || nameLen > kPackageNameSize) {
            Refuse("package header: name length %u of entry %u is out of range", nameLen, i);
            return -2;
        }
        if (!read(ctx, names[i], nameLen)) {
            Refuse("package header: cut in the name of entry %u", i);
            return -3;
        }
        // From here on the name can be read as a C string; a NUL before the last byte is accepted
        // and ends it there.
        if (memchr(names[i], '\0', nameLen) == nullptr) {
            names[i][0] = '\0';
            Refuse("package header: the name of entry %u has no end", i);
            return -3;
        }
        if (!read(ctx, b, 4)) {
            Refuse("package header: cut in the size of entry %u", i);
            return -4;
        }
        sizes[i] = GetLE32(b);
        length += nameLen + 6;
    }
    *count = n;
    return length;
}

}  // namespace qbpkg

namespace {
bool ReadExactFromStream(void* ctx, void* dst, size_t n) {
    return fread(dst, 1, n, static_cast<FILE*>(ctx)) == n;
}
}  // namespace

int ReadPackedFileHeader(FILE* stream, uint16_t* count, char (*names)[kPackageNameSize],
                         uint32_t* sizes) {
    if (stream == nullptr || count == nullptr || names == nullptr || sizes == nullptr) return -2;
    return qbpkg::ParseHeader(ReadExactFromStream, stream, count, names, sizes);
}

// The pointer leads to the calling thread's own buffer, which its next failure overwrites; copy
// the text to keep it.
const char* GetPackageErrorText() { return qbpkg::tErrorText; }

void TestRecursive() {}
