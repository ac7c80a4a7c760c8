// The client directory tree as the model and the windows see it: the client root, the shared account
// list of the accounts file, and every folder, job-directory and job-file path.
//
//   ROOT/kxaccounts.info, ROOT/EMAIL/{Inbox,Sent,Incoming,Outgoing}/ID/..., ROOT//Drafts/ID/...
//
// Locations 0..4 name the folders "Inbox", "Sent", "Incoming", "Outgoing", "Drafts"; a Drafts path ignores
// the e-mail it is given. A path that cannot be formed (a name that is not one plain path component, a
// path beyond 2047 bytes, a location outside 0..4, an account folder without an e-mail) gives a null
// QString; nothing falls back to another folder. Main thread only.
#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <vector>

struct AccountList;
class UserAccount;

class ClientDirWrapper : public QObject {
    Q_OBJECT
public:
    // The one instance, made on first use and kept for the whole run.
    static ClientDirWrapper* sharedInstance();

    // A different root also forgets a loaded account list, so the next accounts() reads the new root's.
    void setRootDirectoryPath(const QString& path);
    QString rootDirectoryPath() const;

    // The account list, loaded on first use (posts kAvailableAccountsChangedNote after each successful
    // load); null without a root or when the file cannot be read (tried again on the next call).
    AccountList* accounts();
    // A new UserAccount per listed account, in list order; empty without a list.
    std::vector<std::shared_ptr<UserAccount>> userAccounts();
    // Forgets the list; the next accounts() loads it again.
    void refreshAccounts();
    // saveAccounts' result (0 success; see accounts.h), -1 without a list.
    int saveAccountsToDisk();
    bool removeAccountDirectoryForEmail(const QString& email);

    // 0..4 for "Inbox", "Sent", "Incoming", "Outgoing", "Drafts" (exact), else 5.
    static int jobLocationForFolderType(const QString& folderType);
    // The folder type of a location, or a null QString.
    static QString folderTypeForJobLocation(int location);

    // ROOT/EMAIL/FOLDER/ID, created with its missing parents when nothing exists there. Null when the path
    // cannot be formed or made, or when something other than a folder is in its place.
    QString jobDirPathForEmail(const QString& email, int location, const QString& jobId);
    // The same path, creating nothing.
    QString jobDirPathWithoutCreating(const QString& email, int location, const QString& jobId) const;
    // ROOT/EMAIL/FOLDER (the e-mail as given; "" for the shared Drafts folder). Creates nothing.
    QString jobDirParentPathForEmail(const QString& email, const QString& folderType) const;
    // ROOT/EMAIL/FOLDER/ID/NAME. Creates nothing.
    QString specialJobFilePathWithName(const QString& name, const QString& email, int location,
                                       const QString& jobId) const;
    QString jobLetterPathForEmail(const QString& email, int location, const QString& jobId) const;
    QString jobDataPathForEmail(const QString& email, int location, const QString& jobId) const;
    QString jobInfoPathForEmail(const QString& email, int location, const QString& jobId) const;
    QString jobFilesPathForEmail(const QString& email, int location, const QString& jobId) const;
    // Deletes the job directory tree; true when it is gone.
    bool removeJobDirForEmail(const QString& email, int location, const QString& jobId);

    ~ClientDirWrapper() override;

private:
    ClientDirWrapper() = default;
    QString mDirectoryPath;
    AccountList* mAccounts = nullptr;
};
