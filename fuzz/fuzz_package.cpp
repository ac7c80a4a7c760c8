// libFuzzer target over the package readers: header, entry list, letter, and extraction of every
// entry (folder streams included) into a fresh folder that is removed again after each input.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>
#include <string>

#include "jobstru.h"
#include "fuzz_workdir.h"
#include "package.h"
#include "package_dest.h"

namespace {


bool WriteAllTo(const std::string& path, const uint8_t* data, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = size == 0 || write(fd, data, size) == static_cast<ssize_t>(size);
    close(fd);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& work = FuzzWorkDir("qbfuzzpkg");
    std::string pkg = work + "/data";
    std::string dest = work + "/dest";
    std::string letter = work + "/letter";
    if (!WriteAllTo(pkg, data, size)) return 0;

    if (FILE* f = fopen(pkg.c_str(), "rb")) {
        static char names[kMaxPackageEntries][kPackageNameSize];
        static uint32_t sizes[kMaxPackageEntries];
        uint16_t count = 0;
        int len = ReadPackedFileHeader(f, &count, names, sizes);
        if (len >= 0 && count > kMaxPackageEntries) abort();
        // The same bytes read as a bare folder stream.
        rewind(f);
        (void)UnpackageDir(f, (dest + "s").c_str(), nullptr, nullptr, 0, 0);
        fclose(f);
    }

    JobStru job;
    MallocJobStru(&job);
    MallocAttachmentInfoForJob(&job);
    int leftOut = -1;
    if (ExtractAttachmentInfoFromPackage(pkg.c_str(), &job, &leftOut) == 0) {
        const MsgAttachmentInfo* list = job.attachmentInfo;
        if (list->nAtts < 0 || leftOut < 0 || list->nAtts + leftOut > kMaxPackageEntries - 1) abort();
        // Every listed name can be kept in the info file.
        for (int i = 0; i < list->nAtts; ++i)
            if (!list->attFileName[i] || strpbrk(list->attFileName[i], "\r\n")) abort();
    }
    FreeJobStru(&job);

    (void)ExtractLetterFromPackage(pkg.c_str(), letter.c_str());
    (void)ExtractPackedFiles(dest.c_str(), pkg.c_str(), nullptr, nullptr);

    // Everything written must stay inside the work folder: only these names may appear there.
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(work, ec)) {
        std::string n = e.path().filename().string();
        if (n != "data" && n != "dest" && n != "dests" && n != "letter") abort();
    }
    // Every file is put in place with its mode when whole, or removed: no temporary and no file left
    // write-only (cut short) survives a call.
    for (const char* d : {"/dest", "/dests"}) {
        for (auto it = std::filesystem::recursive_directory_iterator(work + d, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (qbpkg::SafeDest::IsTemporaryName(it->path().filename().c_str())) abort();
            struct stat st;
            if (lstat(it->path().c_str(), &st) == 0 && qbpkg::SafeDest::IsCutShort(st)) abort();
        }
    }
    std::filesystem::remove_all(dest, ec);
    std::filesystem::remove_all(dest + "s", ec);
    return 0;
}
