#include "alert_process.h"

#include <cerrno>
#include <cstring>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <QString>

#include "kxlog.h"
#include "modal.h"

extern char** environ;

namespace {

// Alert texts are short; a runaway text must not hit the kernel's argument limits.
constexpr size_t kMaxAlertArgument = 16 * 1024;

std::string Bounded(const char* text) {
    std::string s = text ? text : "";
    if (s.size() > kMaxAlertArgument) s.resize(kMaxAlertArgument);
    return s;
}

}  // namespace

AlertProcessSink::AlertProcessSink(std::string executable) : mExecutable(std::move(executable)) {}

int AlertProcessSink::run(const char* header, const char* message, bool question) const {
    std::string exe = mExecutable, flag = "--alert", h = Bounded(header), m = Bounded(message), ask = "--ask";
    std::vector<char*> argv{exe.data(), flag.data(), h.data(), m.data()};
    if (question) argv.push_back(ask.data());
    argv.push_back(nullptr);
    // The alert process starts with the default signal mask, whatever this thread blocks.
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return -1;
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, exe.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) return -1;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

void AlertProcessSink::notify(const char* header, const char* message) {
    if (run(header, message, false) < 0)
        DBG(30, "Alert [%s]: %s\n", header ? header : "", message ? message : "");
}

// A question nobody could answer is treated as cancelled, the choice that starts nothing.
bool AlertProcessSink::ask(const char* header, const char* message) {
    int answer = run(header, message, true);
    if (answer < 0) DBG(30, "Question [%s]: %s -> Cancel\n", header ? header : "", message ? message : "");
    return answer == 1;
}

bool IsAlertProcessCommand(int argc, char** argv) {
    return argc >= 2 && argv && argv[1] && std::strcmp(argv[1], "--alert") == 0;
}

int RunAlertProcess(int argc, char** argv) {
    const QString header = argc > 2 ? QString::fromUtf8(argv[2]) : QString();
    const QString text = argc > 3 ? QString::fromUtf8(argv[3]) : QString();
    const bool question = argc > 4 && std::strcmp(argv[4], "--ask") == 0;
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
