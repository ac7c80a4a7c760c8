// Folder scan: the job directories in each account's Incoming and Outgoing folders are the engine's list of
// work. The scan starts workers for ready jobs, registers queued outgoing messages with the control server,
// and at start-up repairs interrupted jobs.
#pragma once

#include <atomic>
#include <cstddef>
#include <dirent.h>

struct USER_ACCT_INFO;
struct JobStru;

// 1 once the out-of-quota page was opened in this run (a page the opener could not open does not count).
extern std::atomic<int> gShowedQuotaPage;
// 1 once the user was told that the out-of-quota page could not be opened, until a message of the account
// told of is registered again.
extern std::atomic<int> gToldQuotaPageNotOpened;

// A listing of a mail folder, only when every part of its path below the client root is a real folder
// (a link planted at the folder or above it is never followed); none otherwise.
DIR* OpenRealFolder(const char* folderPath);

// Scans Incoming then Outgoing of the first count accounts; sets gLastScanDiskTime at the end. Returns 0.
int SyncDiskJobsWithMem(int count);
// Walks one folder ("Incoming" or "Outgoing") of one account holding jobsMutex. Returns 0.
int CheckFolderForNewJobs(USER_ACCT_INFO* account, const char* folder);
// Loads one job directory into a free slot and starts its worker (jobsMutex held). 1 when started, else 0.
int TryLoadOneDiskJob(USER_ACCT_INFO* account, const char* folder, const char* jobDir, const char* infoPath);
// Registers one queued ('Q') message and renames its directory to the server's job id (jobsMutex held).
// Returns 1.
int StartOutgoingJob(USER_ACCT_INFO* account, const char* infoPath, const char* jobDir, const char* folderPath);
// Start-up repair of one folder of one account (before any worker exists). Returns 0.
int FsckUserJobs(USER_ACCT_INFO* account, const char* folder);
// The live record of a job in a slot of the account with this e-mail, or none. Takes no lock: the caller
// holds jobsMutex from the look-up until its last use of the record.
JobStru* FindMemoryJobById(const char* email, const char* jobId);
// 1 when any slot of the account holds a running job.
int CheckIfUserHasJobs(USER_ACCT_INFO* account);

// The registration request (SendFile unless replaced, for tests).
using EngineRegisterFn = int (*)(const char* uid, const char* password, JobStru* job, int* newAcctCount);
void EngineSetRegisterFunction(EngineRegisterFn fn);   // none restores SendFile
// The worker body started for a loaded job (WorkerThreadFunc unless replaced, for tests). The function
// owns the job until it frees the slot.
using EngineWorkerFn = void (*)(JobStru* job);
void EngineSetWorkerFunction(EngineWorkerFn fn);   // none restores WorkerThreadFunc

// The alert texts of a refused registration for result code r, or false when r shows no alert (-1070, 1000).
// header and text are filled (bounded) with what the user sees.
bool OutgoingRefusalAlert(int r, const char* email, char* header, size_t headerSize, char* text, size_t textSize);
