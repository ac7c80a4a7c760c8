// One service account as the mailbox outline sees it: a snapshot of an account-list record with its
// four mail folders. The password is never copied into the object; accountPassword() asks the
// credential store each time.
#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <vector>

struct AccountInfo;
class MailFolder;

class UserAccount : public QObject {
    Q_OBJECT
public:
    static std::shared_ptr<UserAccount> accountWithNativeInfo(const AccountInfo* info);
    explicit UserAccount(const AccountInfo* info);

    QString userVisibleName() const { return mAccountEmail; }
    QString accountEmail() const { return mAccountEmail; }
    QString accountID() const { return mAccountID; }
    // The stored password of the account identifier; null when the store has none or cannot be reached.
    QString accountPassword() const;
    const std::vector<std::shared_ptr<MailFolder>>& accountFolders() const { return mAccountFolders; }

private:
    QString mAccountEmail;
    QString mAccountID;
    std::vector<std::shared_ptr<MailFolder>> mAccountFolders;
};
