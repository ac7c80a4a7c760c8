#include "contacts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "jobstru.h"
#include "kxlog.h"
#include "kxos.h"

namespace {

constexpr int kMaxPathLen = 2047;
// A line is read in pieces of at most this many characters.
constexpr int kLinePiece = 1024;

bool FitsFileField(const char* s) { return s && strpbrk(s, "\t\r\n") == nullptr; }

// Reads one line into buf; false at the end of the file. *tooLong is set when the line did not fit in one
// piece: the rest of it has then been read and dropped, so its tail never counts as a line of its own.
bool ReadLine(FILE* f, char* buf, bool* tooLong) {
    *tooLong = false;
    if (!KXFGets(buf, kLinePiece, f)) return false;
    size_t len = strlen(buf);
    if (len == kLinePiece - 1 && buf[len - 1] != '\n') {
        int c;
        while ((c = KXFGetc(f)) != EOF && c != '\n') {
        }
        *tooLong = true;
    }
    return true;
}

// The part of an account identifier before its last '/', or the whole identifier.
void EmailFromAccount(const char* account, char* out, size_t outSize) {
    const char* slash = strrchr(account, '/');
    size_t len = slash ? static_cast<size_t>(slash - account) : strlen(account);
    if (len >= outSize) len = outSize - 1;
    memcpy(out, account, len);
    out[len] = '\0';
}

// Adds one party of a job when it is not listed yet; true when it was not listed.
bool AddParty(ContactList* list, const char* account, char* email) {
    if (!account || !*account || !email || CheckRedundantContact(list, account)) return false;
    if (!*email) EmailFromAccount(account, email, kJobTextSize);
    if (appendContact(list, account, email) != 0)
        DBG(40, "contact [%s] not added\n", account);
    return true;
}

}  // namespace

ContactInfo* allocContactInfo(const char* account, const char* email) {
    if (!account || !email) return nullptr;
    ContactInfo* info = static_cast<ContactInfo*>(calloc(1, sizeof(ContactInfo)));
    if (!info) return nullptr;
    info->account = strdup(account);
    info->email = strdup(email);
    if (!info->account || !info->email) freeContactInfo(&info);
    return info;
}

void freeContactInfo(ContactInfo** info) {
    if (!info || !*info) return;
    free((*info)->account);
    free((*info)->email);
    free(*info);
    *info = nullptr;
}

void freeContacts(ContactList** list) {
    if (!list || !*list) return;
    for (int i = 0; i < (*list)->count; ++i) freeContactInfo(&(*list)->contacts[i]);
    free((*list)->path);
    free(*list);
    *list = nullptr;
}

int sortContacts(const void* a, const void* b) {
    const ContactInfo* x = *static_cast<const ContactInfo* const*>(a);
    const ContactInfo* y = *static_cast<const ContactInfo* const*>(b);
    return strcmp(x->account, y->account);
}

int CheckRedundantContact(ContactList* list, const char* account) {
    if (!list || !account) return 0;
    for (int i = 0; i < list->count; ++i)
        if (list->contacts[i] && strcmp(list->contacts[i]->account, account) == 0) return 1;
    return 0;
}

int appendContact(ContactList* list, const char* account, const char* email) {
    if (!list || list->count >= kMaxContacts) return -1;
    if (!FitsFileField(account) || !FitsFileField(email)) return -2;
    ContactInfo* info = allocContactInfo(account, email);
    if (!info) return -2;
    list->contacts[list->count++] = info;
    return 0;
}

ContactList* loadContacts(const char* rootDir, const char* fileName) {
    if (!rootDir) {
        DBG(40, "kxClientRootDir is null\n");
        return nullptr;
    }
    if (!fileName) {
        DBG(40, "contactInfoFileName is null\n");
        return nullptr;
    }
    std::string path = std::string(rootDir) + "/" + fileName;
    if (path.size() > static_cast<size_t>(kMaxPathLen)) {
        DBG(40, "contacts path too long\n");
        return nullptr;
    }
    struct stat st;
    if (KXStat(path.c_str(), &st) != 0) {
        // Only a new file: a dangling link at the name is never followed to create its target.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            DBG(40, "can't write contactInfoFileName file\n");
        else
            close(fd);
    }
    // A link, FIFO or outsized file at the name is refused rather than followed, waited on or loaded.
    FILE* f = KXFOpenRegular(path.c_str(), static_cast<size_t>(kMaxContacts + 1) * kLinePiece);
    if (!f) {
        DBG(40, "can't read from contactInfoFileName file\n");
        return nullptr;
    }
    ContactList* list = static_cast<ContactList*>(calloc(1, sizeof(ContactList)));
    if (!list || !(list->path = strdup(path.c_str()))) {
        free(list);
        KXFClose(f);
        return nullptr;
    }
    char line[kLinePiece];
    bool tooLong = false;
    while (list->count < kMaxContacts && ReadLine(f, line, &tooLong)) {
        if (tooLong) continue;
        char* tab = strchr(line, '\t');
        if (!tab || tab == line || tab[1] == '\0') continue;
        *tab = '\0';
        char* account = tab + 1;
        size_t len = strlen(account);
        if (len && account[len - 1] == '\n') account[len - 1] = '\0';
        if (CheckRedundantContact(list, account)) {
            DBG(40, "redundant contact [%s] in cfg\n", account);
            continue;
        }
        appendContact(list, account, line);
    }
    KXFClose(f);
    return list;
}

int saveContacts(ContactList* list) {
    if (!list || !list->path) return -1;
    qsort(list->contacts, static_cast<size_t>(list->count), sizeof(ContactInfo*), sortContacts);
    DBG(30, "to save %d contacts\n", list->count);
    std::string data;
    for (int i = 0; i < list->count; ++i) {
        data += list->contacts[i]->email;
        data += '\t';
        data += list->contacts[i]->account;
        data += '\n';
    }
    // Written beside the file and renamed over it, so a failed write never costs the old list, and
    // under the shared temporary naming, so what a killed save leaves is swept by the next one.
    return KXWriteFileAtomic(list->path, data.data(), data.size(), 0600, KX_WRITE_SYNC_DIR) == 0 ? 0 : -2;
}

int removeContact(const char* rootDir, const char* fileName, const char* email) {
    ContactList* list = loadContacts(rootDir, fileName);
    if (!list) return -1;
    int rc = 1;
    for (int i = 0; email && i < list->count; ++i) {
        if (strcmp(list->contacts[i]->email, email) != 0) continue;
        freeContactInfo(&list->contacts[i]);
        int last = list->count - 1;
        if (i != last) {
            list->contacts[i] = list->contacts[last];
            list->contacts[last] = nullptr;
        }
        list->count--;
        rc = saveContacts(list);
        break;
    }
    freeContacts(&list);
    return rc;
}

int updateContacts(const char* rootDir, const char* fileName, JobStru* job) {
    ContactList* list = loadContacts(rootDir, fileName);
    if (!list) return -1;
    int rc = 0;
    if (job) {
        bool added = AddParty(list, job->senderAcct, job->senderEmail);
        int n = job->nReceivers < 0 ? 0 : (job->nReceivers > kMaxReceivers ? kMaxReceivers : job->nReceivers);
        for (int i = 0; i < n; ++i)
            if (AddParty(list, job->receiverAcct[i], job->receiverEmail[i])) added = true;
        if (added) rc = saveContacts(list);
    }
    freeContacts(&list);
    return rc;
}
