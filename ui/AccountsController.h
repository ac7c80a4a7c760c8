// The accounts window: the registered service accounts by e-mail address, removal of the selected
// accounts, registration of a new (or an existing) account through the registration sheet, and the
// password change of one account through the password sheet. Edits the one shared account list of
// ClientDirWrapper and writes it back to the accounts file; only a registration, and a password that
// works for an account the engine left out at start for want of its password, reach the running engine.
// One instance. Main thread only; Register and ChangePassword run on a thread of their own, and
// while one runs the window's buttons are off and no sheet opens.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

struct AccountList;
struct UserProfile;
class QAbstractButton;
class QLabel;
class QLineEdit;
class QTableView;
class QWidget;
class AccountsTableModel;

class AccountsController : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaximumRegistrationsEverCount = 8;
    static constexpr int kMaximumRegistrationsActiveCount = 5;

    // The one instance, made with the window and sheets of the layouts "AccountsWindow",
    // "RegistrationSheet" and "PasswordChangeSheet" on the first call.
    static AccountsController* sharedAccountsController();

    // The control-server requests and the engine hand-over, replaceable for tests (none restores the
    // real ones: Register, ChangePassword, ClientAddUserAccount).
    using RegisterFn = int (*)(const UserProfile* profile, char* uidBuf, size_t uidCap);
    using ChangePasswordFn = int (*)(const char* uid, const char* password, const char* newPassword);
    using AddUserAccountFn = int (*)(const char* email, const char* account, const char* password, const char* uid);
    static void setRequestFunctions(RegisterFn reg, ChangePasswordFn change, AddUserAccountFn add);

    // The e-mail check before a registration is sent (the text already trimmed).
    static bool isAcceptableEmailAddress(const QString& email);

    QWidget* window() const { return mWindow; }
    QTableView* accountsTable() const { return oAccountsTable; }
    QWidget* registrationSheet() const { return oRegistrationSheet; }
    QWidget* passwordChangeSheet() const { return oPasswordChangeSheet; }
    QAbstractButton* removeButton() const { return oAccountRemoveButton; }
    QAbstractButton* changePasswordButton() const { return oAccountChangePWButton; }
    // True while a registration or password change waits for the control server.
    bool isRequestRunning() const { return mRequestRunning; }

public slots:
    void showWindow();
    // Asks first (Remove / Cancel), since the accounts' mail on this computer goes with them.
    void removeSelectedAccounts();
    static QString removalQuestionHeader(int count);
    static QString removalQuestionText(const QStringList& emails);
    void runModalAccountsPanel();
    void stopModalAccountsPanel(QObject* sender);
    void runModalRegistrationSheet();
    void stopModalRegistrationSheet(QObject* sender);
    void registrationSheetDidEnd(int returnCode);
    void registrationErrorSheetDidEnd();
    void runModalPasswordSheet();
    void stopModalPasswordSheet(QObject* sender);
    void passwordSheetDidEnd(int returnCode);
    void informationAlertDismissed();
    void tableViewSelectionDidChange();

public:
    int numberOfRowsInTableView() const;
    // The e-mail address of the account in that row; null past the end.
    QString tableViewObjectValue(int row) const;
    // True when the engine left the account in that row out at start, the keyring not giving its password,
    // and it has not joined since: the row carries the compose window's mark, and the window says what to do.
    bool isRowNotConnected(int row) const;
    void reloadData();

private:
    AccountsController();
    void awakeFromNib();
    AccountList* list() const;
    void showAlert(bool critical, const QString& title, const QString& message, void (AccountsController::*didEnd)());
    void setRequestRunning(bool running);
    void finishRegistration(int result, const char* uid, const char* email, const char* account, const char* password);
    void finishPasswordChange(int result, const QByteArray& uid, const char* newPassword);

    QTableView* oAccountsTable = nullptr;
    QAbstractButton* oAccountRemoveButton = nullptr;
    QAbstractButton* oAccountChangePWButton = nullptr;
    QAbstractButton* oAccountRegisterButton = nullptr;
    QAbstractButton* oAccountsDoneButton = nullptr;
    QLabel* oNotConnectedExplainText = nullptr;
    QWidget* oRegistrationSheet = nullptr;
    QLineEdit* oEmailText = nullptr;
    QLineEdit* oFirstNameText = nullptr;
    QLineEdit* oLastNameText = nullptr;
    QLineEdit* oPassRepeatText = nullptr;
    QLineEdit* oPassText = nullptr;
    QLabel* oErrorExplainText = nullptr;
    QAbstractButton* oRegistrationOKButton = nullptr;
    QWidget* oPasswordChangeSheet = nullptr;
    QLineEdit* oOldPassText = nullptr;
    QLineEdit* oPassChangeText = nullptr;
    QLineEdit* oPassChangeRepeatText = nullptr;
    QLabel* oPassErrorExplainText = nullptr;

    QWidget* mWindow = nullptr;
    AccountsTableModel* mModel = nullptr;
    bool mRequestRunning = false;
};
