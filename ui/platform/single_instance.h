// One running application per user session.
//
// The first instance holds an exclusive lock on "instance.lock" and listens on the local socket
// "instance.sock", both in a private folder (mode 0700) of the session's runtime directory
// ($XDG_RUNTIME_DIR/quarrybox, else /tmp/quarrybox-<uid>). A later instance fails to take the lock,
// connects to the socket, hands over the paths it was started with and asks the first one to raise its
// window. The kernel drops the lock when a process ends, so a crashed instance never blocks the next
// start. Main thread; needs a QCoreApplication.
//
// The request is lines of text: "activate", then "open <path>" per path (the path's bytes in Base64, so
// any name survives), then "end". Only a complete request counts; one larger than 1 MiB or with more
// than 1,000 paths is dropped whole.
#pragma once

#include <functional>

#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // folder: where the lock and socket live; empty = the runtime folder named above.
    explicit SingleInstance(QString folder = QString(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process is now the one instance (it keeps the lock and listens until destroyed).
    // False when another instance runs: that one was asked to come to the front and was given paths.
    bool acquire(const QStringList& paths = QStringList());

    // The folder in use.
    QString folder() const { return mFolder; }

    static QString defaultFolder();

signals:
    // Another instance started and asked this one to come to the front.
    void activationRequested();
    // It was started with these paths (after activationRequested; never empty).
    void filesOpenRequested(const QStringList& paths);

private:
    void notifyRunningInstance(const QStringList& paths) const;

    QString mFolder;
    int mLockFd = -1;
    QLocalServer* mServer = nullptr;
};
