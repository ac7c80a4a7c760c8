// The contact store: correspondents (an e-mail address with its account identifier) in a tab-separated
// text file in the client root directory, one "email\taccount\n" line each, sorted by account identifier
// in plain byte order. At most 2000 contacts; the file's full path is at most 2047 characters.
//
// Not bound to a thread and takes no lock: never use it from two threads on one file at once.
#pragma once

#include <cstdint>

struct JobStru;

constexpr int kMaxContacts = 2000;
// The contacts file's name in the client root (no caller of the application names one).
constexpr const char* kContactsFileName = "kxcontacts.info";

struct ContactInfo {
    char* email;    // owned
    char* account;  // owned: the e-mail followed by "/PC"
};

struct ContactList {
    char* path;                         // owned: the file's full path
    int32_t count;                      // 0 to 2000
    ContactInfo* contacts[kMaxContacts];  // entries from count on are unused
};

// Reads root/fileName (created empty when missing) into a new list; none when root or fileName is
// missing, the path is too long or the file cannot be read. Lines without a tab, with an empty e-mail,
// with nothing after the tab or longer than 1023 characters are skipped, and so is a repeated account
// identifier (the first line wins).
ContactList* loadContacts(const char* rootDir, const char* fileName);
// Sorts the list and replaces its file in one step. 0; -1 the list or its path is missing; -2 the file
// cannot be written (the old file stays as it was).
int saveContacts(ContactList* list);
// Appends a new contact (no duplicate check). 0; -1 the list is missing or full; -2 the record cannot be
// made (a missing text, or one holding a tab, CR or LF, which the file could not keep).
int appendContact(ContactList* list, const char* account, const char* email);
// 1 when a contact with exactly that account identifier is listed, else 0.
int CheckRedundantContact(ContactList* list, const char* account);
// Loads the file, removes the first contact with exactly that e-mail (the last contact takes its place)
// and saves: the save's result; -1 when the file cannot be loaded; 1 when no contact has that e-mail
// (nothing is changed or saved).
int removeContact(const char* rootDir, const char* fileName, const char* email);
// Loads the file, adds the job's sender and receivers that are not listed and saves when it added any.
// A missing e-mail is filled, in the job record too, from the account identifier cut at its last '/'.
// Parties with an empty account identifier are left out. 0; -1 the file cannot be loaded; the save's
// result when it fails.
int updateContacts(const char* rootDir, const char* fileName, JobStru* job);

ContactInfo* allocContactInfo(const char* account, const char* email);
void freeContactInfo(ContactInfo** info);
void freeContacts(ContactList** list);
// qsort comparison of two ContactInfo* elements: byte-wise order of the account identifiers.
int sortContacts(const void* a, const void* b);
