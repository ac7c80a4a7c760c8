// The transfer engine as the desktop model and user interface see it.
//
// The user interface configures the engine (machine id, client root, accounts) before the engine thread
// exists, then runs ClientMain on a detached thread of its own (ClientStartEngineThread does exactly that).
// From then on the two sides meet only through the functions below, gMsgNumChanged, jobsMutex and the live
// job records that FindMemoryJobById returns (read or change those only while holding jobsMutex).
#pragma once

#include <cstddef>

#include "client_globals.h"   // KXRootDir, gMachineID, gMsgNumChanged, disk-scan reminder, jobsMutex
#include "user_acct.h"        // USER_ACCT_INFO, userAccts, totalUserAccts, MAX_JOBS_PER_QUEUE

#include "client_main.h"
#include "folder_scan.h"
#include "url_opener.h"
