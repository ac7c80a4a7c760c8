// One application per test program: offscreen, with private settings and data folders, so that tests
// never read or write the user's own configuration.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QString>

#include <string>
#include <vector>

namespace ui_test {

// A fresh folder /tmp/<prefix>XXXXXX; empty when none could be made.
inline std::string MakeTempDirPath(const char* prefix) {
    std::string tmpl = std::string("/tmp/") + prefix + "XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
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
    void TearDown() override {
        if (!base.empty() && !getenv("QB_KEEP_TEST_DIRS")) (void)system(("rm -rf '" + base + "'").c_str());
    }
    std::string base;
    QApplication* app = nullptr;

private:
    const char* prefix_;
};

}  // namespace ui_test
