// A message's files: the attachment list with its limits, packing and handing the message to the engine,
// and saving a received message's attachments.
#include <QCoreApplication>
#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "ClientDirWrapper.h"
#include "JobWrapper.h"
#include "NotificationHub.h"
#include "client_globals.h"
#include "crypto.h"
#include "helpers.h"
#include "jobdirs.h"
#include "jobfiles.h"
#include "kxos.h"
#include "kxshown.h"
#include "package.h"
#include "package_dest.h"

namespace {

uint64_t NoResourceFork(const char*) { return 0; }
// Never null: the setter puts NoResourceFork back when it is given null, so the size functions
// call it unchecked. One pointer serves every message.
JobWrapper::ResourceForkSizeFunction gForkSize = NoResourceFork;

// Folders deeper than this are not walked further (the package cannot carry such paths anyway).
constexpr int kMaxFolderDepth = 512;

// relLen: the length of the folder's path as the package carries it (from the attached folder's own
// name on). *bad (may be null) gets the first item below that the package cannot carry: a name holding
// '\\' or a path longer than the package takes.
uint64_t FolderSize(const std::string& path, bool* flag, int depth, size_t relLen = 0, std::string* bad = nullptr) {
    if (depth > kMaxFolderDepth) return 0;
    DIR* d = opendir(path.c_str());
    if (!d) return 0;
    uint64_t sum = 0;
    while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        std::string child = path + "/" + e->d_name;
        const size_t childRel = relLen + 1 + strlen(e->d_name);
        if (bad && (strchr(e->d_name, '\\') != nullptr || childRel > kMaxStreamPathLen)) {
            if (bad->empty()) *bad = child;
            continue;
        }
        struct stat st;
        if (lstat(child.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode) && stat(child.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // A link to a folder is not walked: the packer does not follow it either.
            struct stat lst;
            if (lstat(child.c_str(), &lst) == 0 && !S_ISLNK(lst.st_mode))
                sum += FolderSize(child, flag, depth + 1, childRel, bad);
        } else if (S_ISREG(st.st_mode)) {
            sum += static_cast<uint64_t>(st.st_size);
            if (gForkSize(child.c_str()) != 0) *flag = true;
        }
    }
    closedir(d);
    return sum;
}

// A list of its own with the same entries; an empty one for none.
MsgAttachmentInfo* CopyOfList(const MsgAttachmentInfo* from) {
    auto* to = new MsgAttachmentInfo();
    const int n = !from || from->nAtts < 0 ? 0 : (from->nAtts > kMaxAttEntries ? kMaxAttEntries : from->nAtts);
    SetAttachmentCount(to, n);
    for (int i = 0; i < n; ++i) {
        SetAttachmentName(to, i, AttachmentNameAt(from, i));
        to->attFileSize[i] = from->attFileSize[i];
    }
    return to;
}

void FreeList(MsgAttachmentInfo* list) {
    if (!list) return;
    SetAttachmentCount(list, 0);
    delete list;
}

// The context must stay "JobWrapper" and the argument the exact English text, because the
// translation is looked up by both.
QString Text(const char* english) { return QCoreApplication::translate("JobWrapper", english); }

// Used as a printf format with one int argument, so a changed text must keep exactly one %d.
const char* const kTooManyText =
    "Sorry, even Quarrybox has its limits. Each message must have fewer than %d attachments.";
const char* const kNoInfoText = "Could not obtain information about the added files.";
const char* const kTooLargeText =
    "Sorry, even Quarrybox has its limits. The package size should be less than two gigabytes.";

}  // namespace

void JobWrapper::setResourceForkSizeFunction(ResourceForkSizeFunction fn) { gForkSize = fn ? fn : NoResourceFork; }

// A link given as path itself is followed, unlike folder links met further down. The answer 0
// stands for an empty folder as well as for a path that is missing or no folder, so callers check
// the path first if they need to tell these apart.
uint64_t JobWrapper::fastFolderSizeAtPath(const QString& path, bool* foundResourceForks) const {
    bool local = false;
    bool* flag = foundResourceForks ? foundResourceForks : &local;
    *flag = false;
    QByteArray native = QFile::encodeName(path);
    struct stat st;
    if (stat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
    return FolderSize(native.toStdString(), flag, 0);
}

// Takes whatever is not a folder and follows links. On false outSize keeps its old value, while
// the fork flag has already been cleared.
bool JobWrapper::fastFileSizeAtPath(const QString& path, uint64_t* outSize, bool* foundResourceForks) const {
    bool local = false;
    bool* flag = foundResourceForks ? foundResourceForks : &local;
    *flag = false;
    QByteArray native = QFile::encodeName(path);
    struct stat st;
    if (stat(native.constData(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    if (outSize) *outSize = static_cast<uint64_t>(st.st_size);
    if (gForkSize(native.constData()) != 0) *flag = true;
    return true;
}

namespace {

// Why a message cannot carry this path, or null. The list is kept one line a name, and the package
// carries the last name as it stands with '\\' as its separator.
const char* UnstorablePathReason(const QByteArray& native) {
    if (native.contains('\n') || native.contains('\r')) return "its path holds a line break";
    if (static_cast<size_t>(native.size()) >= kAttNameSize) return "its path is longer than 2048 bytes";
    const qsizetype slash = native.lastIndexOf('/');
    if (native.mid(slash + 1).contains('\\')) return "its name holds a backslash (\\)";
    return nullptr;
}

// A path as the user can read it in one line of an alert: line breaks shown as \n and \r, a very long
// path shortened in the middle.
QString ShownPath(const QString& path) {
    const QByteArray bytes = path.toUtf8();
    QString shown = QString::fromStdString(KXShownText(std::string_view(bytes.constData(), size_t(bytes.size())),
                                                       std::string::npos));
    // A long path keeps both ends, where its folder and its name are; the middle goes.
    constexpr qsizetype kShown = 160;
    if (shown.size() > kShown) {
        qsizetype head = kShown / 2, tail = kShown / 2;
        if (shown.at(head - 1).isHighSurrogate()) --head;
        if (shown.at(shown.size() - tail).isLowSurrogate()) --tail;
        shown = shown.left(head) + QChar(0x2026) + shown.right(tail);
    }
    return shown;
}

}  // namespace

bool JobWrapper::addAttachmentsWithFullPaths(const QStringList& paths, bool* foundResourceForks) {
    mJobError = QString();
    if (foundResourceForks) *foundResourceForks = false;
    MsgAttachmentInfo* list = mJob.attachmentInfo;
    if (!list) {
        mJobError = QString::fromLatin1(kNoInfoText);
        return false;
    }
    list->nAtts = attachmentCount();
    if (static_cast<qsizetype>(list->nAtts) + paths.size() >= kMaxAttachments) {
        qWarning("Attempted to attach more than maximum allowed attachments to one job.");
        mJobError = QString::asprintf(kTooManyText, kMaxAttachments);
        return false;
    }
    // A path the message cannot keep is refused here, named, while the others are attached: taken into
    // the list it would make every later save of the draft fail.
    QStringList refused;
    for (const QString& path : paths) {
        QByteArray native = QFile::encodeName(path);
        struct stat st;
        if (native.isEmpty() || stat(native.constData(), &st) != 0) continue;
        if (const char* why = UnstorablePathReason(native)) {
            refused << Text("The file %1 cannot be attached: %2, which a message cannot keep.")
                           .arg(ShownPath(path), Text(why));
            continue;
        }
        bool itemForks = false;
        uint64_t size = 0;
        if (S_ISDIR(st.st_mode)) {
            std::string bad;
            const qsizetype slash = native.lastIndexOf('/');
            size = FolderSize(native.toStdString(), &itemForks, 0, static_cast<size_t>(native.size() - slash - 1), &bad);
            if (!bad.empty()) {
                refused << Text("The folder %1 cannot be attached: %2 inside it cannot travel in a message (its "
                                "name holds a backslash (\\), or its path is longer than 2048 bytes).")
                               .arg(ShownPath(path), ShownPath(QFile::decodeName(QByteArray::fromStdString(bad))));
                continue;
            }
        } else if (!fastFileSizeAtPath(path, &size, &itemForks)) {
            mJobError = QString::fromLatin1(kNoInfoText);
            continue;
        }
        if (static_cast<uint64_t>(attachmentsTotalFileSize()) + size >= kMaxAttachmentBytes) {
            mJobError = QString::fromLatin1(kTooLargeText);
            qWarning("Attempt to add file larger than maximum allowable size.");
            continue;
        }
        int n = list->nAtts;
        SetAttachmentName(list, n, native.constData());
        list->attFileSize[n] = static_cast<uint32_t>(size);
        list->nAtts = n + 1;
        if (itemForks && foundResourceForks) *foundResourceForks = true;
    }
    if (!refused.isEmpty()) {
        if (!mJobError.isNull()) refused.prepend(mJobError);
        mJobError = refused.join(QLatin1Char(' '));
    }
    post(kJobAttachmentsChangedNote);
    return mJobError.isNull();
}

// Removes every entry that matches, not just the first, and answers whether there was one. It
// posts no note; removeAttachmentsWithFullPaths does that once for its whole list.
bool JobWrapper::removeAttachmentWithFullPath(const QString& path) {
    MsgAttachmentInfo* list = mJob.attachmentInfo;
    if (!list) return false;
    QByteArray native = QFile::encodeName(path);
    bool removed = false;
    list->nAtts = attachmentCount();
    int i = 0;
    while (i < list->nAtts) {
        // The windows show and hand back names without the leading backslash some entries carry.
        const char* name = AttachmentNameAt(list, i);
        // An entry matches as stored or without one leading backslash, so "\a.txt" is found by
        // both "\a.txt" and "a.txt".
        if (strcmp(name, native.constData()) != 0 && (name[0] != '\\' || strcmp(name + 1, native.constData()) != 0)) {
            ++i;
            continue;
        }
        // The index does not advance after a removal, so the entry that moves into this place is
        // tested as well.
        RemoveAttachmentAt(list, i);
        removed = true;
    }
    return removed;
}

bool JobWrapper::removeAttachmentsWithFullPaths(const QStringList& paths) {
    bool all = true;
    for (const QString& p : paths) {
        if (!removeAttachmentWithFullPath(p)) {
            all = false;
            mJobError = Text("The attachment %1 could not be removed from the message.").arg(ShownPath(p));
        }
    }
    post(kJobAttachmentsChangedNote);
    return all;
}

// The accessors below check their index against this bounded count instead of the raw nAtts, which
// keeps them inside the record's arrays.
int JobWrapper::attachmentCount() const {
    // A list read from an info file is never trusted beyond the entries the record holds.
    if (!mJob.attachmentInfo || mJob.attachmentInfo->nAtts < 0) return 0;
    return mJob.attachmentInfo->nAtts > kMaxAttEntries ? kMaxAttEntries : mJob.attachmentInfo->nAtts;
}

QString JobWrapper::attachmentNameAtIndex(int index) const {
    if (index < 0 || index >= attachmentCount()) return QString(QLatin1String("unknown attachment"));
    const char* name = AttachmentNameAt(mJob.attachmentInfo, index);
    if (name[0] == '\\') ++name;
    return QFile::decodeName(name);
}

// For a message that is not inbound the entry is itself the local path. For an inbound one it is a
// bare name, joined to the message's files folder; null means a bad index, an unacceptable name or
// no such folder.
QString JobWrapper::attachmentPathAtIndex(int index) const {
    if (index < 0 || index >= attachmentCount()) return QString();
    const char* name = AttachmentNameAt(mJob.attachmentInfo, index);
    if (name[0] == '\\') ++name;
    if (!isInboundMessage()) return QFile::decodeName(name);
    // A received entry name stays inside the message's files folder.
    if (!IsValidPathComponent(name)) return QString();
    QString files = ClientDirWrapper::sharedInstance()->jobFilesPathForEmail(jobEmailAddress(), mJobLocation,
                                                                             nativeJobID());
    if (files.isNull()) return QString();
    return files + QLatin1Char('/') + QFile::decodeName(name);
}

uint32_t JobWrapper::attachmentSizeAtIndex(int index) const {
    if (index < 0 || index >= attachmentCount()) return 0;
    return mJob.attachmentInfo->attFileSize[index];
}

// addAttachmentsWithFullPaths refuses a path that would bring this sum to 2^31, so a list filled
// through it fits in 32 bits.
uint32_t JobWrapper::attachmentsTotalFileSize() const {
    uint32_t sum = 0;
    for (int i = 0; i < attachmentCount(); ++i) sum += mJob.attachmentInfo->attFileSize[i];
    return sum;
}

bool JobWrapper::sendJobNotifyingProgressFunction(ProgressFunction progress, void* userObject) {
    ClientDirWrapper* dir = ClientDirWrapper::sharedInstance();
    mJobError = QString();
    // Every send starts uncancelled: a cancel of an earlier one must not stand for a failure of this one
    // that comes before its packing.
    mUserCanceled = 0;
    if (!saveJobToDisk()) return false;
    const int startLocation = mJobLocation;
    if (setJobState('T', startLocation)) {
        const QString email = jobEmailAddress();
        const QString id = nativeJobID();
        const QString jobDir = dir->jobDirPathForEmail(email, mJobLocation, id);
        const QString letter = dir->jobLetterPathForEmail(email, mJobLocation, id);
        const QString data = dir->jobDataPathForEmail(email, mJobLocation, id);
        const QString sender = senderEmail();
        std::unique_ptr<MsgAttachmentInfo, void (*)(MsgAttachmentInfo*)> packing(CopyOfList(mJob.attachmentInfo),
                                                                                FreeList);
        // The sender names the Outgoing folder the engine picks the message up from.
        if (jobDir.isNull() || letter.isNull() || data.isNull() || sender.isEmpty() ||
            !IsValidPathComponent(sender.toUtf8().constData())) {
            mJobError = Text("Failed to locate one of the job's data directories.");
        } else if (SaveJobLetterToFile(mJob.subject, mJob.msg, QFile::encodeName(letter).constData()) != 0 ||
                   AddLetterToAtachments(QFile::encodeName(letter).constData(), packing.get()) != 0) {
            mJobError = Text("There was a problem attaching the letter to the outgoing message.");
        } else {
            // The letter travels in a list of the packing's own: the message's list is what the
            // windows show while the packing lets them redraw, and it never holds the letter.
            int rc = PackFiles(QFile::encodeName(data).constData(), packing->nAtts, packing->attFileName,
                               packing->attFileSize, progress, userObject, &mUserCanceled);
            if (mUserCanceled == -1) {
                mJobError = Text("Message delivery was canceled.");
            } else if (rc < 0) {
                // The packer names the file and the cause; the user needs both to mend it.
                mJobError = Text("There was an error packing the files (%d).")
                                .replace(QLatin1String("%d"), QString::number(rc));
                const QString why = QString::fromLocal8Bit(GetPackageErrorText());
                if (!why.isEmpty()) mJobError += QLatin1Char(' ') + why;
            } else {
                mJob.fileSize = static_cast<uint32_t>(rc);
                int sumRc = GetFileChecksum(QFile::encodeName(data).constData(), mJob.checksum, kJobTextSize);
                if (sumRc != 0) {
                    mJobError = Text("There was an error packing the files (%d).")
                                    .replace(QLatin1String("%d"), QString::number(sumRc));
                } else {
                    mJob.uIndex = -1;
                    QString info = dir->jobInfoPathForEmail(email, mJobLocation, id);
                    if (info.isNull()) {
                        mJobError = Text("Failed to create job info file for job.");
                    } else if (SaveJobInfoFile(&mJob, QFile::encodeName(info).constData()) != 0) {
                        mJobError = Text("Failed to save job info file for job.");
                    } else {
                        setJobEmailAddress(sender);
                        if (setJobState('Q', JOB_LOC_OUTGOING)) post(kJobSavedToDiskNote);
                    }
                }
            }
            ClientAddDiskScanReminder();
        }
    }
    // After a success nothing changes here; after a failure the directory takes its 'Q' name back where
    // it was. A failure's own text is kept.
    QString failure = mJobError;
    bool restored = setJobState('Q', mJobLocation);
    if (!failure.isNull()) mJobError = failure;
    return restored && mJobError.isNull();
}

ChosenFolder::ChosenFolder(const QString& path) : mPath(path) {
    const QByteArray native = QFile::encodeName(path);
    mFd = native.isEmpty() ? -1 : open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int err = native.isEmpty() ? ENOENT : errno;
    if (mFd < 0)
        mOpenError = QStringLiteral("can't open the folder %1: %2").arg(path, QString::fromLocal8Bit(strerror(err)));
}

ChosenFolder::~ChosenFolder() {
    if (mFd >= 0) close(mFd);
}

bool JobWrapper::extractAttachmentsToFolder(const ChosenFolder& folder, ProgressFunction progress,
                                            void* userObject) {
    ClientDirWrapper* dir = ClientDirWrapper::sharedInstance();
    const QString email = jobEmailAddress();
    QString data = dir->jobDataPathForEmail(email, mJobLocation, nativeJobID());
    mJobError.clear();
    mItemsWritten = 0;
    if (data.isNull()) {
        mJobError = QStringLiteral("The message's folder cannot be found on this computer.");
        return false;
    }
    if (!folder.isOpen()) {
        mJobError = folder.openError();
        return false;
    }
    const QByteArray shown = QFile::encodeName(folder.path());
    QByteArray dataNative = QFile::encodeName(data);
    size_t written = 0;
    long rc;
    if (KXAccess(dataNative.constData(), R_OK) == 0) {
        // The user chose the folder and agreed to what it holds being replaced: a folder standing at an
        // entry's name is filled, as the copy from the unpacked files does.
        rc = ExtractPackedFilesInto(folder.fd(), shown.constData(), dataNative.constData(), progress, userObject,
                                    &written);
    } else {
        QString files = dir->jobFilesPathForEmail(email, mJobLocation, nativeJobID());
        QByteArray filesNative = QFile::encodeName(files);
        struct stat st;
        if (files.isNull() || KXAccess(filesNative.constData(), R_OK) != 0 || lstat(filesNative.constData(), &st) != 0 ||
            !S_ISDIR(st.st_mode)) {
            mJobError = QStringLiteral("The message's files are no longer on this computer.");
            return false;
        }
        // The same safe writer as extraction: nothing planted in the destination is followed or
        // written through, and the saved files never carry execute permission.
        rc = CopyOneDirInto(filesNative.constData(), folder.fd(), shown.constData(), mJob.fileSize, 0, progress,
                            userObject, &written);
    }
    mItemsWritten = written;
    // What was refused or failed, for the window that reports the failure.
    if (rc < 0) mJobError = QString::fromLocal8Bit(GetPackageErrorText());
    return rc >= 0;
}

bool JobWrapper::extractAttachmentsToPath(const QString& destination, ProgressFunction progress, void* userObject) {
    if (destination.isEmpty()) {
        mJobError = QStringLiteral("No folder was chosen.");
        mItemsWritten = 0;
        return false;
    }
    const ChosenFolder folder(destination);
    return extractAttachmentsToFolder(folder, progress, userObject);
}

namespace {

struct SavedItem {
    QByteArray name;
    bool folder;
};

// The package's entries but the letter, as extraction writes them: a name beginning with '\' is a folder.
bool PackageItems(const QByteArray& package, std::vector<SavedItem>* items) {
    FILE* fp = fopen(package.constData(), "rbe");
    if (!fp) return false;
    std::vector<char> buffer(size_t(kMaxPackageEntries) * kPackageNameSize);
    auto* names = reinterpret_cast<char(*)[kPackageNameSize]>(buffer.data());
    uint32_t sizes[kMaxPackageEntries];
    uint16_t count = 0;
    const bool read = ReadPackedFileHeader(fp, &count, names, sizes) >= 0;
    fclose(fp);
    if (!read) return false;
    for (int i = 1; i < count; ++i) {
        if (!IsListableEntryName(names[i])) continue;
        const bool folder = names[i][0] == '\\';
        items->push_back({QByteArray(names[i] + (folder ? 1 : 0)), folder});
    }
    return true;
}

// What the files folder holds, as the copy from it writes it (a killed writer's temporaries and the files it
// cut short are not copied).
bool FilesFolderItems(const QByteArray& files, std::vector<SavedItem>* items) {
    DIR* d = opendir(files.constData());
    if (!d) return false;
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0 || qbpkg::SafeDest::IsTemporaryName(e->d_name))
            continue;
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || qbpkg::SafeDest::IsCutShort(st)) continue;
        items->push_back({QByteArray(e->d_name), S_ISDIR(st.st_mode)});
    }
    closedir(d);
    return true;
}

ItemInTheWay::Kind KindOf(mode_t mode) {
    using Kind = ItemInTheWay::Kind;
    if (S_ISREG(mode)) return Kind::File;
    if (S_ISDIR(mode)) return Kind::Folder;
    if (S_ISLNK(mode)) return Kind::Link;
    if (S_ISFIFO(mode)) return Kind::Fifo;
    if (S_ISSOCK(mode)) return Kind::Socket;
    if (S_ISCHR(mode) || S_ISBLK(mode)) return Kind::Device;
    return Kind::Other;
}

}  // namespace

std::vector<ItemInTheWay> JobWrapper::attachmentsInTheWay(const ChosenFolder& folder) const {
    std::vector<ItemInTheWay> found;
    if (!folder.isOpen()) return found;
    // What the save writes: the package's entries while it stands, else what the files folder holds, else
    // (nothing can be saved then) the attachment list: a received message's folders begin with '\', a sent
    // message or a draft lists the paths it was composed with, each saved by its last name.
    std::vector<SavedItem> items;
    ClientDirWrapper* dir = ClientDirWrapper::sharedInstance();
    const QString data = dir->jobDataPathForEmail(jobEmailAddress(), mJobLocation, nativeJobID());
    const QByteArray dataNative = QFile::encodeName(data);
    const QString files = dir->jobFilesPathForEmail(jobEmailAddress(), mJobLocation, nativeJobID());
    const bool fromPackage =
        !data.isNull() && KXAccess(dataNative.constData(), R_OK) == 0 && PackageItems(dataNative, &items);
    const bool fromFiles =
        !fromPackage && !files.isNull() && FilesFolderItems(QFile::encodeName(files), &items);
    if (fromFiles) {
        // In the list's order, as the package had them; anything the list does not name after it.
        auto rank = [this](const SavedItem& item) {
            for (int i = 0; i < attachmentCount(); ++i) {
                const char* name = AttachmentNameAt(mJob.attachmentInfo, i);
                if (name[0] == '\\') ++name;
                if (item.name == name) return i;
            }
            return attachmentCount();
        };
        std::stable_sort(items.begin(), items.end(),
                         [&rank](const SavedItem& a, const SavedItem& b) { return rank(a) < rank(b); });
    } else if (!fromPackage) {
        items.clear();
        for (int i = 0; i < attachmentCount(); ++i) {
            const char* name = AttachmentNameAt(mJob.attachmentInfo, i);
            bool isFolder = name[0] == '\\';
            if (isFolder) ++name;
            struct stat st;
            if (const char* slash = strrchr(name, '/')) {
                isFolder = lstat(name, &st) == 0 && S_ISDIR(st.st_mode);
                name = slash + 1;
            }
            items.push_back({QByteArray(name), isFolder});
        }
    }
    for (const SavedItem& item : items) {
        // A name the writer refuses is never written, so it replaces nothing.
        if (!IsValidPathComponent(item.name.constData())) continue;
        struct stat st;
        if (fstatat(folder.fd(), item.name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        ItemInTheWay way;
        way.name = QFile::decodeName(item.name);
        way.standing = KindOf(st.st_mode);
        // A link is never followed, so a link to a folder is not filled.
        way.outcome = item.folder ? (S_ISDIR(st.st_mode) ? ItemInTheWay::Outcome::Fill : ItemInTheWay::Outcome::Keep)
                                  : (S_ISREG(st.st_mode) ? ItemInTheWay::Outcome::Replace : ItemInTheWay::Outcome::Keep);
        found.push_back(way);
    }
    return found;
}
