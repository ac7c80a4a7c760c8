/*
 * Defines the process-wide values and their setters. The disk-scan reminder is a flag, so several
 * requests before it is removed count as one.
 */
#include "client_globals.h"

#include <cstring>

char KXRootDir[2048] = {};
char gMachineID[256] = {};
std::atomic<int> gMsgNumChanged{0};
std::atomic<int> gShouldScanDisk{0};
pthread_mutex_t jobsMutex = PTHREAD_MUTEX_INITIALIZER;

void ClientAddDiskScanReminder() { gShouldScanDisk.store(1); }
int ClientGetDiskScanReminder() { return gShouldScanDisk.load(); }
void ClientRemoveDiskScanReminder() { gShouldScanDisk.store(0); }

namespace {
// A null src counts as empty; text of size characters or more is cut to size - 1 and gives -1.
int CopyInto(char* dst, size_t size, const char* src) {
    if (!src) src = "";
    size_t n = strlen(src);
    if (n >= size) {
        memcpy(dst, src, size - 1);
        dst[size - 1] = '\0';
        return -1;
    }
    memcpy(dst, src, n + 1);
    return 0;
}
}  // namespace

int SetKXRootDir(const char* root) { return CopyInto(KXRootDir, sizeof KXRootDir, root); }
int SetMachineIdGlobal(const char* id) { return CopyInto(gMachineID, sizeof gMachineID, id); }
