// Web pages go to the desktop's opener as a single argument vector entry: no shell ever sees the address,
// so nothing in it (from a version file or an e-mail address) can change what is run.
#include "url_opener.h"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "kxlog.h"
#include "kxsettings.h"

extern char** environ;

namespace {

std::atomic<URLOpenerFn> gOpener{nullptr};

void* ReapChild(void* arg) {
    pid_t pid = static_cast<pid_t>(reinterpret_cast<intptr_t>(arg));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
}

std::atomic<int> gOpenerWaitMs{kOpenerWaitMs};

// Runs the desktop's opener on one argument and waits a bounded time for its verdict: a launcher that
// found no program (xdg-open exits 3 or 4 then) has failed, one that is still busy handing the page over
// (some wait for the browser they started) has at least started it.
int SpawnXdgOpen(const char* arg) {
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return -1;
    // The engine's threads block SIGPIPE and SIGALRM; the browser launcher should start with a clean mask.
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    char prog[] = "xdg-open";
    char* argv[] = {prog, const_cast<char*>(arg), nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, prog, nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        DBG(40, "can't start xdg-open: %s\n", strerror(rc));
        return -1;
    }
    const int waitMs = gOpenerWaitMs.load();
    for (int waited = 0;; waited += 20) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r < 0 && errno == EINTR) continue;
        if (r == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
            if (WIFEXITED(status))
                DBG(40, "xdg-open could not open the page or file (exit status %d)\n", WEXITSTATUS(status));
            else
                DBG(40, "xdg-open ended by signal %d\n", WIFSIGNALED(status) ? WTERMSIG(status) : 0);
            return -1;
        }
        if (r < 0) return -1;   // collected elsewhere: nothing is known of it
        if (waited >= waitMs) break;
        struct timespec ts = {0, 20 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    // Still running: it took the request. A detached thread collects its exit so it leaves no zombie.
    pthread_t t;
    pthread_attr_t ta;
    pthread_attr_init(&ta);
    pthread_attr_setdetachstate(&ta, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&t, &ta, ReapChild, reinterpret_cast<void*>(static_cast<intptr_t>(pid))) != 0) {
        DBG(40, "can't start reaper for xdg-open\n");
    }
    pthread_attr_destroy(&ta);
    return 0;
}

}  // namespace

bool KXIsOpenableURL(const char* url) {
    if (!url) return false;
    size_t skip = 0;
    if (strncasecmp(url, "http://", 7) == 0) skip = 7;
    else if (strncasecmp(url, "https://", 8) == 0) skip = 8;
    else return false;
    if (url[skip] == '\0' || url[skip] == '/') return false;   // no host
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(url); *p; ++p) {
        if (*p <= 0x20 || *p >= 0x7f) return false;
    }
    return strlen(url) < 4096;
}

int KXOpenURL(const char* url) {
    if (!KXIsOpenableURL(url)) {
        DBG(40, "refused to open a web address that is not plain http or https\n");
        return -1;
    }
    URLOpenerFn fn = gOpener.load();
    if (fn) return fn(url);
    return SpawnXdgOpen(url);
}

int KXOpenLocalFile(const char* path) {
    if (!path || path[0] != '/' || strlen(path) >= 4096) {
        DBG(40, "refused to open a file that is not named by an absolute path\n");
        return -1;
    }
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(path); *p; ++p) {
        if (*p < 0x20 || *p == 0x7f) {
            DBG(40, "refused to open a file whose name holds a control character\n");
            return -1;
        }
    }
    URLOpenerFn fn = gOpener.load();
    if (fn) return fn(path);
    return SpawnXdgOpen(path);
}

void KXSetURLOpener(URLOpenerFn fn) { gOpener.store(fn); }

void KXSetOpenerWaitMs(int ms) { gOpenerWaitMs.store(ms < 0 ? kOpenerWaitMs : ms); }

std::string KXPercentEncode(const char* text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    if (!text) return out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        unsigned char c = *p;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string OutOfQuotaURL(const char* email) {
    std::string host = KXSettingGet("WebHost", "www.quarrybox.net");
    long port = KXSettingGetInt("WebPort", 80);
    std::string url = "http://" + host;
    if (port != 80 && port > 0 && port < 65536) url += ":" + std::to_string(port);
    url += "/out-of-quota.htm?account=" + KXPercentEncode(email);
    return url;
}
