// The model's notification centre: named notifications with a sender, delivered to the observers of that
// name, either for one sender or for any. The windows observe the model's objects through it and post
// their own notifications on it.
//
// Delivery always happens on the main thread: a post from another thread is queued to the application's
// thread (it needs a running QCoreApplication for that); a post from the main thread, or from any thread
// when no QCoreApplication exists, is delivered before post() returns. Observers may add or remove
// observers, and post, from inside their handler.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// Names in use.
extern const char* const kJobSenderChangedNote;
extern const char* const kJobRecipientsChangedNote;
extern const char* const kJobAttachmentsChangedNote;
extern const char* const kJobSavedToDiskNote;
extern const char* const kAvailableAccountsChangedNote;
extern const char* const kMailboxListSelectionChangedNote;
extern const char* const kMailboxDataChangedNote;
extern const char* const kMessageWindowWillCloseNotification;
extern const char* const kMessageViewDidSendJob;
extern const char* const kUserCanceledProgressDialogNote;

struct Notification {
    QString name;
    const QObject* object = nullptr;  // the sender; never dereferenced by the hub
    QVariantMap userInfo;
};

class NotificationHub {
public:
    using Handler = std::function<void(const Notification&)>;
    using ObserverId = uint64_t;

    // The one hub of the process.
    static NotificationHub& defaultHub();

    // Calls handler for every notification of that name whose sender is `sender` (null: any sender).
    // Returns an id for removeObserver (never 0).
    ObserverId addObserver(const QString& name, const QObject* sender, Handler handler);
    // The observer gets nothing after this returns (also when called from a handler). Unknown ids: nothing.
    void removeObserver(ObserverId id);
    // Number of observers registered for a name (any sender), for tests and diagnostics.
    size_t observerCount(const QString& name) const;

    void post(const QString& name, const QObject* sender, const QVariantMap& userInfo = QVariantMap());
    void post(const Notification& note);

private:
    struct Entry {
        ObserverId id;
        QString name;
        const QObject* sender;
        Handler handler;
        bool removed = false;
    };
    void deliver(const Notification& note);

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
    ObserverId nextId_ = 1;
};

// Removes its observer when it goes out of scope.
class ScopedObserver {
public:
    ScopedObserver() = default;
    ScopedObserver(const QString& name, const QObject* sender, NotificationHub::Handler handler)
        : id_(NotificationHub::defaultHub().addObserver(name, sender, std::move(handler))) {}
    ~ScopedObserver() { reset(); }
    ScopedObserver(const ScopedObserver&) = delete;
    ScopedObserver& operator=(const ScopedObserver&) = delete;
    ScopedObserver(ScopedObserver&& other) noexcept : id_(other.id_) { other.id_ = 0; }
    ScopedObserver& operator=(ScopedObserver&& other) noexcept {
        if (this != &other) {
            reset();
            id_ = other.id_;
            other.id_ = 0;
        }
        return *this;
    }
    void reset() {
        if (id_) NotificationHub::defaultHub().removeObserver(id_);
        id_ = 0;
    }

private:
    NotificationHub::ObserverId id_ = 0;
};
