// One mail folder of an account (InBox, Sent, Receiving, Sending) or the shared Drafts folder, as the
// mailbox outline sees it. Its messages are loaded on first use and kept; refresh() brings them up to
// date with the directory, reading again only the messages whose files changed.
#pragma once

#include <QObject>
#include <QString>

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_map>

#include "JobWrapper.h"

struct AccountFolder;

class MailFolder : public QObject {
    Q_OBJECT
public:
    static std::shared_ptr<MailFolder> mailFolderWithNativeFolderInfo(const AccountFolder* info,
                                                                      const QString& accountEmail);
    // The account list's own Drafts folder (account name ""); null without a list or Drafts record.
    static std::shared_ptr<MailFolder> sharedDraftsFolder();
    MailFolder(const AccountFolder* info, const QString& accountEmail);

    // The name, followed by " (n)" with the message count of a non-empty transfer folder, otherwise with
    // the unread count when there are unread messages.
    QString userVisibleName();
    QString folderName() const { return mFolderName; }
    QString accountName() const { return mAccountName; }
    QString folderType() const { return mFolderType; }
    bool isIncomingFolder() const;
    bool isTransferFolder() const;
    const JobWrapperList& jobWrappers();
    // Once loaded: lists the directory again, drops the messages that are gone, loads the new ones and
    // reloads those whose info, state or letter file changed since they were read; every other
    // message object stays as it is. A file changes by being replaced, created or removed, as every
    // writer of these files does it, so a message directory whose own times stand is not looked into.
    // True when the list changed. Nothing (false) before the first load.
    bool refresh();
    int totalMessageCount();
    int unreadMessageCount();
    // ROOT/EMAIL/FOLDER, ROOT//Drafts for the shared Drafts folder; null when it cannot be formed.
    QString folderPath() const;

    // What one file looked like when its message was read: a change of content, a replacement or a
    // removal changes it.
    struct FileStamp {
        bool present = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        struct timespec mtime = {};
        struct timespec ctime = {};
        bool operator==(const FileStamp& o) const;
    };
    struct MessageStamp {
        // The message's directory itself. A message just read has none yet: the first refresh takes it,
        // from a directory that has not changed since taken (or whose files still match).
        FileStamp folder;
        bool folderKnown = false;
        struct timespec taken = {};  // the coarse clock, read before the files were
        FileStamp info, backup, state, letter;
        // info did not read, so the message came from (or was sought in) info.bak, whose stamp counts.
        bool withBackup = false;
        // A file changed within the file system's granule of the reading may change again with the same
        // times and size; such a stamp never matches, so the message is read again next time.
        bool unsettled = false;
        // The files match (the directory may differ: something else in it changed).
        bool sameFiles(const MessageStamp& o) const {
            return !unsettled && !o.unsettled && withBackup == o.withBackup && info == o.info &&
                   backup == o.backup && state == o.state && letter == o.letter;
        }
    };

    // The threads a listing of this many messages to read is read on (and a refresh's listing of this
    // many checked on), from the calling thread (with the CPUs it may run on); a benchmark gives its
    // reference the same.
    static size_t readThreadsFor(size_t messages);
    // Test hook: how many threads read (and in a refresh check) a listing's messages. 0 (the default)
    // chooses by the count and the CPUs the process may run on; n > 0 uses n threads for any count, so
    // that a small folder takes the path a big one takes. Of the threads beyond the caller's own, only the first
    // startable (-1: all) start; the others fail as a thread that cannot be had does.
    static void setReadThreadsForTesting(int threads, int startable = -1);
    // Test hook: every file time the folder takes reads as *fileTimes and every reading of the clock as
    // *reading, to stand for a file system and a clock the test cannot choose; null leaves either as it
    // is. Set while no folder reads.
    static void setTimesForTesting(const struct timespec* fileTimes, const struct timespec* reading);
    // Test hook: every folder is taken as one on a file server (whose clock may lag this machine's).
    static void setOnFileServerForTesting(bool onServer);
    // The stamp kept for a listed directory name, for tests; null when the name is not listed.
    const MessageStamp* stampForTesting(const std::string& name) const;

private:
    struct Entry {
        MessageStamp stamp;
        JobWrapperPtr job;  // null: the message did not load (tried again when its files change)
        uint64_t pass = 0;  // the last listing that showed it
    };
    struct Listed;
    // Lists the directory and reads what is new or changed; true when the message list changed.
    bool load();
    // Finds the listed names' entries and checks whether their messages changed on disk.
    void checkListed(int folderFd, int64_t lag, Listed* begin, Listed* end);
    // A message read by its path, for a folder that could not be opened.
    JobWrapperPtr readMessage(int location, const char* name, MessageStamp* stamp);

    QString mFolderName;
    QString mAccountName;
    QString mFolderType;
    JobWrapperList mCachedJobs;
    std::unordered_map<std::string, Entry> mEntries;  // by directory name
    uint64_t mPass = 0;
    bool mLoaded = false;
};
