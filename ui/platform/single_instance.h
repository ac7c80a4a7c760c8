// One running application per user session.
//
// The first instance holds an exclusive lock on "instance.lock" and listens on the local socket
// "instance.sock", both in a private folder (mode 0700) of the session's runtime directory
// ($XDG_RUNTIME_DIR/quarrybox, else /tmp/quarrybox-<uid>). A later instance fails to take the lock,
// connects to the socket, hands over the paths it was started with and asks the first one to raise its
// window. The kernel drops the lock when a process ends, so a crashed instance never blocks the next
// start. Main thread; needs a QCoreApplication.
//
// Where that folder cannot be used (another user made /tmp/quarrybox-<uid> first, say), the instance that
// holds the client root's lock listens in a private folder inside the root instead (inRoot), so a later
// start on the same root can still hand its paths over. Where the file system offers no locks at all,
// nothing counts as another instance: starting is better than refusing every start.
//
// The request is lines of text: "activate", then "open <path>" per path (the path's bytes in Base64, so
// any name survives), then "end". Only a complete request counts; one larger than 1 MiB or with more
// than 1,000 paths is dropped whole. The running instance answers "taken" once it has the request; only
// that answer makes it handed over. An instance that has begun to quit stops listening and takes none,
// and a later start that was not answered takes the instance's place once the quitting one is gone.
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

    // True when this process is now the one instance (it keeps the lock and listens until destroyed or
    // stopListening). False when another instance runs: that one came to the front and took the paths,
    // unless it could not be reached (unreachable()).
    bool acquire(const QStringList& paths = QStringList());
    // After acquire() gave false: the running instance did not take the request (its socket is gone, it
    // closed without answering or did not answer in time), so nothing was handed to it.
    bool unreachable() const { return mUnreachable; }
    // The instance begins to quit: no later start's request is taken from now on (the lock is kept
    // until the process ends, so the later start waits for that and then runs as the instance).
    void stopListening();

    // The folder in use.
    QString folder() const { return mFolder; }
    // True while this process is the one instance of its folder (it holds the lock).
    bool held() const { return mLockFd >= 0; }
    // Uses folder from now on (only while nothing is held).
    void setFolder(const QString& folder);

    static QString defaultFolder();
    // The folder inside a client root used when the default one cannot be.
    static QString inRoot(const QString& root);

    // Hands paths to the instance running in folder, without making or changing anything there; false
    // when none runs there, it did not take them, or the folder is not private to this user.
    static bool handOver(const QString& folder, const QStringList& paths = QStringList());

signals:
    // Another instance started and asked this one to come to the front.
    void activationRequested();
    // It was started with these paths (after activationRequested; never empty).
    void filesOpenRequested(const QStringList& paths);

private:
    // True when the instance listening in folder answered that it took the whole request.
    static bool notifyRunningInstance(const QString& folder, const QStringList& paths);

    QString mFolder;
    int mLockFd = -1;
    int mFolderFd = -1;   // held while listening: the socket may be named through it
    bool mUnreachable = false;
    bool mStopped = false;   // quitting: requests are no longer taken
    QLocalServer* mServer = nullptr;
};
