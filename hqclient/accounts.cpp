#include "accounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "credential_store.h"
#include "helpers.h"
#include "jobdirs.h"
#include "kxlog.h"
#include "kxos.h"
#include "user_acct.h"

namespace {

constexpr int kMaxPathLen = 2047;
// Longest password taken from an older file's third field.
constexpr int kMaxOldPassword = 255;
// The longest line a file can hold that this program wrote: e-mail, account and uid at their record
// sizes, and (older files) a Base64 password field; a line longer than this is skipped whole.
constexpr int kLinePiece = (USER_ACCT_EMAIL_SIZE - 1) + 1 + (USER_ACCT_ACCOUNT_SIZE - 1) + 1 +
                           ((kMaxOldPassword + 2) / 3) * 4 + 1 + (USER_ACCT_UID_SIZE - 1) + 2;
// How much of the accounts file is read: room for the ten accounts in full-length lines and for far
// more skipped lines around them than any file this program wrote can hold.
constexpr size_t kAccountsPrefix = 1u << 20;

char* CopyText(const char* s)
{
    // A null text becomes an empty one, so a null result means only that memory ran out.
    return strdup(s ? s : "");
}

// Texts that go into the file's tab-separated lines.
bool FitsFileField(const char* s)
{
    // A tab inside a value would shift the fields after it, and a line break would split the
    // record in two on the next load.
    return s && strpbrk(s, "\t\r\n") == nullptr;
}

// The limits of an account's texts, one set for the file's reader and for appendAccount: what the engine's
// record holds and the file's line carries back whole. An account either side refused the other took would
// be listed in the window and left out of the engine.
bool AccountTextsFit(const char* account, const char* email, const char* password, const char* uid)
{
    if (!account || !*account || !email || !password) return false;
    if (strnlen(password, kMaxPasswordBytes + 1) > kMaxPasswordBytes) {
        DBG(40, "account [%s] refused: its password is longer than %zu bytes\n", account, kMaxPasswordBytes);
        return false;
    }
    if (!IsAccountFolderName(email) || strlen(email) >= USER_ACCT_EMAIL_SIZE ||
        strlen(account) >= USER_ACCT_ACCOUNT_SIZE || (uid && strlen(uid) >= USER_ACCT_UID_SIZE)) {
        DBG(40, "account [%s] refused: a text cannot name its folder or is longer than its record holds\n", account);
        return false;
    }
    return true;
}

// Reads one line, its '\n' included, into buf (NUL-terminated; NUL bytes in it stay), never past
// *left more bytes (counted down). False at the end of the file or of *left. *tooLong: the line did not
// fit; the rest of it has been read and dropped, so its tail never reads as a line of its own.
bool ReadAccountLine(FILE* fp, char* buf, size_t cap, size_t* left, bool* tooLong)
{
    size_t n = 0;
    int c = EOF;
    *tooLong = false;
    while (*left > 0 && (c = getc(fp)) != EOF) {
        --*left;
        if (n + 1 < cap)
            buf[n++] = static_cast<char>(c);
        else
            *tooLong = true;
        if (c == '\n')
            break;
    }
    // A line the bound cuts is not whole either.
    if (*left == 0 && c != '\n' && n > 0)
        *tooLong = true;
    buf[n] = '\0';
    return n > 0 || *tooLong;
}

struct FolderSpec {
    const char* name;
    const char* type;
};
// The order fixes the folder ids: an account with idBase 200 gets InBox 201, Sent 202, Receiving
// 203 and Sending 204.
constexpr FolderSpec kFolders[4] = {
    {"InBox", "Inbox"}, {"Sent", "Sent"}, {"Receiving", "Incoming"}, {"Sending", "Outgoing"}};

// The next free idBase: above every id in use, the Drafts folder's included.
int NextIdBase(const AccountList* list)
{
    int maxId = list->drafts ? list->drafts->id : 0;
    for (int i = 0; i < list->count; ++i) {
        const AccountInfo* a = list->accounts[i];
        if (!a) continue;
        if (a->idBase > maxId) maxId = a->idBase;
        for (int f = 0; f < a->folderCount; ++f)
            if (a->folders[f] && a->folders[f]->id > maxId) maxId = a->folders[f]->id;
    }
    // Rounds up to the next hundred, leaving room for the folder ids. With accounts at 100 and 200
    // and Drafts at 300, a new account gets 400; an empty list without Drafts gives 100.
    return (maxId / 100 + 1) * 100;
}

// The password of an older file's third field: its Base64 decoding, or the field as it stands.
std::string OldPassword(const char* field)
{
    unsigned char decoded[kMaxOldPassword + 1];
    int cap = sizeof decoded;
    int len = static_cast<int>(strlen(field));
    if (Base64Decode(field, len, decoded, &cap) == 1) {
        // The decoded bytes carry no terminator of their own, and cap now holds their count; index
        // 255 is the last one in the buffer.
        decoded[cap < kMaxOldPassword ? cap : kMaxOldPassword] = '\0';
        return std::string(reinterpret_cast<char*>(decoded));
    }
    return std::string(field);
}

// Writes the file's lines to a temporary file beside it, syncs it and renames it over the file, so a
// crash leaves either the old file or the new one, never a truncated one.
int WriteAccountsFile(const AccountList* list)
{
    std::string data;
    for (int i = 0; i < list->count; ++i) {
        const AccountInfo* a = list->accounts[i];
        data += a->email;
        data += '\t';
        data += a->account;
        // The third field stays empty but must be there: loadAccounts skips lines with fewer than
        // three tabs, and reads an empty third field as "password is in the credential store".
        data += "\t\t";
        data += a->uid;
        data += '\n';
    }
    if (KXWriteFileAtomic(list->path, data.data(), data.size(), 0600, KX_WRITE_SYNC_DIR) != 0) {
        DBG(40, "can't write accountInfoFileName file\n");
        return -2;
    }
    return 0;
}

// The client root holds every message and the accounts file: owner-only, like the application makes
// it. A missing root is created so; an existing folder (never a link, which is left as it is) that
// others may enter is tightened.
void MakeRootPrivate(const char* rootDir)
{
    struct stat st;
    if (lstat(rootDir, &st) != 0) {
        if (KXMkDir(rootDir, 0700) != 0) DBG(40, "can't create client root [%s]\n", rootDir);
        return;
    }
    // A folder owned by another user is left alone too. Mode 0755, for example, has 055 left under
    // the mask and goes on to be tightened; 0700 has nothing left and returns here.
    if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) == 0 || st.st_uid != geteuid()) return;
    // The mode is changed through a descriptor opened with O_NOFOLLOW, so a link put in place
    // after the lstat is not followed.
    int fd = open(rootDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || fchmod(fd, 0700) != 0) DBG(40, "can't make client root [%s] private\n", rootDir);
    if (fd >= 0) close(fd);
}

// Puts every account's password into the credential store; false when one was refused.
bool StorePasswords(const AccountList* list)
{
    bool stored = true;
    for (int i = 0; i < list->count; ++i) {
        const AccountInfo* a = list->accounts[i];
        // An empty password (none found at load) must not overwrite a stored one.
        if (!a->password[0]) continue;
        if (CredentialStorePut(a->account, a->password) != 0) {
            DBG(40, "password of [%s] could not be stored\n", a->email);
            // The loop goes on after a refusal, so one failing entry does not keep the other
            // passwords out of the store.
            stored = false;
        }
    }
    return stored;
}

}  // namespace

AccountFolder* allocAccountFolder(const char* name, const char* type, int reserved1, int reserved2, int id)
{
    if (!name || !type) return nullptr;
    auto* f = static_cast<AccountFolder*>(calloc(1, sizeof(AccountFolder)));
    if (!f) return nullptr;
    f->name = CopyText(name);
    f->type = CopyText(type);
    f->reserved1 = reserved1;
    f->reserved2 = reserved2;
    f->id = id;
    // Frees the half-built folder and sets f to null, so the caller gets either a complete folder
    // or null.
    if (!f->name || !f->type) freeAccountFolder(&f);
    return f;
}

void freeAccountFolder(AccountFolder** folder)
{
    if (!folder || !*folder) return;
    free((*folder)->name);
    free((*folder)->type);
    free(*folder);
    *folder = nullptr;
}

AccountInfo* allocAccountInfo(const char* account, const char* email, const char* password, const char* uid,
                              int idBase)
{
    if (!account || !email || !password) return nullptr;
    // Zeroed memory matters here: if a later copy fails, freeAccountInfo finds null in the slots
    // not yet filled and can release the rest.
    auto* a = static_cast<AccountInfo*>(calloc(1, sizeof(AccountInfo)));
    if (!a) return nullptr;
    a->email = CopyText(email);
    a->account = CopyText(account);
    a->password = CopyText(password);
    a->uid = CopyText(uid);
    a->idBase = idBase;
    a->folderCount = 4;
    bool ok = a->email && a->account && a->password && a->uid;
    for (int i = 0; i < 4 && ok; ++i) {
        a->folders[i] = allocAccountFolder(kFolders[i].name, kFolders[i].type, 0, 0, idBase + i + 1);
        ok = a->folders[i] != nullptr;
    }
    if (!ok) freeAccountInfo(&a);
    return a;
}

void freeAccountInfo(AccountInfo** info)
{
    if (!info || !*info) return;
    AccountInfo* a = *info;
    free(a->email);
    free(a->account);
    if (a->password) {
        // Wiped before the memory goes back to the heap; a plain memset just before free could be
        // optimized away.
        explicit_bzero(a->password, strlen(a->password));
        free(a->password);
    }
    free(a->uid);
    for (AccountFolder*& f : a->folders) freeAccountFolder(&f);
    free(a);
    *info = nullptr;
}

void freeAccounts(AccountList** list)
{
    if (!list || !*list) return;
    AccountList* l = *list;
    free(l->path);
    for (int i = 0; i < l->count && i < kMaxAccounts; ++i) freeAccountInfo(&l->accounts[i]);
    freeAccountFolder(&l->drafts);
    free(l);
    *list = nullptr;
}

// Returns 1 when the e-mail is already listed, compared byte by byte, so letter case counts.
// appendAccount does not call it; a caller that needs unique e-mails asks first.
int CheckRedundantAccount(AccountList* list, const char* email)
{
    if (!list || !email) return 0;
    for (int i = 0; i < list->count; ++i)
        if (list->accounts[i] && strcmp(list->accounts[i]->email, email) == 0) return 1;
    return 0;
}

int appendAccount(AccountList* list, const char* account, const char* email, const char* password,
                  const char* uid)
{
    if (!list || list->count >= kMaxAccounts) return -1;
    if (!AccountTextsFit(account, email, password, uid)) return -2;
    // The file's line could not keep a tab or line end in a text of a new account.
    if (!FitsFileField(email) || !FitsFileField(account) || (uid && !FitsFileField(uid))) {
        DBG(40, "account [%s] refused: it cannot be kept in the accounts file\n", account);
        return -2;
    }
    AccountInfo* a = allocAccountInfo(account, email, password, uid, NextIdBase(list));
    if (!a) return -2;
    list->accounts[list->count++] = a;
    return 0;
}

int IsStorableAccountEmail(const char* email)
{
    if (!email) return 0;
    const std::string account = std::string(email) + "/PC";
    return AccountTextsFit(account.c_str(), email, "", "") && FitsFileField(email) ? 1 : 0;
}

int removeAccountByEmail(AccountList* list, const char* email)
{
    if (!list || !email) return -1;
    for (int i = 0; i < list->count; ++i) {
        if (strcmp(list->accounts[i]->email, email) != 0) continue;
        // Passwords are stored under the account name, not the e-mail, so this must run before the
        // record is freed. A failure is only logged and the account still goes.
        if (CredentialStoreRemove(list->accounts[i]->account) != 0)
            DBG(40, "password of [%s] could not be removed from the credential store\n", email);
        freeAccountInfo(&list->accounts[i]);
        // Closes the gap so that slots 0 to count-1 stay filled, which other loops here rely on;
        // the remaining accounts keep their ids. Returns 0 even when no e-mail matched.
        for (int j = i; j + 1 < list->count; ++j) list->accounts[j] = list->accounts[j + 1];
        list->accounts[--list->count] = nullptr;
        break;
    }
    return 0;
}

// Returns 1 when the id is an account's own idBase, with only *account set. A folder id gives 0
// with both pointers set, Drafts gives 0 with only *folder set, and an unknown id gives 0 with
// both null, so callers must look at the pointers.
int findFolderInfo(AccountList* list, int id, AccountInfo** account, AccountFolder** folder)
{
    if (!list || !account || !folder) return -1;
    *account = nullptr;
    *folder = nullptr;
    if (list->drafts && list->drafts->id == id) {
        *folder = list->drafts;
        return 0;
    }
    for (int i = 0; i < list->count; ++i) {
        AccountInfo* a = list->accounts[i];
        if (a->idBase == id) {
            *account = a;
            return 1;
        }
        for (int f = 0; f < a->folderCount; ++f) {
            if (a->folders[f] && a->folders[f]->id == id) {
                *account = a;
                *folder = a->folders[f];
            }
        }
    }
    return 0;
}

// Passwords go first, then the file. A failed file write returns -2 whatever happened to the
// passwords; -3 means the file was written but at least one password was refused.
int saveAccounts(AccountList* list)
{
    if (!list || !list->path) return -1;
    bool stored = StorePasswords(list);
    int rc = WriteAccountsFile(list);
    if (rc != 0) return rc;
    return stored ? 0 : -3;
}

AccountList* loadAccounts(const char* rootDir, const char* fileName)
{
    if (!rootDir) {
        DBG(40, "kxClientRootDir is null\n");
        return nullptr;
    }
    if (!fileName) {
        DBG(40, "accountInfoFileName is null\n");
        return nullptr;
    }
    MakeRootPrivate(rootDir);

    std::string path = std::string(rootDir) + "/" + fileName;
    if (path.size() > kMaxPathLen) {
        DBG(40, "accounts file path too long\n");
        return nullptr;
    }
    if (KXAccess(path.c_str(), F_OK) != 0) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            DBG(40, "can't write accountInfoFileName file\n");
        else
            close(fd);
    }
    // A link, FIFO or device at the name is refused rather than followed or waited on. A file of any
    // size is read, but only as far as kAccountsPrefix: skipped lines may stand between the accounts,
    // yet a huge file must not hold up the start.
    FILE* fp = KXFOpenRegular(path.c_str(), SIZE_MAX);
    if (!fp) {
        DBG(40, "can't read from accountInfoFileName file\n");
        return nullptr;
    }
    auto* list = static_cast<AccountList*>(calloc(1, sizeof(AccountList)));
    if (!list || !(list->path = strdup(path.c_str()))) {
        free(list);
        fclose(fp);
        return nullptr;
    }

    bool migrated = false;
    char line[kLinePiece + 1];
    // Counted in bytes read, not by the text, so lines holding NUL bytes count too.
    bool tooLong = false;
    size_t left = kAccountsPrefix;
    while (list->count < kMaxAccounts && ReadAccountLine(fp, line, sizeof line, &left, &tooLong)) {
        if (tooLong)
            continue;
        char* tab1 = strchr(line, '\t');
        char* tab2 = tab1 ? strchr(tab1 + 1, '\t') : nullptr;
        char* tab3 = tab2 ? strchr(tab2 + 1, '\t') : nullptr;
        if (!tab3) continue;
        *tab1 = *tab2 = *tab3 = '\0';
        const char* email = line;
        const char* account = tab1 + 1;
        const char* passField = tab2 + 1;
        char* uid = tab3 + 1;
        size_t ulen = strlen(uid);
        if (ulen > 0 && uid[ulen - 1] == '\n') uid[ulen - 1] = '\0';

        if (CheckRedundantAccount(list, email)) {
            DBG(40, "redundant account [%s] in cfg\n", email);
            continue;
        }
        // Read with the limits appendAccount keeps: a line it would refuse is skipped, never listed (and
        // its account is never looked up in the credential store).
        if (!AccountTextsFit(account, email, "", uid)) {
            DBG(40, "account line of [%s] skipped\n", email);
            continue;
        }
        std::string password;
        if (!*passField) {
            char stored[kMaxOldPassword + 1];
            CredentialStoreGet(account, stored, sizeof stored);
            password = stored;
            explicit_bzero(stored, sizeof stored);
        } else {
            password = OldPassword(passField);
            migrated = true;
        }
        // An older file's password field may hold more than any password the chain carries.
        AccountInfo* a = AccountTextsFit(account, email, password.c_str(), uid)
                             ? allocAccountInfo(account, email, password.c_str(), uid, (list->count + 1) * 100)
                             : nullptr;
        explicit_bzero(password.data(), password.size());
        if (a) list->accounts[list->count++] = a;
    }
    explicit_bzero(line, sizeof line);
    fclose(fp);

    for (int i = 0; i < list->count; ++i) InitAccountDirectories(rootDir, list->accounts[i]->email);
    std::string drafts = std::string(rootDir) + "/Drafts";
    if (KXAccess(drafts.c_str(), F_OK) != 0) KXMkDir(drafts.c_str(), 0755);
    list->drafts = allocAccountFolder("Drafts", "Drafts", 0, 0, (list->count + 1) * 100);

    if (migrated) {
        // The file is rewritten without passwords only once the store holds every one of them;
        // otherwise the old file keeps them rather than losing them.
        if (!StorePasswords(list))
            DBG(40, "credential store unavailable: accounts file keeps its old passwords\n");
        else if (WriteAccountsFile(list) != 0)
            DBG(40, "accounts file could not be rewritten without its passwords\n");
    }
    return list;
}
