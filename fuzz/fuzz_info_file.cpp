// libFuzzer target over a job's info file read back from disk: the unscrambling, inflation and key
// look-ups that fill the record. The first byte picks the shape: the rest written as is (a damaged or
// foreign file), or taken as the key-value text and stored the way the client stores it, so the text
// parsing is reached; a second bit adds a state file. A record that loads must save and load again
// to the same values, or a job would be lost on its next save.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "crypto.h"
#include "fuzz_workdir.h"
#include "jobfiles.h"
#include "jobstru.h"
#include "kxresult.h"

namespace {

const std::string& WorkDir()
{
    return FuzzWorkDir("qbfuzzinfo");
}

bool WriteAllTo(const std::string& path, const void* data, size_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = size == 0 || write(fd, data, size) == static_cast<ssize_t>(size);
    close(fd);
    return ok;
}

bool SameText(const char* a, const char* b)
{
    return (a ? a : std::string()) == (b ? b : std::string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const std::string info = WorkDir() + "/info";
    const std::string again = WorkDir() + "/again";
    const uint8_t mode = data[0];
    const uint8_t* body = data + 1;
    size_t bodySize = size - 1;

    std::error_code ec;
    std::filesystem::remove(info + ".state", ec);
    if (mode & 1) {
        static unsigned char packed[2 * kJobInfoBufSize];
        uLongf packedLen = sizeof packed;
        if (bodySize > kJobInfoBufSize) bodySize = kJobInfoBufSize;
        if (compress2(packed, &packedLen, body, bodySize, Z_DEFAULT_COMPRESSION) != Z_OK) return 0;
        ApplyXOR(packed, static_cast<int>(packedLen));
        if (!WriteAllTo(info, packed, packedLen)) return 0;
    } else if (!WriteAllTo(info, body, bodySize)) {
        return 0;
    }
    if (mode & 2) (void)WriteAllTo(info + ".state", body, bodySize < 12 ? bodySize : 12);

    JobStru job;
    MallocJobStru(&job);
    int r = GetJobInfoFromFile(info.c_str(), &job);
    if (r == 0) {
        if (!job.attachmentInfo || job.attachmentInfo->nAtts < 0 || job.attachmentInfo->nAtts > kMaxAttEntries)
            abort();
        if (job.nReceivers < 0 || job.nReceivers > kMaxReceivers) abort();
        int saved = SaveJobInfoFile(&job, again.c_str());
        if (saved == 0) {
            JobStru back;
            MallocJobStru(&back);
            if (GetJobInfoFromFile(again.c_str(), &back) != 0) abort();
            if (!SameText(job.jobId, back.jobId) || !SameText(job.senderAcct, back.senderAcct) ||
                !SameText(job.dataRouterIp, back.dataRouterIp) || job.fileSize != back.fileSize ||
                job.nReceivers != back.nReceivers || job.states != back.states ||
                job.attachmentInfo->nAtts != back.attachmentInfo->nAtts)
                abort();
            for (int i = 0; i < job.attachmentInfo->nAtts; ++i)
                if (!SameText(job.attachmentInfo->attFileName[i], back.attachmentInfo->attFileName[i]) ||
                    job.attachmentInfo->attFileSize[i] != back.attachmentInfo->attFileSize[i])
                    abort();
            FreeJobStru(&back);
        } else if (saved != -2 && saved != KX_ERROR_COMPRESSION) {
            abort();
        }
    } else if (r != KX_ERROR_DECOMPRESSION && r != KX_ERROR_FILE_OPEN) {
        abort();
    }
    FreeJobStru(&job);

    // The look-up itself over the raw bytes as text, with the smallest capacities.
    std::unique_ptr<char[]> text(new char[bodySize + 1]);
    memcpy(text.get(), body, bodySize);
    text[bodySize] = '\0';
    for (const char* key : {"jobId: ", "nAtts: ", "AttFileName: ", "fileSize: ", "j"}) {
        for (size_t cap : {size_t{1}, size_t{2}, size_t{101}}) {
            char value[101];
            memset(value, 'K', sizeof value);
            if (GetKeywordValue(text.get(), key, value, KV_TYPE_STRING, cap) && memchr(value, '\0', cap) == nullptr)
                abort();
            int32_t n = 0;
            (void)GetKeywordValue(text.get(), key, &n, KV_TYPE_INT, 0);
        }
    }
    return 0;
}
