// The message window: the compose toolbar and its enabling, the title, closing a changed draft, closing
// after a send, and dropped files.
#include <QAction>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QTableView>
#include <QToolBar>

#include "JobWrapper.h"
#include "MessageViewController.h"
#include "MessageWindowController.h"
#include "NotificationHub.h"
#include "ProgressWindowController.h"
#include "windows_test_util.h"

using namespace windows_test;

namespace {

// Runs during static initialisation, so AppEnvironment is registered before any test starts.
// googletest takes ownership of the pointer, so nothing here may delete it.
const auto* gEnv = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

// The reply handed to the next close question: 1 leaves a saved draft behind, 0 leaves none. SetUp
// does not reset it, so a test that depends on the reply sets it first.
int gSaveAnswer = 1;
int gAsked = 0;
// Replaces the interactive question and counts each call, which lets a test prove that the
// question was not put at all. The checks are EXPECT because ASSERT macros return without a value
// and cannot be used in a function returning int.
int AnswerSaveChanges(const QString& title, const QString& message) {
    ++gAsked;
    EXPECT_EQ(title, QStringLiteral("Save Changes"));
    EXPECT_EQ(message, QStringLiteral("Would you like to save your changes to this message before closing?"));
    return gSaveAnswer;
}

class MessageWindowTest : public RootFixture {
protected:
    // Starts at zero for each test because googletest builds a new fixture object every time;
    // gAsked is a global and needs the reset in SetUp.
    int closes = 0;
    ScopedObserver closeObserver;
    void SetUp() override {
        RootFixture::SetUp();
        gAsked = 0;
        MessageWindowController::setSaveChangesPresenter(AnswerSaveChanges);
        // The callback captures this, so the observer must not outlive the fixture; TearDown drops
        // it before anything else.
        closeObserver = ScopedObserver(QString::fromLatin1(kMessageWindowWillCloseNotification), nullptr,
                                       [this](const Notification&) { ++closes; });
    }
    void TearDown() override {
        closeObserver.reset();
        MessageWindowController::setSaveChangesPresenter(nullptr);
        RootFixture::TearDown();
    }
    // The caller owns the returned controller. The window is already shown, so a later isVisible()
    // of false means that it closed.
    static std::unique_ptr<MessageWindowController> Open(std::shared_ptr<JobWrapper> job) {
        std::unique_ptr<MessageWindowController> w(MessageWindowController::windowControllerForJob(job));
        w->showWindow();
        return w;
    }
};

TEST_F(MessageWindowTest, DraftGetsTheComposeToolbarAndTheTitleFollowsTheSubject) {
    auto w = Open(std::shared_ptr<JobWrapper>(JobWrapper::emptyOutgoingJob()));
    ASSERT_NE(w->toolbar(), nullptr);
    EXPECT_EQ(w->toolbarDefaultItemIdentifiers(),
              (QStringList{"Send Message", "Save Message", "Add File", "Add Folder", "Remove Attachment"}));
    EXPECT_EQ(w->toolbarItem(QStringLiteral("Save Message"))->text(), QStringLiteral("Save Draft"));
    EXPECT_EQ(w->toolbarItem(QStringLiteral("Remove Attachment"))->text(), QStringLiteral("Remove"));
    EXPECT_EQ(w->window()->windowTitle(), QStringLiteral("Untitled Message"));
    EXPECT_TRUE(w->acceptsDrops());

    QAction* save = w->toolbarItem(QStringLiteral("Save Message"));
    QAction* remove = w->toolbarItem(QStringLiteral("Remove Attachment"));
    // A fresh draft has no edit to save and no attachment selected, so both actions start
    // disabled.
    EXPECT_FALSE(save->isEnabled());
    EXPECT_FALSE(remove->isEnabled());
    MessageViewController* v = w->messageController();
    v->subjectTextField()->setFocus();
    // insert() replaces the selection, so selecting everything first makes the inserted text the
    // whole subject. The next insert has no selection and appends at the cursor.
    v->subjectTextField()->selectAll();
    v->subjectTextField()->insert(QStringLiteral("Holiday photos"));   // as typed
    EXPECT_EQ(w->window()->windowTitle(), QStringLiteral("Holiday photos"));
    EXPECT_TRUE(save->isEnabled());
    // A pasted tab or line break never reaches the title.
    v->subjectTextField()->insert(QStringLiteral("\tand\nmore"));
    EXPECT_TRUE(v->subjectTextField()->text().contains(QLatin1Char('\t')));
    // The title gets a space for each control character while the field keeps its tab: "Holiday
    // photos" plus "\tand\nmore" reads "Holiday photos and more".
    EXPECT_EQ(w->window()->windowTitle(), QStringLiteral("Holiday photos and more"));
    v->subjectTextField()->selectAll();
    v->subjectTextField()->insert(QStringLiteral("Holiday photos"));
    v->subjectTextField()->selectAll();
    v->subjectTextField()->del();
    // Clearing the subject gives an empty title; it does not bring back the "Untitled Message" of
    // a new draft.
    EXPECT_EQ(w->window()->windowTitle(), QString());
    // Saving disables the action again, so the attachment dropped below is the only thing that can
    // re-enable it.
    w->saveMessage();
    EXPECT_FALSE(save->isEnabled());

    const std::string file = base + "/a.txt";
    WriteAll(file, "a");
    w->concludeDragOperation({Q(file)});
    EXPECT_EQ(v->messageJob()->attachmentCount(), 1);
    EXPECT_TRUE(save->isEnabled()) << "an attachment change is an edit";
    // A dropped file whose path the message cannot keep is refused by name; the others come in and the
    // draft still saves.
    const std::string odd = base + "/two\rlines.txt", other = base + "/b.txt";
    WriteAll(odd, "odd");
    WriteAll(other, "b");
    // Emptied so that the single alert counted below must come from this drop.
    Alerts().clear();
    w->concludeDragOperation({Q(odd), Q(other)});
    EXPECT_EQ(v->messageJob()->attachmentCount(), 2);
    ASSERT_EQ(Alerts().size(), 1u);
    // The name holds a real carriage return, and the alert has to show it escaped, as a backslash
    // followed by r.
    EXPECT_TRUE(Alerts()[0].message.contains(QStringLiteral("two\\rlines.txt cannot be attached")))
        << Alerts()[0].message.toStdString();
    w->saveMessage();
    EXPECT_FALSE(save->isEnabled()) << "the draft saved";
    // Still the one alert from the drop: saving raised none of its own.
    EXPECT_EQ(Alerts().size(), 1u);
    v->attachmentsTableView()->selectAll();
    EXPECT_TRUE(remove->isEnabled());
}

TEST_F(MessageWindowTest, SentMessageIsReadOnlyWithoutToolbarOrDrops) {
    // Two sent messages whose server identifiers differ only in the first digit, each in its window.
    std::vector<std::unique_ptr<MessageWindowController>> windows;
    for (const char* subject : {"Report", "Other report"}) {
        auto job = std::make_shared<JobWrapper>(1);
        // Writes the identifier straight into the native record; snprintf cuts it to kJobIdSize,
        // terminator included.
        snprintf(job->nativeJob().jobId, kJobIdSize, "%s", NextServerJobId().c_str());
        job->setJobEmailAddress(QStringLiteral("alice@example.com"));
        job->setMessageSubject(QString::fromLatin1(subject));
        windows.push_back(Open(job));
        MessageWindowController* w = windows.back().get();
        EXPECT_EQ(w->toolbar(), nullptr);
        EXPECT_FALSE(w->acceptsDrops());
        EXPECT_EQ(w->window()->windowTitle(), QString::fromLatin1(subject));
        ASSERT_NE(w->messageController(), nullptr);
        EXPECT_EQ(w->messageController()->senderComboBox(), nullptr) << "the read layout";
        EXPECT_EQ(w->job()->nativeJobID(), job->nativeJobID());
        EXPECT_NE(w->job(), job) << "the window reads a copy of its own";
    }
    // The vector keeps both windows open, so their keys are compared while both are in use. A key
    // that dropped the first digit of the identifier would make the two messages look the same.
    EXPECT_NE(windows[0]->job()->messageKey(), windows[1]->job()->messageKey());
}

TEST_F(MessageWindowTest, ClosingAChangedDraftAsksFirst) {
    struct Case {
        int answer;
        size_t draftsAfter;
    };
    for (const Case c : {Case{1, 1u}, Case{0, 0u}}) {
        SCOPED_TRACE(c.answer);
        (void)system(("rm -rf '" + root + "/Drafts'/*").c_str());
        // The counters and the emptied folder belong to one pass, otherwise the first case's saved
        // draft would be counted in the second.
        closes = 0;
        gAsked = 0;
        gSaveAnswer = c.answer;
        auto w = Open(std::shared_ptr<JobWrapper>(JobWrapper::emptyOutgoingJob()));
        w->messageController()->setDirty(true);
        w->window()->close();
        EXPECT_TRUE(w->window()->isVisible()) << "the window waits for the answer";
        // close() returns while the window is still up, so the counts and the folder are read only
        // after it has gone.
        EXPECT_TRUE(WaitFor([&] { return !w->window()->isVisible(); }));
        EXPECT_EQ(gAsked, 1);
        EXPECT_EQ(closes, 1);
        EXPECT_EQ(ListDir(root + "/Drafts").size(), c.draftsAfter);
    }
    // Unchanged: closes at once.
    closes = 0;
    auto w = Open(std::shared_ptr<JobWrapper>(JobWrapper::emptyOutgoingJob()));
    w->window()->close();
    EXPECT_FALSE(w->window()->isVisible());
    // Not reset since the last pass, so a value still at 1 shows that this close asked nothing.
    EXPECT_EQ(gAsked, 1);
    EXPECT_EQ(closes, 1);
}

TEST_F(MessageWindowTest, DraftThatCannotBeSavedKeepsItsWindow) {
    gSaveAnswer = 1;
    auto w = Open(std::shared_ptr<JobWrapper>(JobWrapper::emptyOutgoingJob()));
    MessageViewController* v = w->messageController();
    v->subjectTextField()->setText(QStringLiteral("keep me"));
    v->setDirty(true);
    // The drafts folder is gone and a plain file stands in its place: nothing can be written.
    (void)system(("rm -rf '" + root + "/Drafts'").c_str());
    WriteAll(root + "/Drafts", "not a folder");

    w->window()->close();
    // The result is not checked here; if the wait runs out, the alert count asserted below fails
    // instead.
    WaitFor([&] { return !Alerts().empty(); });
    EXPECT_EQ(gAsked, 1);
    ASSERT_EQ(Alerts().size(), 1u);
    EXPECT_EQ(Alerts()[0].header, QStringLiteral("Error"));
    EXPECT_TRUE(w->window()->isVisible()) << "closing now would lose the changes";
    // The draft has to stay dirty, or the second close would go through without asking and the
    // text would be lost.
    EXPECT_TRUE(v->isDirty());
    EXPECT_EQ(closes, 0);

    // Once the folder is back, the same answer saves and closes.
    ASSERT_EQ(unlink((root + "/Drafts").c_str()), 0);
    ASSERT_EQ(mkdir((root + "/Drafts").c_str(), 0755), 0);
    w->window()->close();
    EXPECT_TRUE(WaitFor([&] { return !w->window()->isVisible(); }));
    // One in total over both attempts: the failed close announced nothing.
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(ListDir(root + "/Drafts").size(), 1u);
}

TEST_F(MessageWindowTest, SuccessfulSendClosesEvenAChangedDraft) {
    const std::string file = base + "/a.txt";
    WriteAll(file, "attached");
    auto job = std::shared_ptr<JobWrapper>(JobWrapper::emptyOutgoingJob());
    bool forks = false;
    ASSERT_TRUE(job->addAttachmentsWithFullPaths({Q(file)}, &forks));
    auto w = Open(job);
    MessageViewController* v = w->messageController();
    v->recipientsTextField()->setText(QStringLiteral("bob@example.com"));
    v->subjectTextField()->setText(QStringLiteral("s"));
    v->setDirty(true);
    v->sendMessage();
    // Checked without waiting, so the send has to finish and close the window before sendMessage()
    // returns.
    EXPECT_FALSE(w->window()->isVisible());
    // The draft was marked dirty above, yet a successful send must bypass the question.
    EXPECT_EQ(gAsked, 0);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(ListDir(Folder("alice@example.com", "Outgoing")).size(), 1u);
}

// While the message is packed the window goes on drawing: its attachment list shows the attachments the
// user chose, never the letter file the package carries besides them.
TEST_F(MessageWindowTest, PackingListsTheAttachmentsNotTheLetter) {
    const std::string a = base + "/a.txt", b = base + "/b.bin";
    WriteAll(a, std::string(300000, 'a'));
    WriteAll(b, std::string(300000, 'b'));
    auto job = std::shared_ptr<JobWrapper>(JobWrapper::emptyOutgoingJob());
    bool forks = false;
    ASSERT_TRUE(job->addAttachmentsWithFullPaths({Q(a), Q(b)}, &forks));
    auto w = Open(job);
    MessageViewController* v = w->messageController();
    v->recipientsTextField()->setText(QStringLiteral("bob@example.com"));
    v->subjectTextField()->setText(QStringLiteral("two files"));
    QAbstractItemModel* list = v->attachmentsTableView()->model();
    std::vector<QStringList> seen;
    QProgressBar* bar = ProgressWindowController::sharedInstance()->window()->findChild<QProgressBar*>();
    ASSERT_NE(bar, nullptr);
    // Samples the list at every progress step, that is, in the middle of packing. Passing the
    // controller as context ends the connection when it is destroyed, since the bar belongs to the
    // shared progress window and not to this test.
    QObject::connect(bar, &QProgressBar::valueChanged, w.get(), [&] {
        QStringList names;
        for (int r = 0; r < list->rowCount(); ++r) names << list->index(r, 0).data().toString();
        seen.push_back(names);
    });
    v->sendMessage();
    ASSERT_FALSE(w->window()->isVisible()) << "sent";
    // Without a sample the loop below would pass without checking anything.
    ASSERT_FALSE(seen.empty());
    // Each sample must be exactly the two full paths in the order added; a letter file showing up
    // even briefly would add a third entry and fail.
    for (const QStringList& names : seen) EXPECT_EQ(names.join(QLatin1Char('|')).toStdString(), a + "|" + b);
}

}  // namespace
