#include "kxconfig.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kxdebug.h"
#include "kxos.h"
#include "kxresult.h"
#include "kxvector.h"

namespace {

struct _KXCFGPrivateData {
    // Set last, once both directories are known to exist. The two paths may already be filled
    // while this is still 0, so test the flag, not the paths.
    unsigned char initialised;
    char home[KXCONFIG_PATH_SIZE];
    char configDir[KXCONFIG_PATH_SIZE];
};

_KXCFGPrivateData gCfg;

// Room for a setting's name with its index and NUL, so a formed name has at most 511 characters.
constexpr int kNameSize = 512;
// No key, no file or no buffer (the value the shared table names for an unknown quota).
constexpr int kNoSuchKey = -350;
// The settings and key files are a few lines; a FIFO or device at their names is never waited on.
constexpr size_t kMaxConfigBytes = 4u << 20;

// Creates dir (one level) when missing. 0, -270 or -280 with the module's message on standard error.
int EnsureDirectory(const char* dir) {
    struct stat st;
    if (KXStat(dir, &st) == 0) return 0;
    // Only a missing entry leads to creation; any other failure, such as denied permission, is
    // reported as it is.
    if (errno != ENOENT) {
        fprintf(stderr, "%s: cannot access directory [%s]! %d\n", "KXConfig_Init", dir, errno);
        return KX_ERROR_DIR_ACCESS;
    }
    if (KXMkDir(dir, 0755) != 0) {
        fprintf(stderr, "%s: cannot create directory [%s]! %d\n", "KXConfig_Init", dir, errno);
        return KX_ERROR_MKDIR;
    }
    return 0;
}

// Index 2 turns "Key" into "Key2" and index 0 leaves it alone. A name that does not fit is
// refused, because a cut one could match a different setting.
bool FormName(const char* key, int index, char* name) {
    int n = index ? snprintf(name, kNameSize, "%s%d", key, index) : snprintf(name, kNameSize, "%s", key);
    return n > 0 && n < kNameSize;
}

std::string ConfigFilePath() { return std::string(gCfg.configDir) + "/" + KXCONFIG_FILE_NAME; }

// Whole lines, so that the tail of a long line is never taken for a setting of its own.
bool ReadLine(FILE* f, std::string& line) {
    // The line end stays in the line, so a blank line is "\n" and not empty. An empty result
    // therefore means the end of the file or a read error, and a last line without a line end is
    // still delivered.
    line.clear();
    int c;
    while ((c = KXFGetc(f)) != EOF) {
        line.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    return !line.empty();
}

// Null counts as having no line break, so KXConfig_PutString can test its value before it replaces
// a null one.
bool HasLineBreak(const char* text) { return text && strpbrk(text, "\r\n") != nullptr; }

// One key line: bits / 32 words of "%x_". 0, or -240 after the format report.
int ReadKeyWords(const char* line, uint32_t* words, int count, const char* path) {
    // With count 2, "1f_ a0_" gives 0x1f and 0xa0: strtoul stops at each '_' and p steps over it.
    // Text after the last wanted word is ignored. Words stored before a bad one stay in the array.
    const char* p = line;
    for (int i = 0; i < count; ++i) {
        while (*p == ' ' || *p == '\t') ++p;
        char* end = nullptr;
        // strtoul reports overflow through errno and does not clear it on success, so an old value
        // would look like a failure. The separate 32-bit limit matters where unsigned long is
        // wider.
        errno = 0;
        unsigned long v = strtoul(p, &end, 16);
        if (end == p || errno || v > 0xFFFFFFFFul || *end != '_') {
            KX_Panic("%s:%d KXConfig_GetRSAKeyFromFile(%s) has invalid key format.\n", "OSLibSrc/KXConfig",
                     __LINE__, path);
            return KX_ERROR_DATA_FILE;
        }
        words[i] = static_cast<uint32_t>(v);
        p = end + 1;
    }
    return 0;
}

}  // namespace

int KXConfig_Init() {
    // A repeated call does not read KXHOME again; KXConfig_Quit has to come first. After a failure
    // the flag is still 0, so the next call starts afresh.
    if (gCfg.initialised) return 0;
    memset(&gCfg, 0, sizeof gCfg);
    const char* home = getenv("KXHOME");
    if (!home) home = KXCONFIG_DEFAULT_HOME;
    int n = KXBuildPath(gCfg.home, sizeof gCfg.home, "%s", home);
    int m = KXBuildPath(gCfg.configDir, sizeof gCfg.configDir, "%s/%s", gCfg.home, "config");
    if (n < 0 || n >= KXCONFIG_PATH_SIZE || m < 0 || m >= KXCONFIG_PATH_SIZE) {
        // A cut path would name some other directory.
        fprintf(stderr, "%s: cannot access directory [%s]! %d\n", "KXConfig_Init", gCfg.home, ENAMETOOLONG);
        gCfg.home[0] = gCfg.configDir[0] = '\0';
        return KX_ERROR_DIR_ACCESS;
    }
    int rc = EnsureDirectory(gCfg.home);
    // The home must come first, since one call creates a single level only.
    if (rc == 0) rc = EnsureDirectory(gCfg.configDir);
    if (rc != 0) return rc;
    gCfg.initialised = 1;
    return 0;
}

const char* KXConfig_StartPoint() { return gCfg.initialised ? gCfg.home : KXCONFIG_DEFAULT_HOME; }

// The paths stay in gCfg, but with the flag clear KXConfig_StartPoint gives the default home
// again.
int KXConfig_Quit() {
    gCfg.initialised = 0;
    return 0;
}

int KXConfig_GetString(const char* key, int index, char* buffer, int* size) {
    if (!gCfg.initialised) {
        KX_Panic("%s: KXConfig module is not initialized yet.\n", "KXConfig_GetString");
        return KX_ERROR_NOT_INITIALIZED;
    }
    if (!key || !*key) return kNoSuchKey;
    char name[kNameSize];
    if (!FormName(key, index, name)) return kNoSuchKey;
    FILE* f = KXFOpenRegular(ConfigFilePath().c_str(), kMaxConfigBytes, true);
    if (!f) return kNoSuchKey;
    size_t nameLen = strlen(name);
    std::string line;
    bool found = false;
    while (ReadLine(f, line)) {
        if (line.compare(0, nameLen, name) == 0) {
            found = true;
            break;
        }
    }
    if (!found) {
        KXFClose(f);
        return KX_ERROR_DATA_FILE;
    }
    // The last line of the file may have no line end, so its removal is conditional.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    // A line holding only the name (and perhaps its separator) has an empty value.
    std::string value = line.size() > nameLen + 1 ? line.substr(nameLen + 1) : std::string();
    // Counts the NUL: the value "abc" needs 4.
    int needed = static_cast<int>(value.size()) + 1;
    int rc;
    if (!buffer || !size) {
        rc = kNoSuchKey;
    } else {
        int given = *size;
        // For "abcdef", needed is 7. A size of 7 copies all six characters; a size of 5 gives
        // limit 3, so the buffer holds "abc" and the call returns KX_ERROR_VALUE_TOO_LONG. A size
        // of 1 would give -1, which is raised to 0. A size of 0 or less writes nothing.
        if (given > 0) {
            // A buffer of exactly the needed size takes the whole value; a smaller one takes size - 2.
            int limit = given >= needed ? needed - 1 : given - 2;
            if (limit < 0) limit = 0;
            memcpy(buffer, value.data(), static_cast<size_t>(limit));
            buffer[limit] = '\0';
            buffer[given - 1] = '\0';
        }
        // An empty value counts as missing. The next test comes second so that a buffer that is
        // too small wins over that result.
        rc = (given > 0 && buffer[0] != '\0') ? 0 : KX_ERROR_DATA_FILE;
        if (given < needed) rc = KX_ERROR_VALUE_TOO_LONG;
    }
    // Also set when the buffer is null, so a caller can learn the length even though the call
    // returns kNoSuchKey.
    if (size) *size = needed;
    KXFClose(f);
    return rc;
}

int KXConfig_GetInteger(const char* key, int index) {
    if (!gCfg.initialised) {
        KX_Panic("%s: KXConfig module is not initialized yet.\n", "KXConfig_GetInteger");
        return KXCONFIG_NOT_SET;
    }
    // A value of 128 or more characters does not fit and so counts as not set.
    char buf[128];
    int size = sizeof buf;
    if (KXConfig_GetString(key, index, buf, &size) != 0) return KXCONFIG_NOT_SET;
    // "0x10" gives 16, "010" gives 8 and "12abc" gives 12; text that starts with no number gives
    // 0, not KXCONFIG_NOT_SET.
    return static_cast<int>(strtol(buf, nullptr, 0));
}

int KXConfig_GetIntegerDefault(const char* key, int defaultValue) {
    if (!gCfg.initialised) {
        KX_Panic("%s: KXConfig module is not initialized yet.\n", "KXConfig_GetIntegerDefault");
        KX_Debug(90, "%s using default %d\n", "KXConfig_GetIntegerDefault", defaultValue);
        return defaultValue;
    }
    char buf[128];
    int size = sizeof buf;
    // A missing, empty or overlong value selects the default; a stored "0" is a real value and is
    // returned.
    if (KXConfig_GetString(key, 0, buf, &size) != 0) {
        KX_Debug(90, "%s using default %d\n", "KXConfig_GetIntegerDefault", defaultValue);
        return defaultValue;
    }
    return static_cast<int>(strtol(buf, nullptr, 0));
}

int KXConfig_GetStringDefault(const char* key, char* buffer, int* size, const char* defaultValue) {
    // Taken before the call, which overwrites *size with the length needed. With 16 given and a
    // 40-character value, *size becomes 41, yet the default must still be cut to 16.
    int given = size ? *size : 0;
    if (KXConfig_GetString(key, 0, buffer, size) != 0) {
        if (buffer && given > 0) snprintf(buffer, static_cast<size_t>(given), "%s", defaultValue ? defaultValue : "");
        KX_Debug(90, "KXConfig_GetStringDefault:%d using default %s = %s\n", __LINE__, key ? key : "",
                 defaultValue ? defaultValue : "");
    }
    return 0;
}

int KXConfig_PutString(const char* key, int index, const char* value) {
    if (!gCfg.initialised) {
        KX_Panic("%s: KXConfig module is not initialized yet.\n", "KXConfig_PutString");
        return KX_ERROR_UNKNOWN_ERROR;
    }
    if (!key || !*key) return KX_ERROR_UNKNOWN_ERROR;
    // A line break would plant further settings in the file.
    if (HasLineBreak(key) || HasLineBreak(value)) return KX_ERROR_UNKNOWN_ERROR;
    char name[kNameSize];
    if (!FormName(key, index, name)) return KX_ERROR_UNKNOWN_ERROR;
    if (!value) value = "";
    std::string path = ConfigFilePath();
    FILE* in = KXFOpenRegular(path.c_str(), kMaxConfigBytes, true);
    if (!in) return KX_ERROR_FILE_OPEN;
    struct stat st;
    if (KXFStat(KXFileNo(in), &st) != 0) {
        KXFClose(in);
        return KX_ERROR_FILE_OPEN;
    }
    int mode = static_cast<int>(st.st_mode & 0777);
    size_t nameLen = strlen(name);
    std::string setting = std::string(name) + "=" + value + "\n";
    std::string text, line;
    bool matched = false;
    while (ReadLine(in, line)) {
        if (line.compare(0, nameLen, name) == 0) {
            matched = true;
            text += setting;
        } else {
            text += line;
        }
    }
    bool readOk = !ferror(in);
    KXFClose(in);
    if (!readOk) return KX_ERROR_FILE_OPEN;
    if (!matched) {
        // A last line without its line end must not run into the new one.
        if (!text.empty() && text.back() != '\n') text += '\n';
        text += setting;
    }
    // Never larger than its readers take: past that every setting would read as unset.
    if (text.size() > kMaxConfigBytes) return KX_ERROR_UNKNOWN_ERROR;
    // The owner's link is followed when reading, so it is followed when writing too: the file it leads
    // to (the very file just read) is replaced in its own folder, and the link stays.
    char resolved[PATH_MAX];
    struct stat now;
    if (!realpath(path.c_str(), resolved) || KXStat(resolved, &now) != 0 || now.st_dev != st.st_dev ||
        now.st_ino != st.st_ino)
        return KX_ERROR_FILE_OPEN;
    // Replaced in one step, so a failed or interrupted write never leaves it half written.
    if (KXWriteFileAtomic(resolved, text.data(), text.size(), mode, KX_WRITE_SYNC_DIR) != 0)
        return KX_ERROR_FILE_OPEN;
    return 0;
}

int KXConfig_PutInteger(const char* key, int index, int value) {
    if (!gCfg.initialised) {
        KX_Panic("%s: KXConfig module is not initialized yet.\n", "KXConfig_PutInteger");
        return KX_ERROR_UNKNOWN_ERROR;
    }
    char text[16] = "";
    // KXCONFIG_NOT_SET leaves the text empty, which KXConfig_GetInteger reads back as
    // KXCONFIG_NOT_SET. The longest number, "-2147483648", takes 12 bytes with its NUL.
    if (value != KXCONFIG_NOT_SET) snprintf(text, sizeof text, "%d", value);
    return KXConfig_PutString(key, index, text);
}

int KXConfig_GetRSAKey(const char* name, int index, uint32_t* first, uint32_t* second, int bits) {
    if (!gCfg.initialised) {
        KX_Panic("KXConfig_GetRSAKey(%s) KXConfig module is not initialized yet.\n", name ? name : "");
        return KX_ERROR_NOT_INITIALIZED;
    }
    if (!name || !*name) return kNoSuchKey;
    char path[KXCONFIG_PATH_SIZE + kNameSize];
    int n = index ? KXBuildPath(path, sizeof path, "%s/%s%d", gCfg.configDir, name, index)
                  : KXBuildPath(path, sizeof path, "%s/%s", gCfg.configDir, name);
    // A cut path could name another file, so it is refused like a missing key.
    if (n < 0 || n >= static_cast<int>(sizeof path)) return kNoSuchKey;
    return KXConfig_GetRSAKeyFromFile(path, first, second, bits);
}

int KXConfig_GetRSAKeyFromFile(const char* path, uint32_t* first, uint32_t* second, int bits) {
    if (!path) return kNoSuchKey;
    FILE* f = KXFOpenRegular(path, kMaxConfigBytes, true);
    if (!f) return kNoSuchKey;
    // 1024 bits make 32 words, and a remainder below 32 bits is dropped. With zero or negative
    // bits nothing is parsed, but both lines must still be present.
    int count = bits > 0 ? bits / 32 : 0;
    uint32_t* targets[2] = {first, second};
    // A full word takes eight digits and '_', so a 2048-bit line needs 64 * 9 = 576 characters.
    char line[1024];
    for (uint32_t* words : targets) {
        if (!KXFGets(line, sizeof line, f)) {
            KX_Panic("%s:%d KXConfig_GetRSAKeyFromFile(%s) read error %s.\n", "OSLibSrc/KXConfig", __LINE__, path,
                     strerror(errno));
            KXFClose(f);
            return KX_ERROR_DATA_FILE;
        }
        // Checked per line, so first may already be filled when second turns out to be null or its
        // line is bad. Use neither array unless the call returns 0.
        if (count > 0 && !words) {
            KXFClose(f);
            return KX_ERROR_DATA_FILE;
        }
        if (ReadKeyWords(line, words, count, path) != 0) {
            KXFClose(f);
            return KX_ERROR_DATA_FILE;
        }
    }
    KXFClose(f);
    return 0;
}

const char* KXConfig_Help(const char* topic) {
    if (topic && strcmp(topic, "ENV") == 0)
        return "    KXHOME      Where to look for all KX files.  Default is /kestrelton\n\n";
    return "";
}
