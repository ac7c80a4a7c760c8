/*
 * Keeps a mutex-guarded list of observers in registration order and hands a posted notification to
 * those whose name and sender match. post() picks the thread, then deliver() copies the matching
 * entries under the lock and calls their handlers after releasing it. Entries are shared pointers,
 * so one unregistered during a delivery stays alive until that delivery has finished with it.
 */
#include "NotificationHub.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

const char* const kJobSenderChangedNote = "kJobSenderChangedNote";
const char* const kJobRecipientsChangedNote = "kJobRecipientsChangedNote";
const char* const kJobAttachmentsChangedNote = "kJobAttachmentsChangedNote";
const char* const kJobSavedToDiskNote = "kJobSavedToDiskNote";
const char* const kAvailableAccountsChangedNote = "kAvailableAccountsChangedNote";
const char* const kMailboxListSelectionChangedNote = "kMailboxListSelectionChangedNote";
const char* const kMailboxDataChangedNote = "kMailboxDataChangedNote";
const char* const kMessageWindowWillCloseNotification = "kMessageWindowWillCloseNotification";
const char* const kMessageViewDidSendJob = "kMessageViewDidSendJob";
const char* const kUserCanceledProgressDialogNote = "kUserCanceledProgressDialogNote";

NotificationHub& NotificationHub::defaultHub() {
    static NotificationHub hub;
    return hub;
}

NotificationHub::ObserverId NotificationHub::addObserver(const QString& name, const QObject* sender,
                                                         Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The id is taken under the lock and counts up from 1, which leaves 0 free for ScopedObserver
    // to mean "nothing registered".
    auto entry = std::make_shared<Entry>(Entry{nextId_++, name, sender, std::move(handler)});
    entries_.push_back(entry);
    return entry->id;
}

void NotificationHub::removeObserver(ObserverId id) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if ((*it)->id == id) {
            (*it)->removed = true;  // a delivery in progress holds its own reference
            entries_.erase(it);
            return;
        }
    }
}

size_t NotificationHub::observerCount(const QString& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& e : entries_)
        if (e->name == name) ++n;
    return n;
}

void NotificationHub::post(const QString& name, const QObject* sender, const QVariantMap& userInfo) {
    post(Notification{name, sender, userInfo});
}

void NotificationHub::post(const Notification& note) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app && QThread::currentThread() != app->thread()) {
        // The lambda holds its own copy of the note, since the caller's may be gone when the event
        // loop runs it. Observers are matched at that later moment, not at the time of the post.
        QMetaObject::invokeMethod(app, [this, note] { deliver(note); }, Qt::QueuedConnection);
        return;
    }
    deliver(note);
}

void NotificationHub::deliver(const Notification& note) {
    std::vector<std::shared_ptr<Entry>> targets;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& e : entries_)
            if (e->name == note.name && (!e->sender || e->sender == note.object)) targets.push_back(e);
    }
    // Handlers run without the lock so they can observe, unobserve and post themselves.
    for (const auto& e : targets) {
        bool removed;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Read again before each handler, because an earlier handler in this loop may have
            // removed this observer. One added by a handler is not in targets and first hears the
            // next post.
            removed = e->removed;
        }
        if (!removed && e->handler) e->handler(note);
    }
}
