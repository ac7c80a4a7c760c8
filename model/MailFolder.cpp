#include "MailFolder.h"

#include <QFile>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "ClientDirWrapper.h"
#include "accounts.h"
#include "jobdirs.h"
#include "jobfiles.h"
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

// Test hook: file times and clock readings fixed by the test (0: as they are), and a folder taken as
// one on a file server.
std::atomic<int64_t> gFileTimeForTesting{0};
std::atomic<int64_t> gReadingForTesting{0};
std::atomic<bool> gOnServerForTesting{false};

int64_t Nanoseconds(const struct timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

struct timespec TimeOf(int64_t ns) {
    struct timespec t = {};
    t.tv_sec = static_cast<time_t>(ns / 1000000000);
    t.tv_nsec = static_cast<long>(ns % 1000000000);
    return t;
}

MailFolder::FileStamp StampFrom(const JobFileSeen& seen) {
    MailFolder::FileStamp f;
    if (!seen.present) return f;
    f.present = true;
    f.dev = seen.st.st_dev;
    f.ino = seen.st.st_ino;
    f.size = seen.st.st_size;
    f.mtime = seen.st.st_mtim;
    f.ctime = seen.st.st_ctim;
    if (const int64_t fixed = gFileTimeForTesting.load(std::memory_order_relaxed)) f.mtime = f.ctime = TimeOf(fixed);
    return f;
}

// The name's own status, a link's and not what it leads to: the readers never follow a link at a file's
// name, so that is what they met. Relative to the folder, so each look-up walks two names instead of
// the whole path.
MailFolder::FileStamp StampOf(int folderFd, const char* path) {
    JobFileSeen seen;
    seen.present = fstatat(folderFd, path, &seen.st, AT_SYMLINK_NOFOLLOW) == 0;
    return StampFrom(seen);
}

// Read before the files: which of their times may still change unseen (KXTimeClearlyBefore).
struct timespec CoarseNow() {
    if (const int64_t fixed = gReadingForTesting.load(std::memory_order_relaxed)) return TimeOf(fixed);
    return KXFileClockNow();
}

// A file server stamps a change with its own clock, which may lag this machine's by more than the
// granule (a network home): a folder on one compares its times with readings taken back by this much.
// A clock further behind is left to its synchronisation.
constexpr int64_t kServerClockLag = 5 * int64_t(1000000000);

// The f_type of the file systems whose times come from a server (NFS, SMB and CIFS, AFS, Ceph, 9P,
// Coda) or from a program that may take them from one (FUSE, as sshfs does).
constexpr unsigned long kServerFileSystems[] = {0x6969,     0x517B,     0xFF534D42, 0xFE534D42, 0x5346414F,
                                                0x6B414653, 0x00C36400, 0x01021997, 0x73757245, 0x65735546};

int64_t ClockLagOf(int folderFd) {
    if (gOnServerForTesting.load(std::memory_order_relaxed)) return kServerClockLag;
    struct statfs fs;
    if (fstatfs(folderFd, &fs) != 0) return kServerClockLag;  // not known: taken as the worse
    for (const unsigned long type : kServerFileSystems)
        if (static_cast<unsigned long>(fs.f_type) == type) return kServerClockLag;
    return 0;
}

// The reading the folder's times are compared with.
struct timespec ReadingFor(int64_t lag) { return TimeOf(Nanoseconds(CoarseNow()) - lag); }

void Settle(MailFolder::MessageStamp& m, const struct timespec& now) {
    for (const MailFolder::FileStamp* f : {&m.info, &m.backup, &m.state, &m.letter})
        if (f->present && !KXTimeClearlyBefore(f->ctime, now)) m.unsettled = true;
}

// A directory whose last change lies clearly before the reading taken before its files were opened has
// not changed since: any change after that reading gets a later time.
bool UnchangedSince(const MailFolder::FileStamp& folder, const struct timespec& taken) {
    return folder.present && KXTimeClearlyBefore(folder.ctime, taken);
}

// The message's directory as the readers walk into it: a link there is followed, so what it leads to.
MailFolder::FileStamp FolderStampOf(int folderFd, const char* name) {
    JobFileSeen seen;
    seen.present = fstatat(folderFd, name, &seen.st, 0) == 0;
    return StampFrom(seen);
}

// What the message's files were as they were read, each from the descriptor it was read through, so a
// file that changes while it is read differs from its stamp at the next refresh and is read again.
MailFolder::MessageStamp StampOfRead(const JobFilesSeen& seen, const struct timespec& now) {
    MailFolder::MessageStamp m;
    m.taken = now;
    m.info = StampFrom(seen.info);
    // The copy a cut-short save leaves counts only while info itself does not read.
    m.withBackup = seen.backupRead;
    if (m.withBackup) m.backup = StampFrom(seen.backup);
    m.state = StampFrom(seen.state);
    m.letter = StampFrom(seen.letter);
    Settle(m, now);
    return m;
}

// The same files as they stand now, looked up by name; the backup only when it counted at the read.
MailFolder::MessageStamp StampOnDisk(int folderFd, const char* name, const MailFolder::FileStamp& folder,
                                     bool withBackup, const struct timespec& now) {
    MailFolder::MessageStamp m;
    m.taken = now;
    // A directory changed within the file system's present granule may change again with the same
    // times: it is compared by its files once more, later.
    m.folder = folder;
    m.folderKnown = UnchangedSince(folder, now);
    char path[KX_DIR_NAME_SIZE + 16];
    const int base = snprintf(path, sizeof path, "%s/", name);
    if (base < 0 || static_cast<size_t>(base) >= sizeof path) {
        m.unsettled = true;  // no name to look up: read it every time
        return m;
    }
    auto at = [&](const char* file, const char* suffix) {
        snprintf(path + base, sizeof path - static_cast<size_t>(base), "%s%s", file, suffix);
        return StampOf(folderFd, path);
    };
    m.info = at(kJobInfoFile, "");
    m.withBackup = withBackup;
    if (withBackup) m.backup = at(kJobInfoFile, ".bak");
    m.state = at(kJobInfoFile, ".state");
    m.letter = at(kJobLetterFile, "");
    Settle(m, now);
    return m;
}

// One message a listing found to read. Everything a reader thread touches is its own: the object (made
// on the main thread, so it belongs to it), the stamp in the folder's map and the answer.
struct PendingRead {
    const char* name;  // the map's key: it stays where it is while the map is left alone
    JobWrapper* job;
    JobWrapperPtr* owner;  // the map's hold on the object
    MailFolder::MessageStamp* stamp;
    size_t slot;  // where the message stands in the listing's result
    int64_t lag;  // of the folder's file system clock
    int result = 0;
};

void ReadPending(int folderFd, PendingRead* begin, PendingRead* end) {
    for (PendingRead* p = begin; p != end; ++p) {
        const struct timespec now = ReadingFor(p->lag);
        JobFilesSeen seen;
        p->result = p->job->readFolderFiles(folderFd, p->name, &seen);
        *p->stamp = StampOfRead(seen, now);
    }
}

// Below this many messages a thread costs more to start than it saves.
constexpr size_t kThreadedReadMinimum = 256;
constexpr size_t kMaxReadThreads = 4;
std::atomic<int> gReadThreadsForTesting{0};
std::atomic<int> gStartableForTesting{-1};

// The CPUs this process may run on: one pinned to a single core reads on one thread.
size_t UsableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<size_t>(n) : 1;
}

// The threads a listing may read on at most; 1 reads each message where it is listed.
size_t ReadThreadsAllowed() {
    const int forced = gReadThreadsForTesting.load(std::memory_order_relaxed);
    if (forced > 0) return static_cast<size_t>(forced);
    return std::min(kMaxReadThreads, UsableCpus());
}

size_t ReadThreadsFor(size_t count, size_t allowed) {
    if (gReadThreadsForTesting.load(std::memory_order_relaxed) > 0) return allowed;
    return count < kThreadedReadMinimum ? 1 : allowed;
}

// Items handed to worker threads as they are made, so that the work runs while the calling thread still
// makes the rest: the messages a listing found to read while their objects are made, a refresh's names
// while the listing goes on. The work lands in place: the list has room for every item before the first
// is added, and an item is taken only once it is published.
template <typename T>
class WorkQueue {
public:
    static constexpr size_t kBatch = 32;  // items taken at once: one hand-over costs more than one item

    WorkQueue(std::vector<T>& items, size_t room, std::function<void(T*, T*)> work)
        : mItems(items), mWork(std::move(work)) {
        mItems.reserve(room);
        mFirst = mItems.data();
        mRoom = room;
    }
    // Starts up to threads - 1 workers; those that cannot be started leave their share to the caller.
    void start(size_t threads) {
        mWorkers.reserve(threads > 0 ? threads - 1 : 0);
        const int startable = gStartableForTesting.load(std::memory_order_relaxed);
        for (size_t t = 1; t < threads; ++t) {
            if (startable >= 0 && mWorkers.size() >= static_cast<size_t>(startable)) break;
            try {
                mWorkers.emplace_back(&WorkQueue::workUntilDone, this);
            } catch (const std::system_error&) {
                break;
            }
        }
    }
    // Adds an item; false (nothing added) when the room made at the start is used up.
    bool add(T&& item) {
        if (mItems.size() >= mRoom) return false;
        mItems.push_back(std::move(item));
        if (!mWorkers.empty() && mItems.size() % kBatch == 0) publish(false);
        return true;
    }
    // Every item added: the caller works on what is left with the workers, and waits for them.
    void finish() {
        publish(true);
        workUntilDone();
        for (std::thread& w : mWorkers) w.join();
        mWorkers.clear();
    }

private:
    void publish(bool done) {
        {
            std::lock_guard<std::mutex> hold(mMutex);
            mPublished = mItems.size();
            mDone = done;
        }
        mReady.notify_all();
    }
    void workUntilDone() {
        for (;;) {
            const size_t b = mNext.fetch_add(kBatch, std::memory_order_relaxed);
            size_t e = b + kBatch;
            {
                std::unique_lock<std::mutex> hold(mMutex);
                mReady.wait(hold, [&] { return mPublished >= e || mDone; });
                e = std::min(e, mPublished);
            }
            if (b >= e) return;
            mWork(mFirst + b, mFirst + e);
        }
    }

    std::vector<T>& mItems;
    const std::function<void(T*, T*)> mWork;
    T* mFirst = nullptr;
    size_t mRoom = 0;
    std::vector<std::thread> mWorkers;
    std::mutex mMutex;
    std::condition_variable mReady;
    size_t mPublished = 0;  // items the workers may take
    bool mDone = false;
    std::atomic<size_t> mNext{0};
};
}  // namespace

size_t MailFolder::readThreadsFor(size_t messages) {
    return std::min(ReadThreadsFor(messages, ReadThreadsAllowed()), std::max<size_t>(messages, 1));
}

void MailFolder::setTimesForTesting(const struct timespec* fileTimes, const struct timespec* reading) {
    gFileTimeForTesting.store(fileTimes ? Nanoseconds(*fileTimes) : 0, std::memory_order_relaxed);
    gReadingForTesting.store(reading ? Nanoseconds(*reading) : 0, std::memory_order_relaxed);
}

void MailFolder::setOnFileServerForTesting(bool onServer) {
    gOnServerForTesting.store(onServer, std::memory_order_relaxed);
}

void MailFolder::setReadThreadsForTesting(int threads, int startable) {
    gReadThreadsForTesting.store(threads > 0 ? threads : 0, std::memory_order_relaxed);
    gStartableForTesting.store(startable >= 0 ? startable : -1, std::memory_order_relaxed);
}

const MailFolder::MessageStamp* MailFolder::stampForTesting(const std::string& name) const {
    auto it = mEntries.find(name);
    return it == mEntries.end() ? nullptr : &it->second.stamp;
}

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
    return load();
}

JobWrapperPtr MailFolder::readMessage(int location, const char* name, MessageStamp* stamp) {
    stamp->unsettled = true;  // nothing to compare with: read it every time
    return JobWrapper::jobWrapperWithJobDirectoryForEmail(mAccountName, location, QFile::decodeName(name));
}

// One name of a listing, with what the check of its message found. Each is its own checker's alone.
struct MailFolder::Listed {
    enum Verdict : unsigned char {
        kRead,           // new, unsettled or changed: read it
        kSameDirectory,  // the directory as the message was read from it; its stamp is the one to keep
        kSameFiles,      // the directory changed, the files did not: onDisk is the stamp to keep
    };
    std::string name;
    std::pair<const std::string, Entry>* known = nullptr;  // the folder's entry, when it has one
    Verdict verdict = kRead;
    FileStamp folder;
    std::unique_ptr<MessageStamp> onDisk;
};

// Every writer replaces info, info.bak, info.state and letter through a rename inside the message's
// directory, which gives the directory new times: while they stand, so do the files. Only a changed
// directory has its files looked at, and only a changed file has the message read again. Reads the map
// and the file system, writes nothing but the names' own answers, so several threads may check parts
// of one listing while the map is left alone.
void MailFolder::checkListed(int folderFd, int64_t lag, Listed* begin, Listed* end) {
    for (Listed* l = begin; l != end; ++l) {
        auto pos = mEntries.find(l->name);
        if (pos == mEntries.end()) continue;
        l->known = &*pos;
        const MessageStamp& stamp = pos->second.stamp;
        if (stamp.unsettled) continue;
        const struct timespec now = ReadingFor(lag);
        l->folder = FolderStampOf(folderFd, l->name.c_str());
        if (stamp.folderKnown ? l->folder == stamp.folder : UnchangedSince(l->folder, stamp.taken)) {
            l->verdict = Listed::kSameDirectory;
            continue;
        }
        auto onDisk = std::make_unique<MessageStamp>(
            StampOnDisk(folderFd, l->name.c_str(), l->folder, stamp.withBackup, now));
        if (!onDisk->sameFiles(stamp)) continue;
        l->onDisk = std::move(onDisk);
        l->verdict = Listed::kSameFiles;
    }
}

bool MailFolder::load() {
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
    // The map is brought up to date in place: entries listed again are marked with this pass's number,
    // the rest are dropped at the end.
    const uint64_t pass = ++mPass;
    size_t listed = 0;
    std::vector<PendingRead> pending;
    if (it) {
        const int folderFd = open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int location = ClientDirWrapper::jobLocationForFolderType(mFolderType);
        // A directory's link count is two plus its subdirectories on most file systems: room for that
        // many messages is made at once instead of growing the map step by step.
        struct stat st;
        size_t expect = mEntries.size();
        if (folderFd >= 0 && fstat(folderFd, &st) == 0 && st.st_nlink > 2 && st.st_nlink < (1u << 24))
            expect = std::max(expect, static_cast<size_t>(st.st_nlink - 2));
        mEntries.reserve(expect);
        jobs.reserve(expect);
        const size_t threads = folderFd >= 0 ? ReadThreadsAllowed() : 1;
        const int64_t lag = folderFd >= 0 ? ClockLagOf(folderFd) : 0;
        // The known messages are checked while the listing goes on, on as many threads as they are
        // read; names beyond the room made for them are checked once it is through. The map is left as
        // it is until every check is done.
        std::vector<Listed> names, beyond;
        const bool check = folderFd >= 0 && !mEntries.empty();
        auto checkPart = [this, folderFd, lag](Listed* b, Listed* e) { checkListed(folderFd, lag, b, e); };
        std::optional<WorkQueue<Listed>> checks;
        if (check) {
            checks.emplace(names, expect + 2, checkPart);
            checks->start(std::min(ReadThreadsFor(mEntries.size(), threads), mEntries.size()));
        } else {
            names.reserve(expect + 2);
        }
        do {
            if (!strcmp(name, ".") || !strcmp(name, "..")) continue;
            Listed l;
            l.name = name;
            if (!checks || !checks->add(std::move(l))) (checks ? beyond : names).push_back(std::move(l));
        } while (KXDirectoryIteratorNextFileName(it, name, &isDir) == 1);
        KXCloseDirectoryIterator(it);
        if (checks) {
            checks->finish();
            checks.reset();
            checkPart(beyond.data(), beyond.data() + beyond.size());
            for (Listed& l : beyond) names.push_back(std::move(l));
            beyond.clear();
        }
        // In the listing's order on this thread, the reads handed on as the objects are made.
        std::optional<WorkQueue<PendingRead>> queue;
        if (threads > 1) {
            const size_t toRead = static_cast<size_t>(std::count_if(
                names.begin(), names.end(), [](const Listed& l) { return l.verdict == Listed::kRead; }));
            queue.emplace(pending, toRead,
                          [folderFd](PendingRead* b, PendingRead* e) { ReadPending(folderFd, b, e); });
            queue->start(std::min(ReadThreadsFor(toRead, threads), std::max<size_t>(toRead, 1)));
        }
        for (Listed& l : names) {
            auto* known = l.known;
            bool added = false;
            if (!known) {
                auto [pos, isNew] = mEntries.try_emplace(std::move(l.name));
                known = &*pos;
                added = isNew;
            }
            Entry& entry = known->second;
            if (entry.pass == pass) continue;  // listed twice: counted once
            entry.pass = pass;
            ++listed;
            bool read = added || folderFd < 0 || l.verdict == Listed::kRead;
            if (l.verdict == Listed::kSameDirectory) {
                entry.stamp.folder = l.folder;
                entry.stamp.folderKnown = true;
            } else if (l.verdict == Listed::kSameFiles) {
                entry.stamp = *l.onDisk;
            }
            const char* const key = known->first.c_str();
            if (read && folderFd >= 0) {
                entry.job = JobWrapper::prepareFolderRead(mAccountName, location, key);
                if (!entry.job) {
                    entry.stamp = StampOfRead(JobFilesSeen(), ReadingFor(lag));
                } else {
                    PendingRead p{key, entry.job.get(), &entry.job, &entry.stamp, jobs.size(), lag};
                    // Read on another thread, or on this one once every name is through; its place in the
                    // result is kept for it.
                    if (!queue || !queue->add(PendingRead(p))) {
                        ReadPending(folderFd, &p, &p + 1);
                        if (!entry.job->finishFolderRead(p.result, key)) entry.job.reset();
                    }
                }
            } else if (read) {
                entry.job = readMessage(location, key, &entry.stamp);
            }
            if (entry.job) jobs.push_back(entry.job);
        }
        if (queue) queue->finish();
        // In the listing's order on this thread, as if each had been read where it was listed.
        bool dropped = false;
        for (const PendingRead& p : pending) {
            if (p.job->finishFolderRead(p.result, p.name)) continue;
            jobs[p.slot].reset();
            p.owner->reset();
            dropped = true;
        }
        if (dropped) jobs.erase(std::remove(jobs.begin(), jobs.end(), nullptr), jobs.end());
        if (folderFd >= 0) close(folderFd);
    }
    if (listed != mEntries.size()) {
        for (auto e = mEntries.begin(); e != mEntries.end();)
            e = e->second.pass == pass ? std::next(e) : mEntries.erase(e);
    }
    const bool changed = jobs != mCachedJobs;
    mCachedJobs = std::move(jobs);
    return changed;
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
