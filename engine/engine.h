// The transfer engine as the desktop model and user interface see it.
//
// The user interface configures the engine (ClientSetMachineId, ClientSetKXRootDir, ClientSetUserAccounts)
// before the engine thread exists, then runs ClientMain on a detached thread of its own
// (ClientStartEngineThread does exactly that). From then on the two sides meet only through the functions
// below, gMsgNumChanged, jobsMutex and the live job records that FindMemoryJobById returns (read or change
// those only while holding jobsMutex).
#pragma once

#include "alert_sink.h"       // NotifyGui, AskGui, SetAlertSink
#include "client_globals.h"   // KXRootDir, gMachineID, gMsgNumChanged, disk-scan reminder, jobsMutex
#include "user_acct.h"        // USER_ACCT_INFO, userAccts, totalUserAccts, MAX_JOBS_PER_QUEUE

#include "client_main.h"      // ClientMain, Client* functions, UserCheckQuota, account records
#include "folder_scan.h"      // FindMemoryJobById, the folder scan
#include "netcheck.h"         // CheckFireWallSettings, CheckNewVersion
#include "proxy_settings.h"   // ClientSetHttpProxy, ClientSet/GetUsesTransparentProxy
#include "url_opener.h"       // KXOpenURL
