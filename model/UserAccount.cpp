/*
 * Converts an account record into Qt strings and folder objects in the constructor, and looks up
 * the password by the identifier kept from it.
 */
#include "UserAccount.h"

#include <cstring>

#include "MailFolder.h"
#include "accounts.h"
#include "credential_store.h"

std::shared_ptr<UserAccount> UserAccount::accountWithNativeInfo(const AccountInfo* info) {
    return std::make_shared<UserAccount>(info);
}

UserAccount::UserAccount(const AccountInfo* info) {
    if (!info) return;
    mAccountEmail = QString::fromUtf8(info->email ? info->email : "");
    mAccountID = QString::fromUtf8(info->account ? info->account : "");
    // Clamped to 0..5, so -1 gives 0 and 7 gives 5; null slots are skipped.
    int n = info->folderCount < 0 ? 0 : (info->folderCount > 5 ? 5 : info->folderCount);
    for (int i = 0; i < n; ++i) {
        if (info->folders[i]) mAccountFolders.push_back(MailFolder::mailFolderWithNativeFolderInfo(info->folders[i], mAccountEmail));
    }
}

QString UserAccount::accountPassword() const {
    char buf[512];
    int rc = CredentialStoreGet(mAccountID.toUtf8().constData(), buf, sizeof buf);
    QString out = rc == 1 ? QString::fromUtf8(buf) : QString();
    // Unlike a plain memset, this wipe is not optimised away before the buffer goes out of scope.
    explicit_bzero(buf, sizeof buf);
    return out;
}
