// libFuzzer target over the poll's job blocks: the reply text after the code line is read block after
// block into fresh records, as the poll does before it files a job, and every filled field must stay
// a terminated text within its capacity.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "jobdirs.h"
#include "jobstru.h"
#include "keepalive.h"
#include "user_acct.h"

namespace {

void CheckText(const char* field, size_t cap)
{
    if (field && memchr(field, '\0', cap) == nullptr) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::unique_ptr<char[]> text(new char[size + 1]);
    memcpy(text.get(), data, size);
    text[size] = '\0';

    static auto* acct = [] {
        auto* a = new USER_ACCT_INFO();
        strcpy(a->account, "fuzz@example.com/PC");
        strcpy(a->email, "fuzz@example.com");
        return a;
    }();

    size_t at = 0;
    for (int blocks = 0; blocks < 1000 && at < size; ++blocks) {
        JobStru* job = NewJobStru();
        if (!job) abort();
        int used = ReadOneJob(text.get() + at, acct, job);
        if (used < 0) {
            DeleteJobStru(&job);
            break;
        }
        if (used == 0 || static_cast<size_t>(used) > size - at) abort();
        CheckText(job->jobId, kJobIdSize);
        CheckText(job->senderAcct, kJobTextSize);
        CheckText(job->dataRouterIp, kJobTextSize);
        CheckText(job->checksum, kJobTextSize);
        CheckText(job->issueTime, kJobTextSize);
        CheckText(job->expireTime, kJobTextSize);
        CheckText(job->encryptkey, kJobKeySize);
        CheckText(job->receiverAcct[0], kJobTextSize);
        CheckText(job->receiverEmail[0], kJobTextSize);
        if (job->nReceivers != 1) abort();
        // What would become a directory name: only a server job id passes.
        if (IsServerJobId(job->jobId)) {
            for (const char* c = job->jobId; *c; ++c)
                if (*c < '0' || *c > '9') abort();
            if (!IsValidPathComponent(job->jobId)) abort();
        }
        at += static_cast<size_t>(used);
        DeleteJobStru(&job);
    }
    return 0;
}
