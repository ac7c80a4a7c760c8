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
#include <optional>
#include <thread>
#include <utility>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

template <typename Result>
void RunInBackground(QObject* owner, std::function<Result()> work, std::function<void(Result)> done) {
    struct Link {
        std::mutex mutex;
        QObject* relay = nullptr;
        std::optional<Result> result;
    };
    // A child of owner on the window thread, so it goes with owner. The result crosses from the worker
    // only through the link, under its mutex: the event that says it is there carries nothing itself.
    class Relay : public QObject {
    public:
        Relay(QObject* parent, std::shared_ptr<Link> link, std::function<void(Result)> done)
            : QObject(parent), mLink(std::move(link)), mDone(std::move(done)) {
            std::lock_guard<std::mutex> lock(mLink->mutex);
            mLink->relay = this;
        }
        ~Relay() override {
            std::lock_guard<std::mutex> lock(mLink->mutex);
            mLink->relay = nullptr;
        }

    protected:
        void customEvent(QEvent*) override {
            std::optional<Result> result;
            {
                std::lock_guard<std::mutex> lock(mLink->mutex);
                result.swap(mLink->result);
            }
            auto done = std::move(mDone);
            deleteLater();
            // Last: done may destroy owner, and with it this relay.
            if (result && done) done(std::move(*result));
        }

    private:
        std::shared_ptr<Link> mLink;
        std::function<void(Result)> mDone;
    };
    auto link = std::make_shared<Link>();
    new Relay(owner, link, std::move(done));
    std::thread([link, work = std::move(work)]() mutable {
        Result result = work();
        std::lock_guard<std::mutex> lock(link->mutex);
        if (!link->relay) return;
        link->result.emplace(std::move(result));
        // The relay is destroyed on the window thread under the same mutex, and an event still waiting
        // for a destroyed object is discarded with it.
        QCoreApplication::postEvent(link->relay, new QEvent(QEvent::User));
    }).detach();
}
