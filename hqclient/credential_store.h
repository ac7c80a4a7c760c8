// Account passwords in the desktop's Secret Service (libsecret), one entry per account identifier.
//
// The accounts file never holds a password; this store does. Entries carry the attribute "account" with
// the account identifier (the e-mail address followed by "/PC") under this application's own schema, so
// other programs' secrets are never touched. Nothing here logs a password.
#pragma once

#include <cstddef>

// Stores (or replaces) the password of an account. 0, or -1 when the store refused or is unreachable, or
// the password is longer than kMaxPasswordBytes (user_acct.h), which nothing on the way could carry.
int CredentialStorePut(const char* account, const char* password);

// Looks the password of an account up into buf (capacity cap, NUL-terminated).
// 1 found, 0 no entry (buf set empty), -1 store unreachable or the password does not fit (buf set empty).
int CredentialStoreGet(const char* account, char* buf, size_t cap);

// Removes the account's entry. 0 when it is gone (also when there was none), -1 when the store failed.
int CredentialStoreRemove(const char* account);
