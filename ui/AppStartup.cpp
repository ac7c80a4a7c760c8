#include "AppStartup.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMainWindow>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include "AccountsController.h"
#include "AddressController.h"
#include "ClientDirWrapper.h"
#include "MailboxListController.h"
#include "MainWindowController.h"
#include "ProgressWindowController.h"
#include "alert_process.h"
#include "client_main.h"
#include "helpers.h"
#include "jobdirs.h"
#include "kxlog.h"
#include "kxos.h"
#include "layout_loader.h"
#include "modal.h"
#include "root_lock.h"
#include "single_instance.h"
#include "user_defaults.h"

const char* const kSecondInstanceMessage =
    "Quarrybox cannot launch - only one instance can be running at a time! Activating existing instance...";

QString EnsureMachineId() {
    QString id = UserDefaultString("QuarryboxMachineID");
    if (id.isEmpty()) {
        // Starts out as an empty string, so the identifier is empty if nothing is written into it;
        // an empty one is stored too, and the next start then tries again.
        char buffer[256] = "";
        GetMyMachineId(buffer, sizeof buffer);
        id = QString::fromUtf8(buffer);
        SetUserDefaultString("QuarryboxMachineID", id);
    }
    return id;
}

bool PrepareClientRootDirectory(const QString& path) {
    if (path.isEmpty()) return false;
    QFileInfo info(path);
    if (info.isDir()) return true;
    // Only the parent goes through mkpath, so that the last folder can be made with its own mode:
    // for /home/u/a/b, "a" gets the default mode and "b" gets 0700.
    const QString parent = info.absolutePath();
    if (!QDir().mkpath(parent)) return false;
    const QByteArray native = QFile::encodeName(path);
    // EEXIST is accepted because another process may have made the folder since the check above.
    // The final isDir then refuses a plain file of that name.
    if (mkdir(native.constData(), 0700) != 0 && errno != EEXIST) return false;
    return QFileInfo(path).isDir();
}

bool ClientRootTooDeep(const QString& root) {
    return size_t(QFile::encodeName(root).size()) > kMaxClientRootBytes;
}

QString ClientRootLockPath(const QString& root) {
    return QDir(root).filePath(QString::fromLatin1(kClientRootLockName));
}

bool ConfigureClient(const QString& root, bool* rootInUse, bool* lockFileRefused, int* lockFileError) {
    if (rootInUse) *rootInUse = false;
    if (lockFileRefused) *lockFileRefused = false;
    if (lockFileError) *lockFileError = 0;
    // Without its folder the application could keep neither messages nor accounts; running on would
    // only lose what the user does.
    const QByteArray id = EnsureMachineId().toUtf8();
    ClientSetMachineId(id.constData());
    const QByteArray native = QFile::encodeName(root);
    // The engine would run on no root at all, or its messages would find no path: refused before the
    // folder is made.
    if (ClientRootTooDeep(root) || !PrepareClientRootDirectory(root)) return false;
    // Before anything in the root is read or written: the accounts file and the log belong to the
    // process that runs there.
    int lockError = 0;
    const int lock = LockClientRoot(native.constData(), &lockError);
    if (lock == kClientRootBusy) {
        if (rootInUse) *rootInUse = true;
        return false;
    }
    // Only a file system without locks is reason to run unlocked. A lock file that cannot be used (a
    // link, folder or FIFO at its name, one that cannot be opened) would let a second engine run on the
    // root unnoticed: the start stops and names it.
    if (lock == kClientRootRefused) {
        if (lockFileRefused) *lockFileRefused = true;
        if (lockFileError) *lockFileError = lockError;
        return false;
    }
    if (ClientSetKXRootDir(native.constData()) != 0) return false;
    ClientDirWrapper* dir = ClientDirWrapper::sharedInstance();
    dir->setRootDirectoryPath(root);
    ClientSetUserAccounts(dir->accounts());
    if (!root.isEmpty()) KXSetLogDirectory(native.constData());
    InitLog();
    if (lock == kClientRootUnlockable)
        DBG(30, "client folder [%s] cannot be locked (%s); a second instance on it would go unnoticed\n",
            native.constData(), strerror(lockError));
    return true;
}

QString NotHandedOverText(const QString& rootInUse, bool withFiles) {
    QString text = rootInUse.isEmpty()
                       ? QStringLiteral("another Quarrybox runs already but does not answer")
                       : QStringLiteral("its folder %1 is in use by another Quarrybox that runs already").arg(rootInUse);
    if (withFiles) text += QStringLiteral(", so the files were not handed to it");
    return text + QStringLiteral(" (quit that one first, or use it).");
}

QString LockFileRefusalText(const QString& lockPath, int err) {
    // O_NOFOLLOW meets a link with ELOOP and a folder gives EISDIR; what else is no plain file, EINVAL.
    if (err == EINVAL || err == ELOOP || err == EISDIR)
        return QStringLiteral("%1 in its folder is not a plain file, so the folder cannot be kept for this Quarrybox "
                              "alone (remove it, then start again).").arg(lockPath);
    return QStringLiteral("%1 in its folder cannot be opened (%2), so the folder cannot be kept for this Quarrybox "
                          "alone (let this user read it, or remove it, then start again).")
        .arg(lockPath, QString::fromLocal8Bit(strerror(err)));
}

QStringList UnloadableStartupLayouts() {
    static const char* const kLayouts[] = {"MainMenu",     "MessageViewIncoming", "MessageViewOutgoing",
                                           "MessageWindow", "ProgressWindow",      "AccountsWindow",
                                           "RegistrationSheet", "PasswordChangeSheet", "AddressPicker",
                                           "WelcomePanel", "ProxyPanel"};
    QStringList broken;
    for (const char* name : kLayouts) {
        // Each layout is really built and then destroyed at once, so this needs the QApplication
        // to exist already.
        std::unique_ptr<QWidget> loaded(LoadLayoutNamed(QString::fromLatin1(name)));
        if (!loaded) broken << QString::fromLatin1(name);
    }
    return broken;
}

void ReportStartFailure(const QString& what) {
    std::fprintf(stderr, "Quarrybox cannot start: %s\n", what.toUtf8().constData());
    // Started from a desktop menu, nobody reads the console; without a screen there is nobody to ask.
    const QString platform = QGuiApplication::platformName();
    if (!qApp || platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) return;
    QMessageBox box;
    box.setIcon(QMessageBox::Critical);
    box.setWindowTitle(QStringLiteral("Quarrybox"));
    box.setText(QStringLiteral("Quarrybox cannot start."));
    box.setInformativeText(what);
    // A Qt message box guesses by default whether its text is rich text; the text here can contain
    // a folder path, which has to appear as it is.
    MakeMessageBoxPlainText(&box);
    FitMessageBoxToTitle(&box);
    box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box.exec();
}

QStringList StartArguments(const QStringList& arguments, const QString& startFolder) {
    QStringList resolved;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (i == 0 || argument.startsWith(QLatin1Char('/')) || argument.startsWith(QLatin1Char('-'))) {
            resolved << argument;
        } else if (!argument.isEmpty() && !startFolder.isEmpty()) {
            resolved << QDir::cleanPath(QDir(startFolder).absoluteFilePath(argument));
        }
    }
    return resolved;
}

void ConnectSingleInstance(SingleInstance& instance, MainWindowController& main) {
    // main is the context object of both connections, so Qt drops them when it is destroyed and
    // the captured reference is not used afterwards.
    QObject::connect(&instance, &SingleInstance::activationRequested, &main, [&main] {
        if (QMainWindow* w = main.window()) {
            w->showNormal();
            w->raise();
            w->activateWindow();
        }
    });
    QObject::connect(&instance, &SingleInstance::filesOpenRequested, &main, [&main](const QStringList& paths) {
        // A relative path would be resolved against this process's working directory, not that of
        // the later start. When no path is left, no empty message is opened.
        const QStringList full = arrayByRemovingItemsNotFullPath(paths);
        if (!full.isEmpty()) main.createOutgoingMessageWithAttachments(full);
    });
}

bool MakeStartedFile(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    if (native.isEmpty()) return false;
    // O_CREAT with O_EXCL makes the check and the creation one step, so a file that appears at the
    // last moment makes open fail. The file stays empty; its existence is the signal.
    int fd = open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
}

namespace {

std::string OwnExecutable(const char* argv0) {
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink writes no terminating zero, so the string is built from the returned length.
    if (n > 0) return std::string(buf, size_t(n));
    return argv0 ? argv0 : "quarrybox";
}

// The pipe through which SIGTERM (the session's end, a script that stops the window) reaches the main
// loop: a signal handler may do no more than write a byte to it.
int gTerminationPipe[2] = {-1, -1};

extern "C" void OnTerminationSignal(int) {
    const int saved = errno;
    const char byte = 1;
    if (write(gTerminationPipe[1], &byte, 1) < 0) {
        // Full: a quit is on its way already.
    }
    errno = saved;
}

// SIGTERM ends the main loop, so that it too ends the process through EndProcessAfterQuit with the log
// written, as every quit does; without a handler the signal would end the process on the spot. No
// question is asked (a changed draft's): nobody may be there to answer it.
void QuitOnTerminationSignal() {
    if (pipe2(gTerminationPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(gTerminationPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
        char bytes[16];
        while (read(gTerminationPipe[0], bytes, sizeof bytes) > 0) {
        }
        QCoreApplication::exit(0);
    });
    struct sigaction sa{};
    sa.sa_handler = OnTerminationSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
}

void BlockSigpipeForThisThread() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    // With SIGPIPE blocked, a write to a closed connection returns EPIPE to its caller. Threads
    // this one starts later inherit the mask.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

void EndProcessAfterQuit(int status) {
    // The engine thread and its workers run on after the main loop: a poll or a transfer may be inside
    // the statics that exit() would destroy under it. The engine is told to stop, the log is written
    // (unbuffered), the standard streams are flushed, and the process ends without destructors or
    // atexit handlers, as the engine's own stop does.
    ClientNotifyShutdown();
    DBG(30, "Quarrybox quits (status %d)\n", status);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

int QuarryboxMain(int argc, char** argv) {
    if (IsAlertProcessCommand(argc, argv)) {
        // The texts come on standard input, but whatever else this command line holds, Qt sees none of
        // it: an argument such as "-platformpluginpath" would be taken as its option (and load code
        // from where it names).
        static int qtArgc = 1;
        static char* qtArgv[] = {argv[0], nullptr};
        QApplication app(qtArgc, qtArgv);
        return RunAlertProcess(argc, argv);
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quarrybox"));
    QApplication::setOrganizationDomain(QStringLiteral("quarrybox.net"));
    QApplication::setQuitOnLastWindowClosed(false);

    // Files named relative to the start folder are resolved here, before they go to a running instance
    // (whose folder is another) or to this one's first message.
    const QStringList arguments = StartArguments(QCoreApplication::arguments(), QDir::currentPath());
    SingleInstance instance;
    if (!instance.acquire(arguments.mid(1))) {
        if (instance.unreachable()) {
            // Saying it was handed over would lose the files it was started with without a word.
            ReportStartFailure(NotHandedOverText(QString(), arguments.size() > 1));
            return 1;
        }
        std::fprintf(stderr, "%s\n", kSecondInstanceMessage);
        return 0;
    }

    // This thread makes control-server requests and network probes too; a peer that closes its end
    // must not end the process here either.
    BlockSigpipeForThisThread();
    const QStringList broken = UnloadableStartupLayouts();
    if (!broken.isEmpty()) {
        ReportStartFailure(QStringLiteral("these window layouts could not be loaded: %1.").arg(broken.join(QStringLiteral(", "))));
        return 1;
    }
    const QString root = QString::fromStdString(KXDefaultClientRootDir());
    bool rootInUse = false, lockFileRefused = false;
    int lockFileError = 0;
    bool configured = ConfigureClient(root, &rootInUse, &lockFileRefused, &lockFileError);
    if (!configured && rootInUse) {
        // Another process runs on this root although the session's rule did not see it (its folder
        // could not be used): the paths go to it where it listens in the root, else the user is told.
        // Handed over, it ends as any second start does; otherwise as a start that cannot have its folder.
        if (SingleInstance::handOver(SingleInstance::inRoot(root), arguments.mid(1))) {
            std::fprintf(stderr, "%s\n", kSecondInstanceMessage);
            return 0;
        }
        // Not taken: one that is quitting stops listening first and lets the root go as it ends. Once it
        // is gone this start runs on the root and opens its files itself.
        QDeadlineTimer deadline(3000);
        while (!configured && rootInUse && !deadline.hasExpired()) {
            QThread::msleep(100);
            configured = ConfigureClient(root, &rootInUse, &lockFileRefused, &lockFileError);
        }
        if (!configured && rootInUse) {
            ReportStartFailure(NotHandedOverText(root, arguments.size() > 1));
            return 1;
        }
    }
    if (!configured && lockFileRefused) {
        ReportStartFailure(LockFileRefusalText(ClientRootLockPath(root), lockFileError));
        return 1;
    }
    if (!configured && ClientRootTooDeep(root)) {
        ReportStartFailure(QStringLiteral("its folder %1 is deeper than the %2 bytes of path a client folder may "
                                          "have (set XDG_DATA_HOME to a shorter one).")
                               .arg(root)
                               .arg(kMaxClientRootBytes));
        return 1;
    }
    if (!configured) {
        ReportStartFailure(QStringLiteral("its folder %1 could not be made (check that its parent folder exists, is "
                                          "a folder and may be written).").arg(root));
        return 1;
    }
    // The session's folder could not be used: this instance, which now holds the root, listens there.
    if (!instance.held()) {
        instance.setFolder(SingleInstance::inRoot(root));
        (void)instance.acquire();
    }

    // The engine's threads alert through a process of their own, never through this thread. The sink
    // is never destroyed: an engine thread may still be alerting while the process ends.
    SetAlertSink(new AlertProcessSink(OwnExecutable(argc > 0 ? argv[0] : nullptr)));

    ProgressWindowController::initWithWindow();
    AddressController::initWithWindow();
    AccountsController* accounts = AccountsController::sharedAccountsController();
    auto* mailboxes = new MailboxListController(&app);

    MainWindowController main;
    mailboxes->awakeFromNib(main.folderOutline());
    main.setAccountsController(accounts);
    main.setMailboxListController(mailboxes);
    if (!main.awakeFromNib(arguments)) {
        ReportStartFailure(QStringLiteral("the message view could not be made."));
        return 1;
    }
    ConnectSingleInstance(instance, main);
    QTimer::singleShot(0, &main, &MainWindowController::applicationDidFinishLaunching);
    // A script that starts this window and waits for it (scripts/demo.sh) names a file to be made once
    // the window is up and the engine started.
    const QString startedFile = UserDefaultString("StartedFile");
    if (!startedFile.isEmpty()) QTimer::singleShot(0, &main, [startedFile] { MakeStartedFile(startedFile); });
    // From the moment it quits this instance takes no later start's files: they would be lost with it.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &instance, &SingleInstance::stopListening);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &main, &MainWindowController::applicationWillTerminate);
    QuitOnTerminationSignal();
    QApplication::setQuitOnLastWindowClosed(true);
    EndProcessAfterQuit(app.exec());
}
