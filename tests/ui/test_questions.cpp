// Every question and alert box the windows show, answered as a user answers it: the real box, its
// button clicked with the pointer while the main window is up and watching the focus for its menus.
// A click leaves the focus on the clicked button until the box is gone, so the box is deleted with
// its focused button; whatever follows the focus then must cope with a box half taken apart.
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMainWindow>
#include <QTableView>

#include <functional>
#include <memory>

#include "AccountsController.h"
#include "JobWrapper.h"
#include "MailFolder.h"
#include "MailboxListController.h"
#include "MessageViewController.h"
#include "MessageWindowController.h"
#include "windows_test_util.h"

using namespace windows_test;
using ui_test::ClickedBox;
using ui_test::ClickWhenShown;

namespace {

const auto* gEnv = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

QString gChosenFolder;
QString ChooseFolder() { return gChosenFolder; }

class QuestionTest : public RootFixture {
protected:
    std::unique_ptr<MainWindowController> main;
    std::unique_ptr<MailboxListController> outline;
    std::string src;

    void SetUp() override {
        RootFixture::SetUp();
        // The boxes themselves, not stand-ins.
        MainWindowController::setAlertPresenter(nullptr);
        MainWindowController::setQuestionPresenter(nullptr);
        MessageWindowController::setSaveChangesPresenter(nullptr);
        MessageViewController::setFolderChooser(ChooseFolder);
        src = base + "/src";
        ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
        WriteAll(src + "/hello.txt", "Hello, world\n");
        main = std::make_unique<MainWindowController>();
        outline = std::make_unique<MailboxListController>();
        outline->awakeFromNib(main->folderOutline());
        main->setMailboxListController(outline.get());
        ASSERT_TRUE(main->awakeFromNib({QStringLiteral("quarrybox")}));
        Activate(main->window());
    }
    void TearDown() override {
        MessageViewController::setFolderChooser(nullptr);
        outline.reset();
        main.reset();
        RootFixture::TearDown();
    }
    // As a window manager does when the user clicks into a window.
    static void Activate(QWidget* window) {
        window->activateWindow();
        ASSERT_TRUE(WaitFor([window] { return QApplication::activeWindow() == window; }));
    }
    void SelectFolder(const QString& account, const QString& name) {
        for (int row = 0; row < outline->numberOfRows(); ++row) {
            auto* folder = qobject_cast<MailFolder*>(outline->itemAtRow(row));
            if (folder && folder->accountName() == account && folder->folderName() == name) {
                outline->selectRow(row);
                return;
            }
        }
        FAIL() << "no folder " << name.toStdString();
    }
    void SelectRow(int row) {
        QTableView* t = main->currentDetailsTable();
        t->selectionModel()->select(t->model()->index(row, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    // A message from alice to bob with hello.txt attached, queued in alice's Outgoing folder; its
    // folder's name.
    std::string Queue(const QString& subject) {
        auto job = std::shared_ptr<JobWrapper>(JobWrapper::emptyOutgoingJob());
        bool forks = false;
        EXPECT_TRUE(job->addAttachmentsWithFullPaths({Q(src + "/hello.txt")}, &forks));
        std::unique_ptr<MessageViewController> v(MessageViewController::initWithIncomingInterface());
        v->setMessageJob(job);
        v->senderComboBox()->setEditText(QStringLiteral("alice@example.com"));
        v->recipientsTextField()->setText(QStringLiteral("bob@example.com"));
        v->subjectTextField()->setText(subject);
        v->sendMessage();
        const auto names = ListDir(Folder("alice@example.com", "Outgoing"));
        return names.size() == 1 ? names[0] : std::string();
    }
};

void ExpectClicked(const ClickWhenShown& clicker) {
    const ClickedBox& box = clicker.box();
    EXPECT_TRUE(box.shown) << "the box came up";
    EXPECT_TRUE(box.clicked);
    EXPECT_TRUE(box.tookFocus) << "the click moved the focus to the button, as on a desktop";
}

// Delete with a message in transfer selected asks first; Yes deletes it (and so stops its transfer),
// Cancel keeps it.
TEST_F(QuestionTest, DeletingAMessageInTransfer) {
    struct Case {
        const char* button;
        bool deleted;
    } cases[] = {{"Cancel", false}, {"Yes", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        const std::string id = Queue(QStringLiteral("in transfer"));
        ASSERT_FALSE(id.empty());
        main->updateAllMailFolders();
        SelectFolder(QStringLiteral("alice@example.com"), QStringLiteral("Sending"));
        SelectRow(0);
        Activate(main->window());
        ClickWhenShown clicker(QString::fromLatin1(c.button));
        main->deleteSelection();
        ExpectClicked(clicker);
        EXPECT_EQ(clicker.box().parent, main->window());
        EXPECT_EQ(clicker.box().buttons, (QStringList{QStringLiteral("Cancel"), QStringLiteral("Yes")}));
        EXPECT_EQ(PathExists(Folder("alice@example.com", "Outgoing") + "/" + id), !c.deleted);
        if (!c.deleted) RemoveTestTree(Folder("alice@example.com", "Outgoing") + "/" + id);
    }
}

// Save Attachments in the main window, into a folder that already holds the attached file: Cancel
// writes nothing, Replace saves and says so in an alert, itself answered with the pointer.
TEST_F(QuestionTest, ReplacingSavedAttachmentsFromTheMainWindow) {
    const std::string id = Queue(QStringLiteral("files"));
    ASSERT_FALSE(id.empty());
    ASSERT_EQ(rename((Folder("alice@example.com", "Outgoing") + "/" + id).c_str(),
                     (Folder("alice@example.com", "Inbox") + "/" + id).c_str()), 0);
    const std::string dest = base + "/dest";
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    gChosenFolder = Q(dest);
    main->updateAllMailFolders();
    SelectFolder(QStringLiteral("alice@example.com"), QStringLiteral("InBox"));
    SelectRow(0);
    ASSERT_TRUE(main->messageController()->canSaveAttachments());
    struct Case {
        const char* button;
        std::string left;   // what the user's file holds afterwards
        bool alerted;
    } cases[] = {{"Cancel", "my own notes\n", false}, {"Replace", "Hello, world\n", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        WriteAll(dest + "/hello.txt", "my own notes\n");
        Activate(main->window());
        ClickWhenShown question(QString::fromLatin1(c.button));
        ClickWhenShown alert(QStringLiteral("OK"));
        main->saveSelectedAttachments();
        ExpectClicked(question);
        EXPECT_EQ(question.box().title, QStringLiteral("Replace Existing Items?"));
        EXPECT_EQ(question.box().buttons, (QStringList{QStringLiteral("Cancel"), QStringLiteral("Replace")}));
        EXPECT_EQ(question.box().parent, main->window());
        EXPECT_EQ(ReadAll(dest + "/hello.txt"), c.left);
        if (c.alerted) {
            ExpectClicked(alert);
            EXPECT_EQ(alert.box().title, QStringLiteral("Save Succeeded"));
        } else {
            EXPECT_FALSE(alert.box().shown);
        }
    }
}

// The main window's own alerts, one "OK" each, in front of it.
TEST_F(QuestionTest, AlertsOfTheMainWindow) {
    struct Case {
        const char* what;
        QString title;
        std::function<void()> show;
    } cases[] = {
        {"About", QStringLiteral("About Quarrybox"), [&] { main->orderFrontStandardAboutPanel(); }},
        {"an error", QStringLiteral("Error"), [&] { main->displayErrorAlert(QStringLiteral("It went wrong.")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Activate(main->window());
        ClickWhenShown alert(QStringLiteral("OK"));
        c.show();
        ExpectClicked(alert);
        EXPECT_EQ(alert.box().title, c.title);
        EXPECT_EQ(alert.box().parent, main->window());
    }
}

// Remove in the accounts window asks before the account's mail goes: Cancel keeps the account,
// Remove takes it out of the accounts file.
TEST_F(QuestionTest, RemovingAnAccount) {
    AccountsController* accounts = AccountsController::sharedAccountsController();
    accounts->reloadData();
    accounts->showWindow();
    struct Case {
        const char* button;
        bool removed;
    } cases[] = {{"Cancel", false}, {"Remove", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        Activate(accounts->window());
        QTableView* table = accounts->accountsTable();
        table->selectionModel()->select(table->model()->index(0, 0),
                                        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        ClickWhenShown question(QString::fromLatin1(c.button));
        accounts->removeButton()->click();
        ExpectClicked(question);
        EXPECT_EQ(question.box().buttons, (QStringList{QStringLiteral("Cancel"), QStringLiteral("Remove")}));
        EXPECT_EQ(question.box().parent, accounts->window());
        EXPECT_EQ(ReadAll(root + "/kxaccounts.info").find("alice@example.com") == std::string::npos, c.removed);
    }
    accounts->window()->hide();
}

// Send in a message window: a message without a subject is sent only after OK; one the checks refuse
// is not sent, and its alert goes with OK.
TEST_F(QuestionTest, SendingFromAMessageWindow) {
    struct Case {
        const char* recipient;
        const char* button;
        QString title;
        bool sent;
    } cases[] = {
        {"bob@example.com", "Cancel", QStringLiteral("Send Warning"), false},
        {"bob@example.com", "OK", QStringLiteral("Send Warning"), true},
        {"alice@example.com", "OK", QStringLiteral("Send Error"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.recipient) + " " + c.button);
        RemoveTestTree(Folder("alice@example.com", "Outgoing"));
        ASSERT_EQ(mkdir(Folder("alice@example.com", "Outgoing").c_str(), 0755), 0);
        main->createOutgoingMessageWithAttachments({Q(src + "/hello.txt")});
        ASSERT_EQ(main->openMessageWindowCount(), 1);
        QPointer<MessageWindowController> w = main->messageWindowForKey(main->messageWindowForKeyList().value(0));
        MessageViewController* v = w->messageController();
        v->senderComboBox()->setEditText(QStringLiteral("alice@example.com"));
        v->recipientsTextField()->setText(QString::fromLatin1(c.recipient));
        QWidget* window = w->window();
        Activate(window);
        ClickWhenShown box(QString::fromLatin1(c.button));
        v->sendMessage();
        ASSERT_TRUE(WaitFor([&] { return box.box().clicked; }));
        ExpectClicked(box);
        EXPECT_EQ(box.box().title, c.title);
        EXPECT_EQ(box.box().parent, window);
        EXPECT_TRUE(WaitFor([&] { return ListDir(Folder("alice@example.com", "Outgoing")).size() == (c.sent ? 1u : 0u); }));
        EXPECT_EQ(ListDir(Folder("alice@example.com", "Outgoing")).size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_TRUE(WaitFor([&] { return main->openMessageWindowCount() == 0; })) << "the window goes once sent";
        } else {
            ASSERT_TRUE(w);
            EXPECT_TRUE(w->window()->isVisible());
            w->messageController()->setDirty(false);
            w->window()->close();
            ASSERT_TRUE(WaitFor([&] { return main->openMessageWindowCount() == 0; }));
        }
    }
}

// Closing a changed draft asks whether to keep the changes: Save writes them to the Drafts folder,
// Don't Save leaves the draft as it was; either way the window goes.
TEST_F(QuestionTest, ClosingAChangedDraft) {
    struct Case {
        const char* button;
        bool saved;
    } cases[] = {{"Don't Save", false}, {"Save", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        main->createNewMailItem();
        ASSERT_EQ(main->openMessageWindowCount(), 1);
        QPointer<MessageWindowController> w = main->messageWindowForKey(main->messageWindowForKeyList().value(0));
        w->messageController()->subjectTextField()->setText(QStringLiteral("kept subject"));
        w->messageController()->setDirty(true);
        Activate(w->window());
        ClickWhenShown box(QString::fromLatin1(c.button));
        QWidget* window = w->window();
        window->close();
        ASSERT_TRUE(WaitFor([&] { return box.box().clicked; }));
        ExpectClicked(box);
        EXPECT_EQ(box.box().buttons, (QStringList{QStringLiteral("Don't Save"), QStringLiteral("Save")}));
        EXPECT_EQ(box.box().parent, window);
        EXPECT_TRUE(WaitFor([&] { return main->openMessageWindowCount() == 0; })) << "the window goes";
        std::string drafts;
        for (const std::string& d : ListDir(root + "/Drafts")) drafts += ReadAll(root + "/Drafts/" + d + "/letter");
        EXPECT_EQ(drafts.find("kept subject") != std::string::npos, c.saved);
        RemoveTestTree(root + "/Drafts");
    }
}

}  // namespace
