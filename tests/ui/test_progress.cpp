// The modal progress window and its progress function.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMetaObject>
#include <QProgressBar>
#include <QWidget>
#include <cstdlib>

#include "NotificationHub.h"
#include "ProgressWindowController.h"
#include "ui_test_util.h"

namespace {

// The initializer runs before main, so the environment is registered by the time googletest
// starts. Its SetUp makes the QApplication before the first test creates a widget. Googletest
// takes ownership of the environment, so nothing here deletes it.
const auto* gEnv = ::testing::AddGlobalTestEnvironment(new ui_test::AppEnvironment("qb-ui-progress-"));

// One program, one instance: the order of these checks is the order of start-up.
TEST(ProgressWindow, OneInstanceMadeAtStartUp) {
    // This holds only while no earlier test in the program has called initWithWindow, so this test
    // has to stay first. The tests below call initWithWindow merely to get the same controller
    // again.
    EXPECT_EQ(ProgressWindowController::sharedInstance(), nullptr);
    ProgressWindowController* p = ProgressWindowController::initWithWindow();
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->window(), nullptr);
    ASSERT_NE(p->progressBar(), nullptr);
    EXPECT_EQ(ProgressWindowController::sharedInstance(), p);
    // A later call with another window still returns the first controller.
    EXPECT_EQ(ProgressWindowController::initWithWindow(new QWidget), p);
    EXPECT_EQ(p->window()->findChild<QAbstractButton*>("cancelButton")->property("tag").toInt(), 0);
}

TEST(ProgressWindow, PercentagesBeyondTheRangeShowTheBarFullOrEmpty) {
    ProgressWindowController* p = ProgressWindowController::initWithWindow();
    // Each pair is the value set and the value read back: 150 is held at 100 and -3 at 0, while 0,
    // 42 and 100 pass unchanged.
    struct Case { int percent; int shown; } cases[] = {{0, 0}, {42, 42}, {100, 100}, {150, 100}, {-3, 0}};
    for (const auto& c : cases) {
        p->setProgressPercent(c.percent);
        EXPECT_EQ(p->progressPercent(), c.shown) << c.percent;
    }
}

TEST(ProgressWindow, CancelClickPostsOnceFromTheController) {
    ProgressWindowController* p = ProgressWindowController::initWithWindow();
    int fromP = 0, fromOther = 0;
    // The observer is bound to p as the sender. The second one, bound to an unrelated object,
    // shows that the note is filtered by sender and not just by name.
    ScopedObserver a(kUserCanceledProgressDialogNote, p, [&](const Notification&) { ++fromP; });
    QObject other;
    ScopedObserver b(kUserCanceledProgressDialogNote, &other, [&](const Notification&) { ++fromOther; });
    p->window()->findChild<QAbstractButton*>("cancelButton")->click();
    EXPECT_EQ(fromP, 1);
    EXPECT_EQ(fromOther, 0);
}

// A click waiting in the queue reaches Cancel only at a progress call, inside the operation.
TEST(ProgressWindow, CancelArrivesOnlyAtProgressCalls) {
    ProgressWindowController* p = ProgressWindowController::initWithWindow();
    QAbstractButton* cancel = p->window()->findChild<QAbstractButton*>("cancelButton");
    struct Case { int progressCalls; int cancelsSeenInside; } cases[] = {{0, 0}, {3, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.progressCalls);
        int cancels = 0, seenInside = 0;
        bool sessionDuring = false;
        const bool ok = p->runOperation(
            [&](void (*progress)(void*, int), void* user) {
                // The queued connection leaves the click in the event queue, so it can take effect
                // only when something processes events. Calling click() directly would cancel at
                // once and prove nothing about the progress calls.
                QMetaObject::invokeMethod(cancel, "click", Qt::QueuedConnection);
                sessionDuring = p->modalSessionID() != nullptr && p->window()->isVisible();
                // Three calls report 60, 120 and 180. The last two lie beyond the range, which is
                // why the bar is expected at 100 afterwards.
                for (int i = 1; i <= c.progressCalls; ++i) progress(user, i * 60);
                // The count is taken before the operation returns, to tell a cancel seen inside it
                // from one delivered later.
                seenInside = cancels;
                return true;
            },
            [&] { ++cancels; });
        EXPECT_TRUE(ok);
        EXPECT_TRUE(sessionDuring);
        EXPECT_EQ(seenInside, c.cancelsSeenInside);
        EXPECT_EQ(p->modalSessionID(), nullptr);
        EXPECT_FALSE(p->window()->isVisible());
        QCoreApplication::processEvents();  // a click left over goes nowhere once the operation ended
        EXPECT_EQ(cancels, c.cancelsSeenInside);
        EXPECT_EQ(p->progressPercent(), c.progressCalls ? 100 : 0);
    }
}

TEST(ProgressWindow, ProgressFunctionWithoutControllerDoesNothing) {
    MyFilePackingProgressFunction(nullptr, 50);
}

}  // namespace
