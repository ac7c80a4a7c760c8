// Every question and alert box the windows show, answered as a user answers it: the real box, its
// button clicked with the pointer while the main window is up and watching the focus for its menus.
// A click leaves the focus on the clicked button until the box is gone, so the box is deleted with
// its focused button; whatever follows the focus then must cope with a box half taken apart.
#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QTableView>
#include <QTextEdit>
#include <QLineEdit>
#include <QComboBox>

#include <functional>
#include <memory>

#include "AccountsController.h"
#include "JobWrapper.h"
#include "MailFolder.h"
#include "MailboxListController.h"
#include "MessageViewController.h"
#include "MessageWindowController.h"
#include "accounts.h"
#include "localization.h"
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
        EXPECT_EQ(clicker.box().buttons, (QStringList{QStringLiteral("Yes"), QStringLiteral("Cancel")}));
        EXPECT_EQ(PathExists(Folder("alice@example.com", "Outgoing") + "/" + id), !c.deleted);
        if (!c.deleted) RemoveTestTree(Folder("alice@example.com", "Outgoing") + "/" + id);
    }
}

}  // namespace
