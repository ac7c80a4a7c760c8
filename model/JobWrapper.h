// One message as the windows see it: a draft being composed, a saved draft, a message queued or in
// transfer, a sent or a received message. It holds the job record by value and adds the folder the
// message lies in, the owning account's e-mail, the modification date, the packing cancel word, the last
// error text and the state letter ('Q' saved or queued, 'T' being packed).
//
// Operations answer true/false; on false, jobError() holds a text for the user. Every method runs on the
// main thread; the engine's live records are touched only under jobsMutex.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "jobstru.h"

class JobWrapper;
struct JobFilesSeen;

// A folder the user chose to save attachments in, opened once, when it was chosen (through whatever
// links its path holds: the user picked that path). What it holds is examined and every file is written
// through this descriptor alone, so a folder or link put at the path afterwards (by anyone who can rename
// entries in its parent) is never looked at or written to.
class ChosenFolder {
public:
    explicit ChosenFolder(const QString& path);
    ~ChosenFolder();
    ChosenFolder(const ChosenFolder&) = delete;
    ChosenFolder& operator=(const ChosenFolder&) = delete;
    bool isOpen() const { return mFd >= 0; }
    int fd() const { return mFd; }
    const QString& path() const { return mPath; }
    // Why it could not be opened; empty when it is open.
    const QString& openError() const { return mOpenError; }

private:
    int mFd = -1;
    QString mPath;
    QString mOpenError;
};

// What stands at an attachment's name in a chosen folder, and what saving does about it.
struct ItemInTheWay {
    enum class Kind { File, Folder, Link, Fifo, Socket, Device, Other };
    // Replace: a file put in place of a file; Fill: a folder written into the folder there (what else
    // that holds stays); Keep: anything else (a folder where a file goes, a file where a folder goes, a
    // link, a FIFO, a device) is left as it is, and that attachment is not saved.
    enum class Outcome { Replace, Fill, Keep };
    QString name;
    Kind standing = Kind::Other;
    Outcome outcome = Outcome::Keep;
};
using JobWrapperPtr = std::shared_ptr<JobWrapper>;
using JobWrapperList = std::vector<JobWrapperPtr>;

// The quoting buffer of replies and forwards, terminator included.
constexpr size_t kReplyMessageBufferSize = 512000;

// Writes ">" and then text with ">" after every line feed, NUL-terminated, into dst (dstSize bytes).
// A null text gives ">". A result that does not fit is cut at a UTF-8 character boundary.
void GenerateReplyMessage(const char* text, char* dst, size_t dstSize = kReplyMessageBufferSize);

// The address inside a recipient text: "Name <a@b>" gives "a@b"; 'a@b' and "a@b" in quotes give a@b;
// anything else comes back unchanged.
QString StringByExtractingAddressSpec(const QString& text);

// Messages of the list not marked as read.
int UnreadCount(const JobWrapperList& jobs);

class JobWrapper : public QObject {
    Q_OBJECT
public:
    // A new draft (location 4, state 'Q', a new temporary identifier); no directory until it is saved.
    JobWrapper();
    explicit JobWrapper(int location);
    ~JobWrapper() override;

    static std::unique_ptr<JobWrapper> emptyOutgoingJob();
    // The message stored in ROOT/EMAIL/FOLDER(location)/jobId; null when it cannot be loaded.
    static std::unique_ptr<JobWrapper> jobWrapperWithJobDirectoryForEmail(const QString& email, int location,
                                                                          const QString& jobId);
    // The message in the directory name of the folder open as folderFd (ROOT/EMAIL/FOLDER(location)),
    // its files opened relative to that descriptor; null when it cannot be loaded. *seen (when given)
    // tells what stood at each file's name as it was read.
    static JobWrapperPtr jobWrapperInFolderAt(const QString& email, int location, int folderFd, const char* name,
                                              JobFilesSeen* seen);
    // jobWrapperInFolderAt in its three steps, so that a big folder's files can be read on several
    // threads. On the main thread, prepareFolderRead makes the object (null, with nothing to read, for a
    // name that could not name a message directory); readFolderFiles reads the message's files into the
    // record and touches nothing else (no Qt, no signal), so any thread may run it on an object that no
    // other thread uses meanwhile; back on the main thread, finishFolderRead takes readFolderFiles'
    // answer and tells whether the message loaded (false: the object is to be dropped).
    static JobWrapperPtr prepareFolderRead(const QString& email, int location, const char* name);
    int readFolderFiles(int dirFd, const char* jobDir, JobFilesSeen* seen);
    bool finishFolderRead(int result, const char* name);
    // Every message of the folder that loads, in directory order.
    static JobWrapperList jobsForEmail(const QString& email, const QString& folderType);

    // The clock the temporary identifiers come from (seconds since 1970); null restores the system
    // clock. Installing a clock also restarts the sequence that keeps identifiers apart.
    using ClockFunction = double (*)();
    static void setClockForTesting(ClockFunction clock);
    // The letter followed by the decimal text of the time's 64-bit pattern; never the same text twice in
    // one run, even within one clock tick.
    static QString makeTemporaryJobId(char stateLetter);

    // Size of a file's resource fork; Linux files have none (the default answers 0). Replaceable for tests.
    using ResourceForkSizeFunction = uint64_t (*)(const char* path);
    static void setResourceForkSizeFunction(ResourceForkSizeFunction fn);

    // ---- fields ----
    void setJobEmailAddress(const QString& email);
    // "" for Drafts; otherwise the owning account's e-mail, null (with a console warning) when none is set.
    QString jobEmailAddress() const;
    void setSenderEmail(const QString& email);
    QString senderEmail() const;
    void setMessageSubject(const QString& subject);
    QString messageSubject() const;
    void setMessageText(const QString& text);
    QString messageText() const;
    // Addresses separated by ',' or ';' as typed; at most 10 kept.
    void setRecipientEmails(const QString& text);
    QStringList recipientEmails() const;
    QString recipientsDescription() const;
    QString nativeJobID() const;
    // The identifier without its state letter: it stays the same while a locally made identifier
    // changes its letter ('Q', 'T'). A control server's identifier has no letter and is given whole.
    QString persistentJobID() const;
    // Tells this message apart from every other one on this computer, whatever folder or account it
    // lies in (one job can be in one account's Sent and another's InBox): the folder, the account and
    // the identifier, a local identifier's state letter left out.
    QString messageKey() const;
    // A new object with this message's contents (record, attachments, folder, account, date) that
    // shares nothing with this one: what is changed in the one never shows in the other.
    std::unique_ptr<JobWrapper> copy() const;
    void setLastModifiedDate(const QDateTime& date) {
        mLastModifiedDate = date;
        mModifiedTime = kNoFileTime;
    }
    QDateTime lastModifiedDate() const;
    // The same instant as a number, without making a local date of it (for sorting).
    qint64 lastModifiedMSecsSinceEpoch() const {
        return mModifiedTime != kNoFileTime ? mModifiedTime * 1000 : mLastModifiedDate.toMSecsSinceEpoch();
    }
    QDateTime jobCreationDate() const { return mJobCreationDate; }
    void setJobError(const QString& text) { mJobError = text; }
    QString jobError() const { return mJobError; }
    int jobLocation() const { return mJobLocation; }
    char jobState() const { return mJobState; }
    // The record itself, for the windows' read-only needs (sizes, status) and for tests.
    const JobStru& nativeJob() const { return mJob; }
    JobStru& nativeJob() { return mJob; }

    // ---- location, state, disk ----
    bool isTransferring() const;
    bool isInboundMessage() const;
    bool isEditable() const;
    bool isMarkedAsRead() const;
    // Marks the message read in memory and in its state file; when the file cannot be written the message
    // stays unread (so what the table shows is what the next start shows) and the answer is false.
    bool markAsRead();
    // Renames / moves the directory for the new letter and location. The object takes the new letter and
    // location only once the directory is in place; false with jobError otherwise.
    bool setJobState(char state, int location);
    bool saveJobToDisk();
    // A message the engine is transferring gets its cancel byte set; any other has its directory removed.
    // False with jobError when the directory is still there afterwards.
    bool deleteJobFromDisk();
    // Bytes done / total of the engine's live copy ("1,234"), "???" when the engine is not working on it
    // (or holds the job lock at that moment).
    QString processedSizeDescription() const;
    QString totalSizeDescription() const;

    // ---- attachments ----
    bool addAttachmentsWithFullPaths(const QStringList& paths, bool* foundResourceForks);
    uint64_t fastFolderSizeAtPath(const QString& path, bool* foundResourceForks) const;
    bool fastFileSizeAtPath(const QString& path, uint64_t* outSize, bool* foundResourceForks) const;
    bool removeAttachmentWithFullPath(const QString& path);
    bool removeAttachmentsWithFullPaths(const QStringList& paths);
    int attachmentCount() const;
    QString attachmentNameAtIndex(int index) const;
    QString attachmentPathAtIndex(int index) const;
    uint32_t attachmentSizeAtIndex(int index) const;
    uint32_t attachmentsTotalFileSize() const;

    // ---- sending and extraction ----
    void cancelFilePackingOperation() { mUserCanceled = -1; }
    // True when the last packing stopped because the user cancelled it.
    bool wasPackingCancelled() const { return mUserCanceled == -1; }
    bool sendJobNotifyingProgressFunction(ProgressFunction progress, void* userObject);
    // Saves every attachment into the folder; extractAttachmentsToPath opens destination first.
    bool extractAttachmentsToFolder(const ChosenFolder& folder, ProgressFunction progress, void* userObject);
    bool extractAttachmentsToPath(const QString& destination, ProgressFunction progress, void* userObject);
    // Files put in place and folders made by the last extraction: 0 when it could write nothing at all.
    size_t itemsWrittenByLastExtraction() const { return mItemsWritten; }
    // The attachments whose names saving into folder finds taken (by a file, a folder, a link, ...), with
    // what stands there and what saving does about it. In attachment order.
    std::vector<ItemInTheWay> attachmentsInTheWay(const ChosenFolder& folder) const;

    // ---- reply and forward ----
    std::unique_ptr<JobWrapper> replyingJob() const;
    std::unique_ptr<JobWrapper> forwardingJob() const;

    static constexpr int kMaxAttachments = 50;             // a message holds fewer than this
    static constexpr uint64_t kMaxAttachmentBytes = 1ull << 31;  // total stays below this

private:
    // A record for a message about to be read from its folder: no temporary identifier, no date yet.
    struct ForLoading {};
    JobWrapper(ForLoading, int location);
    bool loadFromDirectory(const QString& email, int location, const QString& jobId);
    bool loadFiles(const QString& email, int dirFd, const char* jobDir, const char* name, JobFilesSeen* seen);
    void post(const char* name);
    QString textForKey(const char* english) const;

    JobStru mJob;
    int32_t mJobLocation = 4;
    QString mJobEmailAddress;
    QDateTime mJobCreationDate;
    // A loaded message keeps its info file's time and makes it a local date only when first asked: the
    // conversion costs more than reading the message, and most rows are never shown.
    static constexpr int64_t kNoFileTime = INT64_MIN;
    mutable QDateTime mLastModifiedDate;
    mutable int64_t mModifiedTime = kNoFileTime;
    int mUserCanceled = 0;
    QString mJobError;
    size_t mItemsWritten = 0;
    char mJobState = 'Q';
};
