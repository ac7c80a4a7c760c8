#include "helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "js_log.h"
#include "kxos.h"
#include "macaddr.h"

namespace {

constexpr size_t kCopyPiece = 8192;

void ReportProgress(ProgressFunction progress, void* userObject, uint64_t done, uint32_t total) {
    if (!progress) return;
    int percent = total == 0 ? 100
                             : static_cast<int>(static_cast<float>(done) / static_cast<float>(total) *
                                                100.0f);
    progress(userObject, percent);
}

}  // namespace

int UserMsgEncode(const char* text, char* out, size_t outSize) {
    if (!out || outSize == 0) return -1;
    if (!text) text = "";
    size_t o = 0;
    for (const char* p = text; *p; ++p) {
        char esc = 0;
        if (*p == '%') esc = '%';
        else if (*p == '\n') esc = 'n';
        else if (*p == '\r') esc = 'r';
        size_t need = esc ? 2 : 1;
        if (o + need >= outSize) {
            out[0] = '\0';
            return -1;
        }
        if (esc) {
            out[o++] = '%';
            out[o++] = esc;
        } else {
            out[o++] = *p;
        }
    }
    out[o] = '\0';
    return 0;
}

int UserMsgDecode(const char* text, char* out, size_t outSize) {
    if (!out || outSize == 0) return -1;
    if (!text) text = "";
    size_t o = 0;
    for (const char* p = text; *p; ++p) {
        char c = *p;
        if (c == '%') {
            char next = p[1];
            if (next == '\0') {
                DBG(40, "encoded user msg wrong!");
                break;
            }
            ++p;
            if (next == '%') c = '%';
            else if (next == 'n') c = '\n';
            else if (next == 'r') c = '\r';
            else {
                DBG(40, "encoded user msg wrong!");
                c = next;
            }
        }
        if (o + 1 >= outSize) {
            out[0] = '\0';
            return -1;
        }
        out[o++] = c;
    }
    out[o] = '\0';
    return 0;
}

int PrintPunctuatedFileSize(uint32_t size, char* out, size_t outSize) {
    char digits[16];
    int n = snprintf(digits, sizeof digits, "%lu", static_cast<unsigned long>(size));
    char tmp[16];
    size_t o = 0;
    int lead = n % 3;
    for (int i = 0; i < n; ++i) {
        if (i > 0 && (i - lead) % 3 == 0) tmp[o++] = ',';
        tmp[o++] = digits[i];
    }
    tmp[o] = '\0';
    if (!out || outSize <= o) {
        if (out && outSize) out[0] = '\0';
        return -1;
    }
    memcpy(out, tmp, o + 1);
    return 0;
}

int PrintFriendlyFileSize(uint32_t size, char* out, size_t outSize) {
    if (!out || outSize == 0) return -1;
    float f = static_cast<float>(size);
    if (size < 1024)
        snprintf(out, outSize, "%d bytes", static_cast<int>(size));
    else if (size < 0x100000u)
        snprintf(out, outSize, "%2.2f KB", static_cast<double>(f * (1.0f / 1024.0f)));
    else if (size < 0x40000000u)
        snprintf(out, outSize, "%2.2f MB", static_cast<double>(f * (1.0f / 1048576.0f)));
    else
        snprintf(out, outSize, "%2.2f GB", static_cast<double>(f * (1.0f / 1073741824.0f)));
    return 0;
}

int GetMyMachineId(char* out, int len) {
    if (!out || len <= 0) return 0;
    memset(out, 0, static_cast<size_t>(len));
    char mac[128] = "";
    GetMyMacAddr(mac, sizeof mac);
    int n = snprintf(out, static_cast<size_t>(len), "%lu-%s",
                     static_cast<unsigned long>(time(nullptr)), mac);
    if (n < 0) return 0;
    return n >= len ? len - 1 : n;
}

const char* StrStrCaseN(const char* text, const char* pattern, int n) {
    if (!text || !pattern || !*text) return nullptr;
    size_t plen = strlen(pattern);
    if (n >= 0 && static_cast<size_t>(n) < plen) plen = static_cast<size_t>(n);
    for (const char* p = text; *p; ++p)
        if (KXStrNCaseCmp(p, pattern, plen) == 0) return p;
    return nullptr;
}

const char* StrStrCase(const char* text, const char* pattern) {
    return StrStrCaseN(text, pattern, -1);
}

int StringEndWith(const char* text, const char* suffix) {
    if (!text || !suffix) return 0;
    size_t t = strlen(text), s = strlen(suffix);
    if (s > t) return 0;
    return KXStrNCaseCmp(text + t - s, suffix, s) == 0 ? 1 : 0;
}

int RmoveTrailingStr(char* text, const char* suffix) {
    if (!StringEndWith(text, suffix)) return 0;
    size_t t = strlen(text), s = strlen(suffix);
    text[t - s] = '\0';
    return static_cast<int>(s);
}

int IsValidEmailAddress(const char* text) {
    return (text && strchr(text, '@') && strchr(text, '.')) ? 1 : 0;
}

int GetCleanEmail(const char* text, char* out, size_t outSize) {
    if (!out || outSize == 0) return 0;
    out[0] = '\0';
    if (!text) return 0;
    size_t o = 0;
    for (const char* p = text; *p && o + 1 < outSize; ++p)
        if (*p != '\'' && *p != '"' && *p != '<' && *p != '>') out[o++] = *p;
    out[o] = '\0';
    return static_cast<int>(strlen(text));
}

char* ReplaceSlashWithDash(char* text) {
    char* p = text ? strchr(text, '/') : nullptr;
    if (p) *p = '-';
    return p;
}

int CopySmallFile(const char* src, const char* dst) {
    FILE* in = fopen(src, "rb");
    if (!in) {
        DBG(40, "can't open2 %s for reading", src);
        return -1;
    }
    unsigned char buf[kCopyPiece];
    size_t n = fread(buf, 1, sizeof buf, in);
    bool readOk = !ferror(in);
    fclose(in);
    if (!readOk) {
        DBG(40, "can't read %s\n", src);
        return -1;
    }
    // Job files hold the job's key: owner-only, whatever the umask, and a file that already
    // stood under the name is tightened too.
    int fd = open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    FILE* out = fd < 0 ? nullptr : fdopen(fd, "wb");
    if (!out) {
        if (fd >= 0) close(fd);
        DBG(40, "can't open %s for writing", dst);
        return -1;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && (!S_ISREG(st.st_mode) || fchmod(fd, 0600) == 0);
    ok = fwrite(buf, 1, n, out) == n && ok;
    ok = (fflush(out) == 0) && ok;
    ok = (fsync(fileno(out)) == 0) && ok;
    ok = (fclose(out) == 0) && ok;
    if (!ok) {
        DBG(40, "short write of %d bytes to %s\n", static_cast<int>(n), dst);
        return -1;
    }
    return 0;
}

long CopyOneFile(const char* src, const char* dst, uint32_t total, uint32_t doneBefore,
                 ProgressFunction progress, void* userObject) {
    FILE* in = fopen(src, "rb");
    if (!in) {
        DBG(40, "can't open2 %s for reading", src);
        return -1;
    }
    FILE* out = fopen(dst, "wb+");
    if (!out) {
        DBG(40, "can't open %s for writing", dst);
        fclose(in);
        return -1;
    }
    unsigned char buf[kCopyPiece];
    long copied = 0;
    long result = 0;
    for (;;) {
        size_t n = fread(buf, 1, sizeof buf, in);
        if (n == 0) {
            if (ferror(in)) result = KX_ERROR_DISK_WRITE;
            break;
        }
        if (fwrite(buf, 1, n, out) != n) {
            DBG(40, "short write of a %d-byte piece\n", static_cast<int>(n));
            result = KX_ERROR_DISK_WRITE;
            break;
        }
        copied += static_cast<long>(n);
        ReportProgress(progress, userObject, static_cast<uint64_t>(copied) + doneBefore, total);
    }
    fclose(in);
    if (fclose(out) != 0 && result == 0) result = KX_ERROR_DISK_WRITE;
    return result < 0 ? result : copied;
}

long CopyOneDir(const char* src, const char* dst, uint32_t total, uint32_t doneBefore,
                ProgressFunction progress, void* userObject) {
    char base[kJobPathSize];
    size_t sl = strlen(src);
    if (snprintf(base, sizeof base, "%s%s", src, (sl && src[sl - 1] == '/') ? "" : "/") >=
        static_cast<int>(sizeof base))
        return -1;
    DIR* dir = opendir(base);
    if (!dir) return 0;
    long copied = 0;
    long result = 0;
    while (struct dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        char from[kJobPathSize], to[kJobPathSize];
        if (snprintf(from, sizeof from, "%s%s", base, e->d_name) >= static_cast<int>(sizeof from) ||
            snprintf(to, sizeof to, "%s/%s", dst, e->d_name) >= static_cast<int>(sizeof to)) {
            DBG(40, "path too long under %s\n", base);
            result = -1;
            break;
        }
        struct stat st;
        bool isDir = lstat(from, &st) == 0 && S_ISDIR(st.st_mode);
        long r;
        if (isDir) {
            mkdir(to, 0755);
            if (access(to, R_OK) != 0) {
                DBG(40, "error MkDir dir [%s]\n", to);
                result = KX_ERROR_MKDIR;
                break;
            }
            r = CopyOneDir(from, to, total, doneBefore + static_cast<uint32_t>(copied), progress,
                           userObject);
        } else {
            r = CopyOneFile(from, to, total, doneBefore + static_cast<uint32_t>(copied), progress,
                            userObject);
        }
        if (r < 0) {
            result = r;
            break;
        }
        copied += r;
    }
    closedir(dir);
    return result < 0 ? result : copied;
}
