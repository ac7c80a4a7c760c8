// The file the application makes for a script that waits for its window.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>

#include <string>

#include "AppStartup.h"
#include "test_util.h"

namespace {

// Checks that MakeStartedFile creates an empty regular file only its owner can use, and returns
// false without changing anything when the name is taken, empty or in an absent folder. The cases
// share one temporary folder, filled first and removed last.
TEST(StartedFile, OnlyANewFileIsMadeNeverOverOrThroughWhatStands)
{
    const std::string dir = MakeTestDir("qb-started.");
    ASSERT_FALSE(dir.empty());
    WriteFileText(dir + "/existing", "keep");
    WriteFileText(dir + "/target", "keep");
    ASSERT_EQ(symlink((dir + "/target").c_str(), (dir + "/link-to-file").c_str()), 0);
    // The link's target is deliberately absent: a plain creating open would follow the link and
    // make not-there.
    ASSERT_EQ(symlink((dir + "/not-there").c_str(), (dir + "/dangling").c_str()), 0);

    const std::string fresh = dir + "/started";
    EXPECT_TRUE(MakeStartedFile(QString::fromStdString(fresh)));
    struct stat st;
    // lstat does not follow links, so S_ISREG holds only if the path itself is a regular file.
    ASSERT_EQ(lstat(fresh.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    // A second window with the same setting finds it made already.
    EXPECT_FALSE(MakeStartedFile(QString::fromStdString(fresh)));

    EXPECT_FALSE(MakeStartedFile(QString::fromStdString(dir + "/existing")));
    // A false result alone would not show that the file escaped truncation, so its text is read
    // back too.
    EXPECT_EQ(ReadFileText(dir + "/existing"), "keep");
    EXPECT_FALSE(MakeStartedFile(QString::fromStdString(dir + "/link-to-file")));
    EXPECT_EQ(ReadFileText(dir + "/target"), "keep");
    EXPECT_FALSE(MakeStartedFile(QString::fromStdString(dir + "/dangling")));
    EXPECT_FALSE(PathExists(dir + "/not-there"));
    EXPECT_FALSE(MakeStartedFile(QString::fromStdString(dir + "/no-folder/started")));
    EXPECT_FALSE(MakeStartedFile(QString()));
    RemoveTestTree(dir);
}

}  // namespace
