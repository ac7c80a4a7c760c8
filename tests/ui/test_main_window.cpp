// The main window: the tables of a folder with several messages, sorting, the read mark, the refresh on
// the engine's change counter, deleting, Send & Receive, the toolbar and message windows.
#include <utime.h>

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QApplication>
#include <QAction>
#include <QFont>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QLineEdit>
#include <QMainWindow>
#include <QMimeData>
#include <QLabel>
#include <QTableView>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>

#include <atomic>
#include <thread>

#include "AppStartup.h"
#include "JobWrapper.h"
#include "MailFolder.h"
#include "client_main.h"
#include "localization.h"
#include "jobdirs.h"
#include "jobfiles.h"
#include "jobstru.h"
#include "single_instance.h"
#include "user_acct.h"
#include "MailboxListController.h"
#include "MessageViewController.h"
#include "MessageWindowController.h"
#include "test_util.h"
#include "windows_test_util.h"

using namespace windows_test;

// The toolkit's own entry for a key press that may be a shortcut (what a real key press goes through
// first); true when a shortcut took it.
Q_GUI_EXPORT bool qt_sendShortcutOverrideEvent(QObject* o, ulong timestamp, int k, Qt::KeyboardModifiers mods,
                                               const QString& text = QString(), bool autorep = false,
                                               ushort count = 1);

namespace {

// Presses key in widget's window as the user would: the shortcut map first, then the widget itself.
void PressKey(QWidget* widget, int key) {
    // A shortcut that takes the key ends the matter here and the widget gets no event. That is how
    // the tests can see which window's Del command answers.
    if (qt_sendShortcutOverrideEvent(widget, 0, key, Qt::NoModifier)) return;
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}

// Clicks a row of a table as the user would (a double click when twice): press and release on the
// row's middle, in the table's own viewport.
void ClickRow(QTableView* table, int row, bool twice = false) {
    const QModelIndex index = table->model()->index(row, 0);
    table->scrollTo(index);
    const QPointF at = QRectF(table->visualRect(index)).center();
    auto send = [&](QEvent::Type type) {
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, at, table->viewport()->mapToGlobal(at), Qt::LeftButton, held, Qt::NoModifier);
        QApplication::sendEvent(table->viewport(), &event);
    };
    send(QEvent::MouseButtonPress);
    send(QEvent::MouseButtonRelease);
    if (twice) {
        send(QEvent::MouseButtonDblClick);
        send(QEvent::MouseButtonRelease);
    }
    QCoreApplication::processEvents();
}

const auto* gEnv = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

int gSaveChangesAnswer = 0;
int AnswerSaveChanges(const QString&, const QString&) { return gSaveChangesAnswer; }
int AnswerDontSave(const QString&, const QString&) { return 0; }

// SetUp resets the question count but not this answer, so a test that depends on the answer must
// set it first.
bool gAnswerYes = false;
int gQuestions = 0;
bool AnswerQuestion(const QString&, const QString&) {
    ++gQuestions;
    return gAnswerYes;
}

class MainWindowTest : public RootFixture {
protected:
    std::unique_ptr<MainWindowController> main;
    std::unique_ptr<MailboxListController> outline;

    void SetUp() override {
        RootFixture::SetUp();
        gQuestions = 0;
        MainWindowController::setQuestionPresenter(AnswerQuestion);
    }
    void TearDown() override {
        Close();
        MainWindowController::setQuestionPresenter(nullptr);
        MainWindowController::setQuitFunction(nullptr);
        MessageWindowController::setSaveChangesPresenter(nullptr);
        RootFixture::TearDown();
    }
    // The outline's controller drives a view of the main window: it goes first.
    void Close() {
        outline.reset();
        main.reset();
    }
    void Open(const QStringList& arguments = {QStringLiteral("quarrybox")}) {
        main = std::make_unique<MainWindowController>();
        outline = std::make_unique<MailboxListController>();
        outline->awakeFromNib(main->folderOutline());
        main->setMailboxListController(outline.get());
        ASSERT_TRUE(main->awakeFromNib(arguments));
    }
    // A saved message in a folder; its date is the info file's time, seconds since 1970. Outside Drafts
    // it carries a server's identifier (by default the next of the fixture's, see NextServerJobId).
    std::string Make(const std::string& email, int location, const QString& subject, const QString& sender,
                     const QString& recipients, time_t date, std::string id = std::string()) {
        JobWrapper job(location);
        if (location != JOB_LOC_DRAFTS) {
            if (id.empty()) id = NextServerJobId();
            snprintf(job.nativeJob().jobId, kJobIdSize, "%s", id.c_str());
        }
        job.setJobEmailAddress(Q(email));
        job.setSenderEmail(sender);
        job.setRecipientEmails(recipients);
        job.setMessageSubject(subject);
        job.setMessageText(QStringLiteral("text of ") + subject);
        EXPECT_TRUE(job.saveJobToDisk()) << job.jobError().toStdString();
        const QString info = ClientDirWrapper::sharedInstance()->jobInfoPathForEmail(Q(email), location, job.nativeJobID());
        struct utimbuf times = {date, date};
        EXPECT_EQ(utime(info.toUtf8().constData(), &times), 0);
        return job.nativeJobID().toStdString();
    }
    void SelectFolder(const QString& account, const QString& name) {
        for (int row = 0; row < outline->numberOfRows(); ++row) {
            auto* folder = qobject_cast<MailFolder*>(outline->itemAtRow(row));
            if (folder && folder->accountName() == account && folder->folderName() == name) {
                outline->selectRow(row);
                ASSERT_TRUE(outline->selectedMailFolder());
                return;
            }
        }
        FAIL() << "no folder " << name.toStdString();
    }
    QAbstractItemModel* Model() { return main->currentDetailsTable()->model(); }
    int Column(const QString& id) {
        const QStringList ids = main->currentDetailsTable()->property("columnIdentifiers").toStringList();
        return int(ids.indexOf(id));
    }
    QStringList ColumnTexts(const QString& id) {
        QStringList texts;
        for (int r = 0; r < Model()->rowCount(); ++r) texts << Model()->index(r, Column(id)).data().toString();
        return texts;
    }
    void SelectRow(int row) {
        QTableView* t = main->currentDetailsTable();
        t->selectionModel()->select(t->model()->index(row, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
};

TEST_F(MainWindowTest, InboxTableSortsByTheClickedColumnAndKeepsTheSelection) {
    Make("alice@example.com", 0, QStringLiteral("beta"), QStringLiteral("zed@example.com"), QString(), 3000);
    Make("alice@example.com", 0, QStringLiteral("Alpha"), QStringLiteral("amy@example.com"), QString(), 1000);
    Make("alice@example.com", 0, QStringLiteral("gamma"), QStringLiteral("Bob@example.com"), QString(), 2000);
    Open();
    // Until a folder is picked the window shows the outgoing table, which is empty here.
    EXPECT_EQ(main->currentDetailsTabIdentifier(), QStringLiteral("OutgoingItemsView"));
    EXPECT_EQ(main->mailboxCountText(), QStringLiteral("0 Messages"));
    SelectFolder(QStringLiteral("alice@example.com"), QStringLiteral("InBox"));
    EXPECT_EQ(main->currentDetailsTabIdentifier(), QStringLiteral("IncomingItemsView"));
    EXPECT_EQ(main->mailboxCountText(), QStringLiteral("3 Messages, 3 Unread"));

    // Date ascending at start; then the clicked column, the same column again reverses, another keeps the direction.
    EXPECT_EQ(ColumnTexts("SubjectColumn"), (QStringList{"Alpha", "gamma", "beta"}));
    // The selection has to follow the message through each sort: "beta" goes from row 2 to row 1,
    // stays there when the order is reversed, and ends in row 0 by sender.
    SelectRow(2);   // "beta"
    main->tableViewDidClickTableColumn(main->currentDetailsTable(), QStringLiteral("SubjectColumn"));
    EXPECT_EQ(ColumnTexts("SubjectColumn"), (QStringList{"Alpha", "beta", "gamma"}));
    ASSERT_TRUE(main->tableViewSelectedJob(main->currentDetailsTable()));
    EXPECT_EQ(main->tableViewSelectedJob(main->currentDetailsTable())->messageSubject(), QStringLiteral("beta"));
    main->tableViewDidClickTableColumn(main->currentDetailsTable(), QStringLiteral("SubjectColumn"));
    EXPECT_EQ(ColumnTexts("SubjectColumn"), (QStringList{"gamma", "beta", "Alpha"}));
    // The direction is still descending from the second click on the subject, and a new column
    // does not reset it.
    main->tableViewDidClickTableColumn(main->currentDetailsTable(), QStringLiteral("FromColumn"));
    EXPECT_TRUE(main->isMessageSortingReversed());
    // Plain character order: upper case before lower case.
    EXPECT_EQ(ColumnTexts("FromColumn"), (QStringList{"zed@example.com", "amy@example.com", "Bob@example.com"}));
    ASSERT_TRUE(main->tableViewSelectedJob(main->currentDetailsTable()));
    EXPECT_EQ(main->tableViewSelectedJob(main->currentDetailsTable())->messageSubject(), QStringLiteral("beta"));
}

TEST_F(MainWindowTest, ColumnValuesAndSizeTextsSortByNumber) {
    // These jobs were never saved, so no size is known for them and the size column has to show
    // its placeholder.
    JobWrapper a, b;
    a.setRecipientEmails(QStringLiteral("x@example.com, y@example.com"));
    Open();
    EXPECT_EQ(MainWindowController::columnValue(a, QStringLiteral("ToColumn")), QStringLiteral("x@example.com, y@example.com"));
    EXPECT_EQ(MainWindowController::columnValue(a, QStringLiteral("ProcessedSizeColumn")), QStringLiteral("???"));
    EXPECT_EQ(MainWindowController::columnValue(a, QStringLiteral("NoSuchColumn")), QStringLiteral("Unknown Column"));
    main->setMessageSortingIdentifier(QStringLiteral("NoSuchColumn"));
    // An unknown sort column makes any two messages equal instead of failing, so such an
    // identifier cannot upset the order.
    EXPECT_EQ(MainWindowController::SortMessages(a, b, *main), 0);
    // A size text stands for its number; no size ("???") is below every size.
    struct Case { const char* text; qint64 value; } cases[] = {
        {"0", 0}, {"9,999", 9999}, {"10,000", 10000}, {"123,456", 123456}, {"4,294,967,295", 4294967295LL},
        {"???", -1}, {"", -1}, {"12 KB", -1}, {",", -1},
    };
    // The commas are skipped and the digits read as one number. 4,294,967,295 does not fit a
    // signed 32-bit integer, hence the 64-bit result. Other characters, or a text without a single
    // digit, give -1, which puts them below a real size of 0.
    for (const Case& c : cases) EXPECT_EQ(MainWindowController::sizeTextValue(QString::fromLatin1(c.text)), c.value) << c.text;
}

// Messages in transfer with the engine's records of them: the size columns sort by the number.
TEST_F(MainWindowTest, TransferSizesSortNumerically) {
    const ClientAccountEntry entries[] = {{"alice@example.com", "alice@example.com/PC", "pw", "u1"}};
    // Registers the account with the engine, which makes it entry 0 of the global userAccts used
    // below.
    ASSERT_EQ(ClientSetUserAccountEntries(entries, 1), 0);
    // The engine's job slots of the account hold its records of the messages in transfer.
    const uint32_t sizes[] = {10000, 9999, 123456};
    int slot = 0;
    for (uint32_t size : sizes) {
        const std::string id = Make("alice@example.com", 3, QStringLiteral("size %1").arg(size),
                                    QStringLiteral("alice@example.com"), QStringLiteral("bob@example.com"), 1000 + size);
        // A slot belongs to a message when it carries the message's id, so the table can find the
        // size and offset of a transfer that the engine is not really running.
        JobStru* job = userAccts[0]->jobs[slot++];
        ASSERT_NE(job, nullptr);
        snprintf(job->jobId, kJobIdSize, "%s", id.c_str());
        job->fileSize = size;
        // Integer division sets the expected progress: 10000 gives 5,000, 9999 gives 4,999 and
        // 123456 gives 61,728.
        job->fileOffset.store(size / 2);
    }
    Open();
    SelectFolder(QStringLiteral("alice@example.com"), QStringLiteral("Sending"));
    EXPECT_EQ(main->currentDetailsTabIdentifier(), QStringLiteral("TransferStatusView"));
    main->tableViewDidClickTableColumn(main->currentDetailsTable(), QStringLiteral("TotalSizeColumn"));
    // Compared as text, "10,000" and "123,456" would come before "9,999".
    EXPECT_EQ(ColumnTexts("TotalSizeColumn"), (QStringList{"9,999", "10,000", "123,456"}));
    // The cell shows a formatted text, while the sort role of the same cell holds the plain
    // number.
    EXPECT_EQ(Model()->index(0, Column("TotalSizeColumn")).data(MainWindowController::kSortRole).toLongLong(), 9999);
    main->tableViewDidClickTableColumn(main->currentDetailsTable(), QStringLiteral("TotalSizeColumn"));
    EXPECT_EQ(ColumnTexts("TotalSizeColumn"), (QStringList{"123,456", "10,000", "9,999"}));
    main->tableViewDidClickTableColumn(main->currentDetailsTable(), QStringLiteral("ProcessedSizeColumn"));
    EXPECT_EQ(ColumnTexts("ProcessedSizeColumn"), (QStringList{"61,728", "5,000", "4,999"}));
    // The window goes before the slots are emptied, so it cannot show half-cleared records. The
    // slots are global and outlive the test, so ids and sizes left in them would be seen by later
    // tests.
    Close();
    for (int i = 0; i < slot; ++i) {
        userAccts[0]->jobs[i]->jobId[0] = '\0';
        userAccts[0]->jobs[i]->fileSize = 0;
    }
    ClientSetUserAccountEntries(nullptr, 0);
}

// Newest first, the user picks the newest message; then a newer one arrives and shifts the rows. The
// picked message stays selected and previewed, and the new one stays unread.
TEST_F(MainWindowTest, RefreshKeepsThePickedMessageAndMarksNothingElseRead) {
    Make("alice@example.com", 0, QStringLiteral("older"), QStringLiteral("z@example.com"), QString(), 1000);
    Make("alice@example.com", 0, QStringLiteral("picked"), QStringLiteral("z@example.com"), QString(), 2000);
    Open();
    SelectFolder(QStringLiteral("alice@example.com"), QStringLiteral("InBox"));
    // The table already sorts by date, ascending, so a single click on that column reverses it.
    main->tableViewDidClickTableColumn(main->currentDetailsTable(), QStringLiteral("DateColumn"));
    ASSERT_TRUE(main->isMessageSortingReversed());
    ASSERT_EQ(ColumnTexts("SubjectColumn"), (QStringList{"picked", "older"}));
    // Selecting the row shows the message and marks it read, which takes the unread count from 2
    // to 1.
    SelectRow(0);
    ASSERT_EQ(main->messageController()->subjectTextField()->text(), QStringLiteral("picked"));
    EXPECT_EQ(main->mailboxCountText(), QStringLiteral("2 Messages, 1 Unread"));

    const std::string draft = Make("", 4, QStringLiteral("newer"), QStringLiteral("z@example.com"), QString(), 3000);
    // Moving the finished directory makes the message appear in one step, without the window being
    // told. The rename leaves the info file's time alone, so the message keeps its date of 3000
    // and sorts first.
    ASSERT_EQ(rename((root + "/Drafts/" + draft).c_str(), (Folder("alice@example.com", "Inbox") + "/" + draft).c_str()), 0);
    gMsgNumChanged.fetch_add(1);
    // The count alone does nothing until this check reads it. Calling it directly spares the test
    // a wait.
    main->checkForClientUpdateFlag();
    QCoreApplication::processEvents();

    ASSERT_EQ(ColumnTexts("SubjectColumn"), (QStringList{"newer", "picked", "older"}));
    ASSERT_TRUE(main->tableViewSelectedJob(main->currentDetailsTable()));
    // "picked" has moved from row 0 to row 1. A selection kept by row number would now show
    // "newer" and mark it read.
    EXPECT_EQ(main->tableViewSelectedJob(main->currentDetailsTable())->messageSubject(), QStringLiteral("picked"));
    EXPECT_EQ(main->messageController()->subjectTextField()->text(), QStringLiteral("picked"));
    EXPECT_TRUE(Model()->index(0, 0).data(Qt::FontRole).value<QFont>().bold()) << "the new message is still unread";
    EXPECT_EQ(outline->selectedMailFolder()->unreadMessageCount(), 2);
    EXPECT_EQ(main->mailboxCountText(), QStringLiteral("3 Messages, 2 Unread"));

    // The picked message goes: nothing else takes its place in the preview.
    main->deleteSelection();
    QCoreApplication::processEvents();
    EXPECT_EQ(ColumnTexts("SubjectColumn"), (QStringList{"newer", "older"}));
    // After the deletion "older" moves up into row 1. If the selection stayed on that row, the
    // message would be previewed and marked read, and the unread count below would be 1 instead of
    // 2.
    EXPECT_EQ(main->tableViewSelectedJob(main->currentDetailsTable()), nullptr);
    EXPECT_EQ(main->messageController()->messageJob(), nullptr);
    EXPECT_EQ(outline->selectedMailFolder()->unreadMessageCount(), 2);
    EXPECT_EQ(main->mailboxCountText(), QStringLiteral("2 Messages, 2 Unread"));
}

// 1234 and 2234 are two messages: what the user clicks is what is shown, marked read, kept selected
// through a re-sort and a refresh, opened and deleted; the other one is left alone throughout.
TEST_F(MainWindowTest, IdentifiersThatDifferInTheFirstDigitAreTwoMessages) {
    const std::string first = Make("alice@example.com", 0, QStringLiteral("first"), QStringLiteral("z@example.com"),
                                   QString(), 1000);
    const std::string second = Make("alice@example.com", 0, QStringLiteral("second"), QStringLiteral("z@example.com"),
                                    QString(), 2000);
    ASSERT_EQ(first.substr(1), second.substr(1)) << "the fixture's identifiers differ only in the first digit";
    Open();
    QApplication::setActiveWindow(main->window());
    SelectFolder(QStringLiteral("alice@example.com"), QStringLiteral("InBox"));
    QTableView* table = main->currentDetailsTable();
    ASSERT_EQ(ColumnTexts("SubjectColumn"), (QStringList{"first", "second"}));
    auto selected = [&] {
        auto job = main->tableViewSelectedJob(table);
        return job ? job->messageSubject() : QString();
    };

    ClickRow(table, 1);
    EXPECT_EQ(selected(), QStringLiteral("second"));
    EXPECT_EQ(main->messageController()->subjectTextField()->text(), QStringLiteral("second"));
    EXPECT_TRUE(Model()->index(0, 0).data(Qt::FontRole).value<QFont>().bold()) << "the other one stays unread";
    EXPECT_FALSE(Model()->index(1, 0).data(Qt::FontRole).value<QFont>().bold());

    main->tableViewDidClickTableColumn(table, QStringLiteral("DateColumn"));
    ASSERT_EQ(ColumnTexts("SubjectColumn"), (QStringList{"second", "first"}));
    EXPECT_EQ(selected(), QStringLiteral("second")) << "after a re-sort";
    gMsgNumChanged.fetch_add(1);
    main->checkForClientUpdateFlag();
    EXPECT_EQ(selected(), QStringLiteral("second")) << "after a refresh";
    EXPECT_EQ(main->messageController()->subjectTextField()->text(), QStringLiteral("second"));

    // A double click opens the clicked message; the other one gets a window of its own.
    ClickRow(table, 0, true);
    ASSERT_EQ(main->openMessageWindowCount(), 1);
    ClickRow(table, 1, true);
    ASSERT_EQ(main->openMessageWindowCount(), 2);
    QStringList opened;
    for (const QString& key : main->messageWindowForKeyList()) opened << main->messageWindowForKey(key)->job()->messageSubject();
    opened.sort();
    EXPECT_EQ(opened, (QStringList{"first", "second"}));
    ClickRow(table, 0, true);
    EXPECT_EQ(main->openMessageWindowCount(), 2) << "opening it again brings its window forward";

    // Del removes the selected message and no other.
    ClickRow(table, 0);
    ASSERT_EQ(selected(), QStringLiteral("second"));
    QApplication::setActiveWindow(main->window());
    table->setFocus();
    PressKey(table, Qt::Key_Delete);
    QCoreApplication::processEvents();
    EXPECT_EQ(ListDir(Folder("alice@example.com", "Inbox")), (std::vector<std::string>{first}));
    EXPECT_EQ(ColumnTexts("SubjectColumn"), (QStringList{"first"}));
}

// One job can lie in one account's Sent and another's InBox on this computer: two messages, two windows.
TEST_F(MainWindowTest, OneJobInTwoAccountsOpensTwoWindows) {
    const std::string id = NextServerJobId();
    Make("alice@example.com", 1, QStringLiteral("as sent"), QStringLiteral("alice@example.com"),
         QStringLiteral("bob@example.com"), 1000, id);
    Make("bob@example.com", 0, QStringLiteral("as received"), QStringLiteral("alice@example.com"), QString(), 1000, id);
    Make("bob@example.com", 0, QStringLiteral("neighbour"), QStringLiteral("carol@example.com"), QString(), 2000);
    Open();
    SelectFolder(QStringLiteral("alice@example.com"), QStringLiteral("Sent"));
    ClickRow(main->currentDetailsTable(), 0, true);
    SelectFolder(QStringLiteral("bob@example.com"), QStringLiteral("InBox"));
    ClickRow(main->currentDetailsTable(), 0, true);
    ASSERT_EQ(main->openMessageWindowCount(), 2);
    QStringList opened;
    for (const QString& key : main->messageWindowForKeyList()) opened << main->messageWindowForKey(key)->job()->messageSubject();
    opened.sort();
    EXPECT_EQ(opened, (QStringList{"as received", "as sent"}));
}

// After a re-sort the picked message is in sight, wherever the new order put it.
TEST_F(MainWindowTest, ReSortScrollsThePickedMessageIntoView) {
    for (int i = 0; i < 80; ++i)
        Make("alice@example.com", 0, QStringLiteral("m%1").arg(i, 2, 10, QLatin1Char('0')), QStringLiteral("z@example.com"),
             QString(), 1000 + i);
    Open();
    main->window()->resize(800, 600);
    QCoreApplication::processEvents();
    SelectFolder(QStringLiteral("alice@example.com"), QStringLiteral("InBox"));
    QTableView* table = main->currentDetailsTable();
    ClickRow(table, 0);
    ASSERT_EQ(main->tableViewSelectedJob(table)->messageSubject(), QStringLiteral("m00"));
    ASSERT_FALSE(table->viewport()->rect().intersects(table->visualRect(Model()->index(79, 0))))
        << "the table shows fewer rows than the folder holds";
    main->tableViewDidClickTableColumn(table, QStringLiteral("DateColumn"));
    ASSERT_EQ(table->selectionModel()->selectedRows().value(0).row(), 79);
    EXPECT_TRUE(table->viewport()->rect().intersects(table->visualRect(Model()->index(79, 0))));
    // A reload that leaves the message in its row leaves the view where the user scrolled it.
    table->scrollToTop();
    main->reloadDetailsTable();
    EXPECT_TRUE(table->viewport()->rect().intersects(table->visualRect(Model()->index(0, 0))));
}

// "Don't Save" leaves the draft as it was saved: a dropped file or a removed attachment lives only in
// the window that made the change, never in the Drafts folder after a refresh, in the preview, in a
// window opened again, or in what is sent.
TEST_F(MainWindowTest, DontSaveLeavesTheDraftAsSaved) {
    const std::string kept = base + "/kept.txt", dropped = base + "/dropped.txt";
    WriteAll(kept, "kept");
    WriteAll(dropped, "dropped");
    MessageWindowController::setSaveChangesPresenter(AnswerDontSave);
    struct Case {
        const char* what;
        QStringList saved;
        std::function<void(MessageWindowController*)> edit;
    } cases[] = {
        {"a dropped file", {}, [&](MessageWindowController* w) { w->concludeDragOperation({Q(dropped)}); }},
        {"a removed attachment", {Q(kept)},
         [](MessageWindowController* w) {
             w->messageController()->attachmentsTableView()->selectAll();
             w->removeAttachments();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        (void)system(("rm -rf '" + root + "/Drafts'/* '" + root + "/alice@example.com/Outgoing'").c_str());
        auto draft = JobWrapper::emptyOutgoingJob();
        draft->setSenderEmail(QStringLiteral("alice@example.com"));
        draft->setRecipientEmails(QStringLiteral("bob@example.com"));
        draft->setMessageSubject(QStringLiteral("files"));
        bool forks = false;
        if (!c.saved.isEmpty()) {
            ASSERT_TRUE(draft->addAttachmentsWithFullPaths(c.saved, &forks));
        }
        ASSERT_TRUE(draft->saveJobToDisk());
        ASSERT_TRUE(draft->markAsRead());   // seen before
        // Saved a while ago: the folder's refresh keeps the message object it has, as its files did not
        // change since (two seconds on where the file system keeps whole ones).
        ASSERT_TRUE(WaitForFileTimesToSettle(root));
        Open();
        SelectFolder(QString(), QStringLiteral("Drafts"));
        QTableView* table = main->currentDetailsTable();
        ClickRow(table, 0, true);
        ASSERT_EQ(main->openMessageWindowCount(), 1);
        MessageWindowController* w = main->messageWindowForKey(main->messageWindowForKeyList().value(0));
        c.edit(w);
        ASSERT_TRUE(w->messageController()->isDirty());
        ASSERT_NE(w->job()->attachmentCount(), int(c.saved.size()));
        w->window()->close();
        ASSERT_TRUE(WaitFor([&] { return main->openMessageWindowCount() == 0; }));

        main->updateAllMailFolders();
        auto listed = outline->selectedMailFolder()->jobWrappers();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0]->attachmentCount(), int(c.saved.size())) << "the Drafts folder";
        ClickRow(table, 0);
        ASSERT_TRUE(main->messageController()->messageJob());
        EXPECT_EQ(main->messageController()->messageJob()->attachmentCount(), int(c.saved.size())) << "the preview";
        ClickRow(table, 0, true);
        ASSERT_EQ(main->openMessageWindowCount(), 1);
        w = main->messageWindowForKey(main->messageWindowForKeyList().value(0));
        EXPECT_EQ(w->job()->attachmentCount(), int(c.saved.size())) << "a window opened again";
        EXPECT_EQ(w->messageController()->attachmentsTableView()->model()->rowCount(), int(c.saved.size()));

        w->messageController()->sendMessage();
        ASSERT_TRUE(WaitFor([&] { return main->openMessageWindowCount() == 0; })) << "sent";
        const std::vector<std::string> queued = ListDir(Folder("alice@example.com", "Outgoing"));
        ASSERT_EQ(queued.size(), 1u);
        JobStru* info = NewJobStru();
        ASSERT_EQ(GetJobInfoFromFile((Folder("alice@example.com", "Outgoing") + "/" + queued[0] + "/info").c_str(), info), 0);
        ASSERT_NE(info->attachmentInfo, nullptr);
        EXPECT_EQ(info->attachmentInfo->nAtts, int(c.saved.size())) << "what is sent";
        DeleteJobStru(&info);
        Close();
        QCoreApplication::processEvents();
    }
}

// Del belongs to the window it is pressed in: in a message window or a compose window's attachment list
// it never deletes what the main window has selected.
TEST_F(MainWindowTest, DelInAnotherWindowDeletesNothingInTheMainWindow) {
    Make("alice@example.com", 0, QStringLiteral("keep me"), QStringLiteral("z@example.com"), QString(), 1000);
    Make("alice@example.com", 1, QStringLiteral("sent"), QStringLiteral("alice@example.com"), QStringLiteral("b@example.com"), 1000);
    const std::string file = base + "/a.txt";
    WriteAll(file, "a");
    Open();
    SelectFolder(QStringLiteral("alice@example.com"), QStringLiteral("Sent"));
    SelectRow(0);
    // A double click on the sent message opens it in a window of its own, the first of the two
    // other windows this test needs.
    main->handleDetailsTableDoubleClick(main->currentDetailsTable(), 0);
    ASSERT_EQ(main->openMessageWindowCount(), 1);
    MessageWindowController* reader = main->messageWindowForKey(main->messageWindowForKeyList().value(0));
    ASSERT_NE(reader, nullptr);
    main->createOutgoingMessageWithAttachments({Q(file)});
    ASSERT_EQ(main->openMessageWindowCount(), 2);
    // The draft is found as the window that is not the reader, so the order of the key list does
    // not matter.
    MessageWindowController* draft = nullptr;
    for (const QString& key : main->messageWindowForKeyList())
        if (main->messageWindowForKey(key) != reader) draft = main->messageWindowForKey(key);
    ASSERT_NE(draft, nullptr);
    // The main window gets a selected InBox message so that a stray Del would have something to
    // delete. InBox messages go without a question, so a quiet loss would show in the folder on
    // disk, not in the question count.
    SelectFolder(QStringLiteral("alice@example.com"), QStringLiteral("InBox"));
    SelectRow(0);
    ASSERT_TRUE(main->tableViewSelectedJob(main->currentDetailsTable()));

    QTableView* attachments = draft->messageController()->attachmentsTableView();
    ASSERT_NE(attachments, nullptr);
    struct Case { const char* where; QWidget* window; QWidget* focus; } cases[] = {
        {"message window", reader->window(), reader->messageController()->messageTextView()},
        {"compose window's attachment list", draft->window(), attachments},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        // Window shortcuts are matched against the active window, so the window has to be
        // activated before the key is sent. The assertion makes sure the activation took effect.
        QApplication::setActiveWindow(c.window);
        ASSERT_EQ(QApplication::activeWindow(), c.window);
        c.focus->setFocus();
        PressKey(c.focus, Qt::Key_Delete);
        QCoreApplication::processEvents();
        EXPECT_EQ(ListDir(Folder("alice@example.com", "Inbox")).size(), 1u);
        EXPECT_EQ(gQuestions, 0);
    }
    // In the compose window's list, Del takes out the selected attachment instead.
    attachments->selectAll();
    QApplication::setActiveWindow(draft->window());
    PressKey(attachments, Qt::Key_Delete);
    // The draft was opened with one file, so taking out the selected attachment leaves none.
    EXPECT_EQ(draft->messageController()->messageJob()->attachmentCount(), 0);

    // The same key in the main window deletes its selected message (the key does reach the menu there).
    QApplication::setActiveWindow(main->window());
    main->currentDetailsTable()->setFocus();
    // The counterpart to the cases above: without it they would also pass if the key reached no
    // shortcut at all.
    PressKey(main->currentDetailsTable(), Qt::Key_Delete);
    QCoreApplication::processEvents();
    EXPECT_TRUE(ListDir(Folder("alice@example.com", "Inbox")).empty());
}

// Escape or a close request while a message is packed cancels the operation once each; the progress
// window stays up and modal, so nothing else can be started meanwhile, and the main window's refresh
// waits until the operation is over.
TEST_F(MainWindowTest, EscapeAndCloseDuringProgressCancelAndKeepTheWindowModal) {
    Make("alice@example.com", 0, QStringLiteral("one"), QStringLiteral("z@example.com"), QString(), 1000);
    Open();
    SelectFolder(QStringLiteral("alice@example.com"), QStringLiteral("InBox"));
    ProgressWindowController* p = ProgressWindowController::sharedInstance();
    ASSERT_NE(p, nullptr);
    QWidget* progress = p->window();
    QWidget* cancel = progress->findChild<QWidget*>(QStringLiteral("cancelButton"));
    ASSERT_NE(cancel, nullptr);
    struct Case { const char* name; std::function<void()> request; } cases[] = {
        {"Escape", [cancel] {
             // postEvent takes ownership of the event and only queues it. The close request is
             // queued in the same way, so neither is handled before the operation lets events run.
             QApplication::postEvent(cancel, new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
         }},
        {"close", [progress] { QMetaObject::invokeMethod(progress, "close", Qt::QueuedConnection); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The starting values are ones the checks below reject, so an operation that did not run
        // cannot pass.
        int cancels = 0, rowsDuring = -1;
        bool shownAfter = false, modalAfter = false;
        // Every round files one more message: the InBox holds one at the start, two after the
        // first round and three after the second.
        const std::string draft = Make("", 4, QStringLiteral("two"), QStringLiteral("z@example.com"), QString(), 2000);
        const std::string moved = Folder("alice@example.com", "Inbox") + "/" + draft;
        // The first function is the work, which reports through progressFn and must hand user back
        // to it. The second is called on a cancel request.
        p->runOperation(
            [&](void (*progressFn)(void*, int), void* user) {
                c.request();
                progressFn(user, 10);
                // A second report after the request gives a repeated cancel the chance to show up.
                // The work itself keeps going, since cancelling here only calls the second
                // function.
                progressFn(user, 20);
                shownAfter = progress->isVisible();
                modalAfter = progress->isModal();
                // The engine files a message meanwhile; its refresh waits for the end of the operation.
                EXPECT_EQ(rename((root + "/Drafts/" + draft).c_str(), moved.c_str()), 0);
                // The change is counted and checked in the middle of the operation, yet the table
                // must not move until the work has returned.
                gMsgNumChanged.fetch_add(1);
                main->checkForClientUpdateFlag();
                progressFn(user, 30);
                rowsDuring = Model()->rowCount();
                return true;
            },
            [&] { ++cancels; });
        EXPECT_EQ(cancels, 1);
        EXPECT_TRUE(shownAfter);
        EXPECT_TRUE(modalAfter);
        // The listing is read after the operation and includes the message just filed, so the rows
        // seen during the work are one fewer: 1 of 2 in the first round, 2 of 3 in the second.
        EXPECT_EQ(rowsDuring, int(ListDir(Folder("alice@example.com", "Inbox")).size()) - 1);
        EXPECT_FALSE(progress->isVisible());
        // Nothing here calls checkForClientUpdateFlag() again. The window has to notice the
        // waiting change by itself while WaitFor runs the event loop.
        EXPECT_TRUE(WaitFor([&] { return Model()->rowCount() == int(ListDir(Folder("alice@example.com", "Inbox")).size()); }))
            << "the refresh catches up once the operation is over";
    }
}

TEST_F(MainWindowTest, SelectingAnUnreadInboxMessageShowsItAndMarksItRead) {
    Make("alice@example.com", 0, QStringLiteral("hello"), QStringLiteral("zed@example.com"), QString(), 1000);
    Make("alice@example.com", 1, QStringLiteral("sent one"), QStringLiteral("alice@example.com"),
         QStringLiteral("bob@example.com"), 1000);
    Open();
    SelectFolder(QStringLiteral("alice@example.com"), QStringLiteral("InBox"));
    const QModelIndex cell = Model()->index(0, 0);
    EXPECT_TRUE(cell.data(Qt::FontRole).value<QFont>().bold());
    SelectRow(0);
    ASSERT_TRUE(main->messageController()->messageJob());
    EXPECT_EQ(main->messageController()->subjectTextField()->text(), QStringLiteral("hello"));
    // The index is fetched again because a plain QModelIndex must not be kept across changes to
    // the model.
    EXPECT_FALSE(Model()->index(0, 0).data(Qt::FontRole).value<QFont>().bold());
    EXPECT_EQ(outline->selectedMailFolder()->unreadMessageCount(), 0);

    // A Sent message stays bold: only InBox and Drafts messages take the read mark.
    SelectFolder(QStringLiteral("alice@example.com"), QStringLiteral("Sent"));
    // A sent message counts as unread here too, and a count of one takes the singular "Message".
    EXPECT_EQ(main->mailboxCountText(), QStringLiteral("1 Message, 1 Unread"));
    SelectRow(0);
    EXPECT_EQ(main->messageController()->subjectTextField()->text(), QStringLiteral("sent one"));
    EXPECT_TRUE(Model()->index(0, 0).data(Qt::FontRole).value<QFont>().bold());
}

TEST_F(MainWindowTest, EngineCounterRefreshesTheFoldersOncePerTick) {
    Make("alice@example.com", 0, QStringLiteral("one"), QStringLiteral("z@example.com"), QString(), 1000);
    Open();
    SelectFolder(QStringLiteral("alice@example.com"), QStringLiteral("InBox"));
    ASSERT_EQ(Model()->rowCount(), 1);
    // The engine files two messages behind the window's back (drafts moved into the InBox) and counts each.
    const std::string inbox = Folder("alice@example.com", "Inbox");
    // Both drafts are written before either is moved, so the moves happen together and nothing
    // else comes between them and the check.
    std::vector<std::string> drafts;
    for (const char* subject : {"two", "three"}) {
        drafts.push_back(Make("", 4, QString::fromLatin1(subject), QStringLiteral("z@example.com"), QString(), 2000));
    }
    for (const std::string& draft : drafts) {
        ASSERT_EQ(rename((root + "/Drafts/" + draft).c_str(), (inbox + "/" + draft).c_str()), 0);
    }
    main->checkForClientUpdateFlag();
    // Three messages are on disk by now, but the table still has one: the check looks at the
    // counter, not at the folder.
    EXPECT_EQ(Model()->rowCount(), 1) << "no change counted, no refresh";
    gMsgNumChanged.fetch_add(1);
    gMsgNumChanged.fetch_add(1);
    main->checkForClientUpdateFlag();
    // One check takes the whole count, 2, down to zero, and its single refresh shows both new
    // messages: 1 + 2 = 3 rows.
    EXPECT_EQ(gMsgNumChanged.load(), 0);
    EXPECT_EQ(Model()->rowCount(), 3);
    EXPECT_EQ(main->currentDetailsTabIdentifier(), QStringLiteral("IncomingItemsView"));
}

TEST_F(MainWindowTest, DeleteAsksOnlyForMessagesInTransfer) {
    Make("alice@example.com", 0, QStringLiteral("inbox"), QStringLiteral("z@example.com"), QString(), 1000);
    Make("alice@example.com", 3, QStringLiteral("sending"), QStringLiteral("alice@example.com"),
         QStringLiteral("bob@example.com"), 1000);
    Open();
    SelectFolder(QStringLiteral("alice@example.com"), QStringLiteral("Sending"));
    EXPECT_EQ(main->currentDetailsTabIdentifier(), QStringLiteral("TransferStatusView"));
    SelectRow(0);
    // With the answer no, the question is asked once and the message stays. On disk the Sending
    // folder is named Outgoing.
    gAnswerYes = false;
    main->deleteSelection();
    EXPECT_EQ(gQuestions, 1);
    EXPECT_EQ(ListDir(Folder("alice@example.com", "Outgoing")).size(), 1u);
    // Selecting the row again makes the second attempt independent of what the refused one left
    // selected.
    SelectRow(0);
    gAnswerYes = true;
    main->deleteSelection();
    EXPECT_EQ(gQuestions, 2);
    EXPECT_TRUE(ListDir(Folder("alice@example.com", "Outgoing")).empty());
    EXPECT_EQ(Model()->rowCount(), 0);

    SelectFolder(QStringLiteral("alice@example.com"), QStringLiteral("InBox"));
    SelectRow(0);
    main->deleteSelection();
    // The count is still 2, so the InBox message went without a question.
    EXPECT_EQ(gQuestions, 2);
    EXPECT_TRUE(ListDir(Folder("alice@example.com", "Inbox")).empty());
}

// A message whose directory cannot be removed is still listed, and the user is told it was not deleted;
// one whose read mark cannot be stored stays unread, in the table as at the next start.
TEST_F(MainWindowTest, DeleteAndReadMarkThatFailSaySoAndKeepTheMessage) {
    const std::string id = Make("alice@example.com", 0, QStringLiteral("kept"), QStringLiteral("z@example.com"),
                                QString(), 1000);
    const std::string dir = Folder("alice@example.com", "Inbox") + "/" + id;
    // A folder where the read mark is written blocks the mark.
    ASSERT_EQ(unlink((dir + "/info.state").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "/info.state").c_str(), 0755), 0);
    // An entry inside makes the directory non-empty, so it can neither be replaced by a file nor
    // be removed with a plain rmdir.
    ASSERT_EQ(mkdir((dir + "/info.state/in-the-way").c_str(), 0755), 0);
    Open();
    SelectFolder(QStringLiteral("alice@example.com"), QStringLiteral("InBox"));
    SelectRow(0);
    ASSERT_TRUE(main->messageController()->messageJob());
    // The preview shows the message although its mark could not be stored. The table and the
    // unread count follow what is on disk, so both still call it unread.
    EXPECT_TRUE(Model()->index(0, 0).data(Qt::FontRole).value<QFont>().bold()) << "shown read, stored unread";
    EXPECT_EQ(outline->selectedMailFolder()->unreadMessageCount(), 1);

    // The InBox swapped for a link to a folder outside the client root: the removal refuses to reach
    // through it, so the message stays.
    const std::string inbox = Folder("alice@example.com", "Inbox");
    // The target is a sibling of the client root, so the message can be reached from the root only
    // through the link.
    const std::string outside = root + ".outside";
    ASSERT_EQ(rename(inbox.c_str(), outside.c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), inbox.c_str()), 0);
    // Cleared so that the count below covers the failed deletion alone.
    Alerts().clear();
    main->deleteSelection();
    struct stat st;
    // The first half of the check is on disk: the message's directory must still stand at the far
    // end of the link.
    EXPECT_TRUE(stat((outside + "/" + id).c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    ASSERT_EQ(Alerts().size(), 1u);
    EXPECT_EQ(Alerts()[0].header, Localized("Error"));
    EXPECT_TRUE(Alerts()[0].message.contains(QStringLiteral("could not be deleted"))) << Alerts()[0].message.toStdString();
    // Removes the link before the real folder is moved back to its name, which leaves nothing
    // behind outside the root.
    unlink(inbox.c_str());
    rename(outside.c_str(), inbox.c_str());
}

TEST_F(MainWindowTest, SendAndReceiveIsLockedUntilTheDelayExpires) {
    Open();
    QAction* item = main->toolbarItem(QString::fromUtf8(kSendReceiveToolbarItem));
    ASSERT_NE(item, nullptr);
    ASSERT_NE(main->sendReceiveMenuItem(), nullptr);
    // One call has to lock the toolbar button, the menu item and the menu validation together,
    // since each of them could start a second run.
    main->doSendAndReceive();
    EXPECT_TRUE(main->isSendReceiveDisabled());
    EXPECT_FALSE(item->isEnabled());
    EXPECT_FALSE(main->sendReceiveMenuItem()->isEnabled());
    EXPECT_FALSE(main->validateMenuItem(main->sendReceiveMenuItem()));
    // The lock covers this one command; Delete still validates.
    EXPECT_TRUE(main->validateToolbarItem(QString::fromUtf8(kDeleteMessageToolbarItem)));
    // Called directly in place of waiting for the delay to run out. It has to undo all that the
    // start locked.
    main->sendReceiveDelayExpired();
    EXPECT_TRUE(item->isEnabled());
    EXPECT_TRUE(main->sendReceiveMenuItem()->isEnabled());
    EXPECT_FALSE(main->isSendReceiveDisabled());
}

TEST_F(MainWindowTest, ToolbarItemsAndTheToggle) {
    Open();
    // These strings are identifiers, not labels, and lookups need this exact spelling. The
    // button's visible text is separate, as the next check shows with "Send/Recv".
    EXPECT_EQ(main->toolbarDefaultItemIdentifiers(),
              (QStringList{"Create Mail", "Send & Recieve", "Delete", "Accounts", "Help", kFlexibleSpaceToolbarItem,
                           "Quarrybox Logo"}));
    EXPECT_EQ(main->toolbarItem(QStringLiteral("Send & Recieve"))->text(), QStringLiteral("Send/Recv"));
    EXPECT_EQ(main->toolbarItem(QStringLiteral("Help"))->toolTip(), QStringLiteral("Opens the Quarrybox help page"));
    EXPECT_EQ(main->toolbarItem(QStringLiteral("No Such Item")), nullptr);
    // The toggle only flips the state, so the checks below hold only if the toolbar starts out
    // visible.
    ASSERT_TRUE(main->isToolbarVisible());
    main->toggleToolbar();
    EXPECT_FALSE(main->isToolbarVisible());
    // The menu item's check mark has to follow the toolbar both ways.
    EXPECT_FALSE(main->toolbarToggleMenuItem()->isChecked());
    main->toggleToolbar();
    EXPECT_TRUE(main->toolbarToggleMenuItem()->isChecked());
}

TEST_F(MainWindowTest, CommandLinePathsBecomeOneNewMessage) {
    const std::string file = base + "/report.txt";
    WriteAll(file, "report");
    Open({QStringLiteral("quarrybox"), QStringLiteral("relative.txt"), Q(file)});
    ASSERT_EQ(main->openMessageWindowCount(), 1);
    EXPECT_TRUE(Alerts().empty());
    Close();
    Open({QStringLiteral("quarrybox"), QStringLiteral("relative.txt")});
    EXPECT_EQ(main->openMessageWindowCount(), 0);
    // A file the message cannot keep is named in an alert; the message opens with the others.
    Close();
    const std::string odd = base + "/two\nlines.txt";
    WriteAll(odd, "odd");
    Open({QStringLiteral("quarrybox"), Q(odd), Q(file)});
    ASSERT_EQ(main->openMessageWindowCount(), 1);
    MessageWindowController* w = main->messageWindowForKey(main->messageWindowForKeyList().value(0));
    ASSERT_TRUE(w && w->job());
    ASSERT_EQ(w->job()->attachmentCount(), 1);
    EXPECT_EQ(w->job()->attachmentNameAtIndex(0), Q(file));
    ASSERT_EQ(Alerts().size(), 1u);
    EXPECT_TRUE(Alerts()[0].message.contains(QStringLiteral("two\\nlines.txt cannot be attached"))) << Alerts()[0].message.toStdString();
    // More files than a message holds: the error alert and no window.
    Close();
    Alerts().clear();
    QStringList many{QStringLiteral("quarrybox")};
    for (int i = 0; i < 60; ++i) many << Q(file);
    Open(many);
    EXPECT_EQ(main->openMessageWindowCount(), 0);
    ASSERT_EQ(Alerts().size(), 1u);
    EXPECT_EQ(Alerts()[0].header, QStringLiteral("Error"));
    EXPECT_TRUE(Alerts()[0].message.startsWith(QStringLiteral("Attachment error: ")));
}

TEST_F(MainWindowTest, DropsTakeOnlyFileNames) {
    QMimeData text;
    // A text that looks like a path is still a text: without a URL list the drop yields nothing.
    text.setText(QStringLiteral("/etc/passwd"));
    EXPECT_TRUE(MainWindowController::pathnamesFromMimeData(&text).isEmpty());
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/a")), QUrl(QStringLiteral("http://example.com/b")),
                   QUrl::fromLocalFile(QStringLiteral("/tmp/dir"))});
    // The web address is left out, and the local paths keep their order.
    EXPECT_EQ(MainWindowController::pathnamesFromMimeData(&files), (QStringList{"/tmp/a", "/tmp/dir"}));
    // What counts as a full path is a leading slash, so the empty entry goes as well.
    EXPECT_EQ(arrayByRemovingItemsNotFullPath({"a", "/b", "", "/c"}), (QStringList{"/b", "/c"}));
}

TEST_F(MainWindowTest, OneWindowPerMessageAndNoneForTransfers) {
    Make("alice@example.com", 1, QStringLiteral("sent"), QStringLiteral("alice@example.com"), QStringLiteral("b@example.com"), 1000);
    Make("alice@example.com", 2, QStringLiteral("receiving"), QStringLiteral("z@example.com"), QString(), 1000);
    Open();
    SelectFolder(QStringLiteral("alice@example.com"), QStringLiteral("Receiving"));
    SelectRow(0);
    main->handleDetailsTableDoubleClick(main->currentDetailsTable(), 0);
    EXPECT_EQ(main->openMessageWindowCount(), 0);
    SelectFolder(QStringLiteral("alice@example.com"), QStringLiteral("Sent"));
    SelectRow(0);
    main->handleDetailsTableDoubleClick(main->currentDetailsTable(), 0);
    main->handleDetailsTableDoubleClick(main->currentDetailsTable(), 0);
    ASSERT_EQ(main->openMessageWindowCount(), 1);
    const QString key = main->tableViewSelectedJob(main->currentDetailsTable())->messageKey();
    MessageWindowController* window = main->messageWindowForKey(key);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->toolbar(), nullptr) << "a sent message is read, not edited";
    window->window()->close();
    EXPECT_EQ(main->openMessageWindowCount(), 0);
    QCoreApplication::processEvents();
}


int gQuits = 0;
void RecordQuit() { ++gQuits; }

// Quit closes the message windows first; a changed draft's answer decides whether the quit goes on.
TEST_F(MainWindowTest, QuitWaitsForAChangedDraftAndFollowsTheAnswer) {
    MessageWindowController::setSaveChangesPresenter(AnswerSaveChanges);
    MainWindowController::setQuitFunction(RecordQuit);
    struct Case {
        int answer;
        bool quits;
    };
    for (const Case c : {Case{0, true}, Case{-1, false}}) {
        SCOPED_TRACE(c.answer);
        gSaveChangesAnswer = c.answer;
        gQuits = 0;
        Open();
        main->createNewMailItem();
        ASSERT_EQ(main->openMessageWindowCount(), 1);
        // The window goes with deleteLater once it closes, which the waits below may run.
        QPointer<MessageWindowController> draft = main->messageWindowForKey(main->messageWindowForKeyList().value(0));
        ASSERT_TRUE(draft);
        draft->messageController()->setDirty(true);
        EXPECT_FALSE(main->terminate());
        EXPECT_TRUE(draft->window()->isVisible()) << "the draft asks to be saved first";
        EXPECT_EQ(main->openMessageWindowCount(), 1);
        if (c.quits) {
            EXPECT_TRUE(WaitFor([] { return gQuits == 1; })) << "the quit carries on after the answer";
            EXPECT_EQ(main->openMessageWindowCount(), 0);
        } else {
            EXPECT_TRUE(WaitFor([&] { return !main->isQuitPending(); }));
            QCoreApplication::processEvents();
            EXPECT_EQ(gQuits, 0);
            EXPECT_EQ(main->openMessageWindowCount(), 1);
            ASSERT_TRUE(draft) << "the window stays";
            EXPECT_TRUE(draft->window()->isVisible());
        }
        Close();
        QCoreApplication::processEvents();
    }
}

TEST_F(MainWindowTest, ReplyAndForwardActOnTheFocusedMessage) {
    Make("alice@example.com", 0, QStringLiteral("question"), QStringLiteral("zed@example.com"), QString(), 1000);
    Open();
    SelectFolder(QStringLiteral("alice@example.com"), QStringLiteral("InBox"));
    main->replyToSelectedMessage();
    EXPECT_EQ(main->openMessageWindowCount(), 0) << "nothing has the focus";
    SelectRow(0);
    // The commands act on the view that has the user's focus, so the main window must be active
    // and a message must be selected before there is anything to reply to.
    QApplication::setActiveWindow(main->window());
    ASSERT_EQ(main->userFocusedMessageViewController(), main->messageController());
    main->replyToSelectedMessage();
    main->forwardSelectedMessage();
    ASSERT_EQ(main->openMessageWindowCount(), 2) << "a new window for each";
    // Both results are editable messages with a toolbar, unlike the window of a sent message,
    // which has none.
    for (const QString& key : main->messageWindowForKeyList()) {
        MessageWindowController* w = main->messageWindowForKey(key);
        ASSERT_TRUE(w && w->job());
        EXPECT_TRUE(w->job()->isEditable());
        EXPECT_NE(w->toolbar(), nullptr);
    }
}

}  // namespace

namespace {

// Dialogs often have no visible title: the header must stand in the box itself, with the message as
// plain text below it (texts can carry what a server sent).
TEST_F(MainWindowTest, AlertsShowTheirHeaderInsideTheBox) {
    MainWindowController::setAlertPresenter(nullptr);
    MainWindowController::setQuestionPresenter(nullptr);
    struct Seen {
        QString text, informative;
        Qt::TextFormat format = Qt::AutoText;
    };
    std::vector<Seen> seen;
    auto answer = [&] {
        QTimer::singleShot(0, [&] {
            // A click ends its box's run, and what follows it may take the other boxes away.
            std::vector<QPointer<QMessageBox>> boxes;
            for (QMessageBox* box : VisibleMessageBoxes()) boxes.emplace_back(box);
            for (const QPointer<QMessageBox>& box : boxes) {
                if (!box) continue;
                auto* info = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
                seen.push_back({box->text(), box->informativeText(), info ? info->textFormat() : Qt::AutoText});
                box->buttons().first()->click();
            }
        });
    };
    answer();
    MainWindowController::showAlert(MainWindowController::AlertLevel::Caution, "Warning", "<b>not bold</b>");
    answer();
    (void)MainWindowController::askQuestion("Warning", "Delete it?");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].text, QStringLiteral("Warning"));
    EXPECT_EQ(seen[0].informative, QStringLiteral("<b>not bold</b>"));
    EXPECT_EQ(seen[0].format, Qt::PlainText);
    EXPECT_EQ(seen[1].text, QStringLiteral("Warning"));
    EXPECT_EQ(seen[1].informative, QStringLiteral("Delete it?"));
}

// A second start with files hands them to the running instance, which opens one new message with all
// of them attached, as the first start does (only full paths count there too, and a path the message
// cannot keep is refused by name there too).
TEST_F(MainWindowTest, SecondStartWithTwoPathsOpensAMessageWithBoth) {
    const std::string a = base + "/first report.txt", b = base + "/second\tline.bin", odd = base + "/third\nline.bin";
    WriteAll(a, "first");
    WriteAll(b, "second");
    WriteAll(odd, "third");
    Open();
    const QString dir = Q(base) + QStringLiteral("/run");
    SingleInstance first(dir);
    ASSERT_TRUE(first.acquire());
    ConnectSingleInstance(first, *main);
    bool secondAcquired = true;
    std::atomic<bool> secondDone{false};   // read by this thread while the other one runs
    std::thread second([&] {
        SingleInstance other(dir);
        secondAcquired = other.acquire({Q(a), QStringLiteral("relative.txt"), Q(odd), Q(b)});
        secondDone = true;
    });
    EXPECT_TRUE(WaitFor([&] { return secondDone && main->openMessageWindowCount() == 1; }));
    second.join();
    EXPECT_FALSE(secondAcquired);
    ASSERT_EQ(main->openMessageWindowCount(), 1);
    MessageWindowController* w = main->messageWindowForKey(main->messageWindowForKeyList().value(0));
    ASSERT_TRUE(w && w->job());
    EXPECT_TRUE(w->job()->isEditable());
    ASSERT_EQ(w->job()->attachmentCount(), 2);
    EXPECT_EQ(w->job()->attachmentNameAtIndex(0), Q(a));
    EXPECT_EQ(w->job()->attachmentNameAtIndex(1), Q(b));
    // The path with a line break came through whole and is named where it was refused.
    ASSERT_EQ(Alerts().size(), 1u);
    EXPECT_TRUE(Alerts()[0].message.contains(QStringLiteral("third\\nline.bin cannot be attached"))) << Alerts()[0].message.toStdString();
}

// A second start with more (and longer) paths than one hand-over can carry still brings the running
// instance forward, and the user is told the message cannot hold them all.
TEST_F(MainWindowTest, SecondStartWithMorePathsThanFitIsStillHeard) {
    Open();
    const QString dir = Q(base) + QStringLiteral("/run");
    SingleInstance first(dir);
    ASSERT_TRUE(first.acquire());
    ConnectSingleInstance(first, *main);
    int activations = 0;
    QObject::connect(&first, &SingleInstance::activationRequested, [&] { ++activations; });
    QStringList many;
    for (int i = 0; i < 400; ++i)
        many << QStringLiteral("/no/such/%1/").arg(i) + QString(3500, QLatin1Char('p'));
    std::atomic<bool> secondDone{false};
    std::thread second([&] {
        SingleInstance other(dir);
        other.acquire(many);
        secondDone = true;
    });
    EXPECT_TRUE(WaitFor([&] { return secondDone && !Alerts().empty(); }));
    second.join();
    EXPECT_EQ(activations, 1);
    ASSERT_EQ(Alerts().size(), 1u);
    EXPECT_TRUE(Alerts()[0].message.contains(QStringLiteral("fewer than 50 attachments")))
        << Alerts()[0].message.toStdString();
}

// The main window going while the focus is in one of its widgets: the menus that follow the focus
// never look into the widgets being deleted. Each case puts the focus where a user leaves it.
TEST_F(MainWindowTest, GoingWithTheFocusInsideIt) {
    Make("alice@example.com", 0, QStringLiteral("shown"), QStringLiteral("z@example.com"), QString(), 1000);
    struct Case {
        const char* where;
        std::function<QWidget*()> widget;
    } cases[] = {
        {"the message view's text", [&] { return main->messageController()->messageTextView(); }},
        {"the table", [&] { return main->currentDetailsTable(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        Open();
        SelectFolder(QStringLiteral("alice@example.com"), QStringLiteral("InBox"));
        SelectRow(0);
        main->window()->activateWindow();
        ASSERT_TRUE(WaitFor([&] { return QApplication::activeWindow() == main->window(); }));
        QWidget* focused = c.widget();
        focused->setFocus();
        ASSERT_EQ(QApplication::focusWidget(), focused);
        Close();
        EXPECT_EQ(QApplication::focusWidget(), nullptr);
    }
}

}  // namespace
