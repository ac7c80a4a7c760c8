// One mail folder of an account (InBox, Sent, Receiving, Sending) or the shared Drafts folder, as the
// mailbox outline sees it. Its messages are loaded on first use and kept: a message added to or removed
// from the directory afterwards shows only in a new folder object.
#pragma once

#include <QObject>
#include <QString>

#include <memory>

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
    int totalMessageCount();
    int unreadMessageCount();
    // ROOT/EMAIL/FOLDER, ROOT//Drafts for the shared Drafts folder; null when it cannot be formed.
    QString folderPath() const;

private:
    QString mFolderName;
    QString mAccountName;
    QString mFolderType;
    JobWrapperList mCachedJobs;
    bool mLoaded = false;
};
