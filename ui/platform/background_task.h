// Long blocking work (network probes, waits for the engine) away from the window thread.
//
// RunInBackground runs work on a thread of its own and hands its result to done on the window thread, as
// an event of owner, so the windows stay responsive meanwhile. The thread is detached: quitting never
// waits for a probe that is still dialling. Once owner is destroyed the result is dropped; done never runs
// on a destroyed owner. Call from the window thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <QMetaObject>
#include <QObject>

template <typename Result>
void RunInBackground(QObject* owner, std::function<Result()> work, std::function<void(Result)> done) {
    struct Link {
        std::mutex mutex;
        QObject* target = nullptr;
    };
    auto link = std::make_shared<Link>();
    link->target = owner;
    // Emitted on the window thread while owner goes; after it the worker posts nothing more.
    auto watch = std::make_shared<QMetaObject::Connection>(QObject::connect(owner, &QObject::destroyed, [link] {
        std::lock_guard<std::mutex> lock(link->mutex);
        link->target = nullptr;
    }));
    std::thread([link, watch, work = std::move(work), done = std::move(done)]() mutable {
        Result result = work();
        std::lock_guard<std::mutex> lock(link->mutex);
        if (!link->target) return;
        // A posted event of a destroyed object is discarded with it, so the check above is enough.
        QMetaObject::invokeMethod(
            link->target,
            [watch, done = std::move(done), result = std::move(result)]() mutable {
                QObject::disconnect(*watch);
                done(std::move(result));
            },
            Qt::QueuedConnection);
    }).detach();
}
