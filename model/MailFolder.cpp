#include "MailFolder.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "ClientDirWrapper.h"
#include "accounts.h"
#include "jobdirs.h"
#include "kxos.h"

namespace {
const char* const gIncomingFolderTypes[] = {"Inbox", "Incoming"};
const char* const gTransferFolderTypes[] = {"Incoming", "Outgoing"};

bool IsOneOf(const QString& type, const char* const (&table)[2]) {
    for (const char* t : table)
        if (type == QLatin1String(t)) return true;
    return false;
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// stat, not lstat: the readers follow a link, so what a link leads to is what was read. Relative to the
// folder, so each look-up walks two names instead of the whole path.
MailFolder::FileStamp StampOf(int folderFd, const std::string& path) {
    MailFolder::FileStamp f;
    struct stat st;
    if (fstatat(folderFd, path.c_str(), &st, 0) != 0) return f;
    f.present = true;
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.size = st.st_size;
    f.mtime = st.st_mtim;
    f.ctime = st.st_ctim;
    return f;
}

bool NotBefore(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

// Taken before the message is read: a file that changes while it is read then differs from its stamp
// at the next refresh, and the message is read again.
MailFolder::MessageStamp MessageStampOf(int folderFd, const char* name) {
    MailFolder::MessageStamp m;
    if (folderFd < 0) {
        m.unsettled = true;  // nothing to compare with: read it every time
        return m;
    }
    // A change gets a file time no earlier than the kernel's coarse clock at that moment. Read before
    // the files: a file whose time is not before it may still change with the same time and size.
    struct timespec now = {};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    std::string path = name;
    path += '/';
    const size_t base = path.size();
    m.info = StampOf(folderFd, path.append(kJobInfoFile));
    // The copy a cut-short save leaves is what a message is read from while info cannot be.
    m.backup = StampOf(folderFd, path + ".bak");
    m.state = StampOf(folderFd, path + ".state");
    path.resize(base);
    m.letter = StampOf(folderFd, path.append(kJobLetterFile));
    for (const MailFolder::FileStamp* f : {&m.info, &m.backup, &m.state, &m.letter})
        if (f->present && NotBefore(f->ctime, now)) m.unsettled = true;
    return m;
}
}  // namespace

bool MailFolder::FileStamp::operator==(const FileStamp& o) const {
    if (present != o.present) return false;
    return !present || (dev == o.dev && ino == o.ino && size == o.size && SameTime(mtime, o.mtime) &&
                        SameTime(ctime, o.ctime));
}

std::shared_ptr<MailFolder> MailFolder::mailFolderWithNativeFolderInfo(const AccountFolder* info,
                                                                      const QString& accountEmail) {
    return std::make_shared<MailFolder>(info, accountEmail);
}

std::shared_ptr<MailFolder> MailFolder::sharedDraftsFolder() {
    AccountList* list = ClientDirWrapper::sharedInstance()->accounts();
    if (!list || !list->drafts) return nullptr;
    return mailFolderWithNativeFolderInfo(list->drafts, QString(QLatin1String("")));
}

MailFolder::MailFolder(const AccountFolder* info, const QString& accountEmail) : mAccountName(accountEmail) {
    if (!info) return;
    mFolderName = QString::fromUtf8(info->name ? info->name : "");
    mFolderType = QString::fromUtf8(info->type ? info->type : "");
}

bool MailFolder::isIncomingFolder() const { return IsOneOf(mFolderType, gIncomingFolderTypes); }
bool MailFolder::isTransferFolder() const { return IsOneOf(mFolderType, gTransferFolderTypes); }

const JobWrapperList& MailFolder::jobWrappers() {
    if (!mLoaded) {
        load();
        mLoaded = true;
    }
    return mCachedJobs;
}

bool MailFolder::refresh() {
    if (!mLoaded) return false;
    JobWrapperList before = mCachedJobs;
    load();
    return before != mCachedJobs;
}

void MailFolder::load() {
    std::unordered_map<std::string, Entry> next;
    JobWrapperList jobs;
    const QString folder = folderPath();
    KXDirectoryIterator it = nullptr;
    char name[KX_DIR_NAME_SIZE];
    char isDir = 0;
    std::string native;
    if (!folder.isNull()) {
        native = QFile::encodeName(folder).toStdString();
        it = KXOpenDirectoryIterator(native.c_str(), name, &isDir);
    }
    if (it) {
        const int folderFd = open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int location = ClientDirWrapper::jobLocationForFolderType(mFolderType);
        next.reserve(mEntries.size());
        jobs.reserve(mEntries.size());
        do {
            if (!strcmp(name, ".") || !strcmp(name, "..")) continue;
            std::string key(name);
            Entry entry;
            entry.stamp = MessageStampOf(folderFd, name);
            auto old = mEntries.find(key);
            if (old != mEntries.end() && old->second.stamp == entry.stamp) {
                entry.job = std::move(old->second.job);
            } else {
                auto job = JobWrapper::jobWrapperWithJobDirectoryForEmail(mAccountName, location, QFile::decodeName(name));
                if (job) entry.job = JobWrapperPtr(std::move(job));
            }
            if (entry.job) jobs.push_back(entry.job);
            next.emplace(std::move(key), std::move(entry));
        } while (KXDirectoryIteratorNextFileName(it, name, &isDir) == 1);
        KXCloseDirectoryIterator(it);
        if (folderFd >= 0) close(folderFd);
    }
    mEntries = std::move(next);
    mCachedJobs = std::move(jobs);
}

int MailFolder::totalMessageCount() { return static_cast<int>(jobWrappers().size()); }
int MailFolder::unreadMessageCount() { return UnreadCount(jobWrappers()); }

QString MailFolder::userVisibleName() {
    int total = totalMessageCount();
    if (isTransferFolder() && total > 0) return QStringLiteral("%1 (%2)").arg(mFolderName).arg(total);
    int unread = unreadMessageCount();
    if (unread > 0) return QStringLiteral("%1 (%2)").arg(mFolderName).arg(unread);
    return mFolderName;
}

QString MailFolder::folderPath() const {
    return ClientDirWrapper::sharedInstance()->jobDirParentPathForEmail(mAccountName, mFolderType);
}
