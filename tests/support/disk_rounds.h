// The contents one round of the kill-loop writer gives a message's files and the accounts file, so the
// test can tell a whole file of any round from a torn one. Header-only: the writer (tests/tools) and the
// test share it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "accounts.h"
#include "jobfiles.h"
#include "jobstru.h"

namespace disk_rounds {

constexpr const char* kEmail = "kill@x.test";
constexpr const char* kJobId = "1001";

inline std::string JobDir(const std::string& root) { return root + "/" + kEmail + "/Inbox/" + kJobId; }
inline int AttachmentCount(int round) { return 1 + round % 49; }
inline std::string AttachmentName(int round, int i) {
    std::string name = "/r" + std::to_string(round) + "/" + std::to_string(i) + "/";
    unsigned v = static_cast<unsigned>(round * 131 + i) * 2654435761u + 1u;
    while (name.size() < 2000) {
        v = v * 1103515245u + 12345u;
        name.push_back(static_cast<char>('a' + (v >> 16) % 26));
    }
    return name;
}
inline std::string Subject(int round) { return "round " + std::to_string(round); }
inline std::string Body(int round) {
    return std::string(static_cast<size_t>(round % 40 + 1) * 4096, static_cast<char>('a' + round % 26)) + "END";
}
inline int AccountCount(int round) { return 1 + round % 5; }
inline std::string AccountsText(int round) {
    std::string text;
    for (int k = 0; k < AccountCount(round); ++k) {
        std::string email = "u" + std::to_string(k) + "@x.test";
        text += email + "\t" + email + "/PC\t\t" + std::to_string(round) + "\n";
    }
    return text;
}

// Writes every file of the round: info (with info.state), the letter, the accounts file. 0 or the first
// failure.
inline int WriteRound(const std::string& root, int round) {
    const std::string dir = JobDir(root);
    JobStru* job = NewJobStru();
    snprintf(job->jobId, kJobIdSize, "%s", kJobId);
    snprintf(job->senderAcct, kJobTextSize, "s@x.test/PC");
    snprintf(job->checksum, kJobTextSize, "round-%d", round);
    job->uIndex = 0;
    job->status = 70;
    job->states = round;
    MallocAttachmentInfoForJob(job);
    job->attachmentInfo->nAtts = AttachmentCount(round);
    for (int i = 0; i < job->attachmentInfo->nAtts; ++i) {
        snprintf(job->attachmentInfo->attFileName[i], kAttNameSize, "%s", AttachmentName(round, i).c_str());
        job->attachmentInfo->attFileSize[i] = static_cast<uint32_t>(round);
    }
    int r = SaveJobInfoFile(job, (dir + "/info").c_str());
    DeleteJobStru(&job);
    if (r != 0) return r;
    r = SaveJobLetterToFile(Subject(round).c_str(), Body(round).c_str(), (dir + "/letter").c_str());
    if (r != 0) return r;

    AccountList list{};
    std::string path = root + "/" + kAccountsFileName;
    list.path = strdup(path.c_str());
    for (int k = 0; k < AccountCount(round); ++k) {
        std::string email = "u" + std::to_string(k) + "@x.test";
        list.accounts[list.count++] =
            allocAccountInfo((email + "/PC").c_str(), email.c_str(), "", std::to_string(round).c_str(), (k + 1) * 100);
    }
    r = saveAccounts(&list);
    for (int k = 0; k < list.count; ++k) freeAccountInfo(&list.accounts[k]);
    free(list.path);
    return r;
}

}  // namespace disk_rounds
