// Helpers shared by the package writer and readers (not part of the package interface).
#pragma once

#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "package.h"

namespace qbpkg {

// The packer's buffer: large enough that per-call overhead vanishes.
constexpr size_t kIoBufferSize = 4u << 20;
// The readers' buffer: many packages are unpacked at once by the engine, so memory stays flat
// in the package's size.
constexpr size_t kReadBufferSize = 1u << 20;
// Progress comes at least after this many bytes, so the progress window's Cancel and painting
// keep running during a long copy.
constexpr size_t kProgressBytes = 1u << 20;
// ... and at least this often while work goes on, however slow the disk.
constexpr uint64_t kProgressIntervalNs = 100'000'000;
// Below this a file's bytes go through the buffer; above it the kernel copies them.
constexpr size_t kKernelCopyMin = 1u << 20;

inline uint64_t NowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Sizes the pieces of a long copy: at most kProgressBytes, shrunk while a piece takes long
// enough to delay the next progress report past its interval, grown back when the disk is fast.
class Pacer {
public:
    // The size of the piece about to be copied; its time runs from here to End().
    size_t Begin() {
        start_ = NowNs();
        return piece_;
    }
    void End() {
        uint64_t took = NowNs() - start_;
        if (took > kProgressIntervalNs / 2) {
            uint64_t scaled = piece_ * (kProgressIntervalNs / 4) / took;
            piece_ = scaled < kMinPiece ? kMinPiece : static_cast<size_t>(scaled);
        } else if (took < kProgressIntervalNs / 10 && piece_ < kProgressBytes) {
            piece_ = piece_ * 2 > kProgressBytes ? kProgressBytes : piece_ * 2;
        }
    }

private:
    static constexpr size_t kMinPiece = 16u << 10;
    size_t piece_ = kProgressBytes;
    uint64_t start_ = 0;
};

// Tells when work that reports nothing of its own (folders, empty files) has gone on for a
// progress interval since the last report.
class ProgressClock {
public:
    void Reported() { last_ = NowNs(); }
    bool Due() const { return NowNs() - last_ >= kProgressIntervalNs; }

private:
    uint64_t last_ = NowNs();
};

// Sets this thread's failure text (not logged).
void SetErrorText(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Sets the failure text and logs it at level 40.
void Refuse(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void ClearErrorText();

// Calls progress with done / total * 100 in single precision; a total of 0 reports 100.
void Report(ProgressFunction progress, void* userObject, uint64_t done, uint64_t total);

// True for one path component that can be created inside a folder: not empty, not "." or "..",
// no '/', no '\' and not the mark of the program's own leftovers (KX_OWN_MARK).
bool IsSafeComponent(const char* s, size_t n);
// An outer file entry's name as it is written: one component, where '\' is an ordinary
// character (outer names are never paths); never holding KX_OWN_MARK.
bool IsOuterFileName(const char* s);

inline void PutBE32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
inline uint32_t GetBE32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline void PutLE16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
inline void PutLE32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}
inline uint16_t GetLE16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t GetLE32(const unsigned char* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// Owns one descriptor; closes it on every path.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) { Reset(); fd_ = o.fd_; o.fd_ = -1; }
        return *this;
    }
    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    void Reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    int Release() { int f = fd_; fd_ = -1; return f; }

private:
    int fd_ = -1;
};

// Writes all of buf at offset (retrying short writes and EINTR). False on failure.
bool PWriteAll(int fd, const void* buf, size_t n, uint64_t offset);
// Writes all of buf at the descriptor's position. False on failure.
bool WriteAll(int fd, const void* buf, size_t n);

// Reads exactly n bytes into dst; false when fewer could be read.
using ReadExactFn = bool (*)(void* ctx, void* dst, size_t n);
// Parses a package header through read (see ReadPackedFileHeader for the results).
int ParseHeader(ReadExactFn read, void* ctx, uint16_t* count, char (*names)[kPackageNameSize],
                uint32_t* sizes);

// Header entries as the readers hold them.
struct HeaderEntries {
    uint16_t count = 0;
    char names[kMaxPackageEntries][kPackageNameSize];
    uint32_t sizes[kMaxPackageEntries];
};

}  // namespace qbpkg
