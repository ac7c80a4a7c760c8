#include "tls_tinyproxy.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <chrono>
#include <fstream>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_util.h"
#include "tls_certs.h"
#include "tls_server.h"

extern char** environ;

namespace {

bool CanConnect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in sin = LoopbackAddress(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
    close(fd);
    return ok;
}

bool Exited(pid_t pid)
{
    // WNOHANG makes this a poll. A true result has also reaped the child, so the pid must not be
    // signalled or waited for again.
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

TinyproxyProcess::~TinyproxyProcess() { Stop(); }

bool TinyproxyProcess::Available()
{
    return access("/usr/bin/tinyproxy", X_OK) == 0 || access("/usr/sbin/tinyproxy", X_OK) == 0;
}

bool TinyproxyProcess::Start(const std::string& extraConfig)
{
    const char* prog = access("/usr/bin/tinyproxy", X_OK) == 0 ? "/usr/bin/tinyproxy" : "/usr/sbin/tinyproxy";
    dir_ = MakeTestDir("qb-tinyproxy-");
    if (dir_.empty()) return false;
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = TlsFreeLoopbackPort();
        if (port_ == 0) continue;
        std::string conf = dir_ + "/tinyproxy.conf";
        {
            std::ofstream f(conf);
            f << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 32\nAllow 127.0.0.1\n"
              << "LogLevel Info\nLogFile \"" << dir_ << "/tinyproxy.log\"\nPidFile \"" << dir_
              << "/tinyproxy.pid\"\n"
              << extraConfig;
        }
        char* argv[] = {const_cast<char*>(prog), const_cast<char*>("-d"), const_cast<char*>("-c"),
                        const_cast<char*>(conf.c_str()), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, prog, &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) return false;
        // A busy machine can take many seconds to start it; the minute only ends a start that hangs.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            if (Exited(pid)) {
                pid = -1;
                break;
            }
            if (CanConnect(port_)) {
                pid_ = pid;
                return true;
            }
            usleep(20 * 1000);
        }
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    port_ = 0;
    return false;
}

void TinyproxyProcess::Stop()
{
    StopProcess();
    RemoveTestTree(dir_);
    dir_.clear();
}

void TinyproxyProcess::StopProcess()
{
    // Keeps a second Stop harmless; kill with -1 would signal every process it may reach.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        if (Exited(pid_)) {
            pid_ = -1;
            return;
        }
        usleep(20 * 1000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}
