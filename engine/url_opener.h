// Opens web pages in the user's browser without waiting for it.
#pragma once

#include <cstddef>
#include <string>

// Hands an http:// or https:// address to the desktop's opener (xdg-open, started without a shell and not
// waited for). Other schemes, control characters and blanks are refused. 0, or -1.
int KXOpenURL(const char* url);

// Tests install their own opener (none restores xdg-open). It gets each accepted address.
using URLOpenerFn = int (*)(const char* url);
void KXSetURLOpener(URLOpenerFn fn);

// Percent-encodes text for a query value (everything but unreserved characters A-Z a-z 0-9 - . _ ~).
std::string KXPercentEncode(const char* text);
// True for an address that KXOpenURL would hand over.
bool KXIsOpenableURL(const char* url);
// The out-of-quota page of an account: http://<web host>[:<port>]/out-of-quota.htm?account=<e-mail, encoded>.
std::string OutOfQuotaURL(const char* email);
