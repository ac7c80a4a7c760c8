#include "single_instance.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

namespace {

constexpr char kActivateRequest[] = "activate\n";

// The folder must be ours and private, or another user could fake the running instance.
bool PrepareFolder(const QString& folder) {
    const QByteArray path = QFile::encodeName(folder);
    if (mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st{};
    if (lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    if ((st.st_mode & 077) != 0 && chmod(path.constData(), 0700) != 0) return false;
    return true;
}

}  // namespace

SingleInstance::SingleInstance(QString folder, QObject* parent)
    : QObject(parent), mFolder(folder.isEmpty() ? defaultFolder() : std::move(folder)) {}

SingleInstance::~SingleInstance() {
    if (mServer) mServer->close();
    if (mLockFd >= 0) close(mLockFd);
}

QString SingleInstance::defaultFolder() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && runtime.startsWith('/'))
        return QDir(QFile::decodeName(runtime)).filePath(QStringLiteral("quarrybox"));
    return QStringLiteral("/tmp/quarrybox-%1").arg(geteuid());
}

bool SingleInstance::acquire() {
    if (mLockFd >= 0) return true;
    // Without a usable private folder the rule cannot be kept; starting is better than refusing to.
    if (!PrepareFolder(mFolder)) return true;
    const QByteArray lockPath = QFile::encodeName(QDir(mFolder).filePath(QStringLiteral("instance.lock")));
    int fd = open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return true;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        notifyRunningInstance();
        return false;
    }
    mLockFd = fd;
    const QString socketPath = QDir(mFolder).filePath(QStringLiteral("instance.sock"));
    QLocalServer::removeServer(socketPath);  // a stale socket of an ended instance; we hold the lock
    mServer = new QLocalServer(this);
    mServer->setSocketOptions(QLocalServer::UserAccessOption);
    if (mServer->listen(socketPath)) {
        connect(mServer, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket* s = mServer->nextPendingConnection()) {
                connect(s, &QLocalSocket::readyRead, this, [this, s] {
                    const QByteArray line = s->readAll();
                    if (line.startsWith("activate")) emit activationRequested();
                    s->disconnectFromServer();
                });
                connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    return true;
}

void SingleInstance::notifyRunningInstance() const {
    QLocalSocket socket;
    socket.connectToServer(QDir(mFolder).filePath(QStringLiteral("instance.sock")));
    if (!socket.waitForConnected(2000)) return;
    socket.write(kActivateRequest, sizeof kActivateRequest - 1);
    socket.waitForBytesWritten(2000);
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(1000);
}
