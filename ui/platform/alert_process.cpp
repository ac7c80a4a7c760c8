#include "alert_process.h"

#include <cerrno>
#include <cstring>
#include <csignal>
#include <deque>
#include <mutex>
#include <system_error>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <QString>

#include "kxlog.h"
#include "kxutf8.h"
#include "modal.h"

extern char** environ;

namespace {

// Alert texts are short; a runaway text is cut (the alert process reads no more than this of each).
constexpr size_t kMaxAlertText = 16 * 1024;

std::string Bounded(const char* text) {
    std::string s = text ? text : "";
    s.resize(Utf8Cut(s.data(), s.size(), kMaxAlertText));
    return s;
}

bool SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // A process that went away early must not end this one with SIGPIPE.
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Starts the alert process with header and message on its standard input: its process id, or -1.
pid_t StartAlert(const std::string& executable, const char* header, const char* message, bool question) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return -1;
    std::string exe = executable, flag = "--alert", ask = "--ask";
    std::vector<char*> argv{exe.data(), flag.data()};
    if (question) argv.push_back(ask.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        close(ends[0]);
        close(ends[1]);
        return -1;
    }
    posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
    pid_t pid = -1;
    int spawned = -1;
    if (posix_spawnattr_init(&attr) == 0) {
        // The alert process starts with the default signal mask, whatever this thread blocks.
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
        spawned = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
        posix_spawnattr_destroy(&attr);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (spawned != 0) {
        close(ends[0]);
        return -1;
    }
    // Far less than a socket's buffer: written at once, whether or not the process reads it yet.
    std::string texts = Bounded(header);
    texts.push_back('\0');
    texts += Bounded(message);
    SendAll(ends[0], texts);
    close(ends[0]);
    return pid;
}

// The exit status of the ended process pid, or -1 when it did not end normally.
int WaitForAlert(pid_t pid) {
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

void LogAlert(const char* header, const char* message) {
    DBG(30, "Alert [%s]: %s\n", header ? header : "", message ? message : "");
}

}  // namespace

struct AlertProcessSink::Told {
    std::string executable;
    std::mutex mutex;
    int open = 0;
    std::deque<std::pair<std::string, std::string>> waiting;
};

namespace {

// Waits for the told alert pid on a thread of its own, then brings up the next waiting one in its place.
void Reap(std::shared_ptr<AlertProcessSink::Told> told, pid_t pid) {
    for (;;) {
        if (pid >= 0) WaitForAlert(pid);
        std::pair<std::string, std::string> next;
        {
            std::lock_guard<std::mutex> lock(told->mutex);
            if (told->waiting.empty()) {
                --told->open;
                return;
            }
            next = std::move(told->waiting.front());
            told->waiting.pop_front();
        }
        pid = StartAlert(told->executable, next.first.c_str(), next.second.c_str(), false);
        if (pid < 0) LogAlert(next.first.c_str(), next.second.c_str());
    }
}

}  // namespace

AlertProcessSink::AlertProcessSink(std::string executable)
    : mExecutable(std::move(executable)), mTold(std::make_shared<Told>()) {
    mTold->executable = mExecutable;
}

int AlertProcessSink::run(const char* header, const char* message, bool question) const {
    const pid_t pid = StartAlert(mExecutable, header, message, question);
    return pid < 0 ? -1 : WaitForAlert(pid);
}

void AlertProcessSink::notify(const char* header, const char* message) {
    if (run(header, message, false) < 0) LogAlert(header, message);
}

// A question nobody could answer is treated as cancelled, the choice that starts nothing.
bool AlertProcessSink::ask(const char* header, const char* message) {
    int answer = run(header, message, true);
    if (answer < 0) DBG(30, "Question [%s]: %s -> Cancel\n", header ? header : "", message ? message : "");
    // Any status but 1 means no, for example 127 from a child that could not execute the program.
    return answer == 1;
}

void AlertProcessSink::tell(const char* header, const char* message) {
    {
        std::lock_guard<std::mutex> lock(mTold->mutex);
        if (mTold->open >= kToldAtOnce) {
            if (mTold->waiting.size() >= kToldWaiting) {
                LogAlert(header, message);
                return;
            }
            mTold->waiting.emplace_back(header ? header : "", message ? message : "");
            return;
        }
        ++mTold->open;
    }
    const pid_t pid = StartAlert(mExecutable, header, message, false);
    if (pid >= 0) {
        try {
            std::thread(Reap, mTold, pid).detach();
            return;
        } catch (const std::system_error&) {
            // Without a thread to reap it, this one waits as notify does.
            WaitForAlert(pid);
        }
    } else {
        LogAlert(header, message);
    }
    std::lock_guard<std::mutex> lock(mTold->mutex);
    --mTold->open;
}

bool IsAlertProcessCommand(int argc, char** argv) {
    return argc >= 2 && argv && argv[1] && std::strcmp(argv[1], "--alert") == 0;
}

namespace {

// What the sink wrote: the header, a NUL, the text; anything past the two bounded texts is not read.
bool ReadAlertTexts(int input, QString* header, QString* text) {
    if (isatty(input)) return false;
    std::string bytes;
    char buf[4096];
    while (bytes.size() < 2 * kMaxAlertText + 1) {
        const ssize_t n = read(input, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buf, size_t(n));
    }
    const size_t nul = bytes.find('\0');
    const std::string h = bytes.substr(0, nul == std::string::npos ? bytes.size() : nul);
    std::string t = nul == std::string::npos ? std::string() : bytes.substr(nul + 1);
    if (t.size() > kMaxAlertText) t.resize(kMaxAlertText);
    *header = QString::fromUtf8(h.data(), qsizetype(h.size() > kMaxAlertText ? kMaxAlertText : h.size()));
    *text = QString::fromUtf8(t.data(), qsizetype(t.size()));
    return true;
}

}  // namespace

int RunAlertProcess(int argc, char** argv, int input) {
    QString header, text;
    ReadAlertTexts(input, &header, &text);
    const bool question = argc > 2 && std::strcmp(argv[2], "--ask") == 0;
    return ShowAlertBox(header, text, question);
}

int ShowAlertBox(const QString& header, const QString& text, bool question) {
    QMessageBox box;
    box.setWindowTitle(QStringLiteral("Quarrybox"));
    box.setIcon(QMessageBox::Icon(AlertIconFor(header, text, question)));
    box.setText(header);
    box.setInformativeText(text);
    // The engine's texts can carry what a server sent; they are shown as plain text, never markup.
    MakeMessageBoxPlainText(&box);
    FitMessageBoxToTitle(&box);
    QAbstractButton* ok = box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    if (question) box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.exec();
    return box.clickedButton() == ok ? 1 : 0;
}
