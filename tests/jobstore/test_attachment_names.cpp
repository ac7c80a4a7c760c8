// Attachment names: each a block of its own length, replaced only through the list's setters, so no
// writer (loading an info file, reading a package, the letter shuffle) writes past a name.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "jobfiles.h"
#include "jobstru.h"
#include "package.h"
#include "test_util.h"

namespace {

class AttachmentNames : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = MakeTestDir("qb_attnames_");
        ASSERT_FALSE(dir_.empty());
        MallocJobStru(&job_);
        MallocAttachmentInfoForJob(&job_);
    }
    void TearDown() override {
        FreeJobStru(&job_);
        RemoveTestTree(dir_);
    }
    // Saves job_ with these names and loads it into a fresh record.
    void SaveWith(const std::vector<std::string>& names) {
        SetAttachmentCount(job_.attachmentInfo, static_cast<int>(names.size()));
        for (size_t i = 0; i < names.size(); ++i) {
            ASSERT_EQ(SetAttachmentName(job_.attachmentInfo, static_cast<int>(i), names[i].c_str()), 0);
            job_.attachmentInfo->attFileSize[i] = static_cast<uint32_t>(100 + i);
        }
        ASSERT_EQ(SaveJobInfoFile(&job_, (dir_ + "/info").c_str()), 0);
    }
    std::string dir_;
    JobStru job_;
};

TEST_F(AttachmentNames, SettersCopyCutAndRefuseBadEntries) {
    struct Case {
        const char* what;
        int index;
        std::string name;
        bool nullName;
        int rc;
        std::string stored;
    };
    const std::string longest(kAttNameSize - 1, 'n');
    const std::vector<Case> cases = {
        {"plain", 0, "a.txt", false, 0, "a.txt"},
        {"null name", 1, "", true, 0, ""},
        {"full length", 2, longest, false, 0, longest},
        {"beyond the limit", 3, longest + "tail", false, 0, longest},
        {"last entry", kMaxAttEntries - 1, "z", false, 0, "z"},
        {"negative index", -1, "x", false, -1, ""},
        {"index past the list", kMaxAttEntries, "x", false, -1, ""},
    };
    MsgAttachmentInfo* list = job_.attachmentInfo;
    // A list made to compose into gives every entry a full-length buffer to fill in place.
    for (int i = 0; i < kMaxAttEntries; ++i) {
        ASSERT_NE(list->attFileName[i], nullptr) << i;
        ASSERT_GE(malloc_usable_size(list->attFileName[i]), kAttNameSize) << i;
    }
    memset(list->attFileName[kMaxAttEntries - 1], 'w', kAttNameSize - 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SetAttachmentName(list, c.index, c.nullName ? nullptr : c.name.c_str()), c.rc);
        EXPECT_EQ(std::string(AttachmentNameAt(list, c.index)), c.stored);
        if (c.rc == 0) {
            EXPECT_LT(malloc_usable_size(list->attFileName[c.index]), c.stored.size() + 32);
        }
    }
    EXPECT_EQ(list->nAtts, 0) << "setting a name leaves the count alone";
    EXPECT_EQ(SetAttachmentName(nullptr, 0, "x"), -1);
    EXPECT_STREQ(AttachmentNameAt(nullptr, 0), "");

    // Shrinking drops the names beyond the count; growing gives none.
    SetAttachmentCount(list, 3);
    EXPECT_EQ(list->attFileName[kMaxAttEntries - 1], nullptr);
    EXPECT_EQ(std::string(AttachmentNameAt(list, 2)), longest);
    SetAttachmentCount(list, 5);
    EXPECT_EQ(list->nAtts, 5);
    EXPECT_EQ(list->attFileName[4], nullptr);
    EXPECT_STREQ(AttachmentNameAt(list, 4), "");
    SetAttachmentCount(list, 99);
    EXPECT_EQ(list->nAtts, kMaxAttEntries);
}

TEST_F(AttachmentNames, RemovingAnEntryClosesTheGap) {
    MsgAttachmentInfo* list = job_.attachmentInfo;
    SetAttachmentCount(list, 0);
    SetAttachmentCount(list, 4);
    for (int i = 0; i < 4; ++i) {
        SetAttachmentName(list, i, ("/f" + std::to_string(i)).c_str());
        list->attFileSize[i] = static_cast<uint32_t>(i);
    }
    RemoveAttachmentAt(list, 1);
    RemoveAttachmentAt(list, 7);   // not in use: nothing
    RemoveAttachmentAt(list, -1);  // nothing
    ASSERT_EQ(list->nAtts, 3);
    const char* expect[] = {"/f0", "/f2", "/f3"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(AttachmentNameAt(list, i), expect[i]);
        EXPECT_EQ(list->attFileSize[i], i == 0 ? 0u : static_cast<uint32_t>(i + 1));
    }
    EXPECT_EQ(list->attFileName[3], nullptr);
    EXPECT_EQ(list->attFileSize[3], 0u);
}

// A loaded record pays for the names it holds, not for 51 full-length buffers.
TEST_F(AttachmentNames, LoadedNamesTakeTheirOwnLengthOnly) {
    const std::string longName = "/" + std::string(1500, 'd') + "/report.pdf";
    ASSERT_NO_FATAL_FAILURE(SaveWith({"a.txt", "\\Docs", longName}));
    JobStru back;
    MallocJobStru(&back);
    ASSERT_EQ(GetJobInfoFromFile((dir_ + "/info").c_str(), &back), 0);
    ASSERT_NE(back.attachmentInfo, nullptr);
    ASSERT_EQ(back.attachmentInfo->nAtts, 3);
    EXPECT_STREQ(back.attachmentInfo->attFileName[0], "a.txt");
    EXPECT_STREQ(back.attachmentInfo->attFileName[1], "\\Docs");
    EXPECT_EQ(std::string(back.attachmentInfo->attFileName[2]), longName);
    EXPECT_EQ(back.attachmentInfo->attFileSize[2], 102u);
    EXPECT_LT(malloc_usable_size(back.attachmentInfo->attFileName[0]), 64u);
    EXPECT_LT(malloc_usable_size(back.attachmentInfo->attFileName[2]), longName.size() + 64);
    for (int i = 3; i < kMaxAttEntries; ++i) EXPECT_EQ(back.attachmentInfo->attFileName[i], nullptr) << i;

    // Read again over a longer list: the list is reused and none of the earlier names stay behind.
    SetAttachmentCount(back.attachmentInfo, 10);
    for (int i = 0; i < 10; ++i) SetAttachmentName(back.attachmentInfo, i, "old");
    ASSERT_NO_FATAL_FAILURE(SaveWith({"only.txt"}));
    ASSERT_EQ(GetJobInfoFromFile((dir_ + "/info").c_str(), &back), 0);
    ASSERT_EQ(back.attachmentInfo->nAtts, 1);
    EXPECT_STREQ(back.attachmentInfo->attFileName[0], "only.txt");
    for (int i = 1; i < kMaxAttEntries; ++i) {
        EXPECT_EQ(back.attachmentInfo->attFileName[i], nullptr) << i;
        EXPECT_EQ(back.attachmentInfo->attFileSize[i], 0u) << i;
    }
    FreeJobStru(&back);
}

// An info file may claim more entries than it names; every claimed entry still reads as a text.
TEST_F(AttachmentNames, ClaimedEntriesWithoutNamesReadAsEmpty) {
    ASSERT_NO_FATAL_FAILURE(SaveWith({"a.txt"}));
    char text[kJobInfoBufSize];
    ASSERT_EQ(SerializeJobInfoToBuf(&job_, text, 0), 0);
    std::string edited = text;
    const size_t at = edited.find("nAtts: 1\n");
    ASSERT_NE(at, std::string::npos);
    edited.replace(at, 9, "nAtts: 4\n");
    JobStru back;
    MallocJobStru(&back);
    ASSERT_EQ(GetMsgAttachmentInfoFromBufferForJob(edited.data(), &back), 0);
    ASSERT_EQ(back.attachmentInfo->nAtts, 4);
    EXPECT_STREQ(back.attachmentInfo->attFileName[0], "a.txt");
    for (int i = 1; i < 4; ++i) {
        ASSERT_NE(back.attachmentInfo->attFileName[i], nullptr) << i;
        EXPECT_STREQ(back.attachmentInfo->attFileName[i], "") << i;
    }
    FreeJobStru(&back);
}

// The engine reads a finished download's names into the record it loaded from the info file, whose
// names are only as long as they were: the package's names must all arrive, whatever their length.
TEST_F(AttachmentNames, PackageNamesReplaceALoadedList) {
    const std::string src = dir_ + "/src";
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    const std::string letter = src + "/letter";
    const std::string first = src + "/" + std::string(200, 'a') + ".txt";
    const std::string second = src + "/b.txt";
    for (const std::string& p : {letter, first, second}) {
        FILE* fp = fopen(p.c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        fputs("contents", fp);
        fclose(fp);
    }
    const char* paths[] = {letter.c_str(), first.c_str(), second.c_str()};
    uint32_t sizes[] = {8, 8, 8};
    const std::string pkg = dir_ + "/data";
    ASSERT_GT(PackFiles(pkg.c_str(), 3, paths, sizes, nullptr, nullptr, nullptr), 0) << GetPackageErrorText();

    ASSERT_NO_FATAL_FAILURE(SaveWith({"x"}));
    JobStru back;
    MallocJobStru(&back);
    ASSERT_EQ(GetJobInfoFromFile((dir_ + "/info").c_str(), &back), 0);
    ASSERT_EQ(ExtractAttachmentInfoFromPackage(pkg.c_str(), &back), 0) << GetPackageErrorText();
    ASSERT_EQ(back.attachmentInfo->nAtts, 2);
    EXPECT_EQ(std::string(back.attachmentInfo->attFileName[0]), std::string(200, 'a') + ".txt");
    EXPECT_STREQ(back.attachmentInfo->attFileName[1], "b.txt");
    EXPECT_EQ(back.attachmentInfo->attFileSize[1], 8u);
    FreeJobStru(&back);
}

}  // namespace
