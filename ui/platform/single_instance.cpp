#include "single_instance.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <memory>

#include "root_lock.h"

namespace {

constexpr qsizetype kMaxRequestBytes = 1 << 20;
constexpr int kMaxRequestPaths = 1000;
// The running instance's answer once it has taken a whole request, paths and all.
constexpr char kTakenReply[] = "taken\n";
// How long a later start waits for that answer: the running instance answers from its event loop, which
// a modal window keeps turning but a long step on its thread holds up.
constexpr int kReplyWaitMs = 10000;
// How long a later start whose request was not taken waits for a quitting instance to be gone.
constexpr int kQuitWaitMs = 3000;

// What the bytes received so far hold: a complete request (with its paths), a malformed one, or neither yet.
struct ParsedRequest {
    bool complete = false;
    bool malformed = false;
    QStringList paths;
};
// Parses from the first byte on every call, so no state is kept between pieces. "activate\nopen
// L3Rt" sets neither flag, since its last line has no end yet, and the caller waits for more.
ParsedRequest ParseRequest(const QByteArray& bytes) {
    ParsedRequest r;
    const QList<QByteArray> lines = bytes.split('\n');
    // The last piece is what follows the last line end: an unfinished line.
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        const QByteArray& line = lines.at(i);
        if (i == 0) {
            if (line != "activate") r.malformed = true;
        } else if (line == "end") {
            // "end" must close the request: "activate\nend\n" splits into three pieces, so at i =
            // 1 the sum 3 matches and the last piece is empty. Bytes after it make the request
            // malformed.
            r.complete = i + 2 == lines.size() && lines.last().isEmpty();
            r.malformed = !r.complete;
            return r;
        } else if (line.startsWith("open ") && r.paths.size() < kMaxRequestPaths) {
            const auto decoded = QByteArray::fromBase64Encoding(line.mid(5), QByteArray::AbortOnBase64DecodingErrors);
            if (!decoded || decoded.decoded.isEmpty() || decoded.decoded.contains('\0')) r.malformed = true;
            else r.paths.append(QFile::decodeName(decoded.decoded));
        } else {
            r.malformed = true;
        }
        if (r.malformed) return r;
    }
    return r;
}

// The folder must be ours and private, or another user could fake the running instance.
bool IsPrivateFolder(const QByteArray& path, struct stat* st) {
    return lstat(path.constData(), st) == 0 && S_ISDIR(st->st_mode) && st->st_uid == geteuid();
}
bool PrepareFolder(const QString& folder) {
    const QByteArray path = QFile::encodeName(folder);
    if (mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st{};
    if (!IsPrivateFolder(path, &st)) return false;
    if ((st.st_mode & 077) != 0 && chmod(path.constData(), 0700) != 0) return false;
    return true;
}

// Only a lock someone holds means another instance; a file system that cannot lock says nothing.
bool HeldByAnother(int fd) { return TryExclusiveLock(fd, nullptr) == kClientRootBusy; }

// The name the socket in folder is bound and reached by. A socket's name holds at most 107 bytes, which a
// client root deep in a home folder passes; the folder is then named through a descriptor held on it
// (folderFd, opened by the caller), which reaches the same socket.
QString SocketName(const QString& folder, int folderFd) {
    const QString plain = QDir(folder).filePath(QStringLiteral("instance.sock"));
    if (size_t(QFile::encodeName(plain).size()) < sizeof(sockaddr_un::sun_path) || folderFd < 0) return plain;
    return QStringLiteral("/proc/self/fd/%1/instance.sock").arg(folderFd);
}
int OpenFolder(const QString& folder) {
    return open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

SingleInstance::SingleInstance(QString folder, QObject* parent)
    : QObject(parent), mFolder(folder.isEmpty() ? defaultFolder() : std::move(folder)) {}

SingleInstance::~SingleInstance() {
    if (mServer) mServer->close();
    if (mFolderFd >= 0) close(mFolderFd);
    if (mLockFd >= 0) close(mLockFd);
}

void SingleInstance::setFolder(const QString& folder) {
    if (mLockFd < 0 && !folder.isEmpty()) mFolder = folder;
}

QString SingleInstance::inRoot(const QString& root) { return QDir(root).filePath(QStringLiteral(".instance")); }

bool SingleInstance::handOver(const QString& folder, const QStringList& paths) {
    const QByteArray path = QFile::encodeName(folder);
    struct stat st{};
    if (folder.isEmpty() || !IsPrivateFolder(path, &st) || (st.st_mode & 077) != 0) return false;
    const QByteArray lockPath = QFile::encodeName(QDir(folder).filePath(QStringLiteral("instance.lock")));
    const int fd = OpenLockFile(lockPath.constData(), false);
    if (fd < 0) return false;
    const bool running = HeldByAnother(fd);
    close(fd);   // also drops the lock when it was free: this call takes nothing over
    return running && notifyRunningInstance(folder, paths);
}

QString SingleInstance::defaultFolder() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && runtime.startsWith('/'))
        return QDir(QFile::decodeName(runtime)).filePath(QStringLiteral("quarrybox"));
    return QStringLiteral("/tmp/quarrybox-%1").arg(geteuid());
}

bool SingleInstance::acquire(const QStringList& paths) {
    mUnreachable = false;
    if (mLockFd >= 0) return true;
    // Without a usable private folder the rule cannot be kept; starting is better than refusing to.
    if (!PrepareFolder(mFolder)) return true;
    const QByteArray lockPath = QFile::encodeName(QDir(mFolder).filePath(QStringLiteral("instance.lock")));
    int fd = OpenLockFile(lockPath.constData());
    if (fd < 0) return true;
    int lock = TryExclusiveLock(fd, nullptr);
    if (lock == kClientRootBusy) {
        close(fd);
        fd = -1;
        if (notifyRunningInstance(mFolder, paths)) return false;
        // Not taken: an instance that is quitting stops listening first and lets its lock go as it ends.
        // Once it is gone this start is the one instance and opens the paths itself; one that stays
        // does not answer.
        QDeadlineTimer deadline(kQuitWaitMs);
        while (lock == kClientRootBusy) {
            fd = OpenLockFile(lockPath.constData());
            if (fd < 0) return true;
            lock = TryExclusiveLock(fd, nullptr);
            if (lock == kClientRootLocked) break;
            close(fd);
            fd = -1;
            if (lock != kClientRootBusy) return true;
            if (deadline.hasExpired()) {
                mUnreachable = true;
                return false;
            }
            QThread::msleep(50);
        }
    }
    if (lock != kClientRootLocked) {
        close(fd);
        return true;
    }
    mLockFd = fd;
    mFolderFd = OpenFolder(mFolder);
    const QString socketPath = SocketName(mFolder, mFolderFd);
    QLocalServer::removeServer(socketPath);  // a stale socket of an ended instance; we hold the lock
    mServer = new QLocalServer(this);
    mServer->setSocketOptions(QLocalServer::UserAccessOption);
    if (mServer->listen(socketPath)) {
        connect(mServer, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket* s = mServer->nextPendingConnection()) {
                // The request may come in pieces; it is acted on once, when its last line is in.
                auto buffer = std::make_shared<QByteArray>();
                connect(s, &QLocalSocket::readyRead, this, [this, s, buffer] {
                    buffer->append(s->readAll());
                    if (buffer->size() > kMaxRequestBytes) {
                        buffer->clear();
                        s->abort();
                        return;
                    }
                    const ParsedRequest request = ParseRequest(*buffer);
                    if (!request.complete && !request.malformed) return;
                    buffer->clear();
                    // An instance on its way out takes nothing: the later start must not count on it.
                    if (request.malformed || mStopped) {
                        s->disconnectFromServer();
                        return;
                    }
                    // Answered before the paths are acted on: what opens them may wait on the user.
                    s->write(kTakenReply);
                    s->flush();
                    s->disconnectFromServer();
                    emit activationRequested();
                    if (!request.paths.isEmpty()) emit filesOpenRequested(request.paths);
                });
                connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    return true;
}

void SingleInstance::stopListening() {
    mStopped = true;
    if (mServer) mServer->close();
}

bool SingleInstance::notifyRunningInstance(const QString& folder, const QStringList& paths) {
    QByteArray request("activate\n");
    const QByteArray end("end\n");
    int count = 0;
    for (const QString& path : paths) {
        if (path.isEmpty() || ++count > kMaxRequestPaths) continue;
        const QByteArray line = "open " + QFile::encodeName(path).toBase64() + '\n';
        // The running instance drops a request past its bound whole, activation and all; the paths
        // that fit still go (a message holds far fewer than fit).
        if (request.size() + line.size() + end.size() > kMaxRequestBytes) break;
        request += line;
    }
    request += end;
    const int folderFd = OpenFolder(folder);
    QLocalSocket socket;
    socket.connectToServer(SocketName(folder, folderFd));
    bool taken = false;
    if (socket.waitForConnected(2000) && socket.write(request) == request.size()) {
        while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(2000)) {
        }
        // Written is not taken: an instance that is quitting still accepts until it ends. Only its
        // answer says that it has the paths.
        const qsizetype want = qsizetype(sizeof kTakenReply - 1);
        QByteArray reply;
        QDeadlineTimer deadline(kReplyWaitMs);
        while (socket.bytesToWrite() == 0 && reply.size() < want) {
            // False once it has closed or the time is up.
            if (socket.bytesAvailable() == 0 &&
                !socket.waitForReadyRead(int(qBound<qint64>(1, deadline.remainingTime(), qint64(kReplyWaitMs)))))
                break;
            reply += socket.read(want - reply.size());
        }
        taken = reply == kTakenReply;
        socket.abort();
    }
    if (folderFd >= 0) close(folderFd);
    return taken;
}
