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
