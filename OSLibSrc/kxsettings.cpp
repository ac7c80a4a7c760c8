#include "kxsettings.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "kxos.h"

namespace {

constexpr size_t kMaxSettingsBytes = 1 << 20;

std::mutex gSettingsMutex;

// Empty when no home folder is known: then nothing is read and every write fails.
std::string ConfigDir()
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg == '/')
        return std::string(xdg) + "/Quarrybox";
    // The client root's home: a relative HOME would put the settings wherever the program was started,
    // and the next start from another folder would find none of them.
    bool found = false;
    const std::string home = KXUserHomeDir(&found);
    return found ? home + "/.config/Quarrybox" : std::string();
}

bool Clean(const std::string& s)
{
    // The length 3 keeps the NUL in the search set; without it the set would end after LF.
    return s.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// *kept (may be null) is set when a plain file stands at the name that could not be read: a rewrite
// would replace every setting in it with the few this call knows.
std::map<std::string, std::string> ReadAll(const std::string& path, bool* kept = nullptr)
{
    std::map<std::string, std::string> values;
    if (kept)
        *kept = false;
    // The settings are a few lines: a link, FIFO or outsized file at the name reads as no settings.
    FILE* fp = KXFOpenRegular(path.c_str(), kMaxSettingsBytes);
    if (!fp) {
        struct stat st;
        if (kept && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            *kept = true;
        return values;
    }
    std::string line;
    int c;
    auto flush = [&]() {
        if (!line.empty() && line[0] != '#') {
            size_t eq = line.find('=');
            if (eq != std::string::npos && eq > 0)
                values[line.substr(0, eq)] = line.substr(eq + 1);
        }
        line.clear();
    };
    while ((c = std::fgetc(fp)) != EOF) {
        if (c == '\n')
            flush();
        else if (c != '\r')
            line.push_back(static_cast<char>(c));
    }
    flush();
    std::fclose(fp);
    return values;
}

int WriteAll(const std::map<std::string, std::string>& values)
{
    std::string dir = ConfigDir();
    if (dir.empty())
        return -1;
    // Make the folder and its parent (~/.config may not exist on a fresh account).
    std::string parent = dir.substr(0, dir.rfind('/'));
    ::mkdir(parent.c_str(), 0700);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return -1;
    std::string path = dir + "/defaults.conf";
    std::string text;
    for (const auto& [k, v] : values)
        text += k + "=" + v + "\n";
    // Never more than the reader takes: past it every setting would read as unset.
    if (text.size() > kMaxSettingsBytes)
        return -1;
    // A fresh temporary file each time (never a fixed name another writer or a planted link could
    // hold), synced and renamed with its folder.
    return KXWriteFileAtomic(path.c_str(), text.data(), text.size(), 0600, KX_WRITE_SYNC_DIR) == 0 ? 0 : -1;
}

const char* EnvOverride(const std::string& key)
{
    std::string name = "QUARRYBOX_" + key;
    return std::getenv(name.c_str());
}

} // namespace

std::string KXSettingsFilePath()
{
    const std::string dir = ConfigDir();
    return dir.empty() ? std::string() : dir + "/defaults.conf";
}

std::string KXSettingGet(const std::string& key, const std::string& builtin)
{
    // A variable that is set but empty still wins over the file here; the integer and Boolean
    // getters then give their builtin.
    if (const char* env = EnvOverride(key))
        return env;
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    auto values = ReadAll(KXSettingsFilePath());
    auto it = values.find(key);
    return it == values.end() ? builtin : it->second;
}

bool KXSettingIsSet(const std::string& key)
{
    if (EnvOverride(key))
        return true;
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    return ReadAll(KXSettingsFilePath()).count(key) != 0;
}

long KXSettingGetInt(const std::string& key, long builtin)
{
    std::string v = KXSettingGet(key, "");
    // An absent key and an empty value look alike here, and both give builtin.
    if (v.empty())
        return builtin;
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old value would look like a
    // failure. Text such as "80x" stops at the x and gives builtin.
    errno = 0;
    long n = std::strtol(v.c_str(), &end, 10);
    if (errno != 0 || end == v.c_str() || *end != '\0')
        return builtin;
    return n;
}

bool KXSettingGetBool(const std::string& key, bool builtin)
{
    std::string v = KXSettingGet(key, "");
    for (auto& ch : v)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (v == "1" || v == "true" || v == "yes")
        return true;
    if (v == "0" || v == "false" || v == "no")
        return false;
    return builtin;
}

int KXSettingSet(const std::string& key, const std::string& value)
{
    if (key.empty() || key.find('=') != std::string::npos || !Clean(key) || !Clean(value))
        return -1;
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    bool kept = false;
    auto values = ReadAll(KXSettingsFilePath(), &kept);
    if (kept)
        return -1;
    values[key] = value;
    return WriteAll(values);
}

int KXSettingSetInt(const std::string& key, long value)
{
    return KXSettingSet(key, std::to_string(value));
}

int KXSettingSetBool(const std::string& key, bool value)
{
    return KXSettingSet(key, value ? "1" : "0");
}

int KXSettingRemove(const std::string& key)
{
    std::lock_guard<std::mutex> lock(gSettingsMutex);
    bool kept = false;
    auto values = ReadAll(KXSettingsFilePath(), &kept);
    if (kept)
        return -1;
    if (values.erase(key) == 0)
        return 0;
    return WriteAll(values);
}
