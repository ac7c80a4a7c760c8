// One mail folder of an account (InBox, Sent, Receiving, Sending) or the shared Drafts folder, as the
// mailbox outline sees it. Its messages are loaded on first use and kept; refresh() brings them up to
// date with the directory, reading again only the messages whose files changed.
#pragma once

#include <QObject>
#include <QString>

#include <sys/types.h>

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
    // message object stays as it is. True when the list changed. Nothing (false) before the first load.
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
        FileStamp info, backup, state, letter;
        // A file changed within the file system clock's current tick may change again with the same
        // times and size; such a stamp never matches, so the message is read again next time.
        bool unsettled = false;
        bool operator==(const MessageStamp& o) const {
            return !unsettled && !o.unsettled && info == o.info && backup == o.backup && state == o.state &&
                   letter == o.letter;
        }
    };

private:
    struct Entry {
        MessageStamp stamp;
        JobWrapperPtr job;  // null: the message did not load (tried again when its files change)
    };
    void load();

    QString mFolderName;
    QString mAccountName;
    QString mFolderType;
    JobWrapperList mCachedJobs;
    std::unordered_map<std::string, Entry> mEntries;  // by directory name
    bool mLoaded = false;
};
