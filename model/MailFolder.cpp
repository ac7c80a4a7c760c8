#include "MailFolder.h"

#include "ClientDirWrapper.h"
#include "accounts.h"

namespace {
const char* const gIncomingFolderTypes[] = {"Inbox", "Incoming"};
const char* const gTransferFolderTypes[] = {"Incoming", "Outgoing"};

bool IsOneOf(const QString& type, const char* const (&table)[2]) {
    for (const char* t : table)
        if (type == QLatin1String(t)) return true;
    return false;
}
}  // namespace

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
        mCachedJobs = JobWrapper::jobsForEmail(mAccountName, mFolderType);
        mLoaded = true;
    }
    return mCachedJobs;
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
