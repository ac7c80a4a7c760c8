/*
 * Maps an account's e-mail, a folder location and a job identifier to native paths below one
 * client root, and keeps the account list read from that root. Path requests test the root and
 * location first, let the C routines of jobdirs.h write the path into a fixed buffer, and turn a
 * failure there into a null QString. Among them only jobDirPathForEmail creates folders, so a
 * caller can form a path before deciding what to do with it. The root has to be set before
 * anything else is useful, and the cached list is dropped when it changes.
 */
#include "ClientDirWrapper.h"

#include <QFile>

#include <sys/stat.h>

#include "FileManagerUtilities.h"
#include "NotificationHub.h"
#include "UserAccount.h"
#include "accounts.h"
#include "jobdirs.h"

namespace {

// Counted in bytes with the closing NUL, so names outside ASCII reach the limit with fewer
// characters.
constexpr size_t kPathBuf = 2048;

QString FromNative(const char* path) { return QFile::decodeName(path); }

// The e-mail part a location uses: "" for Drafts; the account folders need a real one.
bool EmailPartFor(int location, const QString& email, QByteArray* out) {
    if (location < 0 || location >= kJobLocationCount) return false;
    // Tested before the e-mail, so Drafts works with an empty or a real address alike: location 4
    // with any e-mail gives "", hence ROOT//Drafts/ID.
    if (location == JOB_LOC_DRAFTS) {
        *out = QByteArray("");
        return true;
    }
    // Catches null as well as "". Without it, an Inbox request lacking an account would form
    // ROOT//Inbox, a folder that belongs to nobody.
    if (email.isEmpty()) return false;
    *out = email.toUtf8();
    return true;
}

}  // namespace

ClientDirWrapper* ClientDirWrapper::sharedInstance() {
    // The object is never deleted, so the pointer stays valid until the process ends.
    static ClientDirWrapper* gSharedInstance = new ClientDirWrapper();
    return gSharedInstance;
}

ClientDirWrapper::~ClientDirWrapper() {
    if (mAccounts) freeAccounts(&mAccounts);
}

void ClientDirWrapper::setRootDirectoryPath(const QString& path) {
    // The comparison is textual, so setting the same string again keeps the list, while "/a" and
    // "/a/" count as different roots. Pointers that accounts() gave out earlier are dead once the
    // list is freed.
    if (path != mDirectoryPath && mAccounts) freeAccounts(&mAccounts);
    mDirectoryPath = path;
}

QString ClientDirWrapper::rootDirectoryPath() const { return mDirectoryPath; }

// The list stays owned by this object: callers must not free it, nor keep it across
// refreshAccounts() or a change of root.
AccountList* ClientDirWrapper::accounts() {
    if (mAccounts) return mAccounts;
    if (mDirectoryPath.isEmpty()) return nullptr;
    mAccounts = loadAccounts(QFile::encodeName(mDirectoryPath).constData(), kAccountsFileName);
    // Posted after mAccounts is set, so an observer that calls accounts() gets this list instead
    // of starting a second load.
    if (mAccounts) NotificationHub::defaultHub().post(kAvailableAccountsChangedNote, this);
    return mAccounts;
}

std::vector<std::shared_ptr<UserAccount>> ClientDirWrapper::userAccounts() {
    std::vector<std::shared_ptr<UserAccount>> out;
    AccountList* list = accounts();
    if (!list) return out;
    for (int i = 0; i < list->count && i < kMaxAccounts; ++i) {
        // Empty slots are skipped, so positions can differ from the native list: slots A, null, B
        // give A at 0 and B at 1.
        if (list->accounts[i]) out.push_back(UserAccount::accountWithNativeInfo(list->accounts[i]));
    }
    return out;
}

void ClientDirWrapper::refreshAccounts() {
    if (mAccounts) freeAccounts(&mAccounts);
}

// Does not load the list first: a save before the first accounts() call returns -1 and writes
// nothing.
int ClientDirWrapper::saveAccountsToDisk() { return mAccounts ? saveAccounts(mAccounts) : -1; }

bool ClientDirWrapper::removeAccountDirectoryForEmail(const QString& email) {
    if (mDirectoryPath.isEmpty() || email.isEmpty()) return false;
    return RemoveAccountDirectory(QFile::encodeName(mDirectoryPath).constData(), email.toUtf8().constData()) == 0;
}

int ClientDirWrapper::jobLocationForFolderType(const QString& folderType) {
    QByteArray t = folderType.toUtf8();
    for (int i = 0; i < kJobLocationCount; ++i)
        if (t == gJobLocationStrings[i]) return i;
    // One past the last location, which the range checks in this class reject.
    return kJobLocationCount;
}

QString ClientDirWrapper::folderTypeForJobLocation(int location) {
    if (location < 0 || location >= kJobLocationCount) return QString();
    return QString::fromLatin1(gJobLocationStrings[location]);
}

QString ClientDirWrapper::jobDirPathWithoutCreating(const QString& email, int location, const QString& jobId) const {
    QByteArray part;
    if (mDirectoryPath.isEmpty() || !EmailPartFor(location, email, &part)) return QString();
    char out[kPathBuf];
    // The temporary byte arrays live until the whole condition has been evaluated, so their
    // constData() pointers hold during the call.
    if (GetJobDirPath(QFile::encodeName(mDirectoryPath).constData(), part.constData(), gJobLocationStrings[location],
                      jobId.toUtf8().constData(), out, sizeof out) != 0)
        return QString();
    return FromNative(out);
}

QString ClientDirWrapper::jobDirPathForEmail(const QString& email, int location, const QString& jobId) {
    QString path = jobDirPathWithoutCreating(email, location, jobId);
    if (path.isNull()) return path;
    QByteArray native = QFile::encodeName(path);
    // A link planted at the folder's or the account's name would take the message out of the root.
    if (!IsRealFolderPathBelowRoot(QFile::encodeName(mDirectoryPath).constData(), native.constData())) {
        qWarning("Refused a job folder that is not a real folder below the client root");
        return QString();
    }
    struct stat st;
    // lstat does not follow links, so a link to a folder is refused here too. The test comes
    // before the creation because CreateDirectoryAtNativePath counts an existing folder as a
    // failure.
    if (lstat(native.constData(), &st) == 0) return S_ISDIR(st.st_mode) ? path : QString();
    if (!CreateDirectoryAtNativePath(native.constData(), true)) return QString();
    return path;
}

QString ClientDirWrapper::jobDirParentPathForEmail(const QString& email, const QString& folderType) const {
    if (mDirectoryPath.isEmpty()) return QString();
    char out[kPathBuf];
    // The e-mail goes in unchanged, unlike in the functions that use EmailPartFor, so a caller
    // asking for Drafts must pass "" itself.
    if (GetFolderPath(QFile::encodeName(mDirectoryPath).constData(), email.toUtf8().constData(),
                      folderType.toUtf8().constData(), out, sizeof out) != 0) {
        qWarning("Failed to locate job dir for folder %s", qPrintable(folderType));
        return QString();
    }
    return FromNative(out);
}

QString ClientDirWrapper::specialJobFilePathWithName(const QString& name, const QString& email, int location,
                                                     const QString& jobId) const {
    QByteArray part;
    if (mDirectoryPath.isEmpty() || !EmailPartFor(location, email, &part)) return QString();
    char out[kPathBuf];
    if (GetJobFilePath(QFile::encodeName(mDirectoryPath).constData(), part.constData(), gJobLocationStrings[location],
                       jobId.toUtf8().constData(), QFile::encodeName(name).constData(), out, sizeof out) != 0)
        return QString();
    return FromNative(out);
}

QString ClientDirWrapper::jobLetterPathForEmail(const QString& email, int location, const QString& jobId) const {
    return specialJobFilePathWithName(QString::fromLatin1(kJobLetterFile), email, location, jobId);
}
QString ClientDirWrapper::jobDataPathForEmail(const QString& email, int location, const QString& jobId) const {
    return specialJobFilePathWithName(QString::fromLatin1(kJobDataFile), email, location, jobId);
}
QString ClientDirWrapper::jobInfoPathForEmail(const QString& email, int location, const QString& jobId) const {
    return specialJobFilePathWithName(QString::fromLatin1(kJobInfoFile), email, location, jobId);
}
QString ClientDirWrapper::jobFilesPathForEmail(const QString& email, int location, const QString& jobId) const {
    return specialJobFilePathWithName(QString::fromLatin1(kJobFilesFolder), email, location, jobId);
}

bool ClientDirWrapper::removeJobDirForEmail(const QString& email, int location, const QString& jobId) {
    if (mDirectoryPath.isEmpty() || location < 0 || location >= kJobLocationCount) return false;
    // No substitution for Drafts here either; jobEmailAddress() of a Drafts message supplies the
    // "".
    return RemoveJobDir(QFile::encodeName(mDirectoryPath).constData(), email.toUtf8().constData(),
                        gJobLocationStrings[location], jobId.toUtf8().constData()) == 0;
}
