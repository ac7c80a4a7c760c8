// Process-wide client values that the job store, the control-server client and the engine share.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>

// The client root directory (absolute path). Set once at start, before any other thread uses it.
extern char KXRootDir[2048];
// The machine identifier sent with requests. Set once at start (ClientSetMachineId).
extern char gMachineID[256];

// Incremented (atomically) whenever a folder's contents change; the main window takes and resets
// it in one exchange.
extern std::atomic<int> gMsgNumChanged;

// Disk-scan reminder: ask the engine to scan the folders at its next pass.
extern std::atomic<int> gShouldScanDisk;
void ClientAddDiskScanReminder();
int ClientGetDiskScanReminder();
void ClientRemoveDiskScanReminder();

// The one job lock: statically initialised, so it exists before any thread starts.
extern pthread_mutex_t jobsMutex;

// Copies text into KXRootDir / gMachineID (cut to the buffer). 0, or -1 when it does not fit.
int SetKXRootDir(const char* root);
int SetMachineIdGlobal(const char* id);
