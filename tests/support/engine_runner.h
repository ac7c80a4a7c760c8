// Whole engines in processes of their own: the headless runner's path, a bounded wait, and a process
// wrapper that starts the runner and never leaves it behind. Header-only, since the test-support
// library links no engine: only POSIX here.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace engine_runner {

// The bound of a wait for what an engine does: it only ends a test that hangs, and is long enough for
// a sanitized build on a machine busy with other tests (three to ten times slower than here).
constexpr int kEngineWaitMs = 180000;

// Polls until done answers true or timeoutMs has passed; the last answer.
inline bool WaitFor(const std::function<bool()>& done, int timeoutMs, int pollMs = 100) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
    return done();
}

// The error lines (level 40) of every run-time log (log1.dat, log2.dat) under dir, each prefixed with its
// file's path; a healthy run has none.
inline std::vector<std::string> ErrorLogLines(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            std::vector<std::string> sub = ErrorLogLines(path);
            out.insert(out.end(), sub.begin(), sub.end());
        } else if (S_ISREG(st.st_mode) && (name == "log1.dat" || name == "log2.dat")) {
            FILE* f = fopen(path.c_str(), "r");
            if (!f) continue;
            char line[9000];
            while (fgets(line, sizeof line, f)) {
                // "T<thread> dd-mm-yyyy hh:mm:ss L<level> message"
                const char* level = strstr(line, " L40 ");
                if (level && level < line + 40) out.push_back(path + ": " + line);
            }
            fclose(f);
        }
    }
    closedir(d);
    return out;
}

// The built qb_engine_runner (build tree from QB_BUILD_DIR, the environment first); empty when absent.
inline std::string RunnerPath() {
    const char* env = getenv("QB_BUILD_DIR");
    std::string build = env ? env : "";
#ifdef QB_BUILD_DIR
    if (!env) build = QB_BUILD_DIR;
#endif
    for (const char* rel : {"/tests/qb_engine_runner", "/tests/tools/qb_engine_runner", "/qb_engine_runner"}) {
        struct stat st;
        const std::string path = build + rel;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
    }
    return "";
}

// One runner process. Its standard output goes to /dev/null; it dies with the test program, and a
// wrapper that goes out of scope kills what is still running.
class EngineProcess {
public:
    EngineProcess() = default;
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;
    ~EngineProcess() { Kill(); }

    // Starts the runner with these arguments (after the program name) and these "NAME=value" entries
    // added to, or replacing, the test program's environment. False when it is running already, the
    // runner is not built or fork fails.
    bool Start(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        if (mPid > 0) return false;
        const std::string runner = RunnerPath();
        if (runner.empty()) return false;
        // Everything the child needs is built before fork: after it only async-signal-safe calls.
        std::vector<std::string> envText;
        for (char** e = environ; e && *e; ++e) {
            const char* eq = strchr(*e, '=');
            const size_t nameLen = eq ? size_t(eq - *e) : strlen(*e);
            bool replaced = false;
            for (const std::string& add : env) {
                if (add.size() > nameLen && add[nameLen] == '=' && add.compare(0, nameLen, *e, nameLen) == 0) replaced = true;
            }
            if (!replaced) envText.emplace_back(*e);
        }
        envText.insert(envText.end(), env.begin(), env.end());
        std::vector<char*> argv{const_cast<char*>(runner.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        const pid_t parent = getpid();

        const pid_t pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);   // the test program is gone already
            const int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0) dup2(devnull, 1);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        mPid = pid;
        return true;
    }

    pid_t pid() const { return mPid; }
    bool running() const { return mPid > 0; }

    // SIGINT (the engine's own shut-down) or SIGTERM; false when nothing runs.
    bool Signal(int sig) { return mPid > 0 && kill(mPid, sig) == 0; }

    // The exit status once it has ended (128 + the signal when a signal ended it); -1 when it still runs
    // after timeoutMs, or nothing was started.
    int Wait(int timeoutMs) {
        if (mPid <= 0) return -1;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int status = 0;
            const pid_t r = waitpid(mPid, &status, WNOHANG);
            if (r == mPid || (r < 0 && errno != EINTR)) {
                mPid = -1;
                if (r < 0) return -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() >= end) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // SIGINT, then a bounded wait for the exit status; -1 (and killed) when it did not end in time. The
    // default bound is for a hung engine: a sanitized build on a loaded machine takes many seconds.
    int Stop(int timeoutMs = 60000) {
        if (!Signal(SIGINT)) return -1;
        const int status = Wait(timeoutMs);
        if (mPid > 0) Kill();
        return status;
    }

    // SIGKILL and reap; nothing when nothing runs.
    void Kill() {
        if (mPid <= 0) return;
        kill(mPid, SIGKILL);
        int status = 0;
        while (waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
        }
        mPid = -1;
    }

private:
    pid_t mPid = -1;
};

}  // namespace engine_runner
