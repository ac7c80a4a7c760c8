// The accounts window: limits, sheet checks, registration, removal and password change.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTableView>
#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <cstring>
#include <mutex>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "AccountsController.h"
#include "ClientDirWrapper.h"
#include "NotificationHub.h"
#include "accounts.h"
#include "client_globals.h"
#include "client_main.h"
#include "credential_store.h"
#include "user_acct.h"
#include "kxsettings.h"
#include "localization.h"
#include "modal.h"
#include "requests.h"
#include "user_defaults.h"
#include "ui_test_util.h"

namespace {

QString MakeTempDir() { return ui_test::MakeTempDir("qb-ui-accounts-"); }

// Registered during static initialisation, before RUN_ALL_TESTS sets the environments up.
// GoogleTest owns the object and deletes it; the variable only gives the call a place to run.
const auto* gEnv = ::testing::AddGlobalTestEnvironment(new ui_test::AppEnvironment("qb-ui-accounts-env-"));

// What the fake control server and engine saw.
struct Calls {
    // What the fakes answer. 1000 stands for a new account or a changed password, -1060 for an
    // existing account that gets added; both end in a welcome. An addResult of 0 means the engine
    // took the account.
    int registerResult = 1000;
    int changeResult = 1000;
    int addResult = 0;
    // The two request fakes fill their fields on the request's thread without a lock, so a test
    // reads them only after Click or WaitForAnswer has seen the request end.
    int registers = 0, changes = 0, adds = 0;
    std::string email, account, password, firstName, gender, uid, oldPass, newPass;
} gCalls;

// A request held until the test lets it go, to look at the window while it waits.
std::mutex gHoldMutex;
std::condition_variable gHoldChanged;
bool gHold = false;
bool gHeld = false;
void WaitWhileHeld() {
    std::unique_lock<std::mutex> lock(gHoldMutex);
    gHeld = gHold;
    gHoldChanged.notify_all();
    gHoldChanged.wait_for(lock, std::chrono::seconds(120), [] { return !gHold; });
    gHeld = false;
}

// Waits before touching gCalls, so nothing is recorded while the request is held. The profile's
// strings are copied and stay readable after the call. The user id is written only for the two
// results that yield an account, and it is built from the counter: the first call after a reset
// gives "uid-1".
int FakeRegister(const UserProfile* p, char* uid, size_t cap) {
    WaitWhileHeld();
    ++gCalls.registers;
    gCalls.email = p->email;
    gCalls.account = p->account;
    gCalls.password = p->password;
    gCalls.firstName = p->firstName;
    gCalls.gender = p->gender;
    if (gCalls.registerResult == 1000 || gCalls.registerResult == -1060) snprintf(uid, cap, "uid-%d", gCalls.registers);
    return gCalls.registerResult;
}
int FakeChange(const char* uid, const char* oldPass, const char* newPass) {
    WaitWhileHeld();
    ++gCalls.changes;
    gCalls.uid = uid;
    gCalls.oldPass = oldPass;
    gCalls.newPass = newPass;
    return gCalls.changeResult;
}
// Stands in for handing an account to the engine. It ignores the hold, and its counter, kept apart
// from registers, lets a test tell "the server accepted it" from "the engine was given it".
int FakeAdd(const char*, const char*, const char*, const char*) {
    ++gCalls.adds;
    return gCalls.addResult;
}

class AccountsWindow : public ::testing::Test {
protected:
    void SetUp() override {
        gCalls = Calls{};
        AccountsController::setRequestFunctions(&FakeRegister, &FakeChange, &FakeAdd);
        root = MakeTempDir();
        ClientDirWrapper::sharedInstance()->setRootDirectoryPath(root);
        ASSERT_NE(list(), nullptr);
        KXSettingRemove("RegistrationCount");
        c = AccountsController::sharedAccountsController();
        c->reloadData();
        c->showWindow();
        notes = 0;
        observer = ScopedObserver(kAvailableAccountsChangedNote, c, [this](const Notification&) { ++notes; });
    }
    void TearDown() override {
        while (QMessageBox* box = alert()) box->button(QMessageBox::Ok) ? box->button(QMessageBox::Ok)->click()
                                                                        : box->buttons().first()->click();
        QCoreApplication::processEvents();
        if (IsSheetOpen(c->registrationSheet())) EndSheet(c->registrationSheet(), 0);
        if (IsSheetOpen(c->passwordChangeSheet())) EndSheet(c->passwordChangeSheet(), 0);
    }
    AccountList* list() { return ClientDirWrapper::sharedInstance()->accounts(); }
    void addAccounts(int n) {
        for (int i = 0; i < n; ++i) {
            const std::string e = "user" + std::to_string(i) + "@example.org";
            ASSERT_EQ(appendAccount(list(), (e + "/PC").c_str(), e.c_str(), "pw", ("u" + std::to_string(i)).c_str()), 0);
        }
        c->reloadData();
    }
    QMessageBox* alert() {
        for (QMessageBox* b : c->window()->findChildren<QMessageBox*>())
            if (b->isVisible()) return b;
        return nullptr;
    }
    // Reads the visible alert and dismisses it.
    std::pair<QString, QString> takeAlert() {
        QMessageBox* b = alert();
        if (!b) return {};
        std::pair<QString, QString> texts{b->text(), b->informativeText()};
        EXPECT_EQ(b->buttons().size(), 1);
        EXPECT_EQ(b->buttons().first()->text(), QString("OK"));
        b->buttons().first()->click();
        QCoreApplication::processEvents();
        return texts;
    }
    // Clicks the button and lets the request it may start come back (bounded in rounds).
    void Click(QAbstractButton* b) {
        b->click();
        WaitForAnswer();
        EXPECT_FALSE(c->isRequestRunning());
    }
    // Lets the answer of a running request land; the minute's limit only ends a test that hangs.
    void WaitForAnswer() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (c->isRequestRunning() && std::chrono::steady_clock::now() < end) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            if (c->isRequestRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    template <typename T>
    T* reg(const char* name) { return c->registrationSheet()->findChild<T*>(name); }
    template <typename T>
    T* pw(const char* name) { return c->passwordChangeSheet()->findChild<T*>(name); }
    void fillRegistration(const QString& email, const QString& pass, const QString& repeat) {
        reg<QLineEdit>("oEmailText")->setText(email);
        reg<QLineEdit>("oFirstNameText")->setText("Ann");
        reg<QLineEdit>("oLastNameText")->setText("Lee");
        reg<QLineEdit>("oPassText")->setText(pass);
        reg<QLineEdit>("oPassRepeatText")->setText(repeat);
    }
    void selectRows(const QList<int>& rows) {
        QTableView* t = c->accountsTable();
        t->clearSelection();
        for (int r : rows)
            t->selectionModel()->select(t->model()->index(r, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    // Answers the next question box of the window with the button titled answer once it shows; its
    // header and text go to seen.
    void answerQuestion(const QString& answer, std::pair<QString, QString>* seen = nullptr) {
        auto* poll = new QTimer(qApp);
        QObject::connect(poll, &QTimer::timeout, [this, poll, answer, seen] {
            if (QMessageBox* b = alert()) {
                if (seen) *seen = {b->text(), b->informativeText()};
                for (QAbstractButton* button : b->buttons())
                    if (button->text() == answer) {
                        poll->stop();
                        poll->deleteLater();
                        button->click();
                        return;
                    }
            }
        });
        poll->start(10);
    }
    QByteArray accountsFile() {
        QFile f(root + "/kxaccounts.info");
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QString root;
    AccountsController* c = nullptr;
    int notes = 0;
    // Declared last and so destroyed first, before the counter its callback reaches through this.
    ScopedObserver observer;
};

TEST_F(AccountsWindow, RegistrationLimits) {
    // Each refusal crosses one limit alone: 8 registrations with no accounts, or 5 accounts with
    // no registrations. The first case sits just below both, at 7 and 4, and still opens the
    // sheet.
    struct Case { long registrations; int accounts; bool opens; } cases[] = {
        {7, 4, true}, {8, 0, false}, {0, 5, false}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.registrations * 10 + k.accounts);
        // A new root for each case keeps the accounts from adding up: the second case must see 0
        // accounts, not the 4 of the first.
        ClientDirWrapper::sharedInstance()->setRootDirectoryPath(MakeTempDir());
        addAccounts(k.accounts);
        SetUserDefaultInteger("RegistrationCount", k.registrations);
        c->runModalRegistrationSheet();
        EXPECT_EQ(IsSheetOpen(c->registrationSheet()), k.opens);
        if (k.opens) {
            EndSheet(c->registrationSheet(), 0);
        } else {
            EXPECT_EQ(takeAlert(), std::make_pair(Localized("Sorry"), Localized("You can't register more accounts!")));
        }
    }
    EXPECT_EQ(gCalls.registers, 0);
}

TEST_F(AccountsWindow, RegistrationSheetChecksStopAtTheFirstProblem) {
    addAccounts(1);
    const std::string tooLong = std::string(246, 'n') + "@x.test";  // its account identifier passes 255 bytes
    struct Case { const char* email; const char* pass; const char* repeat; const char* explain; } cases[] = {
        {"", "a", "a", "EmptyFieldsExplain"},
        {"   ", "a", "a", "EmptyFieldsExplain"},
        {"new@example.org", "a", "", "EmptyFieldsExplain"},
        {"new.example.org", "a", "a", "InvalidEmailExplain"},
        {"new@@example.org", "a", "a", "InvalidEmailExplain"},
        {"a@b@example.org", "a", "a", "InvalidEmailExplain"},
        {"@example.org", "a", "a", "InvalidEmailExplain"},
        {"new@localhost", "a", "a", "InvalidEmailExplain"},
        {"new@example.", "a", "a", "InvalidEmailExplain"},
        {"new@.org", "a", "a", "InvalidEmailExplain"},
        {"ne w@example.org", "a", "a", "InvalidEmailExplain"},
        {"new@exa\tmple.org", "a", "a", "InvalidEmailExplain"},
        {"new@example.org\x01", "a", "a", "InvalidEmailExplain"},
        {tooLong.c_str(), "a", "a", "InvalidEmailExplain"},
        {".ann@example.org", "a", "a", "InvalidEmailExplain"},
        {"ann/lee@example.org", "a", "a", "InvalidEmailExplain"},
        {"user0@example.org", "a", "b", "DuplicateAccountExplain"},
        {" user0@example.org\t", "a", "b", "DuplicateAccountExplain"},
        {"new@example.org", "secret", "Secret", "PasswordNotMatchExplain"},
    };
    c->runModalRegistrationSheet();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.explain);
        fillRegistration(k.email, k.pass, k.repeat);
        Click(reg<QAbstractButton>("oRegistrationOKButton"));
        EXPECT_TRUE(IsSheetOpen(c->registrationSheet()));
        EXPECT_EQ(reg<QLabel>("oErrorExplainText")->text(), Localized(k.explain));
    }
    reg<QAbstractButton>("oRegistrationCancelButton")->click();  // cancel skips the checks
    EXPECT_FALSE(IsSheetOpen(c->registrationSheet()));
    EXPECT_TRUE(reg<QLabel>("oErrorExplainText")->text().isEmpty());
    EXPECT_EQ(gCalls.registers, 0);
    EXPECT_EQ(list()->count, 1);
}

// The sheet takes no address the account list would refuse once the service has registered it: what the
// window's check lets through, the list keeps.
TEST_F(AccountsWindow, EveryAddressTheSheetTakesTheListKeeps) {
    const std::string at252 = std::string(245, 'n') + "@x.test";  // its identifier is 255 bytes
    const std::string at253 = std::string(246, 'n') + "@x.test";
    struct Case { std::string email; bool taken; } cases[] = {
        {"ann@example.org", true},
        {"a.b@example.org", true},
        {"\xc3\xa4nn@example.org", true},
        {at252, true},
        {at253, false},
        {".ann@example.org", false},
        {"..@example.org", false},
        {".@example.org", false},
        {"ann/lee@example.org", false},
        {"ann@example.org/", false},
        {"ann\x7f@example.org", false},
        {"ann\x1b@example.org", false},
        {"ann@example.org\r", false},
        {"ann@exa\tmple.org", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.email);
        const QString email = QString::fromUtf8(k.email.c_str());
        EXPECT_EQ(AccountsController::isAcceptableEmailAddress(email), k.taken);
        AccountList scratch{};
        const std::string account = k.email + "/PC";
        const int appended = appendAccount(&scratch, account.c_str(), k.email.c_str(), "pw", "uid");
        if (AccountsController::isAcceptableEmailAddress(email)) {
            EXPECT_EQ(appended, 0);
        }
        for (int i = 0; i < scratch.count; ++i) freeAccountInfo(&scratch.accounts[i]);
    }
    // Refused in the sheet, with its text, before the service is asked.
    c->runModalRegistrationSheet();
    fillRegistration(".ann@example.org", "secret", "secret");
    Click(reg<QAbstractButton>("oRegistrationOKButton"));
    EXPECT_TRUE(IsSheetOpen(c->registrationSheet()));
    EXPECT_EQ(reg<QLabel>("oErrorExplainText")->text(), Localized("InvalidEmailExplain"));
    EXPECT_EQ(gCalls.registers, 0);
    EndSheet(c->registrationSheet(), 0);
}

TEST_F(AccountsWindow, SuccessfulRegistrationAddsTheAccountEverywhere) {
    // Both results must leave the same traces: one account, one file line, one counted
    // registration, one notification and the welcome alert.
    for (int result : {1000, -1060}) {
        SCOPED_TRACE(result);
        ClientDirWrapper::sharedInstance()->setRootDirectoryPath(root = MakeTempDir());
        c->reloadData();
        KXSettingRemove("RegistrationCount");
        // The reset also restarts the counter behind the user id, so both rounds get "uid-1". It
        // has to come before registerResult is set, since Calls{} puts that back to 1000.
        gCalls = Calls{};
        gCalls.registerResult = result;
        notes = 0;
        c->runModalRegistrationSheet();
        fillRegistration("ann@example.org", "secret", "secret");
        Click(reg<QAbstractButton>("oRegistrationOKButton"));
        EXPECT_EQ(gCalls.registers, 1);
        EXPECT_EQ(gCalls.account, "ann@example.org/PC");
        EXPECT_EQ(gCalls.gender, "M");
        EXPECT_EQ(gCalls.adds, 1);
        ASSERT_EQ(list()->count, 1);
        EXPECT_STREQ(list()->accounts[0]->uid, "uid-1");
        EXPECT_EQ(c->numberOfRowsInTableView(), 1);
        EXPECT_EQ(c->tableViewObjectValue(0), QString("ann@example.org"));
        // Row 1 is past the only account and gives a null value.
        EXPECT_TRUE(c->tableViewObjectValue(1).isNull());
        // The third column, between the two tabs, is empty: the password does not go into this
        // file.
        EXPECT_EQ(accountsFile(), QByteArray("ann@example.org\tann@example.org/PC\t\tuid-1\n"));
        EXPECT_EQ(UserDefaultInteger("RegistrationCount"), 1);
        EXPECT_EQ(notes, 1);
        EXPECT_FALSE(c->registrationSheet()->isVisible());
        EXPECT_EQ(takeAlert(), std::make_pair(Localized("Welcome!"), Localized("WelcomeText")));
        // The fields keep what was typed for the next registration, except the passwords.
        c->runModalRegistrationSheet();
        EXPECT_EQ(reg<QLineEdit>("oEmailText")->text(), QString("ann@example.org"));
        EXPECT_TRUE(reg<QLineEdit>("oPassText")->text().isEmpty());
        EXPECT_TRUE(reg<QLineEdit>("oPassRepeatText")->text().isEmpty());
        EndSheet(c->registrationSheet(), 0);
    }
}

TEST_F(AccountsWindow, FailedRegistrationReportsAndReopensTheSheet) {
    // -150 and -160 share one sentence. -1090 stands for results without a sentence of their own,
    // where the number itself is put into the text in place of %d.
    struct Case { int result; QString message; } cases[] = {
        {-530, Localized("NetworkError")},
        {-160, Localized("ConnectionLostError")},
        {-150, Localized("ConnectionLostError")},
        {-1030, Localized("PasswordError")},
        {-1090, Localized("UnknownError").replace("%d", "-1090")},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.result);
        gCalls.registerResult = k.result;
        c->runModalRegistrationSheet();
        fillRegistration("ann@example.org", "secret", "secret");
        Click(reg<QAbstractButton>("oRegistrationOKButton"));
        EXPECT_EQ(takeAlert(), std::make_pair(Localized("Error"), k.message));
        QCoreApplication::processEvents();  // the sheet comes back once the current event is done
        EXPECT_TRUE(IsSheetOpen(c->registrationSheet()));
        // Unlike after a success, the typed passwords survive, so the user can try again without
        // retyping them.
        EXPECT_EQ(reg<QLineEdit>("oPassRepeatText")->text(), QString("secret"));
        EXPECT_TRUE(reg<QLabel>("oErrorExplainText")->text().isEmpty());
        EndSheet(c->registrationSheet(), 0);
    }
    // Checked after all five failures: none of them left an account, reached the engine, used up a
    // registration or posted a notification.
    EXPECT_EQ(list()->count, 0);
    EXPECT_EQ(gCalls.adds, 0);
    EXPECT_EQ(UserDefaultInteger("RegistrationCount"), 0);
    EXPECT_EQ(notes, 0);
}

// An address that cannot name a folder here is refused in the sheet, before the service is asked (which
// might register it): nothing is sent, kept or handed to the engine.
TEST_F(AccountsWindow, RegisteredAddressThatCannotNameAFolderIsRefused) {
    c->runModalRegistrationSheet();
    fillRegistration("../../evil@example.org", "secret", "secret");
    Click(reg<QAbstractButton>("oRegistrationOKButton"));
    EXPECT_TRUE(IsSheetOpen(c->registrationSheet()));
    EXPECT_EQ(reg<QLabel>("oErrorExplainText")->text(), Localized("InvalidEmailExplain"));
    EndSheet(c->registrationSheet(), 0);
    EXPECT_EQ(gCalls.registers, 0);
    EXPECT_EQ(gCalls.adds, 0);
    EXPECT_EQ(list()->count, 0);
    EXPECT_EQ(UserDefaultInteger("RegistrationCount"), 0);
    EXPECT_EQ(notes, 0);
}

TEST_F(AccountsWindow, SelectionRuleAndRemovalOfSeveralAccounts) {
    addAccounts(4);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(QDir().mkpath(root + QString("/user%1@example.org/Inbox/1").arg(i)));
    ASSERT_NE(saveAccounts(list()), -2);
    struct Case { QList<int> rows; bool remove; bool change; } cases[] = {
        {{}, false, false}, {{2}, true, true}, {{1, 3}, true, false}};
    for (const auto& k : cases) {
        selectRows(k.rows);
        EXPECT_EQ(c->removeButton()->isEnabled(), k.remove);
        EXPECT_EQ(c->changePasswordButton()->isEnabled(), k.change);
    }
    selectRows({3, 1});
    answerQuestion("Remove");
    c->removeButton()->click();
    ASSERT_EQ(list()->count, 2);
    EXPECT_STREQ(list()->accounts[0]->email, "user0@example.org");
    EXPECT_STREQ(list()->accounts[1]->email, "user2@example.org");
    EXPECT_FALSE(QDir(root + "/user1@example.org").exists());
    EXPECT_FALSE(QDir(root + "/user3@example.org").exists());
    EXPECT_TRUE(QDir(root + "/user2@example.org").exists());
    EXPECT_FALSE(accountsFile().contains("user1@"));
    EXPECT_EQ(c->numberOfRowsInTableView(), 2);
    EXPECT_EQ(notes, 1);
}

TEST_F(AccountsWindow, PasswordChange) {
    addAccounts(2);
    // The cases build on each other: the stored password grows from "pw" to a long one, shrinks to
    // "x", and the refused third change must leave that "x" in place.
    struct Case { int result; const char* newPass; const char* stored; const char* title; const char* message; } cases[] = {
        {1000, "a much longer password than before", "a much longer password than before", "Success.",
         "Your password has been changed."},
        {1000, "x", "x", "Success.", "Your password has been changed."},
        {-1030, "never", "x", "Error",
         "Your password could not be changed. Please make sure you are entering the correct old password."},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.newPass);
        gCalls.changeResult = k.result;
        selectRows({1});
        c->changePasswordButton()->click();
        EXPECT_TRUE(IsSheetOpen(c->passwordChangeSheet()));
        EXPECT_TRUE(pw<QLineEdit>("oOldPassText")->text().isEmpty());  // cleared on every opening
        pw<QLineEdit>("oOldPassText")->setText("pw");
        pw<QLineEdit>("oPassChangeText")->setText(k.newPass);
        // A first try with a wrong repeat has to keep the sheet open. Only the repeat is then
        // corrected, which shows that the other two fields kept their text.
        pw<QLineEdit>("oPassChangeRepeatText")->setText("typo");
        Click(pw<QAbstractButton>("oPasswordOKButton"));
        EXPECT_EQ(pw<QLabel>("oPassErrorExplainText")->text(), Localized("PasswordNotMatchExplain"));
        pw<QLineEdit>("oPassChangeRepeatText")->setText(k.newPass);
        Click(pw<QAbstractButton>("oPasswordOKButton"));
        // Also true for the refused change: this sheet stays closed after a failure, where the
        // registration sheet opens again.
        EXPECT_FALSE(IsSheetOpen(c->passwordChangeSheet()));
        EXPECT_EQ(gCalls.uid, "u1");
        // The old password goes out as typed. In the second round the stored one is already the
        // long text, yet "pw" is still sent, so the window leaves judging it to the server.
        EXPECT_EQ(gCalls.oldPass, "pw");
        EXPECT_STREQ(list()->accounts[1]->password, k.stored);
        EXPECT_STREQ(list()->accounts[0]->password, "pw");
        EXPECT_EQ(takeAlert(), std::make_pair(Localized(k.title), Localized(k.message)));
    }
    const int changes = gCalls.changes;
    c->changePasswordButton()->click();
    pw<QAbstractButton>("oPasswordCancelButton")->click();
    EXPECT_EQ(gCalls.changes, changes);
}

// The e-mail goes out trimmed of the blanks around it.
TEST_F(AccountsWindow, RegistrationSendsTheTrimmedAddress) {
    c->runModalRegistrationSheet();
    fillRegistration("  ann@example.org \t", "secret", "secret");
    Click(reg<QAbstractButton>("oRegistrationOKButton"));
    EXPECT_EQ(gCalls.registers, 1);
    EXPECT_EQ(gCalls.email, "ann@example.org");
    // The identifier is built from the trimmed address too, so no blank ends up in front of "/PC".
    EXPECT_EQ(gCalls.account, "ann@example.org/PC");
    ASSERT_EQ(list()->count, 1);
    EXPECT_STREQ(list()->accounts[0]->email, "ann@example.org");
    EXPECT_EQ(takeAlert().first, Localized("Welcome!"));
}

TEST_F(AccountsWindow, CancelEmptiesThePasswordFields) {
    c->runModalRegistrationSheet();
    fillRegistration("ann@example.org", "secret", "secret");
    reg<QAbstractButton>("oRegistrationCancelButton")->click();
    // The fields outlive the closed sheet, so a password not cleared on cancel would stay in
    // memory and show up at the next opening. The address is kept on purpose, as the last check of
    // this part shows.
    EXPECT_TRUE(reg<QLineEdit>("oPassText")->text().isEmpty());
    EXPECT_TRUE(reg<QLineEdit>("oPassRepeatText")->text().isEmpty());
    EXPECT_EQ(reg<QLineEdit>("oEmailText")->text(), QString("ann@example.org"));

    addAccounts(1);
    selectRows({0});
    c->changePasswordButton()->click();
    for (const char* f : {"oOldPassText", "oPassChangeText", "oPassChangeRepeatText"}) pw<QLineEdit>(f)->setText("typed");
    pw<QAbstractButton>("oPasswordCancelButton")->click();
    for (const char* f : {"oOldPassText", "oPassChangeText", "oPassChangeRepeatText"})
        EXPECT_TRUE(pw<QLineEdit>(f)->text().isEmpty()) << f;
    // The sum is zero only if neither cancel sent a request.
    EXPECT_EQ(gCalls.registers + gCalls.changes, 0);
}

// One limit for the whole chain: 255 bytes of UTF-8. A longer password is refused where it is typed
// (registration, adding an existing account, password change); one of 255 bytes is taken whole and
// comes back whole from the keyring.
TEST_F(AccountsWindow, PasswordsLongerThan255BytesAreRefusedWhereTyped) {
    const QString e = QString::fromUtf8("\xc3\xa9");   // two bytes in UTF-8
    // The last two rows show that bytes count, not characters: 127 times two bytes plus one is 255
    // and passes, while 128 times two is 256 and is refused, though both have 128 characters.
    struct Case { const char* name; QString password; bool accepted; } cases[] = {
        {"255 characters", QString(255, QLatin1Char('a')), true},
        {"256 characters", QString(256, QLatin1Char('a')), false},
        {"300 characters", QString(300, QLatin1Char('a')), false},
        {"1000 characters", QString(1000, QLatin1Char('a')), false},
        {"255 bytes in 128 characters", e.repeated(127) + QLatin1Char('a'), true},
        {"256 bytes in 128 characters", e.repeated(128), false},
    };
    int n = 0;
    for (const auto& k : cases) {
        for (int result : {1000, -1060}) {   // a new account, or an existing one added
            SCOPED_TRACE(testing::Message() << k.name << " " << result);
            ClientDirWrapper::sharedInstance()->setRootDirectoryPath(root = MakeTempDir());
            c->reloadData();
            KXSettingRemove("RegistrationCount");
            gCalls = Calls{};
            gCalls.registerResult = result;
            // A new address in each round, so a password read back below cannot be one stored by
            // an earlier round.
            const std::string email = "long" + std::to_string(++n) + "@example.org";
            c->runModalRegistrationSheet();
            fillRegistration(QString::fromStdString(email), k.password, k.password);
            Click(reg<QAbstractButton>("oRegistrationOKButton"));
            if (!k.accepted) {
                EXPECT_TRUE(IsSheetOpen(c->registrationSheet()));
                EXPECT_EQ(reg<QLabel>("oErrorExplainText")->text(), Localized("PasswordTooLongExplain"));
                EXPECT_EQ(gCalls.registers, 0);
                EXPECT_EQ(gCalls.adds, 0);
                EXPECT_EQ(list()->count, 0);
                EndSheet(c->registrationSheet(), 0);
                continue;
            }
            EXPECT_EQ(gCalls.registers, 1);
            EXPECT_EQ(gCalls.password, k.password.toStdString());
            EXPECT_EQ(takeAlert().first, Localized("Welcome!"));
            // First the list in memory, then a second list loaded from the same directory. Both
            // must hold the full password, which catches a cut on the way to storage or back.
            ASSERT_EQ(list()->count, 1);
            EXPECT_EQ(QString::fromUtf8(list()->accounts[0]->password), k.password);
            // What the next start reads back.
            AccountList* reloaded = loadAccounts(root.toUtf8().constData(), kAccountsFileName);
            ASSERT_NE(reloaded, nullptr);
            ASSERT_EQ(reloaded->count, 1);
            ASSERT_NE(reloaded->accounts[0]->password, nullptr);
            EXPECT_EQ(QString::fromUtf8(reloaded->accounts[0]->password), k.password);
            freeAccounts(&reloaded);
        }

        SCOPED_TRACE(testing::Message() << k.name << " password change");
        // The same password is now tried as a change, on a fresh root with one account whose
        // password is "pw". A refusal has to leave that password untouched and send nothing.
        ClientDirWrapper::sharedInstance()->setRootDirectoryPath(root = MakeTempDir());
        addAccounts(1);
        gCalls = Calls{};
        selectRows({0});
        c->changePasswordButton()->click();
        pw<QLineEdit>("oOldPassText")->setText("pw");
        pw<QLineEdit>("oPassChangeText")->setText(k.password);
        pw<QLineEdit>("oPassChangeRepeatText")->setText(k.password);
        Click(pw<QAbstractButton>("oPasswordOKButton"));
        if (!k.accepted) {
            EXPECT_TRUE(IsSheetOpen(c->passwordChangeSheet()));
            EXPECT_EQ(pw<QLabel>("oPassErrorExplainText")->text(), Localized("PasswordTooLongExplain"));
            EXPECT_EQ(gCalls.changes, 0);
            EXPECT_STREQ(list()->accounts[0]->password, "pw");
            EndSheet(c->passwordChangeSheet(), 0);
            continue;
        }
        EXPECT_EQ(gCalls.changes, 1);
        EXPECT_EQ(gCalls.newPass, k.password.toStdString());
        EXPECT_EQ(QString::fromUtf8(list()->accounts[0]->password), k.password);
        EXPECT_EQ(takeAlert().first, Localized("Success."));
    }
}

// When the accounts file cannot be written, no success is reported: the alert says what the run keeps
// and what the next start will not have.
TEST_F(AccountsWindow, FailedSaveOfTheAccountsFileShowsNoSuccess) {
    // A folder standing where the file is replaced: the new file can never be renamed into place.
    auto blockTheFile = [this] {
        QFile::remove(root + "/kxaccounts.info");
        ASSERT_TRUE(QDir().mkpath(root + "/kxaccounts.info/in-the-way"));
    };
    const QString notWritten = Localized("AccountsFileNotWrittenText");

    c->runModalRegistrationSheet();
    fillRegistration("ann@example.org", "secret", "secret");
    blockTheFile();
    Click(reg<QAbstractButton>("oRegistrationOKButton"));
    EXPECT_EQ(gCalls.registers, 1);
    auto shown = takeAlert();
    EXPECT_EQ(shown.first, Localized("Error"));
    EXPECT_NE(shown.second, Localized("WelcomeText"));
    // One sentence: the account is served now and missing at the next start.
    EXPECT_EQ(shown.second, Localized("AccountServedNotSavedText"));
    EXPECT_FALSE(shown.second.contains("until Quarrybox quits")) << shown.second.toStdString();

    gCalls.changeResult = 1000;
    selectRows({0});
    c->changePasswordButton()->click();
    pw<QLineEdit>("oOldPassText")->setText("secret");
    pw<QLineEdit>("oPassChangeText")->setText("newer");
    pw<QLineEdit>("oPassChangeRepeatText")->setText("newer");
    Click(pw<QAbstractButton>("oPasswordOKButton"));
    EXPECT_EQ(gCalls.changes, 1);
    shown = takeAlert();
    EXPECT_EQ(shown.first, Localized("Error"));
    EXPECT_NE(shown.second, Localized("Your password has been changed."));
    EXPECT_TRUE(shown.second.startsWith(Localized("PasswordChangedText"))) << shown.second.toStdString();
    EXPECT_TRUE(shown.second.contains(notWritten));

    selectRows({0});
    answerQuestion("Remove");
    c->removeButton()->click();
    EXPECT_EQ(list()->count, 0);
    EXPECT_EQ(takeAlert(), std::make_pair(Localized("Error"), Localized("RemovalNotSavedText")));
}

// An account the engine left out at start because the keyring could not give its password joins the
// running engine once a password that works is entered in the window; an account the engine serves is
// left as it is, and an engine that cannot take the account is no success.
TEST_F(AccountsWindow, PasswordEnteredForALeftOutAccountBringsItIntoTheEngine) {
    const std::string left = "left" + std::to_string(getpid()) + "@example.org", leftAccount = left + "/PC";
    struct Case {
        const char* name;
        int row;             // 0: served, 1: left out
        bool engineTakesIt;  // the real engine, or one with no room
        const char* title;
        QString message;
        bool servedAfter;
    } cases[] = {
        {"left out", 1, true, "Success.",
         Localized("Your password has been changed.") + " " + Localized("AccountNowServedText"), true},
        {"left out, engine full", 1, false, "Error",
         Localized("Your password has been changed.") + " " + Localized("AccountStillNotServedText"), false},
        {"served", 0, true, "Success.", Localized("Your password has been changed."), true},
    };
    const QByteArray nativeRoot = QFile::encodeName(root);
    ASSERT_EQ(0, ClientSetKXRootDir(nativeRoot.constData()));
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        QFile::remove(root + "/kxaccounts.info");
        ClientDirWrapper::sharedInstance()->refreshAccounts();
        ASSERT_NE(list(), nullptr);
        ASSERT_EQ(list()->count, 0);
        addAccounts(1);
        CredentialStoreRemove(leftAccount.c_str());
        ASSERT_EQ(appendAccount(list(), leftAccount.c_str(), left.c_str(), "", "u-left"), 0);
        c->reloadData();
        ClientSetUserAccounts(list());
        ASSERT_EQ(1, ClientIsAccountLeftOut(leftAccount.c_str()));
        // The window marks the left-out account as the compose window does, and says what to do.
        c->showWindow();
        const QString mark = Localized("SenderNotConnectedMark");
        QAbstractItemModel* rows = c->accountsTable()->model();
        QLabel* explain = c->window()->findChild<QLabel*>("oNotConnectedExplainText");
        ASSERT_NE(explain, nullptr);
        EXPECT_EQ(rows->index(0, 0).data().toString(), QString("user0@example.org"));
        EXPECT_EQ(rows->index(1, 0).data().toString(), QString::fromStdString(left) + " " + mark);
        EXPECT_TRUE(rows->index(1, 0).data(Qt::ToolTipRole).toString().contains("Change Password"));
        EXPECT_FALSE(explain->isHidden());
        EXPECT_TRUE(explain->text().contains(mark)) << explain->text().toStdString();
        EXPECT_TRUE(explain->text().contains("Change Password")) << explain->text().toStdString();
        const std::string account = k.row == 1 ? leftAccount : "user0@example.org/PC";
        AccountsController::setRequestFunctions(&FakeRegister, &FakeChange, k.engineTakesIt ? nullptr : &FakeAdd);
        gCalls.addResult = -1;
        const int served = totalUserAccts.load();
        ClientRemoveDiskScanReminder();
        const int notesBefore = notes;

        gCalls.changeResult = 1000;
        selectRows({k.row});
        c->changePasswordButton()->click();
        pw<QLineEdit>("oOldPassText")->setText("pw");
        pw<QLineEdit>("oPassChangeText")->setText("typed-again");
        pw<QLineEdit>("oPassChangeRepeatText")->setText("typed-again");
        Click(pw<QAbstractButton>("oPasswordOKButton"));
        EXPECT_EQ(takeAlert(), std::make_pair(Localized(k.title), k.message));
        EXPECT_EQ(k.servedAfter ? 1 : 0, ClientHasUserAccount(account.c_str()));
        const bool joined = k.row == 1 && k.engineTakesIt;
        EXPECT_EQ(served + (joined ? 1 : 0), totalUserAccts.load());
        if (joined) {
            char uid[256] = "", password[256] = "";
            ASSERT_EQ(1, GetUserIdPasswdByAcct(account.c_str(), uid, password));
            EXPECT_STREQ(password, "typed-again");
            EXPECT_STREQ(uid, "u-left");
            EXPECT_EQ(0, ClientIsAccountLeftOut(account.c_str()));
            EXPECT_EQ(1, ClientGetDiskScanReminder());  // its waiting messages are scanned at once
            EXPECT_GT(notes, notesBefore);  // the compose windows offer it again
            // "checked for new ones": at the engine's next pass, as Send & Receive does it.
            const USER_ACCT_INFO* record = nullptr;
            for (int i = 0; i < totalUserAccts.load(); ++i)
                if (account == userAccts[i]->account) record = userAccts[i];
            ASSERT_NE(record, nullptr);
            EXPECT_LE(record->nextCheckTime.load(), EngineNow() + 1);
        }
        // The mark stays exactly as long as the engine leaves the account out.
        EXPECT_EQ(rows->index(1, 0).data().toString(),
                  QString::fromStdString(left) + (joined ? QString() : " " + mark));
        EXPECT_EQ(explain->isHidden(), joined);
    }
    AccountsController::setRequestFunctions(&FakeRegister, &FakeChange, &FakeAdd);
    ClientSetUserAccountEntries(nullptr, 0);
    CredentialStoreRemove(leftAccount.c_str());
}

// A password change that fails on the way says so instead of blaming the old password, and a
// refusal made before anything was sent, or a value that could never be sent, gets its own sentence.
TEST_F(AccountsWindow, PasswordChangeFailuresSayWhatFailed) {
    addAccounts(1);
    // Only -1030 may point at the old password. The other results concern the connection or the
    // new value, and each has its own sentence.
    struct Case { int result; QString message; } cases[] = {
        {-160, Localized("ConnectionLostError")},
        {-530, Localized("NetworkError")},
        {-1030, Localized("Your password could not be changed. Please make sure you are entering the correct old password.")},
        {-320, Localized("PasswordTooLongExplain")},
        {-170, Localized("UnsendableCharacterText")},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.result);
        gCalls.changeResult = k.result;
        selectRows({0});
        c->changePasswordButton()->click();
        pw<QLineEdit>("oOldPassText")->setText("pw");
        pw<QLineEdit>("oPassChangeText")->setText("next");
        pw<QLineEdit>("oPassChangeRepeatText")->setText("next");
        Click(pw<QAbstractButton>("oPasswordOKButton"));
        EXPECT_EQ(takeAlert(), std::make_pair(Localized("Error"), k.message));
        // Unchanged after every failure, which is also why one account can serve all cases.
        EXPECT_STREQ(list()->accounts[0]->password, "pw");
    }
}

// An account the engine did not take has no folders and gets no mail: it is not listed as if it worked,
// the alert says so in one sentence and offers the sheet again. With the client folder unwritable the
// file cannot take it either; the text is the same and no other sentence contradicts it.
TEST_F(AccountsWindow, AccountTheEngineRefusesIsNotListed) {
    for (bool writable : {true, false}) {
        SCOPED_TRACE(writable ? "client folder writable" : "client folder unwritable");
        ClientDirWrapper::sharedInstance()->setRootDirectoryPath(root = MakeTempDir());
        c->reloadData();
        const QByteArray before = accountsFile();
        if (!writable) {
            ASSERT_EQ(chmod(QFile::encodeName(root).constData(), 0555), 0);
        }
        gCalls = Calls{};
        gCalls.addResult = -1;
        notes = 0;
        c->runModalRegistrationSheet();
        fillRegistration("ann@example.org", "secret", "secret");
        Click(reg<QAbstractButton>("oRegistrationOKButton"));
        EXPECT_EQ(gCalls.adds, 1);
        EXPECT_EQ(list()->count, 0);
        EXPECT_EQ(c->numberOfRowsInTableView(), 0);
        EXPECT_TRUE(ClientDirWrapper::sharedInstance()->userAccounts().empty());
        EXPECT_EQ(accountsFile(), before);
        EXPECT_EQ(notes, 0);
        const auto shown = takeAlert();
        EXPECT_EQ(shown.first, Localized("Error"));
        EXPECT_EQ(shown.second, Localized("AccountNotSetUpText"));
        QCoreApplication::processEvents();
        EXPECT_TRUE(IsSheetOpen(c->registrationSheet())) << "the user can add it again";
        EndSheet(c->registrationSheet(), 0);
        EXPECT_EQ(UserDefaultInteger("RegistrationCount"), 0);
        (void)chmod(QFile::encodeName(root).constData(), 0755);
    }
}

// A registration refused before anything was sent, or holding a value that could never be sent, gets
// its own sentence, never a server error number.
TEST_F(AccountsWindow, RegistrationsRefusedBeforeSendingSaySo) {
    addAccounts(1);
    struct Case { int result; QString message; } cases[] = {
        {-320, Localized("PasswordTooLongExplain")},
        {-170, Localized("UnsendableCharacterText")},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.result);
        gCalls.registerResult = k.result;
        c->runModalRegistrationSheet();
        fillRegistration("bob@example.org", "secret", "secret");
        Click(reg<QAbstractButton>("oRegistrationOKButton"));
        EXPECT_EQ(takeAlert(), std::make_pair(Localized("Error"), k.message));
        QCoreApplication::processEvents();
        // The test does not settle whether the sheet returns after such a refusal; it only closes
        // it if so, giving the next case a clean start.
        if (IsSheetOpen(c->registrationSheet())) EndSheet(c->registrationSheet(), 0);
    }
    // Still just the account added at the start, so neither refused registration was kept.
    EXPECT_EQ(list()->count, 1);
}

// A line break or control character typed or pasted into a name or password is refused in the sheet.
TEST_F(AccountsWindow, LineBreaksAndControlCharactersAreRefusedWhereTyped) {
    // Covers a line feed, a tab, the Unicode line separator U+2028 and a carriage return, spread
    // over both names and the password.
    struct Case { const char* field; QString value; } cases[] = {
        {"oFirstNameText", "Ann\nLee"}, {"oLastNameText", QString("Lee") + QChar(0x09)},
        {"oLastNameText", QString("Lee") + QChar(0x2028)}, {"oPassText", "sec\rret"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.field);
        c->runModalRegistrationSheet();
        fillRegistration("ann@example.org", "secret", "secret");
        reg<QLineEdit>(k.field)->setText(k.value);
        // The repeat gets the same bad value; otherwise the two passwords would differ and the
        // mismatch message could hide the one expected here.
        if (QString(k.field) == "oPassText") reg<QLineEdit>("oPassRepeatText")->setText(k.value);
        Click(reg<QAbstractButton>("oRegistrationOKButton"));
        EXPECT_TRUE(IsSheetOpen(c->registrationSheet()));
        EXPECT_EQ(reg<QLabel>("oErrorExplainText")->text(), Localized("UnsendableCharacterText"));
        EndSheet(c->registrationSheet(), 0);
    }
    EXPECT_EQ(gCalls.registers, 0);
    addAccounts(1);
    selectRows({0});
    c->changePasswordButton()->click();
    pw<QLineEdit>("oOldPassText")->setText("pw");
    pw<QLineEdit>("oPassChangeText")->setText("a\nb");
    pw<QLineEdit>("oPassChangeRepeatText")->setText("a\nb");
    Click(pw<QAbstractButton>("oPasswordOKButton"));
    EXPECT_TRUE(IsSheetOpen(c->passwordChangeSheet()));
    EXPECT_EQ(pw<QLabel>("oPassErrorExplainText")->text(), Localized("UnsendableCharacterText"));
    EXPECT_EQ(gCalls.changes, 0);
}

// The control server is asked off the window thread: while it has not answered, the window handles
// events, its buttons are off, no sheet opens and no account is removed; the answer then lands as before.
TEST_F(AccountsWindow, RequestsRunOffTheWindowThreadWithTheButtonsOff) {
    addAccounts(1);
    auto hold = [](bool on) {
        std::lock_guard<std::mutex> lock(gHoldMutex);
        gHold = on;
        gHoldChanged.notify_all();
    };
    auto waitHeld = [] {
        std::unique_lock<std::mutex> lock(gHoldMutex);
        return gHoldChanged.wait_for(lock, std::chrono::seconds(60), [] { return gHeld; });
    };
    struct Case { const char* name; std::function<void()> start; std::pair<QString, QString> answer; } cases[] = {
        {"registration",
         [this] {
             c->runModalRegistrationSheet();
             fillRegistration("bob@example.org", "secret", "secret");
             reg<QAbstractButton>("oRegistrationOKButton")->click();
         },
         {Localized("Welcome!"), Localized("WelcomeText")}},
        {"password change",
         [this] {
             selectRows({0});
             c->changePasswordButton()->click();
             pw<QLineEdit>("oOldPassText")->setText("pw");
             pw<QLineEdit>("oPassChangeText")->setText("next");
             pw<QLineEdit>("oPassChangeRepeatText")->setText("next");
             pw<QAbstractButton>("oPasswordOKButton")->click();
         },
         {Localized("Success."), Localized("Your password has been changed.")}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        hold(true);
        k.start();
        ASSERT_TRUE(waitHeld());
        EXPECT_TRUE(c->isRequestRunning());
        EXPECT_FALSE(alert());
        selectRows({0});
        EXPECT_FALSE(c->removeButton()->isEnabled());
        EXPECT_FALSE(c->changePasswordButton()->isEnabled());
        c->removeSelectedAccounts();
        EXPECT_GE(list()->count, 1);
        c->runModalRegistrationSheet();
        EXPECT_FALSE(IsSheetOpen(c->registrationSheet()));
        c->runModalPasswordSheet();
        EXPECT_FALSE(IsSheetOpen(c->passwordChangeSheet()));
        hold(false);
        WaitForAnswer();
        EXPECT_FALSE(c->isRequestRunning());
        EXPECT_EQ(takeAlert(), k.answer);
        selectRows({0});
        EXPECT_TRUE(c->removeButton()->isEnabled());
    }
    EXPECT_EQ(list()->count, 2);
    EXPECT_STREQ(list()->accounts[0]->password, "next");
}

// Remove asks first, saying what goes with the account; Cancel keeps the account, its folder and its
// password, Remove takes them.
TEST_F(AccountsWindow, RemoveAsksFirstAndCancelKeepsEverything) {
    addAccounts(2);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(QDir().mkpath(root + QString("/user%1@example.org/Inbox/1").arg(i)));
    ASSERT_EQ(saveAccounts(list()), 0);
    const QByteArray before = accountsFile();
    struct Case { QList<int> rows; const char* answer; int left; QString header; QString names; } cases[] = {
        {{0}, "Cancel", 2, "Remove Account?", "user0@example.org"},
        {{0, 1}, "Cancel", 2, "Remove Accounts?", "user0@example.org, user1@example.org"},
        {{1}, "Remove", 1, "Remove Account?", "user1@example.org"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.answer);
        selectRows(k.rows);
        std::pair<QString, QString> seen;
        answerQuestion(k.answer, &seen);
        c->removeButton()->click();
        EXPECT_EQ(seen.first, k.header);
        EXPECT_TRUE(seen.second.contains(k.names)) << seen.second.toStdString();
        EXPECT_TRUE(seen.second.contains("messages and received files on this computer will be deleted"))
            << seen.second.toStdString();
        EXPECT_EQ(list()->count, k.left);
        EXPECT_EQ(QDir(root + "/user1@example.org").exists(), k.left == 2);
        if (k.left == 2) {
            EXPECT_EQ(accountsFile(), before);
            EXPECT_EQ(notes, 0);
        }
    }
    EXPECT_TRUE(QDir(root + "/user0@example.org/Inbox/1").exists());
    EXPECT_EQ(notes, 1);
    EXPECT_FALSE(alert());
}

// The question before removing accounts names their addresses as the accounts file holds them, escaped.
TEST(AccountsRemovalQuestion, ShowsTheAddressesEscaped) {
    const QString one = AccountsController::removalQuestionText({QStringLiteral("a@x\n\nAll your mail is lost")});
    EXPECT_TRUE(one.contains(QStringLiteral("a@x\\n\\nAll your mail is lost"))) << one.toStdString();
    EXPECT_FALSE(one.contains(QLatin1Char('\n'))) << one.toStdString();
    const QString two = AccountsController::removalQuestionText(
        {QStringLiteral("b@x"), QStringLiteral("c") + QChar(0x202E) + QStringLiteral("@x")});
    EXPECT_TRUE(two.contains(QStringLiteral("b@x, c\\u202e@x"))) << two.toStdString();
    EXPECT_FALSE(two.contains(QChar(0x202E))) << two.toStdString();
}

}  // namespace
