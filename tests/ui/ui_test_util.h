// One application per test program: offscreen, with private settings and data folders, so that tests
// never read or write the user's own configuration.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QString>

#include <string>
#include <vector>

#include "test_util.h"

namespace ui_test {

// Folders the tests of this program made; windows and the shared client folder may still point into
// them when a test ends, so they go when the program's tests are done (or at the latest at its exit),
// and only in the process that made them: a forked child's exit must not pull them from its parent.
class MadeDirs {
public:
    static MadeDirs& instance() {
        static MadeDirs dirs;
        return dirs;
    }
    void add(const std::string& dir) {
        if (!dir.empty()) dirs_.push_back(dir);
    }
    void removeAll() {
        if (getpid() != owner_ || getenv("QB_KEEP_TEST_DIRS")) return;
        for (const std::string& d : dirs_) RemoveTestTree(d);
        dirs_.clear();
    }
    ~MadeDirs() { removeAll(); }

private:
    MadeDirs() : owner_(getpid()) {}
    pid_t owner_;
    std::vector<std::string> dirs_;
};

// A fresh folder <test temporary base>/<prefix>XXXXXX, removed when the program's tests are done;
// empty when none could be made.
inline std::string MakeTempDirPath(const char* prefix) {
    std::string dir = MakeTestDir(prefix);
    MadeDirs::instance().add(dir);
    return dir;
}
inline QString MakeTempDir(const char* prefix = "qb-ui-") {
    return QString::fromStdString(MakeTempDirPath(prefix));
}

class AppEnvironment : public ::testing::Environment {
public:
    explicit AppEnvironment(const char* prefix = "qb-ui-env-") : prefix_(prefix) {}
    void SetUp() override {
        base = MakeTempDirPath(prefix_);
        setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char arg0[] = "ui_test";
        static char* argv[] = {arg0, nullptr};
        app = new QApplication(argc, argv);
    }
    void TearDown() override { MadeDirs::instance().removeAll(); }
    std::string base;
    QApplication* app = nullptr;

private:
    const char* prefix_;
};

}  // namespace ui_test
