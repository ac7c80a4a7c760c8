// One application per test program: offscreen, with private settings and data folders, so that tests
// never read or write the user's own configuration.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QtTest/qtestmouse.h>
#include <QTimer>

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

// What a box answered by ClickWhenShown showed, and how the click went.
struct ClickedBox {
    bool shown = false;        // a box with the button came up
    bool clicked = false;      // the button was pressed and released on it
    bool tookFocus = false;    // the press gave the button the keyboard focus, as a desktop does
    QString title, text, informative;
    QStringList buttons;       // the titles of its buttons, sorted
    const QWidget* parent = nullptr;   // the window the box stood in front of (compared, never used)
};

// The user with a pointer: once the next message box comes up (the real one; no presenter may stand in
// for it), it is made the active window as a window manager makes it, and the button titled `button` is
// pressed and released on it. The press moves the keyboard focus to the button, and the window manager's
// focus-in for the click follows the release, as under X: the box is then deleted active, with the focus
// on a button of its own. Waiting stops when this object goes, answered or not; box() tells what the box
// showed and how the click went.
class ClickWhenShown {
public:
    explicit ClickWhenShown(const QString& button) : button_(button) {
        QObject::connect(&poll_, &QTimer::timeout, &poll_, [this] { look(); });
        poll_.start(0);
    }
    ClickWhenShown(const ClickWhenShown&) = delete;
    ClickWhenShown& operator=(const ClickWhenShown&) = delete;
    const ClickedBox& box() const { return seen_; }

private:
    static QMessageBox* shownBox() {
        if (auto* modal = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); modal && modal->isVisible())
            return modal;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) return b;
        return nullptr;
    }
    void look() {
        QMessageBox* box = shownBox();
        if (!box) return;
        QAbstractButton* target = nullptr;
        for (QAbstractButton* b : box->buttons())
            if (b->text().remove(QLatin1Char('&')) == button_) target = b;
        if (!target) return;
        // Activation is asked of the platform and granted on a later turn of the event loop; the rounds
        // only end the wait of a box that never becomes active (the click then tells, by the focus).
        if (QApplication::activeWindow() != box && ++rounds_ < 1000) {
            box->activateWindow();
            return;
        }
        poll_.stop();
        seen_.shown = true;
        seen_.title = box->windowTitle();
        seen_.text = box->text();
        seen_.informative = box->informativeText();
        for (QAbstractButton* b : box->buttons()) seen_.buttons << b->text().remove(QLatin1Char('&'));
        seen_.buttons.sort();
        seen_.parent = box->parentWidget();
        const QPoint middle = target->rect().center();
        QTest::mousePress(target, Qt::LeftButton, Qt::NoModifier, middle);
        seen_.tookFocus = QApplication::focusWidget() == target;
        QPointer<QMessageBox> answered = box;
        QTest::mouseRelease(target, Qt::LeftButton, Qt::NoModifier, middle);
        seen_.clicked = true;
        // The window manager's focus-in for the click can come in the same batch as the release, so after
        // the box was taken down but before it is deleted: the box is activated again, hidden.
        if (answered && !answered->isVisible()) QApplication::setActiveWindow(answered);
    }

    QString button_;
    QTimer poll_;
    int rounds_ = 0;
    ClickedBox seen_;
};

}  // namespace ui_test
