// Small helpers shared by the model's tests: a fresh client root per test and file shortcuts.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <QString>

#include <string>
#include <vector>

#include "ClientDirWrapper.h"
#include "NotificationHub.h"
#include "client_globals.h"
#include "test_util.h"

namespace model_test {

inline bool Exists(const std::string& p) { return PathExists(p); }
inline bool IsDir(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
inline std::string ReadAll(const std::string& p) { return ReadFileText(p); }
inline void WriteAll(const std::string& p, const std::string& bytes) { WriteFileText(p, bytes); }
inline std::string S(const QString& s) { return s.toStdString(); }
inline QString Q(const std::string& s) { return QString::fromStdString(s); }

// Waits until the times of every file made so far in dir's file system lie clearly before the
// readings a mail folder takes, so that the messages untouched since count as settled: a tick of the
// coarse clock where the file system keeps fine times, two seconds where it keeps whole ones (as ext4
// with small inodes, ext3 and FAT do). False when the clock did not get there.
inline bool WaitForFileTimesToSettle(const std::string& dir) {
    const std::string probe = dir + "/.clock-probe";
    WriteFileText(probe, "x");
    struct stat st;
    const bool stamped = lstat(probe.c_str(), &st) == 0;
    unlink(probe.c_str());
    if (!stamped) return false;
    if (st.st_ctim.tv_nsec != 0) return WaitForCoarseClockToPass();
    struct timespec now;
    for (int i = 0; i < 400; ++i) {
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec >= st.st_ctim.tv_sec + 2) return true;
        usleep(10000);
    }
    return false;
}

// A fresh client root (mkdtemp) given to the model and the job store; removed afterwards.
class RootFixture : public ::testing::Test {
protected:
    std::string base, root;
    void SetUp() override {
        base = MakeTestDir("qb_model_");
        ASSERT_FALSE(base.empty());
        root = base + "/root";
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        ClientDirWrapper::sharedInstance()->setRootDirectoryPath(Q(root));
        ASSERT_EQ(SetKXRootDir(root.c_str()), 0);
        ClientRemoveDiskScanReminder();
    }
    void TearDown() override {
        ClientDirWrapper::sharedInstance()->setRootDirectoryPath(QString());
        // Loading accounts enters the client root; leave it before it goes.
        if (chdir("/") != 0) ADD_FAILURE() << "chdir";
        if (getenv("QB_KEEP_TEST_DIRS")) return;
        // Some tests take permissions away; give them back so the tree can go.
        (void)system(("chmod -R u+rwx '" + base + "' 2>/dev/null").c_str());
        RemoveTestTree(base);
    }
    std::string Drafts() const { return root + "/Drafts"; }
    // The next identifier as the control server gives them. Each differs from the one before only in its
    // first digit (1234, 2234, ... 9234, then 12341, 22341, ...).
    std::string NextServerJobId() {
        const int k = serverIds++;
        return std::to_string(k % 9 + 1) + "234" + (k >= 9 ? std::to_string(k / 9) : std::string());
    }
    std::string Folder(const std::string& email, const std::string& type) const {
        return root + "/" + email + "/" + type;
    }

private:
    int serverIds = 0;
};

// Counts the notifications of one name (from one sender, or any).
struct NoteCounter {
    int count = 0;
    ScopedObserver obs;
    explicit NoteCounter(const char* name, const QObject* sender = nullptr)
        : obs(QString::fromLatin1(name), sender, [this](const Notification&) { ++count; }) {}
};

}  // namespace model_test
