// The transfer worker: one detached thread per running job, driving it from its saved status to its end.
//
// The folder scan puts a loaded job's record into a free slot and starts WorkerThreadFunc on it. The
// worker transfers the package step by step through the data router, retries failed steps, gives up at
// expiry, verifies the checksum, reports to the control server, files the job (Sent, Inbox, or deleted
// when cancelled), unpacks a received package, frees the slot and ends. Every status change is saved in
// the job's info file at once, so an interrupted job resumes at the next scan, also after a restart.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "kxresult.h"  // the KX_* result codes and the failure statuses -331, -540, -620

struct JobStru;
struct USER_ACCT_INFO;

// Job status, saved as "status: " in the info file; otherwise the last failure code of a transfer step.
constexpr int JOB_STATUS_NEW = 0;               // not yet started; a slot whose record has 0 is free
constexpr int JOB_STATUS_TRANSFERRING = 40;     // the package is to be transferred
constexpr int JOB_STATUS_TRANSFERRED = 50;      // the router (upload) or the client (download) holds it all
constexpr int JOB_STATUS_VERIFIED = 60;         // the checksum matches; the report is due
constexpr int JOB_STATUS_REPORTED = 70;         // the control server acknowledged the upload or receipt
constexpr int JOB_STATUS_CANCEL_REQUESTED = 80; // the user cancelled; the cancellation is to be reported
constexpr int JOB_STATUS_CANCELLED = 90;        // the cancellation was reported, or given up

// Retries of failed transfer steps a job may make over its whole life (counted in retryTimes, saved).
constexpr uint32_t MAX_TRANSFER_RETRY_TIMES = 4320;
// Reports to the control server before a job is given up as unreported.
constexpr int MAX_HQ_RETRY_TIMES = 20;
// Start values of the worker's waits, in ticks (seconds); a wait lasts its start value + 1 ticks.
constexpr uint32_t WORKER_RETRY_WAIT = 60;
constexpr uint32_t WORKER_REPORT_WAIT = 3600;
// Times a download whose checksum differs is deleted and fetched again before it is filed as damaged.
constexpr int MAX_REDOWNLOADS_ON_MISMATCH = 2;

// Length of one tick of the worker's waits in milliseconds (1000). Tests shorten it; nothing else
// changes it.
extern std::atomic<int> gWorkerTickMillis;

// The worker's body, run on a thread of its own that its starter detaches; job is the slot's record.
// Returns when the job is over and its slot is free (the record may then already serve another job).
void WorkerThreadFunc(JobStru* job);

// The job's status, read under jobsMutex.
int GetJobStatus(JobStru* job);
// Under jobsMutex: set the status and save the whole info file at workDir + "/info". Returns 0.
int UpdateJobDiskFile(JobStru* job, int status);
// End-of-job clean-up under jobsMutex: close the connection and the package, file or delete the job
// directory as its status says, and free the slot. A received message filed without attachments whose
// names could not be kept gets the text of its alert in *alert (when given), to be shown once the lock
// is released. Returns 0.
int CleanupJob(JobStru* job, std::string* alert = nullptr);
// Empties the record in place; its status is 0 again, so the slot is free.
void RecycleJobSlot(JobStru* job);

// Classes of codes: 1 for members, else 0.
int IsCodeForSmallRetry(int code);  // -530, -160, -150: network failures
int IsCodeForBigRetry(int code);    // -560, -470, -250, -240, -10: disk, file and protocol failures
int IsCodeForDoneWithDR(int code);  // 50, 60, -331, 80: nothing more to do with the data router
int IsCodeForCleanup(int code);     // 70, 90, -540, -620: the job is over and is filed
// -600, -580: a transfer step this client refused before sending anything, which every later try would meet
// again. The job can never be transferred: it is filed like an expired one (an upload into Sent, a
// download into the Inbox without its files) with one alert naming the message, also when the scan finds
// it saved so by an earlier run.
int IsCodeForLocalRefusal(int code);

// A received message's package is unpacked into "files" in its Inbox directory once the message is filed
// there, and removed when every entry came out. A package whose entries were refused stays (the user
// may still save the attachments from it); this empty file beside it says that it stays on purpose.
constexpr const char* kPackageKeptMark = "data.kept";

// Unpacks the package of the message filed at dir (an Inbox job directory) into dir/files and removes
// the package when that succeeded. replace: what an earlier, cut-short unpacking left in files goes
// first. The package stays when entries were refused (then marked with kPackageKeptMark) or the disk
// failed (unmarked, so the next start tries again). ExtractPackedFiles' result, or -1 when files
// cannot be made.
int UnpackFiledMessage(const char* dir, bool replace);

// At start-up, before any worker runs: a message of the account's Inbox whose package still stands
// unmarked was cut off while it was filed or unpacked (a kill, a crash, a power cut). It is finished as
// its worker would have: a package that did not arrive whole (expired, or not matching its checksum) is
// removed, any other is unpacked again whole. The deletes cut short in the Inbox and inside each of its
// messages' folders (an old files folder a re-unpacking was taking away) are finished too. Returns how
// many messages were finished.
int FinishCutUnpacks(USER_ACCT_INFO* account);

// The three reports go to the control server (CancelJob, FileUploaded, FileReceived); tests install
// their own. A null function restores the real request.
using WorkerCancelJobFn = int (*)(const char* uid, const char* password, const char* jobId, int isUpload);
using WorkerFileUploadedFn = int (*)(const char* uid, const char* password, const char* jobId, const char* subject,
                                     const char* msg);
using WorkerFileReceivedFn = int (*)(const char* uid, const char* password, const char* jobId);
void WorkerSetReportFunctions(WorkerCancelJobFn cancel, WorkerFileUploadedFn uploaded, WorkerFileReceivedFn received);
