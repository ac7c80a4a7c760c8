#include "AccountsController.h"

#include <QAbstractButton>
#include <QAbstractTableModel>
#include <QDialog>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QTableView>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <utility>

#include "ClientDirWrapper.h"
#include "NotificationHub.h"
#include "accounts.h"
#include "background_task.h"
#include "client_globals.h"
#include "client_main.h"
#include "kxlog.h"
#include "kxresult.h"
#include "layout_loader.h"
#include "localization.h"
#include "modal.h"
#include "requests.h"
#include "user_defaults.h"
#include "table_selection.h"
#include "user_acct.h"
#include "ModelText.h"

namespace {

AccountsController* gSharedController = nullptr;

int DefaultRegister(const UserProfile* p, char* uid, size_t cap) { return Register(p, uid, cap); }

// The requests go through these pointers so that setRequestFunctions can replace them. The two
// server requests copy their pointer before the background work starts.
AccountsController::RegisterFn gRegister = &DefaultRegister;
AccountsController::ChangePasswordFn gChangePassword = &ChangePassword;
AccountsController::AddUserAccountFn gAddUserAccount = &ClientAddUserAccount;

// The looked-up "UnknownError" text carries one integer. It is a resource, but a wrong translation must
// not become a crash, so only the first "%d" is filled in and no other directive is honoured.
QString FormatWithCode(const QString& format, int code) {
    // With the format "Failed (%d)" and code -3 the result is "Failed (-3)". A text without "%d"
    // comes back unchanged.
    QString out = format;
    const int at = out.indexOf(QLatin1String("%d"));
    if (at >= 0) out.replace(at, 2, QString::number(code));
    return out;
}

// The failures of a request that mean the connection to the control server was not made or was lost.
bool IsNetworkFailure(int code) {
    switch (code) {
        case KX_ERROR_SOCKET:
        case KX_ERROR_NETWORK_SENDING:
        case KX_ERROR_NETWORK_RECEIVING:
        case KX_ERROR_SSL_CREATE:
        case KX_ERROR_SSL_HANDSHAKE:
        case KX_ERROR_SSL_SETUP:
        case KX_ERROR_HTTP_STATUS:
        case KX_ERROR_HTTP_NOT_SUPPORTED:
            return true;
        default:
            return false;
    }
}

// The sentence for a network failure: a connection that was made and then dropped reads differently
// from one that was never made.
QString NetworkFailureText(int code) {
    if (code == KX_ERROR_NETWORK_SENDING || code == KX_ERROR_NETWORK_RECEIVING) return Localized("ConnectionLostError");
    return Localized("NetworkError");
}

// The sentence for a request the client refused to send, or a server refusal a retry cannot mend; empty
// for the codes the callers word themselves.
QString LocalRefusalText(int code) {
    if (code == KX_ERROR_VALUE_TOO_LONG) return Localized("PasswordTooLongExplain");
    if (code == KX_ERROR_INVALID_REQUEST_VALUE) return Localized("UnsendableCharacterText");
    return {};
}

// What a failed write of the accounts file means for the user (saveAccounts' code); empty for success.
QString SaveFailureText(int code, const char* whatHappened) {
    if (code == 0) return {};
    // whatHappened is a key for Localized and gives the first sentence, saying what did succeed.
    // The second says what was not stored: code -3 stands for the password, every other failure
    // for the file.
    QString text = Localized(whatHappened) + QLatin1Char(' ');
    if (code == -3) text += Localized("PasswordNotStoredText");
    else text += Localized("AccountsFileNotWrittenText");
    return text;
}

// What a failed write of the accounts file means for an account the engine serves from now on: one
// sentence, empty for success.
QString RegistrationNotSavedText(int code) {
    if (code == 0) return {};
    return code == -3 ? Localized("AccountServedPasswordNotStoredText") : Localized("AccountServedNotSavedText");
}

// The limit is in UTF-8 bytes, not characters: a password of ten "é" counts as 20.
bool TooLongPassword(const QString& password) { return size_t(password.toUtf8().size()) > kMaxPasswordBytes; }

// A request value cannot carry a line break; a name is one line of printable text.
bool HoldsLineBreak(const QString& text) {
    return text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n'));
}
// Format characters such as the zero-width space are invisible in the field, so they are refused
// along with control characters and the Unicode line separators. Only names are held to this;
// passwords are checked for line breaks alone.
bool HoldsControlCharacter(const QString& text) {
    for (const QChar c : text)
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format ||
            c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            return true;
    return false;
}

// The mark of an account the engine left out for want of its password, the compose window's own.
QString NotConnectedMark() { return Localized("SenderNotConnectedMark"); }
QString NotConnectedExplanation() { return Localized("AccountNotConnectedExplain").arg(NotConnectedMark()); }

void ClearFields(std::initializer_list<QLineEdit*> fields) {
    for (QLineEdit* f : fields)
        if (f) f->clear();
}

// Typed passwords are wiped from the temporary byte copies the requests need.
struct Utf8 {
    explicit Utf8(const QString& s) : bytes(s.toUtf8()) {}
    ~Utf8() {
        // data() detaches a shared QByteArray first, so the wipe reaches the real bytes only while
        // this object is their sole owner. Do not hand out copies of bytes.
        if (!bytes.isEmpty()) explicit_bzero(bytes.data(), size_t(bytes.size()));
    }
    const char* c() const { return bytes.constData(); }
    QByteArray bytes;
};

void Wipe(std::string& s) {
    if (!s.empty()) explicit_bzero(s.data(), s.size());
}

// What a request thread needs of the sheet, copied before the sheet's fields change again; the passwords
// are wiped when the last holder lets go.
struct RegistrationTexts {
    std::string first, last, password, email, account;
    ~RegistrationTexts() { Wipe(password); }
};
struct PasswordTexts {
    std::string current, next;
    ~PasswordTexts() {
        Wipe(current);
        Wipe(next);
    }
};
// The intermediate byte array is wiped on return, which leaves the returned string as the only
// UTF-8 copy the caller has to look after.
std::string Copy(const QString& text) {
    const Utf8 bytes(text);
    return std::string(bytes.c(), size_t(bytes.bytes.size()));
}

}  // namespace

class AccountsTableModel final : public QAbstractTableModel {
public:
    explicit AccountsTableModel(AccountsController* c) : QAbstractTableModel(c), mC(c) {}
    int rowCount(const QModelIndex& p) const override { return p.isValid() ? 0 : mC->numberOfRowsInTableView(); }
    int columnCount(const QModelIndex& p) const override { return p.isValid() ? 0 : 1; }
    QVariant data(const QModelIndex& i, int role) const override {
        if (!i.isValid()) return {};
        // An account the engine left out is shown with the mark the compose window gives it, and says
        // what to do about it.
        if (role == Qt::DisplayRole) {
            const QString email = mC->tableViewObjectValue(i.row());
            return mC->isRowNotConnected(i.row()) ? email + QLatin1Char(' ') + NotConnectedMark() : email;
        }
        if (role == Qt::ToolTipRole && mC->isRowNotConnected(i.row())) return NotConnectedExplanation();
        return {};
    }
    QVariant headerData(int, Qt::Orientation o, int role) const override {
        if (o != Qt::Horizontal || role != Qt::DisplayRole) return {};
        return Localized("E-mail Address");
    }
    void reset() {
        beginResetModel();
        endResetModel();
    }

private:
    AccountsController* mC;
};

// A null argument restores the real function, so calling this with three nulls undoes all
// replacements.
void AccountsController::setRequestFunctions(RegisterFn reg, ChangePasswordFn change, AddUserAccountFn add) {
    gRegister = reg ? reg : &DefaultRegister;
    gChangePassword = change ? change : &ChangePassword;
    gAddUserAccount = add ? add : &ClientAddUserAccount;
}

AccountsController* AccountsController::sharedAccountsController() {
    if (!gSharedController) {
        // The pointer is stored before awakeFromNib runs, so a nested call during loading would
        // get this same object and not start a second one.
        gSharedController = new AccountsController();
        gSharedController->awakeFromNib();
    }
    return gSharedController;
}

AccountsController::AccountsController() = default;

void AccountsController::awakeFromNib() {
    mWindow = LoadLayoutNamed(QStringLiteral("AccountsWindow"));
    oRegistrationSheet = LoadLayoutNamed(QStringLiteral("RegistrationSheet"), mWindow);
    oPasswordChangeSheet = LoadLayoutNamed(QStringLiteral("PasswordChangeSheet"), mWindow);
    mModel = new AccountsTableModel(this);
    if (mWindow) {
        oAccountsTable = LayoutOutlet<QTableView>(mWindow, "oAccountsTable");
        oAccountRemoveButton = LayoutOutlet<QAbstractButton>(mWindow, "oAccountRemoveButton");
        oAccountChangePWButton = LayoutOutlet<QAbstractButton>(mWindow, "oAccountChangePWButton");
        oNotConnectedExplainText = LayoutOutlet<QLabel>(mWindow, "oNotConnectedExplainText");
        if (oAccountRemoveButton)
            connect(oAccountRemoveButton, &QAbstractButton::clicked, this, &AccountsController::removeSelectedAccounts);
        if (oAccountChangePWButton)
            connect(oAccountChangePWButton, &QAbstractButton::clicked, this, &AccountsController::runModalPasswordSheet);
        if (auto* b = oAccountRegisterButton = LayoutOutlet<QAbstractButton>(mWindow, "oAccountRegisterButton"))
            connect(b, &QAbstractButton::clicked, this, &AccountsController::runModalRegistrationSheet);
        if (auto* b = oAccountsDoneButton = LayoutOutlet<QAbstractButton>(mWindow, "oAccountsDoneButton"))
            connect(b, &QAbstractButton::clicked, this, [this, b] {
                if (IsInModalRun()) stopModalAccountsPanel(b);
                else mWindow->hide();
            });
    }
    if (oAccountsTable) {
        oAccountsTable->setModel(mModel);
        oAccountsTable->horizontalHeader()->setStretchLastSection(true);
        connect(oAccountsTable->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                &AccountsController::tableViewSelectionDidChange);
    }
    if (QWidget* s = oRegistrationSheet) {
        oEmailText = LayoutOutlet<QLineEdit>(s, "oEmailText");
        oFirstNameText = LayoutOutlet<QLineEdit>(s, "oFirstNameText");
        oLastNameText = LayoutOutlet<QLineEdit>(s, "oLastNameText");
        oPassRepeatText = LayoutOutlet<QLineEdit>(s, "oPassRepeatText");
        oPassText = LayoutOutlet<QLineEdit>(s, "oPassText");
        oErrorExplainText = LayoutOutlet<QLabel>(s, "oErrorExplainText");
        oRegistrationOKButton = LayoutOutlet<QAbstractButton>(s, "oRegistrationOKButton");
        for (const char* name : {"oRegistrationOKButton", "oRegistrationCancelButton"})
            if (auto* b = LayoutOutlet<QAbstractButton>(s, name))
                connect(b, &QAbstractButton::clicked, this, [this, b] { stopModalRegistrationSheet(b); });
        // Escape or the close box ends the sheet like its cancel button.
        if (auto* d = qobject_cast<QDialog*>(s))
            connect(d, &QDialog::rejected, this, [this] { stopModalRegistrationSheet(nullptr); });
    }
    if (QWidget* s = oPasswordChangeSheet) {
        oOldPassText = LayoutOutlet<QLineEdit>(s, "oOldPassText");
        oPassChangeText = LayoutOutlet<QLineEdit>(s, "oPassChangeText");
        oPassChangeRepeatText = LayoutOutlet<QLineEdit>(s, "oPassChangeRepeatText");
        oPassErrorExplainText = LayoutOutlet<QLabel>(s, "oPassErrorExplainText");
        for (const char* name : {"oPasswordOKButton", "oPasswordCancelButton"})
            if (auto* b = LayoutOutlet<QAbstractButton>(s, name))
                connect(b, &QAbstractButton::clicked, this, [this, b] { stopModalPasswordSheet(b); });
        if (auto* d = qobject_cast<QDialog*>(s))
            connect(d, &QDialog::rejected, this, [this] { stopModalPasswordSheet(nullptr); });
    }
    tableViewSelectionDidChange();
}

AccountList* AccountsController::list() const { return ClientDirWrapper::sharedInstance()->accounts(); }

int AccountsController::numberOfRowsInTableView() const {
    AccountList* l = list();
    return l ? l->count : 0;
}

QString AccountsController::tableViewObjectValue(int row) const {
    AccountList* l = list();
    // The row is checked against the current list, since the view may still ask for a row that has
    // just gone. The answer is then an empty value.
    if (!l || row < 0 || row >= l->count || !l->accounts[row]) return {};
    return QString::fromUtf8(l->accounts[row]->email);
}

bool AccountsController::isRowNotConnected(int row) const {
    AccountList* l = list();
    if (!l || row < 0 || row >= l->count || !l->accounts[row] || !l->accounts[row]->account) return false;
    return ClientIsAccountLeftOut(l->accounts[row]->account) == 1;
}

void AccountsController::reloadData() {
    if (mModel) mModel->reset();
    bool anyNotConnected = false;
    for (int r = 0; r < numberOfRowsInTableView() && !anyNotConnected; ++r) anyNotConnected = isRowNotConnected(r);
    if (oNotConnectedExplainText) {
        oNotConnectedExplainText->setText(anyNotConnected ? NotConnectedExplanation() : QString());
        oNotConnectedExplainText->setVisible(anyNotConnected);
    }
    tableViewSelectionDidChange();
}

void AccountsController::tableViewSelectionDidChange() {
    const int n = int(SelectedRows(oAccountsTable).size());
    // Removal works on one or more rows, a password change on exactly one. With two rows selected,
    // Remove is on and Change Password is off.
    if (oAccountRemoveButton) oAccountRemoveButton->setEnabled(n >= 1 && !mRequestRunning);
    if (oAccountChangePWButton) oAccountChangePWButton->setEnabled(n == 1 && !mRequestRunning);
}

void AccountsController::setRequestRunning(bool running) {
    // While the control server is asked, the list stays as the request found it and no second request
    // starts: every button that would change either is off.
    mRequestRunning = running;
    if (oAccountRegisterButton) oAccountRegisterButton->setEnabled(!running);
    if (oAccountsDoneButton) oAccountsDoneButton->setEnabled(!running);
    if (mWindow) {
        if (running) mWindow->setCursor(Qt::BusyCursor);
        else mWindow->unsetCursor();
    }
    // Runs last because it reads mRequestRunning: it switches the two selection buttons off during
    // a request and, afterwards, back to what the selection allows.
    tableViewSelectionDidChange();
}

void AccountsController::showWindow() {
    // Which accounts the engine serves may have changed since the window was last shown.
    reloadData();
    MakeKeyAndOrderFront(mWindow);
}

void AccountsController::runModalAccountsPanel() { RunModalForWindow(mWindow); }

void AccountsController::stopModalAccountsPanel(QObject* sender) {
    StopModal(ButtonTag(sender));
    if (mWindow) mWindow->hide();
}

void AccountsController::informationAlertDismissed() { MakeKeyAndOrderFront(mWindow); }

void AccountsController::showAlert(bool critical, const QString& title, const QString& message,
                                   void (AccountsController::*didEnd)()) {
    ShowAlertSheet(mWindow, critical ? AlertStyle::Critical : AlertStyle::Informational, title, message,
                   [this, didEnd] {
                       // The follow-up step runs before the window is brought to the front. A step
                       // that opens another sheet must therefore defer it, as
                       // registrationErrorSheetDidEnd does.
                       if (didEnd) (this->*didEnd)();
                       informationAlertDismissed();
                   });
}

// ---- removal -------------------------------------------------------------------------------------------------

void AccountsController::removeSelectedAccounts() {
    if (mRequestRunning) return;
    AccountList* l = list();
    QStringList emails;
    for (int r : SelectedRows(oAccountsTable))
        if (l && r < l->count && l->accounts[r]) emails << QString::fromUtf8(l->accounts[r]->email);
    // Removing deletes the account's mail on this computer for good: never without asking.
    if (!emails.isEmpty() && !AskConfirmation(mWindow, removalQuestionHeader(emails.size()), removalQuestionText(emails),
                                              Localized("Remove")))
        return;
    ClientDirWrapper* dir = ClientDirWrapper::sharedInstance();
    for (const QString& e : emails) {
        removeAccountByEmail(l, e.toUtf8().constData());
        dir->removeAccountDirectoryForEmail(e);
    }
    const int saved = dir->saveAccountsToDisk();
    reloadData();
    NotificationHub::defaultHub().post(QString::fromLatin1(kAvailableAccountsChangedNote), this);
    if (saved != 0 && !emails.isEmpty())
        showAlert(true, Localized("Error"), Localized("RemovalNotSavedText"), nullptr);
}

QString AccountsController::removalQuestionHeader(int count) {
    return count == 1 ? Localized("Remove Account?") : Localized("Remove Accounts?");
}

QString AccountsController::removalQuestionText(const QStringList& emails) {
    QStringList shown;
    for (const QString& email : emails) shown << model_text::ShownText(email);
    if (shown.size() == 1)
        return Localized("RemoveAccountQuestion").arg(shown.first());
    return Localized("RemoveAccountsQuestion").arg(shown.join(QStringLiteral(", ")));
}

// ---- registration --------------------------------------------------------------------------------------------

void AccountsController::runModalRegistrationSheet() {
    if (mRequestRunning) return;
    const long registrations = UserDefaultInteger("RegistrationCount");
    const int count = numberOfRowsInTableView();
    // Reaching a maximum already refuses: "greater than maximum - 1" means "maximum or more".
    // Removing an account does not lower RegistrationCount, so the first limit also counts
    // accounts that are gone.
    if (registrations > kMaximumRegistrationsEverCount - 1 || count > kMaximumRegistrationsActiveCount - 1) {
        showAlert(true, Localized("Sorry"), Localized("You can't register more accounts!"), nullptr);
        return;
    }
    BeginSheet(oRegistrationSheet, mWindow, [this](int code) { registrationSheetDidEnd(code); });
}

// Tag 1 is the OK button; any other tag skips the checks and ends the sheet. The checks run in
// order and the first one that fails supplies the message.
void AccountsController::stopModalRegistrationSheet(QObject* sender) {
    const int tag = ButtonTag(sender);
    if (tag == 1) {
        const char* problem = nullptr;
        // Blanks around a pasted address are not part of it; what is sent and kept is the trimmed text.
        const QString email = oEmailText ? oEmailText->text().trimmed() : QString();
        // The trimmed text is written back because registrationSheetDidEnd reads the address from
        // the field again. Without this the untrimmed text would be sent.
        if (oEmailText && email != oEmailText->text()) oEmailText->setText(email);
        // This condition also catches missing fields, so the branches after it can use the four
        // pointers without testing them.
        if (email.isEmpty() || !oFirstNameText || oFirstNameText->text().isEmpty() || !oLastNameText ||
            oLastNameText->text().isEmpty() || !oPassRepeatText || oPassRepeatText->text().isEmpty() ||
            !oPassText || oPassText->text().isEmpty())
            problem = "EmptyFieldsExplain";
        else if (!isAcceptableEmailAddress(email))
            problem = "InvalidEmailExplain";
        else if (CheckRedundantAccount(list(), email.toUtf8().constData()) == 1)
            problem = "DuplicateAccountExplain";
        else if (TooLongPassword(oPassText->text()))
            problem = "PasswordTooLongExplain";
        else if (HoldsControlCharacter(oFirstNameText->text()) || HoldsControlCharacter(oLastNameText->text()) ||
                 HoldsLineBreak(oPassText->text()))
            problem = "UnsendableCharacterText";
        else if (oPassRepeatText->text() != oPassText->text())
            problem = "PasswordNotMatchExplain";
        if (problem) {
            if (oErrorExplainText) oErrorExplainText->setText(Localized(problem));
            // Returning before EndSheet keeps the sheet open with the typed texts in place.
            return;
        }
    }
    if (oErrorExplainText) oErrorExplainText->clear();
    EndSheet(oRegistrationSheet, tag);
    MakeKeyAndOrderFront(mWindow);
}

void AccountsController::registrationSheetDidEnd(int returnCode) {
    if (returnCode != 1) {
        DBG(20, "New account creation canceled.\n");
        // Only the passwords are cleared; the name and address are still there when the sheet is
        // opened again.
        ClearFields({oPassText, oPassRepeatText});
        if (oRegistrationSheet) oRegistrationSheet->hide();
        return;
    }
    if (!oFirstNameText || !oLastNameText || !oPassText || !oEmailText) return;  // a broken layout
    // Shared by the request and the function that handles its result, so the texts live until both
    // are done and the password is wiped with the last of them.
    auto texts = std::make_shared<RegistrationTexts>();
    texts->first = Copy(oFirstNameText->text());
    texts->last = Copy(oLastNameText->text());
    texts->password = Copy(oPassText->text());
    texts->email = Copy(oEmailText->text());
    texts->account = Copy(oEmailText->text() + QStringLiteral("/PC"));
    if (oRegistrationSheet) oRegistrationSheet->hide();
    // Set before the request starts and taken back when its result arrives, so no click in between
    // can change the list.
    setRequestRunning(true);
    // The pointer is copied here so that the background work does not read the global, which
    // setRequestFunctions may change meanwhile.
    const RegisterFn request = gRegister;
    using Outcome = std::pair<int, std::string>;
    RunInBackground<Outcome>(
        this,
        [request, texts] {
            // The profile holds pointers into texts, which the captured shared pointer keeps alive
            // for the whole request.
            UserProfile profile{};
            profile.firstName = texts->first.c_str();
            profile.lastName = texts->last.c_str();
            profile.password = texts->password.c_str();
            profile.email = texts->email.c_str();
            profile.account = texts->account.c_str();
            profile.gender = "M";
            profile.workPhone = profile.homePhone = profile.cellPhone = profile.homeAddr1 = profile.homeAddr2 = "";
            profile.city = profile.state = profile.zip = profile.country = "";
            char uid[256] = "";
            const int result = request(&profile, uid, sizeof uid);
            // The uid is copied into a string because the buffer ends with this function.
            return Outcome(result, std::string(uid));
        },
        [this, texts](Outcome outcome) {
            // Has to come before finishRegistration: its error path reopens the registration
            // sheet, which runModalRegistrationSheet refuses while a request is marked as running.
            setRequestRunning(false);
            finishRegistration(outcome.first, outcome.second.c_str(), texts->email.c_str(), texts->account.c_str(),
                               texts->password.c_str());
        });
}

void AccountsController::finishRegistration(int result, const char* uid, const char* email, const char* account,
                                            const char* password) {
    DBG(20, "register return %d\n", result);
    bool success = result == KX_SVR_RET_OK || result == KX_SVR_RET_ACCOUNT_EXISTS;
    if (result == KX_SVR_RET_OK) DBG(20, "register successful\n");
    if (result == KX_SVR_RET_ACCOUNT_EXISTS) DBG(20, "add existing account successful\n");
    int code = result;
    QString notSaved;
    bool notSetUp = false;
    if (success) {
        AccountList* l = list();
        const int before = l ? l->count : 0;
        // The list checks that the e-mail can name the account's folder; only an account it took goes
        // to the engine, which makes that folder. One it refused is a failure, not a welcome.
        const int appended = appendAccount(l, account, email, password, uid);
        if (appended == 0) {
            // The engine makes the account's folders as it takes it. An account it did not take has no
            // folders to show and gets no mail in this run: it is not listed as if it worked, and the
            // user adds it again (the registration at the service stands) once the cause is mended.
            const int added = gAddUserAccount(email, account, password, uid);
            if (added != 0) {
                DBG(40, "the engine did not take the registered account (%d)\n", added);
                removeAccountByEmail(l, email);
                reloadData();
                success = false;
                notSetUp = true;
            } else {
                reloadData();
                notSaved = RegistrationNotSavedText(saveAccounts(l));
                if (l->count > before)
                    SetUserDefaultInteger("RegistrationCount", UserDefaultInteger("RegistrationCount") + 1);
            }
        } else {
            DBG(40, "registered account could not be added to the list (%d)\n", appended);
            success = false;
            code = appended;
        }
    }
    QString title, message;
    if (success && !notSaved.isEmpty()) {
        // The account is served in this run, but the file or the keyring did not take it: no welcome.
        DBG(40, "registered account could not be saved\n");
        title = Localized("Error");
        message = notSaved;
    } else if (success) {
        title = Localized("Welcome!");
        message = Localized("WelcomeText");
    } else if (notSetUp) {
        DBG(40, "registered account could not be set up on this computer\n");
        title = Localized("Error");
        message = Localized("AccountNotSetUpText");
    } else if (IsNetworkFailure(code)) {
        DBG(40, "registration failed because of network error\n");
        title = Localized("Error");
        message = NetworkFailureText(code);
    } else if (code == KX_SVR_RET_PASSWD_ERR) {
        DBG(40, "wrong account or password\n");
        title = Localized("Error");
        message = Localized("PasswordError");
    } else if (!LocalRefusalText(code).isEmpty()) {
        DBG(40, "registration refused before sending (%d)\n", code);
        title = Localized("Error");
        message = LocalRefusalText(code);
    } else {
        title = Localized("Error");
        message = FormatWithCode(Localized("UnknownError"), code);
        DBG(40, "%s", message.toUtf8().constData());
    }
    if (oRegistrationSheet) oRegistrationSheet->hide();
    if (success) {
        ClearFields({oPassText, oPassRepeatText});
        showAlert(!notSaved.isEmpty(), title, message, nullptr);
        NotificationHub::defaultHub().post(QString::fromLatin1(kAvailableAccountsChangedNote), this);
    } else {
        showAlert(true, title, message, &AccountsController::registrationErrorSheetDidEnd);
    }
}

bool AccountsController::isAcceptableEmailAddress(const QString& email) {
    // One '@' with text before it, a dot inside the domain, and nothing that could not stand in an
    // address: no blanks, no control or format characters (the address also names a folder and goes into
    // requests and the accounts file).
    const qsizetype at = email.indexOf(QLatin1Char('@'));
    if (at <= 0 || email.indexOf(QLatin1Char('@'), at + 1) >= 0) return false;
    // The account list must keep what the service registers: whatever it would refuse (an address that
    // cannot name the account's folder, begins with a dot, or makes an identifier too long for the
    // account's record) is refused here, by the list's own check, before anything is sent.
    if (IsStorableAccountEmail(email.toUtf8().constData()) != 1) return false;
    const QString domain = email.mid(at + 1);
    const qsizetype dot = domain.indexOf(QLatin1Char('.'));
    if (dot <= 0 || domain.endsWith(QLatin1Char('.')) || domain.contains(QLatin1String(".."))) return false;
    for (const QChar c : email) {
        if (c.isSpace() || c.category() == QChar::Other_Control || c.category() == QChar::Other_Format) return false;
    }
    return true;
}

void AccountsController::registrationErrorSheetDidEnd() {
    // The zero timer reopens the sheet from the event loop, after the alert's end handler has
    // returned and the window has been brought forward.
    QTimer::singleShot(0, this, &AccountsController::runModalRegistrationSheet);
}

// ---- password change -----------------------------------------------------------------------------------------

void AccountsController::runModalPasswordSheet() {
    if (mRequestRunning) return;
    // Unlike the registration sheet, this one opens empty each time, as it holds nothing but
    // passwords.
    for (QLineEdit* f : {oOldPassText, oPassChangeText, oPassChangeRepeatText})
        if (f) f->clear();
    if (oPassErrorExplainText) oPassErrorExplainText->clear();
    BeginSheet(oPasswordChangeSheet, mWindow, [this](int code) { passwordSheetDidEnd(code); });
}

// Follows the same pattern as the registration sheet: tag 1 runs the checks, and a problem leaves
// the sheet open. The length limit is applied to the new password only.
void AccountsController::stopModalPasswordSheet(QObject* sender) {
    const int tag = ButtonTag(sender);
    if (tag == 1) {
        const char* problem = nullptr;
        if (!oOldPassText || oOldPassText->text().isEmpty() || !oPassChangeText ||
            oPassChangeText->text().isEmpty() || !oPassChangeRepeatText || oPassChangeRepeatText->text().isEmpty())
            problem = "EmptyFieldsExplain";
        else if (TooLongPassword(oPassChangeText->text()))
            problem = "PasswordTooLongExplain";
        else if (HoldsLineBreak(oOldPassText->text()) || HoldsLineBreak(oPassChangeText->text()))
            problem = "UnsendableCharacterText";
        else if (oPassChangeRepeatText->text() != oPassChangeText->text())
            problem = "PasswordNotMatchExplain";
        if (problem) {
            if (oPassErrorExplainText) oPassErrorExplainText->setText(Localized(problem));
            return;
        }
    }
    if (oPassErrorExplainText) oPassErrorExplainText->clear();
    EndSheet(oPasswordChangeSheet, tag);
    MakeKeyAndOrderFront(mWindow);
}

void AccountsController::passwordSheetDidEnd(int returnCode) {
    if (returnCode != 1) {
        ClearFields({oOldPassText, oPassChangeText, oPassChangeRepeatText});
        if (oPasswordChangeSheet) oPasswordChangeSheet->hide();
        return;
    }
    AccountList* l = list();
    const QList<int> rows = SelectedRows(oAccountsTable);
    // The selection is checked again against the current list; anything but one row inside it
    // gives null, which is reported as a failure below.
    AccountInfo* a = (l && rows.size() == 1 && rows.first() < l->count) ? l->accounts[rows.first()] : nullptr;
    if (!oOldPassText || !oPassChangeText) return;  // a broken layout
    auto texts = std::make_shared<PasswordTexts>();
    texts->current = Copy(oOldPassText->text());
    texts->next = Copy(oPassChangeText->text());
    // The fields are emptied as soon as the copies exist, so the passwords do not stay in the
    // hidden sheet while the request runs.
    ClearFields({oOldPassText, oPassChangeText, oPassChangeRepeatText});
    if (oPasswordChangeSheet) oPasswordChangeSheet->hide();
    if (!a || !a->uid) {
        // Nothing is sent without a user id. The empty uid matches no account, so
        // finishPasswordChange ends in its failure alert.
        finishPasswordChange(KX_ERROR_UNKNOWN_ERROR, QByteArray(), texts->next.c_str());
        return;
    }
    // A copy of the id, not a pointer to the entry: it stays valid even if the list changes before
    // the result arrives.
    const QByteArray uid(a->uid);
    setRequestRunning(true);
    const ChangePasswordFn request = gChangePassword;
    RunInBackground<int>(
        this, [request, uid, texts] { return request(uid.constData(), texts->current.c_str(), texts->next.c_str()); },
        [this, uid, texts](int result) {
            setRequestRunning(false);
            finishPasswordChange(result, uid, texts->next.c_str());
        });
}

void AccountsController::finishPasswordChange(int result, const QByteArray& uid, const char* newPassword) {
    DBG(20, "ChangePassword return %d\n", result);
    // The account is looked up again by its user id: the list is the one the request started from, but
    // the row may point elsewhere by now.
    AccountList* l = list();
    AccountInfo* a = nullptr;
    for (int i = 0; l && !uid.isEmpty() && i < l->count; ++i)
        if (l->accounts[i] && l->accounts[i]->uid && uid == l->accounts[i]->uid) {
            a = l->accounts[i];
            break;
        }
    char* copy = (a && result == KX_SVR_RET_OK) ? strdup(newPassword) : nullptr;
    if (copy) {
        DBG(20, "ChangePassword successful\n");
        if (a->password) {
            explicit_bzero(a->password, strlen(a->password));
            free(a->password);
        }
        a->password = copy;
        const QString notSaved = SaveFailureText(saveAccounts(l), "PasswordChangedText");
        // An account the engine left out at start for want of its password joins it now, the way a
        // registration does: the password has just worked at the server.
        QString joined;
        bool notJoined = false;
        if (a->account && ClientIsAccountLeftOut(a->account)) {
            const int added = gAddUserAccount(a->email, a->account, copy, a->uid);
            if (added == 0) {
                DBG(20, "left-out account joins the engine\n");
                ClientAddDiskScanReminder();  // its waiting messages go out at the next pass
                // The text says it is checked for new messages: it is, at the engine's next pass, not
                // only once its poll interval has passed.
                ClientGuiCheckAccountMails();
                joined = Localized("AccountNowServedText");
                reloadData();  // its mark goes
                NotificationHub::defaultHub().post(QString::fromLatin1(kAvailableAccountsChangedNote), this);
            } else {
                DBG(40, "the engine did not take the left-out account (%d)\n", added);
                joined = Localized("AccountStillNotServedText");
                notJoined = true;
            }
        }
        const auto withJoined = [&joined](const QString& text) {
            return joined.isEmpty() ? text : text + QLatin1Char(' ') + joined;
        };
        if (notSaved.isEmpty() && !notJoined)
            showAlert(false, Localized("Success."), withJoined(Localized("Your password has been changed.")), nullptr);
        else
            showAlert(true, Localized("Error"),
                      withJoined(notSaved.isEmpty() ? Localized("Your password has been changed.") : notSaved), nullptr);
    } else {
        DBG(20, "ChangePassword failed\n");
        showAlert(true, Localized("Error"),
                  IsNetworkFailure(result)                  ? NetworkFailureText(result)
                  : !LocalRefusalText(result).isEmpty()     ? LocalRefusalText(result)
                                                            : Localized("Your password could not be changed. Please make sure you are entering the correct "
                                  "old password."),
                  nullptr);
    }
}
