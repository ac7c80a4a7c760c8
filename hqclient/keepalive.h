// The periodic poll of one account: tells the control server this client is alive, takes the account's
// quota and files every new incoming message as a job directory in the account's "Incoming" folder.
#pragma once

#include <string>

struct JobStru;
struct USER_ACCT_INFO;

// Polls the account (uid and password passed apart from the record). Returns 1000, the server's code,
// or KX_ERROR_SOCKET / KX_ERROR_COMPRESSION / KX_ERROR_NETWORK_SENDING / KX_ERROR_NETWORK_RECEIVING /
// KX_ERROR_INVALID_REQUEST_VALUE, or KX_ERROR_UNKNOWN_ERROR without sending anything when the password
// is empty. Server refusals show their alert (NotifyGui), blocking this thread.
int KeepAlive(USER_ACCT_INFO* acct, const char* uid, const char* password);

// Fills job (made with MallocJobStru) from the block at the start of text, up to and including its
// "JobId" line, and returns the characters consumed; KX_ERROR_UNKNOWN_ERROR when the text ends, or a line
// is too long, first. A value that does not fit its field leaves the job id empty, so the block is skipped.
int ReadOneJob(const char* text, const USER_ACCT_INFO* acct, JobStru* job);

// The alert a refused poll shows for code: true with its text and title, false when it shows none.
bool KeepAliveAlertFor(int code, const char* email, std::string* text, std::string* title);
