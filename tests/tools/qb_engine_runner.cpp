// Headless engine: runs the transfer engine on one client root without any window, the way the desktop
// application would, so tests can run several engines, each in a process of its own.
//
//   qb_engine_runner --root DIR [--accounts FILE] [--machine-id ID]
//
// FILE (default DIR/kxaccounts.info) holds one account per line: e-mail, account identifier, password and
// user id, separated by tabs. Settings come from the environment (QUARRYBOX_<key>), e.g. the control
// server of a test service, PollInterval, and WorkerTickMillis for the worker's waits.
// SIGINT and SIGTERM stop the engine through its shutdown flag; it then ends the process with status 0.
// Like the desktop application it holds the root's lock for its whole life: when another process holds
// it, it says so and ends with status 1 before the engine starts.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine.h"
#include "kxlog.h"
#include "kxsettings.h"
#include "root_lock.h"
#include "worker.h"

namespace {

extern "C" void OnStopSignal(int) { gShutdown.store(1); }

struct Account {
    std::string email, account, password, uid;
};

std::vector<std::string> SplitTabs(const std::string& line) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
    }
    return out;
}

bool ReadAccounts(const std::string& path, std::vector<Account>* accounts) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        std::vector<std::string> f = SplitTabs(line);
        if (f.size() < 4) {
            fprintf(stderr, "qb_engine_runner: account line needs 4 tab-separated fields\n");
            return false;
        }
        accounts->push_back({f[0], f[1], f[2], f[3]});
    }
    return true;
}

int Usage() {
    fprintf(stderr, "usage: qb_engine_runner --root DIR [--accounts FILE] [--machine-id ID]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root, accountsPath, machineId;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return Usage();
        if (a == "--root") root = argv[++i];
        else if (a == "--accounts") accountsPath = argv[++i];
        else if (a == "--machine-id") machineId = argv[++i];
        else return Usage();
    }
    if (root.empty() || root[0] != '/') return Usage();
    if (accountsPath.empty()) accountsPath = root + "/kxaccounts.info";
    if (machineId.empty()) machineId = "runner-" + std::to_string(getpid());

    // Until the engine installs its own handler, a stop request must not kill the process outright.
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnStopSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    std::vector<Account> accounts;
    if (!ReadAccounts(accountsPath, &accounts)) {
        fprintf(stderr, "qb_engine_runner: cannot read accounts from %s\n", accountsPath.c_str());
        return 1;
    }
    std::vector<ClientAccountEntry> entries;
    for (const Account& a : accounts) {
        entries.push_back({a.email.c_str(), a.account.c_str(), a.password.c_str(), a.uid.c_str()});
    }

    if (KXSettingIsSet("WorkerTickMillis")) {
        gWorkerTickMillis.store(static_cast<int>(KXSettingGetInt("WorkerTickMillis", 1000)));
    }
    if (ClientSetKXRootDir(root.c_str()) != 0) return 1;
    if (mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
        fprintf(stderr, "qb_engine_runner: cannot make %s\n", root.c_str());
        return 1;
    }
    int lockError = 0;
    const int lock = LockClientRoot(root.c_str(), &lockError);
    if (lock == kClientRootBusy) {
        fprintf(stderr, "qb_engine_runner: another process runs on %s\n", root.c_str());
        return 1;
    }
    if (lock == kClientRootRefused) {
        fprintf(stderr, "qb_engine_runner: %s/%s cannot be used (%s)\n", root.c_str(), kClientRootLockName,
                strerror(lockError));
        return 1;
    }
    ClientSetMachineId(machineId.c_str());
    ClientSetUserAccountEntries(entries.data(), static_cast<int>(entries.size()));
    KXSetLogDirectory(root.c_str());
    InitLog();
    if (lock == kClientRootUnlockable)
        DBG(30, "client folder [%s] cannot be locked (%s); a second engine on it would go unnoticed\n", root.c_str(),
            strerror(lockError));

    if (ClientStartEngineThread() != 0) {
        fprintf(stderr, "qb_engine_runner: cannot start the engine thread\n");
        return 1;
    }
    // The engine ends the process itself once it has seen the shutdown flag.
    for (;;) pause();
}
