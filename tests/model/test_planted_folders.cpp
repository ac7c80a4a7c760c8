// Message folders below the client root: a link planted at the drafts folder's, an account's or one of
// its folders' name is never followed to make or fill a message folder outside the root.
#include <gtest/gtest.h>

#include <string>

#include <dirent.h>

#include <sys/stat.h>
#include <unistd.h>

#include "JobWrapper.h"
#include "jobdirs.h"
#include "kxos.h"
#include "model_test_util.h"

using namespace model_test;

namespace {

class PlantedFolders : public RootFixture {
protected:
    void SetUp() override {
        RootFixture::SetUp();
        outside = base + "/outside";
        ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    }
    bool OutsideEmpty() const {
        std::string probe = outside;
        int n = 0;
        if (DIR* d = opendir(probe.c_str())) {
            while (struct dirent* e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
            closedir(d);
        }
        return n == 0;
    }
    std::string outside;
};

// The old code made the draft's folder (and wrote its info and letter) behind the link.
TEST_F(PlantedFolders, DraftIsNeverSavedThroughALinkedDraftsFolder) {
    ASSERT_EQ(symlink(outside.c_str(), Drafts().c_str()), 0);
    JobWrapper job;
    job.setSenderEmail(QStringLiteral("a@x.test"));
    EXPECT_FALSE(job.saveJobToDisk());
    EXPECT_TRUE(OutsideEmpty());
}

// Each place a link can stand on the way to a job folder, for the folder lookup that creates it.
TEST_F(PlantedFolders, JobFolderLookupRefusesALinkOnTheWay) {
    ClientDirWrapper* dir = ClientDirWrapper::sharedInstance();
    struct Case {
        const char* email;
        const char* linkAt;  // below root
    } cases[] = {
        {"l1@x.test", "l1@x.test"},
        {"l2@x.test", "l2@x.test/Inbox"},
        {"l3@x.test", "l3@x.test/Inbox/77"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(KXMkDirParents((root + "/" + c.linkAt).c_str(), 0755), 0);
        ASSERT_EQ(rmdir((root + "/" + c.linkAt).c_str()), 0);
        ASSERT_EQ(symlink(outside.c_str(), (root + "/" + c.linkAt).c_str()), 0);
        EXPECT_TRUE(dir->jobDirPathForEmail(QString::fromLatin1(c.email), 0, QStringLiteral("77")).isNull())
            << c.linkAt;
        EXPECT_TRUE(OutsideEmpty()) << c.linkAt;
    }
    // A sound account still gets its folder made.
    EXPECT_FALSE(dir->jobDirPathForEmail(QStringLiteral("ok@x.test"), 0, QStringLiteral("77")).isNull());
    EXPECT_TRUE(IsDir(root + "/ok@x.test/Inbox/77"));
}

TEST(RealFolderPath, OnlyRealFoldersBelowTheRoot) {
    std::string base = MakeTestDir("qb_realpath_");
    ASSERT_FALSE(base.empty());
    ASSERT_EQ(mkdir((base + "/r").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((base + "/r/a").c_str(), 0755), 0);
    ASSERT_EQ(symlink("a", (base + "/r/l").c_str()), 0);
    WriteAll(base + "/r/f", "x");
    const std::string r = base + "/r";
    struct Case {
        std::string path;
        int want;
    } cases[] = {
        {r + "/a", 1},          {r + "/a/new/deeper", 1}, {r + "//a/x", 1},
        {r + "/l", 0},          {r + "/l/x", 0},          {r + "/f/x", 0},
        {r + "/../r/a", 0},     {r + "/a/../l", 0},       {base + "/other", 0},
        {r, 0},                 {r + "x/a", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(IsRealFolderPathBelowRoot(r.c_str(), c.path.c_str()), c.want) << c.path;
    RemoveTestTree(base);
}

}  // namespace
