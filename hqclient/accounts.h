// The user's service accounts (at most 10) and the accounts file "kxaccounts.info" in the client root.
//
// The file holds one line per account: e-mail, account identifier, an empty third field and the user id,
// separated by tabs. Passwords live in the credential store (credential_store.h) under the account
// identifier, never in the file; a password that an older file still holds in its third field (Base64
// or plain) is moved into the store when the file is loaded, and the file is rewritten without it.
// Used on the main thread only; nothing here logs a password.
#pragma once

#include <cstdint>

constexpr int kMaxAccounts = 10;
constexpr const char* kAccountsFileName = "kxaccounts.info";

struct AccountFolder {
    char* name;   // shown to the user
    char* type;   // the folder's directory name: "Inbox", "Sent", "Incoming", "Outgoing" or "Drafts"
    int32_t reserved1;
    int32_t reserved2;
    int32_t id;   // unique within the list
};

struct AccountInfo {
    char* email;     // also the account's directory name under the client root
    char* account;   // the e-mail followed by "/PC"
    char* password;  // in memory as typed
    char* uid;       // user id given by the control server
    int16_t folderCount;            // 4
    AccountFolder* folders[5];      // InBox, Sent, Receiving, Sending; ids idBase + 1 .. + 4
    int32_t idBase;
};

struct AccountList {
    char* path;                          // full path of the accounts file
    int32_t count;                       // 0 to 10
    AccountInfo* accounts[kMaxAccounts]; // file order; entries from count on are unused
    AccountFolder* drafts;               // the shared "Drafts" folder
};

// Reads root/fileName (created empty when missing) into a new list; none when root or fileName is
// missing or the file cannot be read. Creates each account's folders and root/Drafts. A line whose texts
// appendAccount would refuse (too long for the engine's record, an e-mail that cannot name a folder, an
// empty account, an older file's password longer than kMaxPasswordBytes) is skipped.
AccountList* loadAccounts(const char* rootDir, const char* fileName);
// Stores every password in the credential store and rewrites the file atomically (mode 0600).
// 0; -1 list or path missing; -2 the file cannot be written (the old file stays); -3 the file was
// written but a password could not be stored.
int saveAccounts(AccountList* list);
// Appends a new account with copies of the texts. 0; -1 list missing or full; -2 the record cannot be
// made (a missing account, e-mail or password; a password longer than kMaxPasswordBytes, which the
// credential store and the engine could not keep; an e-mail that cannot name a folder; a text holding a
// tab, CR or LF, which the file could not keep).
int appendAccount(AccountList* list, const char* account, const char* email, const char* password,
                  const char* uid);
// 1 when appendAccount takes an account of this e-mail address (its identifier the address and "/PC"),
// as far as the address decides: it can name the account's folder and fits the record and the file's line.
// The accounts window asks this before a registration is sent. Else 0.
int IsStorableAccountEmail(const char* email);
// Releases the first account with that e-mail (and its credential-store entry) and closes the gap.
// 0, also when none matches; -1 when an argument is missing.
int removeAccountByEmail(AccountList* list, const char* email);
// 1 when an account with exactly that e-mail is listed, else 0.
int CheckRedundantAccount(AccountList* list, const char* email);
// Looks a folder or account id up; -1 when the list or an out reference is missing, 1 when an
// account's idBase matched, else 0 (with the last folder match, or both outs none).
int findFolderInfo(AccountList* list, int id, AccountInfo** account, AccountFolder** folder);
// Releases the list and sets *list to none; nothing for none.
void freeAccounts(AccountList** list);

AccountInfo* allocAccountInfo(const char* account, const char* email, const char* password, const char* uid,
                              int idBase);
void freeAccountInfo(AccountInfo** info);
AccountFolder* allocAccountFolder(const char* name, const char* type, int reserved1, int reserved2, int id);
void freeAccountFolder(AccountFolder** folder);
