// Rewrites a message's info, info.state and letter and the accounts file round after round until it is
// killed: the kill-loop test's child. Usage: qb_disk_writer <root> <first round> [once]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../support/disk_rounds.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s <root> <first round> [once]\n", argv[0]);
        return 2;
    }
    // Never outlives a test that died before killing it.
    alarm(30);
    const std::string root = argv[1];
    const bool once = argc > 3 && strcmp(argv[3], "once") == 0;
    for (int round = atoi(argv[2]);; ++round) {
        if (disk_rounds::WriteRound(root, round) != 0) return 1;
        if (once) return 0;
    }
}
