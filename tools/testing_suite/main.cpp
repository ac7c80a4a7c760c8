/*
 * Starts the diagnostic driver in a private work folder and removes that folder when the driver
 * returns. Leading options are consumed here, and the remaining arguments are handed to
 * RunTestingSuite behind the program name. The work folder has to be set as client root and log
 * directory before InitLog and the driver run.
 */
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client_main.h"
#include "hqsock.h"
#include "kxlog.h"
#include "kxos.h"
#include "suite_driver.h"

namespace {

// A closed standard stream would hand its number to the next file opened, which the driver would then
// read its commands from or print its menu into.
void KeepStandardStreamsOpen() {
    // open returns the lowest free number, so going upwards normally puts /dev/null straight onto
    // the closed descriptor; dup2 covers the case where it lands elsewhere.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

std::string MakeWorkFolder() {
    const char* base = getenv("TMPDIR");
    // A relative TMPDIR is ignored in favour of /tmp.
    std::string tmpl = std::string(base && *base == '/' ? base : "/tmp") + "/qb_testing_suite.XXXXXX";
    if (!mkdtemp(tmpl.data())) return "";
    return tmpl;
}

}  // namespace

int main(int argc, char** argv) {
    KeepStandardStreamsOpen();
    std::vector<char*> args{argc > 0 ? argv[0] : const_cast<char*>("qb_testing_suite")};
    int i = 1;
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
        if (strcmp(argv[i], "--default-password") == 0 && i + 1 < argc) {
            SetDefaultPasswordOverride(argv[++i]);
        } else if (strncmp(argv[i], "--default-password=", 19) == 0) {
            // 19 is the length of "--default-password=", so the value starts right behind the
            // equals sign and may be empty.
            SetDefaultPasswordOverride(argv[i] + 19);
        } else if (strcmp(argv[i], "--verbose") == 0) {
            gLogLevel = 20;
        } else {
            fprintf(stderr, "Usage: %s [--default-password PW] [--verbose] [mode acctEmail [acctPass] [send|receive]]\n",
                    args[0]);
            return 2;
        }
    }
    for (; i < argc; ++i) args.push_back(argv[i]);
    // Counted before the closing null pointer is added, as argc does not include it.
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);

    std::string work = MakeWorkFolder();
    if (work.empty()) {
        perror("cannot make a work folder");
        return 1;
    }
    SetTestingSuiteWorkDir(work);
    ClientSetKXRootDir(work.c_str());
    KXSetLogDirectory((work + "/log").c_str());
    InitLog();
    // Without this, writing to a connection the server has closed would end the process instead of
    // returning an error.
    signal(SIGPIPE, SIG_IGN);
    HQSockInit(nullptr, nullptr);

    int rc = RunTestingSuite(count, args.data());
    KXRmDirRecursive(work.c_str());
    return rc;
}
