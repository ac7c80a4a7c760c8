// The main window's refresh after the engine counted a change: the folders stay the objects they are,
// each reads again only the messages that changed, and what changed shows.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <QAbstractItemModel>
#include <QFont>
#include <QLineEdit>
#include <QMainWindow>
#include <QTableView>

#include "JobWrapper.h"
#include "MailFolder.h"
#include "MailboxListController.h"
#include "MessageViewController.h"
#include "MessageWindowController.h"
#include "UserAccount.h"
#include "accounts.h"
#include "jobdirs.h"
#include "jobfiles.h"
#include "test_util.h"
#include "windows_test_util.h"

using namespace windows_test;

namespace {

const auto* gEnv = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

class MainWindowRefresh : public RootFixture {
protected:
    std::unique_ptr<MainWindowController> main;
    std::unique_ptr<MailboxListController> outline;

    void TearDown() override {
        outline.reset();
        main.reset();
        RootFixture::TearDown();
    }
    void Open() {
        main = std::make_unique<MainWindowController>();
        outline = std::make_unique<MailboxListController>();
        outline->awakeFromNib(main->folderOutline());
        main->setMailboxListController(outline.get());
        ASSERT_TRUE(main->awakeFromNib({QStringLiteral("quarrybox")}));
    }
    // A saved message of alice's in a folder under the fixture's next server identifier, or a draft for
    // location 4.
    std::string Make(int location, const QString& subject) {
        JobWrapper job(location);
        if (location != JOB_LOC_DRAFTS) snprintf(job.nativeJob().jobId, kJobIdSize, "%s", NextServerJobId().c_str());
        job.setJobEmailAddress(QStringLiteral("alice@example.com"));
        job.setSenderEmail(QStringLiteral("z@example.com"));
        job.setMessageSubject(subject);
        EXPECT_TRUE(job.saveJobToDisk()) << job.jobError().toStdString();
        return job.nativeJobID().toStdString();
    }
    std::shared_ptr<MailFolder> Select(const QString& account, const QString& type) {
        for (int row = 0; row < outline->numberOfRows(); ++row) {
            auto* folder = qobject_cast<MailFolder*>(outline->itemAtRow(row));
            if (folder && folder->accountName() == account && folder->folderType() == type) {
                outline->selectRow(row);
                return outline->selectedMailFolder();
            }
        }
        ADD_FAILURE() << "no folder " << type.toStdString();
        return nullptr;
    }
    std::shared_ptr<MailFolder> SelectInbox() {
        return Select(QStringLiteral("alice@example.com"), QStringLiteral("Inbox"));
    }
    QAbstractItemModel* Model() { return main->currentDetailsTable()->model(); }
    QStringList Subjects() {
        const QStringList ids = main->currentDetailsTable()->property("columnIdentifiers").toStringList();
        const int column = int(ids.indexOf(QStringLiteral("SubjectColumn")));
        QStringList out;
        for (int r = 0; r < Model()->rowCount(); ++r) out << Model()->index(r, column).data().toString();
        out.sort();
        return out;
    }
    bool Bold(const QString& subject) {
        const QStringList ids = main->currentDetailsTable()->property("columnIdentifiers").toStringList();
        const int column = int(ids.indexOf(QStringLiteral("SubjectColumn")));
        for (int r = 0; r < Model()->rowCount(); ++r)
            if (Model()->index(r, column).data().toString() == subject)
                return Model()->index(r, 0).data(Qt::FontRole).value<QFont>().bold();
        ADD_FAILURE() << "no row " << subject.toStdString();
        return false;
    }
    // Files changed within the file system's granule of the folder's reading are read again at every
    // refresh; wait until the clock has passed the files made so far by that much (a tick of the coarse
    // clock where file times are fine, two seconds where they are whole), so the untouched messages
    // count as settled.
    void LetTheFileClockTick() {
        EXPECT_TRUE(WaitForFileTimesToSettle(root + "/..")) << "the clock did not pass the file times";
    }
    std::string Inbox() const { return Folder("alice@example.com", "Inbox"); }
};

TEST_F(MainWindowRefresh, AFinishedTransferShowsWithoutRebuildingTheFolders) {
    const std::string stays = Make(JOB_LOC_INBOX, QStringLiteral("stays"));
    const std::string goes = Make(JOB_LOC_INBOX, QStringLiteral("goes"));
    const std::string isRead = Make(JOB_LOC_INBOX, QStringLiteral("read elsewhere"));
    Open();
    auto inbox = SelectInbox();
    ASSERT_NE(inbox, nullptr);
    ASSERT_EQ(Subjects(), (QStringList{"goes", "read elsewhere", "stays"}));
    LetTheFileClockTick();
    gMsgNumChanged.fetch_add(1);
    main->checkForClientUpdateFlag();
    const std::vector<std::shared_ptr<UserAccount>> accounts = outline->cachedAccounts();
    JobWrapper* untouched = nullptr;
    for (const auto& j : inbox->jobWrappers())
        if (j->nativeJobID().toStdString() == stays) untouched = j.get();
    ASSERT_NE(untouched, nullptr);

    // The engine files a download (a draft's directory moved into the InBox), removes one message and
    // marks another read, then counts a change.
    const std::string arrived = Make(JOB_LOC_DRAFTS, QStringLiteral("arrived"));
    ASSERT_EQ(rename((root + "/Drafts/" + arrived).c_str(), (Inbox() + "/" + arrived).c_str()), 0);
    ASSERT_EQ(system(("rm -rf '" + Inbox() + "/" + goes + "'").c_str()), 0);
    ASSERT_EQ(FlashJobStateToFile(1, (Inbox() + "/" + isRead + "/info").c_str()), 0);
    ASSERT_TRUE(Bold(QStringLiteral("read elsewhere")));
    gMsgNumChanged.fetch_add(1);
    main->checkForClientUpdateFlag();

    EXPECT_EQ(Subjects(), (QStringList{"arrived", "read elsewhere", "stays"}));
    EXPECT_FALSE(Bold(QStringLiteral("read elsewhere")));
    EXPECT_TRUE(Bold(QStringLiteral("stays")));
    EXPECT_EQ(outline->selectedMailFolder(), inbox) << "the selected folder is the same object";
    EXPECT_EQ(outline->cachedAccounts(), accounts) << "no account rebuilt";
    bool kept = false;
    for (const auto& j : inbox->jobWrappers())
        if (j.get() == untouched) kept = true;
    EXPECT_TRUE(kept) << "an untouched message is not read again";
    EXPECT_EQ(main->mailboxCountText(), QStringLiteral("3 Messages, 2 Unread"));
}

TEST_F(MainWindowRefresh, AChangedAccountListStillRebuildsTheOutline) {
    Make(JOB_LOC_INBOX, QStringLiteral("one"));
    Open();
    ASSERT_NE(SelectInbox(), nullptr);
    const auto before = outline->cachedAccounts();
    ASSERT_EQ(before.size(), 2u);
    // The account list in memory loses bob behind the outline's back (as a removal in the accounts
    // window leaves it until the outline hears of it).
    AccountList* list = ClientDirWrapper::sharedInstance()->accounts();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 2);
    list->count = 1;
    main->updateAllMailFolders();
    list->count = 2;
    EXPECT_EQ(outline->cachedAccounts().size(), 1u);
    EXPECT_EQ(Subjects(), (QStringList{"one"}));
}

// A draft saved elsewhere in the second the Drafts folder was read, with the times that read saw (as a
// file system that keeps whole seconds gives them): the refresh reads it again, and a window opened
// then starts from the newer text, so that its own save keeps it.
TEST_F(MainWindowRefresh, AWindowOpenedAfterTheRefreshStartsFromASaveInTheSecondOfTheRead) {
    struct TimesBack {
        ~TimesBack() { MailFolder::setTimesForTesting(nullptr, nullptr); }
    } timesBack;
    const std::string id = Make(JOB_LOC_DRAFTS, QStringLiteral("old"));
    const struct timespec files = {1000, 0}, reading = {1000, 200000000};
    MailFolder::setTimesForTesting(&files, &reading);
    Open();
    auto drafts = Select(QString(), QStringLiteral("Drafts"));
    ASSERT_NE(drafts, nullptr);
    ASSERT_EQ(Subjects(), (QStringList{"old"}));

    const QString key = QString::fromStdString(id);
    auto elsewhere = JobWrapper::jobWrapperWithJobDirectoryForEmail(QString(), JOB_LOC_DRAFTS, key);
    ASSERT_NE(elsewhere, nullptr);
    elsewhere->setMessageSubject(QStringLiteral("new"));
    ASSERT_TRUE(elsewhere->saveJobToDisk());
    gMsgNumChanged.fetch_add(1);
    main->checkForClientUpdateFlag();
    EXPECT_EQ(Subjects(), (QStringList{"new"}));

    ASSERT_EQ(drafts->jobWrappers().size(), 1u);
    main->createOrOpenMessageWindowForJob(drafts->jobWrappers().front());
    ASSERT_EQ(main->openMessageWindowCount(), 1);
    MessageWindowController* w = main->messageWindowForKey(main->messageWindowForKeyList().value(0));
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->job()->messageSubject(), QStringLiteral("new"));
    EXPECT_EQ(w->messageController()->subjectTextField()->text(), QStringLiteral("new"));
    ASSERT_TRUE(w->saveMessage());
    auto onDisk = JobWrapper::jobWrapperWithJobDirectoryForEmail(QString(), JOB_LOC_DRAFTS, key);
    ASSERT_NE(onDisk, nullptr);
    EXPECT_EQ(onDisk->messageSubject(), QStringLiteral("new"));
    w->window()->close();
}

}  // namespace
