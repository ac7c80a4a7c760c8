// The notification hub: observers for one sender or any, removal, and delivery on the main thread.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include <chrono>
#include <thread>

#include "NotificationHub.h"

namespace {

// Checks which observers a posted notification reaches, by its name and by the object it is posted
// for, and on which thread they run. Both tests use the hub that defaultHub() hands out, so
// observers from one test could be seen by the next: the first removes its plain observers itself,
// by hand or from inside a handler. The second posts from a worker and then has to run the event
// loop before anything arrives.
TEST(NotificationHub, ObserversForOneSenderOrAny) {
    NotificationHub& hub = NotificationHub::defaultHub();
    QObject a, b;
    std::vector<std::string> seen;
    NotificationHub::ObserverId onlyA = hub.addObserver(kJobSavedToDiskNote, &a, [&](const Notification& n) {
        seen.push_back("A:" + n.name.toStdString());
    });
    // Declared before the call because the handler captures it by reference and reads the id that
    // addObserver returns later.
    NotificationHub::ObserverId any = 0;
    any = hub.addObserver(kJobSavedToDiskNote, nullptr, [&](const Notification& n) {
        seen.push_back(n.object == &a ? "any:a" : "any:b");
        if (n.object == &b) hub.removeObserver(any);  // removing itself from inside its handler
    });
    ScopedObserver other(kJobSenderChangedNote, nullptr, [&](const Notification&) { seen.push_back("other"); });

    hub.post(kJobSavedToDiskNote, &a);
    hub.post(kJobSavedToDiskNote, &b);
    hub.post(kJobSavedToDiskNote, &b);
    hub.removeObserver(onlyA);
    hub.post(kJobSavedToDiskNote, &a);
    // The first post to b removes the any-sender observer, so the second post to b and the last
    // one to a add nothing.
    EXPECT_EQ(seen, (std::vector<std::string>{"A:kJobSavedToDiskNote", "any:a", "any:b"}));
    EXPECT_EQ(hub.observerCount(kJobSavedToDiskNote), 0u);
    EXPECT_EQ(hub.observerCount(kJobSenderChangedNote), 1u);
}

TEST(NotificationHub, PostsFromOtherThreadsArriveOnTheMainThread) {
    static int argc = 1;
    static char name[] = "model_test_notifications";
    static char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    NotificationHub& hub = NotificationHub::defaultHub();
    QObject sender;
    int delivered = 0;
    bool onMain = false;
    ScopedObserver obs(kMailboxDataChangedNote, &sender, [&](const Notification& n) {
        ++delivered;
        onMain = QThread::currentThread() == app.thread();
        EXPECT_EQ(n.userInfo.value("count").toInt(), 3);
    });
    std::thread worker([&] { hub.post(kMailboxDataChangedNote, &sender, {{"count", 3}}); });
    worker.join();
    EXPECT_EQ(delivered, 0);  // queued, not delivered on the worker
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);   // ends only a hung test
    while (delivered == 0 && std::chrono::steady_clock::now() < end) QCoreApplication::processEvents();
    EXPECT_EQ(delivered, 1);
    EXPECT_TRUE(onMain);
}

}  // namespace
