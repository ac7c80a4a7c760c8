// A private scratch folder for one fuzz target's run, removed when the process exits.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

// Saving syncs every file, so the folder lies in memory when the system offers a memory file system.
inline const std::string& FuzzWorkDir(const char* prefix)
{
    static std::string dir = [prefix] {
        std::error_code ec;
        std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                         ? std::filesystem::path("/dev/shm")
                                         : std::filesystem::temp_directory_path();
        std::string t = (base / (std::string(prefix) + "XXXXXX")).string();
        if (mkdtemp(t.data()) == nullptr) abort();
        return t;
    }();
    static const bool cleanup = [] {
        return std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }) == 0;
    }();
    (void)cleanup;
    return dir;
}
