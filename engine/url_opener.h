// Opens web pages and received files through the desktop's opener.
#pragma once

#include <cstddef>
#include <string>

// How long the opener's verdict is awaited; one still running then has taken the request.
constexpr int kOpenerWaitMs = 3000;

// Hands an http:// or https:// address to the desktop's opener (xdg-open, started without a shell). Other
// schemes, control characters and blanks are refused. 0 only when the opener reported success or was still
// running after kOpenerWaitMs; -1 when it could not start or reported a failure (no browser: xdg-open
// exits 3). Blocks its caller for up to kOpenerWaitMs: never call it on the window thread.
int KXOpenURL(const char* url);
// The same for a local file, named by an absolute path without control characters (never as an address:
// the name may come from a received message).
int KXOpenLocalFile(const char* path);

// Tests install their own opener (none restores xdg-open). It gets each accepted address or path.
using URLOpenerFn = int (*)(const char* url);
void KXSetURLOpener(URLOpenerFn fn);
// Tests shorten the wait for the opener's verdict; a negative value restores kOpenerWaitMs.
void KXSetOpenerWaitMs(int ms);

// Percent-encodes text for a query value (everything but unreserved characters A-Z a-z 0-9 - . _ ~).
std::string KXPercentEncode(const char* text);
// True for an address that KXOpenURL would hand over.
bool KXIsOpenableURL(const char* url);
// The out-of-quota page of an account: http://<web host>[:<port>]/out-of-quota.htm?account=<e-mail, encoded>.
std::string OutOfQuotaURL(const char* email);
