#include "JobWrapper.h"

#include <QCoreApplication>
#include <QFile>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "ClientDirWrapper.h"
#include "ModelText.h"
#include "NotificationHub.h"
#include "client_globals.h"
#include "data_router.h"
#include "folder_scan.h"
#include "helpers.h"
#include "jobdirs.h"
#include "jobfiles.h"
#include "kxlog.h"
#include "kxos.h"

using model_text::CopyToRecord;
using model_text::FromRecord;

namespace {

// Seconds since 1970 with a fraction. At today's values a double resolves about a quarter of a
// microsecond, so two quick calls can return the same number.
double SystemClock() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Guards the clock and the two values below it; gIssuedAny tells "nothing issued yet" from a last
// value of 0.
std::mutex gIdMutex;
JobWrapper::ClockFunction gClock = SystemClock;
int64_t gLastIssued = 0;
bool gIssuedAny = false;

ClientDirWrapper* Dir() { return ClientDirWrapper::sharedInstance(); }

}  // namespace

void JobWrapper::setClockForTesting(ClockFunction clock) {
    std::lock_guard<std::mutex> lock(gIdMutex);
    gClock = clock ? clock : SystemClock;
    // Forgetting the last number lets a clock that starts earlier produce its own values instead
    // of counting on from the previous one.
    gIssuedAny = false;
    gLastIssued = 0;
}

QString JobWrapper::makeTemporaryJobId(char stateLetter) {
    int64_t bits;
    {
        std::lock_guard<std::mutex> lock(gIdMutex);
        double now = gClock();
        // Copies the bit pattern, not the numeric value; for positive doubles these patterns sort
        // like the times. A clock reading of 1.0 gives 4607182418800017408, and a second call at
        // the same reading gives 4607182418800017409.
        memcpy(&bits, &now, sizeof bits);
        // The pattern grows with the time, so a later message gets a larger number; within one clock
        // tick (or after the clock stepped back) the next number up keeps identifiers apart.
        if (gIssuedAny && bits <= gLastIssued) bits = gLastIssued + 1;
        gLastIssued = bits;
        gIssuedAny = true;
    }
    char buf[32];
    // A letter, at most 20 characters of number and the NUL fit well within 32 bytes.
    snprintf(buf, sizeof buf, "%c%lld", stateLetter, static_cast<long long>(bits));
    return QString::fromLatin1(buf);
}

JobWrapper::JobWrapper() {
    MallocJobStru(&mJob);
    MallocCompactAttachmentInfoForJob(&mJob);
    mJob.uIndex = -1;
    mJobLocation = JOB_LOC_DRAFTS;
    mJobState = 'Q';
    mLastModifiedDate = QDateTime::currentDateTime();
    // The identifier's first letter matches mJobState, a pairing that setJobState maintains for
    // locally made identifiers.
    CopyToRecord(mJob.jobId, kJobIdSize, makeTemporaryJobId('Q').toLatin1());
}

JobWrapper::JobWrapper(int location) : JobWrapper() { mJobLocation = location; }

// Makes no identifier, since the info file supplies it, so listing a folder uses up no numbers.
// Attachment info is left to loadFromDirectory, which adds it only when the file brought none.
JobWrapper::JobWrapper(ForLoading, int location) {
    MallocJobStru(&mJob);
    mJob.uIndex = -1;
    mJobLocation = location;
    mJobState = 'Q';
}

JobWrapper::~JobWrapper() { FreeJobStru(&mJob); }

std::unique_ptr<JobWrapper> JobWrapper::emptyOutgoingJob() { return std::make_unique<JobWrapper>(JOB_LOC_DRAFTS); }

std::unique_ptr<JobWrapper> JobWrapper::jobWrapperWithJobDirectoryForEmail(const QString& email, int location,
                                                                          const QString& jobId) {
    std::unique_ptr<JobWrapper> job(new JobWrapper(ForLoading{}, location));
    if (!job->loadFromDirectory(email, location, jobId)) return nullptr;
    return job;
}

JobWrapperPtr JobWrapper::prepareFolderRead(const QString& email, int location, const char* name) {
    // A listed name that could not name a message directory is never read.
    if (!name || !IsValidPathComponent(name)) return nullptr;
    // The object and its count in one block: a folder makes one per message.
    struct Loaded : JobWrapper {
        explicit Loaded(int location) : JobWrapper(ForLoading{}, location) {}
    };
    auto job = std::make_shared<Loaded>(location);
    job->setJobEmailAddress(email);
    return job;
}

JobWrapperPtr JobWrapper::jobWrapperInFolderAt(const QString& email, int location, int folderFd, const char* name,
                                               JobFilesSeen* seen) {
    JobWrapperPtr job = prepareFolderRead(email, location, name);
    if (!job || !job->finishFolderRead(job->readFolderFiles(folderFd, name, seen), name)) return nullptr;
    return job;
}

bool JobWrapper::loadFromDirectory(const QString& email, int location, const QString& jobId) {
    QString dir = Dir()->jobDirPathWithoutCreating(email, location, jobId);
    if (dir.isNull()) {
        setJobEmailAddress(email);
        qWarning("Could not get job info file for job ID %s in account %s", qPrintable(jobId), qPrintable(email));
        return false;
    }
    return loadFiles(email, AT_FDCWD, QFile::encodeName(dir).constData(), jobId.toUtf8().constData(), nullptr);
}

bool JobWrapper::loadFiles(const QString& email, int dirFd, const char* jobDir, const char* name,
                           JobFilesSeen* seen) {
    setJobEmailAddress(email);
    return finishFolderRead(readFolderFiles(dirFd, jobDir, seen), name);
}

int JobWrapper::readFolderFiles(int dirFd, const char* jobDir, JobFilesSeen* seen) {
    JobFilesSeen local;
    if (!seen) seen = &local;
    // A save cut short leaves the whole new text in info.bak; reading it keeps the message listed until
    // the engine's repair puts info back.
    const int r = LoadJobFilesAt(dirFd, jobDir, &mJob, seen);
    // The time stays a number here: making a date of it is the main thread's, when a row asks.
    if (seen->info.present) mModifiedTime = static_cast<int64_t>(seen->info.st.st_mtime);
    return r;
}

bool JobWrapper::finishFolderRead(int result, const char* name) {
    if (result != 0) {
        qWarning("Could not get job info file for job ID %s in account %s", name, qPrintable(mJobEmailAddress));
        return false;
    }
    // The stored identifier names this message's directory from now on (moves, deletes, the engine's
    // look-ups), so it must be the directory it was read from.
    if (!IsValidPathComponent(mJob.jobId) || strcmp(name, mJob.jobId) != 0) {
        qWarning("Could not get job info file for job ID %s in account %s: the file names another job",
                 name, qPrintable(mJobEmailAddress));
        return false;
    }
    if (!mJob.attachmentInfo) MallocCompactAttachmentInfoForJob(&mJob);
    // No info file stood there (the message came from info.bak): the time it was read stands in.
    if (mModifiedTime == kNoFileTime) mLastModifiedDate = QDateTime::currentDateTime();
    return true;
}

QDateTime JobWrapper::lastModifiedDate() const {
    if (mModifiedTime != kNoFileTime) {
        mLastModifiedDate = QDateTime::fromSecsSinceEpoch(mModifiedTime);
        mModifiedTime = kNoFileTime;
    }
    return mLastModifiedDate;
}

JobWrapperList JobWrapper::jobsForEmail(const QString& email, const QString& folderType) {
    JobWrapperList out;
    QString folder = Dir()->jobDirParentPathForEmail(email, folderType);
    if (folder.isNull()) return out;
    // An unknown folder type gives 5, for which no info path can be formed, so the result stays
    // empty.
    int location = ClientDirWrapper::jobLocationForFolderType(folderType);
    char name[KX_DIR_NAME_SIZE];
    char isDir = 0;
    KXDirectoryIterator it = KXOpenDirectoryIterator(QFile::encodeName(folder).constData(), name, &isDir);
    if (!it) return out;
    // Opening the iterator already delivers the first entry in name, so the body runs before the
    // first advance. A continue jumps to the loop condition and therefore still moves on.
    do {
        if (!strcmp(name, ".") || !strcmp(name, "..")) continue;
        // A stray file or a damaged message gives null and is left out without ending the scan.
        auto job = jobWrapperWithJobDirectoryForEmail(email, location, QFile::decodeName(name));
        if (job) out.push_back(JobWrapperPtr(std::move(job)));
    } while (KXDirectoryIteratorNextFileName(it, name, &isDir) == 1);
    KXCloseDirectoryIterator(it);
    return out;
}

void JobWrapper::post(const char* name) { NotificationHub::defaultHub().post(QString::fromLatin1(name), this); }

QString JobWrapper::textForKey(const char* english) const {
    // The English text is itself the key, so it is what appears when no translation is installed.
    return QCoreApplication::translate("JobWrapper", english);
}

// ---- fields ----

void JobWrapper::setJobEmailAddress(const QString& email) { mJobEmailAddress = email; }

QString JobWrapper::jobEmailAddress() const {
    // Drafts belong to no account, so this is "" even when a sender has been stored in
    // mJobEmailAddress. It serves as the path part and is not the sender.
    if (mJobLocation == JOB_LOC_DRAFTS) return QString(QLatin1String(""));
    if (mJobEmailAddress.isNull()) {
        qWarning("WARNING: Returning nil address for job email when should be valid.");
        return QString();
    }
    return mJobEmailAddress;
}

void JobWrapper::setSenderEmail(const QString& email) {
    QByteArray e = email.toUtf8();
    CopyToRecord(mJob.senderAcct, kJobTextSize, e + "/PC");
    CopyToRecord(mJob.senderEmail, kJobTextSize, e);
    // In these folders the sender owns the message, so the account follows it; for Inbox and
    // Incoming the account is the receiving one and must stay. A draft stores it already now
    // because setJobState needs it when the message leaves Drafts.
    if (mJobLocation == JOB_LOC_SENT || mJobLocation == JOB_LOC_OUTGOING || mJobLocation == JOB_LOC_DRAFTS)
        setJobEmailAddress(email.isNull() ? QString(QLatin1String("")) : email);
    post(kJobSenderChangedNote);
}

QString JobWrapper::senderEmail() const { return FromRecord(mJob.senderEmail); }

namespace {
// Sizes are in UTF-8 bytes, and one more is reserved for the NUL, so an empty or null value stores
// "" and not a null pointer.
void ReplaceText(char** field, const QString& value) {
    FreeStrucItem(field);
    QByteArray b = value.toUtf8();
    char* p = static_cast<char*>(malloc(static_cast<size_t>(b.size()) + 1));
    if (!p) return;
    memcpy(p, b.constData(), static_cast<size_t>(b.size()));
    p[b.size()] = '\0';
    *field = p;
}
}  // namespace

// Only the subject is reduced to one line; the message text below keeps its line breaks.
void JobWrapper::setMessageSubject(const QString& subject) { ReplaceText(&mJob.subject, model_text::OneLine(subject)); }
QString JobWrapper::messageSubject() const { return FromRecord(mJob.subject); }
void JobWrapper::setMessageText(const QString& text) { ReplaceText(&mJob.msg, text); }
QString JobWrapper::messageText() const { return FromRecord(mJob.msg); }

// Replaces the whole list. "X <a>; b" becomes the pieces "X <a>" and " b", stored as "a" and "b"
// with the accounts "a/PC" and "b/PC".
void JobWrapper::setRecipientEmails(const QString& text) {
    mJob.nReceivers = 0;
    QString copy = text;
    copy.replace(QLatin1Char(';'), QLatin1Char(','));
    // Empty pieces are kept as recipients: "a,,b" stores three, the middle one empty.
    const QStringList pieces = copy.split(QLatin1Char(','), Qt::KeepEmptyParts);
    for (const QString& raw : pieces) {
        // Blanks and tabs only: a line break inside a recipient is the compose view's to refuse.
        qsizetype b = 0, e = raw.size();
        while (b < e && (raw[b] == QLatin1Char(' ') || raw[b] == QLatin1Char('\t'))) ++b;
        while (e > b && (raw[e - 1] == QLatin1Char(' ') || raw[e - 1] == QLatin1Char('\t'))) --e;
        QString address = StringByExtractingAddressSpec(raw.mid(b, e - b));
        // Recipients beyond kMaxReceivers are dropped, and no notification is posted for them.
        if (mJob.nReceivers >= kMaxReceivers) continue;
        int n = mJob.nReceivers;
        QByteArray a = address.toUtf8();
        CopyToRecord(mJob.receiverEmail[n], kJobTextSize, a);
        CopyToRecord(mJob.receiverAcct[n], kJobTextSize, a + "/PC");
        // Raised only once both fields of the slot are filled. The notification follows for each
        // recipient, so an observer of the first one sees a list of length 1 even if more are to
        // come.
        mJob.nReceivers = n + 1;
        post(kJobRecipientsChangedNote);
    }
}

QStringList JobWrapper::recipientEmails() const {
    QStringList out;
    for (int i = 0; i < mJob.nReceivers && i < kMaxReceivers; ++i) {
        QString s = FromRecord(mJob.receiverEmail[i]);
        if (!s.isNull()) out << s;
    }
    return out;
}

QString JobWrapper::recipientsDescription() const {
    // Gives "" for no recipients, where joining an empty list would give a null string.
    if (mJob.nReceivers == 0) return QString(QLatin1String(""));
    return recipientEmails().join(QLatin1String(", "));
}

QString JobWrapper::nativeJobID() const { return FromRecord(mJob.jobId); }

namespace {
bool BeginsWithStateLetter(const QString& id) {
    return !id.isEmpty() && (id[0] == QLatin1Char('Q') || id[0] == QLatin1Char('T'));
}
}  // namespace

QString JobWrapper::persistentJobID() const {
    const QString id = nativeJobID();
    return BeginsWithStateLetter(id) ? id.mid(1) : id;
}

QString JobWrapper::messageKey() const {
    // A local identifier's digits could read like a server's identifier: the two kinds are kept apart.
    // The identifier is a path component (no '/'), so the account's e-mail, last, cannot blur the fields.
    const QString id = nativeJobID();
    const QString ident = BeginsWithStateLetter(id) ? QLatin1Char('~') + id.mid(1) : id;
    const QString email = mJobLocation == JOB_LOC_DRAFTS ? QString() : mJobEmailAddress;
    return QString::number(mJobLocation) + QLatin1Char('/') + ident + QLatin1Char('/') + email;
}

std::unique_ptr<JobWrapper> JobWrapper::copy() const {
    std::unique_ptr<JobWrapper> out(new JobWrapper(ForLoading{}, mJobLocation));
    JobStru& to = out->mJob;
    const JobStru& from = mJob;
    struct Text {
        char* JobStru::*field;
        size_t size;
    };
    static const Text kTexts[] = {
        {&JobStru::jobId, kJobIdSize},          {&JobStru::senderAcct, kJobTextSize},
        {&JobStru::senderEmail, kJobTextSize},  {&JobStru::checksum, kJobTextSize},
        {&JobStru::dataRouterIp, kJobTextSize}, {&JobStru::issueTime, kJobTextSize},
        {&JobStru::expireTime, kJobTextSize},   {&JobStru::version, kJobVersionSize},
        {&JobStru::encryptkey, kJobKeySize},
    };
    auto copyText = [](char* dst, const char* src, size_t size) {
        if (dst && src) {
            memcpy(dst, src, size - 1);
            dst[size - 1] = '\0';
        }
    };
    for (const Text& t : kTexts) copyText(to.*t.field, from.*t.field, t.size);
    for (int i = 0; i < kMaxReceivers; ++i) {
        copyText(to.receiverAcct[i], from.receiverAcct[i], kJobTextSize);
        copyText(to.receiverEmail[i], from.receiverEmail[i], kJobTextSize);
    }
    // The texts byte for byte: what the copy saves is what the original holds, valid UTF-8 or not.
    for (char* JobStru::*field : {&JobStru::subject, &JobStru::msg}) {
        if (!(from.*field)) continue;
        to.*field = strdup(from.*field);
    }
    to.states = from.states;
    to.nReceivers = from.nReceivers;
    to.fileSize = from.fileSize;
    to.dataRouterPort = from.dataRouterPort;
    to.retryTimes = from.retryTimes;
    to.status = from.status;
    to.uIndex = from.uIndex;
    to.encryptalg = from.encryptalg;
    MallocCompactAttachmentInfoForJob(&to);
    const int n = attachmentCount();
    SetAttachmentCount(to.attachmentInfo, n);
    for (int i = 0; i < n; ++i) {
        SetAttachmentName(to.attachmentInfo, i, AttachmentNameAt(from.attachmentInfo, i));
        to.attachmentInfo->attFileSize[i] = from.attachmentInfo->attFileSize[i];
    }
    out->mJobEmailAddress = mJobEmailAddress;
    out->mJobCreationDate = mJobCreationDate;
    out->mLastModifiedDate = mLastModifiedDate;
    out->mModifiedTime = mModifiedTime;
    out->mJobError = mJobError;
    out->mJobState = mJobState;
    return out;
}

// ---- location, state, disk ----

bool JobWrapper::isTransferring() const {
    return mJobLocation == JOB_LOC_INCOMING || mJobLocation == JOB_LOC_OUTGOING;
}
bool JobWrapper::isInboundMessage() const { return mJobLocation == JOB_LOC_INBOX || mJobLocation == JOB_LOC_INCOMING; }
bool JobWrapper::isEditable() const { return mJobLocation == JOB_LOC_DRAFTS; }
bool JobWrapper::isMarkedAsRead() const { return (mJob.states & 1) != 0; }

bool JobWrapper::markAsRead() {
    // Elsewhere there is nothing to mark, which counts as success.
    if (mJobLocation != JOB_LOC_INBOX && mJobLocation != JOB_LOC_DRAFTS) return true;
    if (mJob.states & 1) return true;
    QString info = Dir()->jobInfoPathForEmail(jobEmailAddress(), mJobLocation, nativeJobID());
    // The file is written before the record changes, so a failure leaves both unread and the call
    // can be repeated. The | keeps the other bits: states 4 becomes 5.
    if (info.isNull() || FlashJobStateToFile(mJob.states | 1, QFile::encodeName(info).constData()) != 0) {
        DBG(30, "message %s could not be marked as read\n", nativeJobID().toUtf8().constData());
        return false;
    }
    mJob.states |= 1;
    return true;
}

bool JobWrapper::setJobState(char state, int location) {
    if (state == mJobState && location == mJobLocation) return true;
    ClientDirWrapper* dir = Dir();
    const QString oldId = nativeJobID();
    // Creates the directory if it is missing, so a message that was never saved still has
    // something to move.
    QString oldDir = dir->jobDirPathForEmail(jobEmailAddress(), mJobLocation, oldId);
    // Only a locally made identifier carries the state letter; a server's identifier keeps its digits.
    QString newId = oldId;
    // With state 'T', Q123 becomes T123, while an identifier such as 5678 stays as it is.
    if (!newId.isEmpty() && (newId[0] == QLatin1Char('Q') || newId[0] == QLatin1Char('T')))
        newId[0] = QLatin1Char(state);
    // Follows the rule of jobEmailAddress(), but for the target: mJobLocation still names the old
    // folder here.
    QString newEmail = location == JOB_LOC_DRAFTS ? QString(QLatin1String("")) : mJobEmailAddress;
    // Nothing is created at the target, because the rename below brings the directory there.
    QString newDir = dir->jobDirPathWithoutCreating(newEmail, location, newId);
    if (oldDir.isNull() || newDir.isNull()) {
        mJobError = textForKey("Failed to create job dir path for job.");
        return false;
    }
    // The info file is rewritten with the new identifier while the directory still lies where it was, and
    // the move comes last: once the directory appears in an Outgoing folder, the engine's scan may take it
    // up at once, so nothing may be written into it after the move.
    QString info = dir->jobInfoPathForEmail(jobEmailAddress(), mJobLocation, oldId);
    if (info.isNull()) {
        mJobError = textForKey("Failed to create job info file for job.");
        return false;
    }
    const QByteArray infoNative = QFile::encodeName(info);
    // SaveJobInfoFile writes the record, so the new identifier must be in it first; each failure
    // below puts the old one back.
    CopyToRecord(mJob.jobId, kJobIdSize, newId.toUtf8());
    if (SaveJobInfoFile(&mJob, infoNative.constData()) != 0) {
        CopyToRecord(mJob.jobId, kJobIdSize, oldId.toUtf8());
        mJobError = textForKey("Failed to save job info file for job.");
        return false;
    }
    // Equal when a server's identifier changes state within its folder; then rewriting the info
    // file was all there was to do.
    if (newDir != oldDir) {
        QByteArray oldNative = QFile::encodeName(oldDir), newNative = QFile::encodeName(newDir);
        QByteArray root = QFile::encodeName(dir->rootDirectoryPath());
        QString parent = dir->jobDirParentPathForEmail(newEmail, ClientDirWrapper::folderTypeForJobLocation(location));
        struct stat st;
        // The order matters: the link check runs before parents are made, so no folder is created
        // through a link.
        bool ok = !parent.isNull() && IsRealFolderPathBelowRoot(root.constData(), newNative.constData()) &&
                  KXMkDirParents(QFile::encodeName(parent).constData(), 0755) == 0;
        // A leftover directory of this message under the new name (an interrupted packing) gives way.
        if (ok && lstat(newNative.constData(), &st) == 0)
            ok = RemoveTreeBelowRoot(root.constData(), newNative.constData()) == 0;
        // A rename moves the directory in one step, so a scan finds it under the old or the new
        // name, never half copied. It fails across file systems, and then the message stays where
        // it was.
        if (ok) ok = rename(oldNative.constData(), newNative.constData()) == 0;
        if (!ok) {
            DBG(40, "job directory not moved to its new place\n");
            // The directory keeps its old name, so its info file takes the old identifier back.
            CopyToRecord(mJob.jobId, kJobIdSize, oldId.toUtf8());
            SaveJobInfoFile(&mJob, infoNative.constData());
            mJobError = textForKey("Failed to create job dir path for job.");
            return false;
        }
    }
    // Set only after the disk has changed; after a failure both members still describe where the
    // message really lies.
    mJobLocation = location;
    mJobState = state;
    return true;
}

bool JobWrapper::saveJobToDisk() {
    ClientDirWrapper* dir = Dir();
    mJobError = QString();
    // Refused before anything is written: the message on disk keeps its old letter and info.
    if (!JobLetterFits(mJob.subject, mJob.msg)) {
        mJobError = textForKey("The message text is too long: a message can hold at most 16 MiB of text. "
                               "Please shorten it, or send the text as an attached file.");
        return false;
    }
    const QString email = jobEmailAddress();
    const QString id = nativeJobID();
    if (dir->jobDirPathForEmail(email, mJobLocation, id).isNull()) {
        mJobError = textForKey("Failed to create job dir path for job.");
        return false;
    }
    mJob.dataRouterIp[0] = '\0';
    mJob.checksum[0] = '\0';
    mJob.uIndex = -1;
    mJob.states = 0;
    mJob.fileSize = 0;
    QString info = dir->jobInfoPathForEmail(email, mJobLocation, id);
    if (info.isNull()) {
        mJobError = textForKey("Failed to create job info file for job.");
        return false;
    }
    if (SaveJobInfoFile(&mJob, QFile::encodeName(info).constData()) != 0) {
        mJobError = textForKey("Failed to save job info file for job.");
        return false;
    }
    QString letter = dir->jobLetterPathForEmail(email, mJobLocation, id);
    if (letter.isNull()) {
        mJobError = textForKey("Failed to create job letter path for job.");
        return false;
    }
    if (SaveJobLetterToFile(mJob.subject, mJob.msg, QFile::encodeName(letter).constData()) != 0) {
        mJobError = textForKey("Failed to save job letter for job.");
        return false;
    }
    if (!setJobState('Q', mJobLocation)) return false;
    mLastModifiedDate = QDateTime::currentDateTime();
    post(kJobSavedToDiskNote);
    return mJobError.isNull();
}

bool JobWrapper::deleteJobFromDisk() {
    const bool transferring = isTransferring();
    const QString email = jobEmailAddress();
    const QString id = nativeJobID();
    if (transferring) {
        // Held from the look-up until the directory is removed, so no live record can be
        // registered under this lock in between.
        pthread_mutex_lock(&jobsMutex);
        JobStru* live = FindMemoryJobById(email.toUtf8().constData(), id.toUtf8().constData());
        if (live) {
            // The engine cancels the transfer and removes the directory itself.
            live->userCancellation.store(1);
            pthread_mutex_unlock(&jobsMutex);
            // True here means that the cancellation was requested; the directory may still exist
            // for a while.
            return true;
        }
        DBG(30, "no job thread, simply remove dir\n");
    }
    ClientDirWrapper* dir = Dir();
    // The result is ignored on purpose, since the check below decides.
    dir->removeJobDirForEmail(email, mJobLocation, id);
    if (transferring) pthread_mutex_unlock(&jobsMutex);
    // What counts is whether the message is gone, not how the removal went: one that was never saved or
    // is gone already is deleted; one whose directory still stands is not.
    const QString path = dir->jobDirPathWithoutCreating(email, mJobLocation, id);
    struct stat st;
    // With a null path there is no directory to find, so the message counts as deleted.
    if (!path.isNull() && lstat(QFile::encodeName(path).constData(), &st) == 0) {
        DBG(40, "message %s could not be deleted\n", id.toUtf8().constData());
        mJobError = textForKey("The message could not be deleted; it stays in its folder.");
        return false;
    }
    return true;
}

namespace {
// The last offset each live transfer was seen at, by account and job: while the engine does not know
// where a transfer stands (its resume point is being asked for) the table shows where it last stood,
// never the marker itself.
std::mutex gOffsetsMutex;
std::map<QString, uint32_t>& LastKnownOffsets() {
    static std::map<QString, uint32_t> offsets;
    return offsets;
}

// An offset of 5000 followed by the unknown marker shows 5000 again; a transfer seen only with the
// marker shows 0.
uint32_t ShownOffset(const QString& email, const QString& id, uint32_t offset) {
    std::lock_guard<std::mutex> lock(gOffsetsMutex);
    // The account is part of the key, so equal identifiers in two accounts do not share an offset.
    const QString key = email + QLatin1Char('/') + id;
    auto& offsets = LastKnownOffsets();
    if (offset != DR_OFFSET_UNKNOWN) {
        offsets[key] = offset;
        return offset;
    }
    auto it = offsets.find(key);
    return it == offsets.end() ? 0 : it->second;
}

// The lock is not waited for: the engine may hold it through a whole folder scan with its requests.
QString LiveSize(const QString& email, const QString& id, bool total) {
    if (pthread_mutex_trylock(&jobsMutex) != 0) return QString(QLatin1String("???"));
    JobStru* live = FindMemoryJobById(email.toUtf8().constData(), id.toUtf8().constData());
    uint32_t value = 0;
    if (live) value = total ? live->fileSize : live->fileOffset.load();
    // The value is copied out before unlocking because the record belongs to the engine;
    // afterwards live is only compared with null. The offsets lock is taken later, so the two are
    // never held together.
    pthread_mutex_unlock(&jobsMutex);
    if (!live) return QString(QLatin1String("???"));
    if (!total) value = ShownOffset(email, id, value);
    char buf[256];
    if (PrintPunctuatedFileSize(value, buf, sizeof buf) != 0) return QString(QLatin1String("???"));
    return QString::fromLatin1(buf);
}
}  // namespace

QString JobWrapper::processedSizeDescription() const {
    // Gives the same account part as jobEmailAddress(), but without its warning when no address is
    // set; a null string becomes an empty one for the look-up.
    return LiveSize(mJobLocation == JOB_LOC_DRAFTS ? QString() : mJobEmailAddress, nativeJobID(), false);
}
QString JobWrapper::totalSizeDescription() const {
    return LiveSize(mJobLocation == JOB_LOC_DRAFTS ? QString() : mJobEmailAddress, nativeJobID(), true);
}

// ---- helpers for the windows ----

QString StringByExtractingAddressSpec(const QString& text) {
    // Handled first because back() needs at least one character.
    if (text.isEmpty()) return text;
    QChar last = text.back();
    QChar opener;
    if (last == QLatin1Char('>')) opener = QLatin1Char('<');
    else if (last == QLatin1Char('\'')) opener = QLatin1Char('\'');
    else if (last == QLatin1Char('"')) opener = QLatin1Char('"');
    else return text;
    qsizetype at = text.indexOf(opener);
    // With quotes, opener and closer are the same character, so a single one at the end finds
    // itself and the text is returned unchanged.
    if (at < 0 || at == text.size() - 1) return text;
    // Takes what lies between the first opener and the last character: in "X <ab>" the opener is
    // at 2 and the size is 6, so mid(3, 2) gives "ab".
    return text.mid(at + 1, text.size() - 1 - (at + 1));
}

// Null entries are skipped, so they count neither as read nor as unread.
int UnreadCount(const JobWrapperList& jobs) {
    int n = 0;
    for (const auto& j : jobs)
        if (j && !j->isMarkedAsRead()) ++n;
    return n;
}
