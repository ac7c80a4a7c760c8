// Shared pieces of the window tests: one application per program with private settings and data
// folders, a fresh client root with registered accounts per test, recorded alerts, and small file helpers.
#pragma once

#include <gtest/gtest.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QString>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ClientDirWrapper.h"
#include "MainWindowController.h"
#include "ProgressWindowController.h"
#include "client_globals.h"
#include "resources_init.h"
#include "ui_test_util.h"
#include "user_defaults.h"

namespace windows_test {

inline std::string MakeTempDir(const char* prefix) { return ui_test::MakeTempDirPath(prefix); }
inline bool Exists(const std::string& p) { return PathExists(p); }
inline std::string ReadAll(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
inline void WriteAll(const std::string& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
inline QString Q(const std::string& s) { return QString::fromStdString(s); }
inline std::vector<std::string> ListDir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

// One application for the whole program: offscreen, private settings and data folders, the progress
// window made as start-up makes it, and no first-launch network check.
class AppEnvironment : public ui_test::AppEnvironment {
public:
    AppEnvironment() : ui_test::AppEnvironment("qb-ui-windows-") {}
    void SetUp() override {
        ui_test::AppEnvironment::SetUp();
        QbInitResources();
        SetUserDefaultBool("HasLaunchedBefore", true);
        ProgressWindowController::initWithWindow();
    }
};

// Alerts the windows showed, instead of showing them.
struct RecordedAlert {
    MainWindowController::AlertLevel level;
    QString header;
    QString message;
};
inline std::vector<RecordedAlert>& Alerts() {
    static std::vector<RecordedAlert> alerts;
    return alerts;
}
inline void RecordAlert(MainWindowController::AlertLevel level, const QString& header, const QString& message) {
    Alerts().push_back({level, header, message});
}

// Processes events until done() holds; the minute's limit only ends a test that hangs, since a loaded
// or sanitized machine can take many seconds for what is quick here.
template <typename F>
bool WaitFor(F done) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// The message boxes (alerts and sheets) now shown.
inline std::vector<QMessageBox*> VisibleMessageBoxes() {
    std::vector<QMessageBox*> boxes;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) boxes.push_back(box);
    }
    return boxes;
}

// A fresh client root with the given accounts in its accounts file, handed to the model and the engine.
class RootFixture : public ::testing::Test {
protected:
    std::string base, root;
    std::vector<std::string> emails = {"alice@example.com", "bob@example.com"};
    void SetUp() override {
        base = MakeTempDir("qb-ui-win-");
        ASSERT_FALSE(base.empty());
        root = base + "/root";
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        std::string lines;
        int uid = 1;
        for (const std::string& e : emails) lines += e + "\t" + e + "/PC\t\tu" + std::to_string(uid++) + "\n";
        WriteAll(root + "/kxaccounts.info", lines);
        ClientDirWrapper::sharedInstance()->setRootDirectoryPath(Q(root));
        ASSERT_EQ(SetKXRootDir(root.c_str()), 0);
        ClientRemoveDiskScanReminder();
        gMsgNumChanged.store(0);
        Alerts().clear();
        MainWindowController::setAlertPresenter(RecordAlert);
    }
    void TearDown() override {
        MainWindowController::setAlertPresenter(nullptr);
        // Ending one box can run what it was waiting for, which may close and delete another one.
        std::vector<QPointer<QMessageBox>> boxes;
        for (QMessageBox* box : VisibleMessageBoxes()) boxes.emplace_back(box);
        for (const QPointer<QMessageBox>& box : boxes)
            if (box) box->done(0);
        ClientDirWrapper::sharedInstance()->setRootDirectoryPath(QString());
        if (chdir("/") != 0) ADD_FAILURE() << "chdir";
        if (!getenv("QB_KEEP_TEST_DIRS")) (void)system(("chmod -R u+rwx '" + base + "'; rm -rf '" + base + "'").c_str());
    }
    std::string Folder(const std::string& email, const std::string& type) const { return root + "/" + email + "/" + type; }
    // The next identifier as the control server gives them. Each differs from the one before only in its
    // first digit (1234, 2234, ... 9234, then 12341, 22341, ...), so every folder of received or sent
    // messages a test makes holds such a pair.
    std::string NextServerJobId() {
        const int k = serverIds++;
        return std::to_string(k % 9 + 1) + "234" + (k >= 9 ? std::to_string(k / 9) : std::string());
    }

private:
    int serverIds = 0;
};

}  // namespace windows_test
