// The message view: the checks before sending with their exact sheet texts, sending through the model
// into the Outgoing folder, reading a received message and saving its attachments, the sender into the
// address book, the attachments pane and the recipients from the picker.
#include <QAbstractButton>
#include <QComboBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTextEdit>
#include <QTimer>
#include <QKeyEvent>
#include <QMessageBox>
#include <algorithm>
#include <functional>
#include <memory>

#include <atomic>
#include <mutex>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "JobWrapper.h"
#include "MessageViewController.h"
#include "NotificationHub.h"
#include "ProgressWindowController.h"
#include "address_book.h"
#include "url_opener.h"
#include "accounts.h"
#include "address_book.h"
#include "client_main.h"
#include "credential_store.h"
#include "jobfiles.h"
#include "localization.h"
#include "package.h"
#include "windows_test_util.h"

using namespace windows_test;

namespace {

// The initializer runs before main, so the environment is registered by the time the tests start.
// googletest takes ownership of the object and deletes it, so nothing here may free the pointer.
const auto* gEnv = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

// What the folder panel is to answer next. ChooseFolder hands it to the view in place of a real
// panel, so a test has to set it before each save; the value stays until it is set again, also
// into the next test.
QString gChosenFolder;
QString ChooseFolder() { return gChosenFolder; }
// The opener runs off the window thread.
std::mutex gOpenedMutex;
// Guarded by gOpenedMutex. Tests read it through Opened() and empty it through ClearOpened(),
// never directly, because RecordOpen may be appending to it at that moment.
QStringList gOpenedList;
// The verdict RecordOpen gives. It is atomic because a test sets it on the window thread while the
// opener reads it on another one.
std::atomic<bool> gOpenerWorks{true};
// Stands in for the program that opens documents and address book links. The request is recorded
// even when the verdict is false, so a test can tell a failed attempt from one that was never
// made.
bool RecordOpen(const QString& what) {
    std::lock_guard<std::mutex> lock(gOpenedMutex);
    gOpenedList << what;
    return gOpenerWorks;
}
// Returns a copy made under the lock, so the caller can compare it or count it while further
// requests arrive.
QStringList Opened() {
    std::lock_guard<std::mutex> lock(gOpenedMutex);
    return gOpenedList;
}
// Empties only the list; gOpenerWorks keeps its value, and SetUp sets that one back to true.
void ClearOpened() {
    std::lock_guard<std::mutex> lock(gOpenedMutex);
    gOpenedList.clear();
}
// Types text into widget key by key, as the user does.
void TypeText(QWidget* widget, const QString& text) {
    // One press and one release per QChar, so a character outside the basic plane would go in as
    // its two surrogates.
    for (const QChar ch : text) {
        // The key code is 0 and only the event's text carries the character, which is what a text
        // field inserts. The text therefore need not exist on any keyboard layout.
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(ch));
        // sendEvent delivers at once and does not take the event over, so both events can live on
        // the stack. postEvent would need them on the heap.
        QApplication::sendEvent(widget, &press);
        QApplication::sendEvent(widget, &release);
    }
}
// A zip file of stored, empty entries with these names.
std::string Zip(const std::vector<std::string>& names) {
    // Appends the low bytes of v, least significant first, as the zip format stores its numbers:
    // le(out, 10, 2) adds 0x0a and then 0x00. bytes may be at most 4, the width of v.
    auto le = [](std::string& out, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out += char((v >> (8 * i)) & 0xff);
    };
    // The archive is built in two strings at once: local gets a header and name for each entry,
    // central the directory record that points back at it. They are joined only at the end, when
    // both sizes are known.
    std::string local, central;
    for (const std::string& n : names) {
        // Taken before this entry's header is added, so it is where that header starts. For
        // "mimetype" and "a.txt" the offsets are 0 and 38: a fixed header of 30 bytes plus the 8
        // bytes of the first name.
        const uint32_t offset = uint32_t(local.size());
        le(local, 0x04034b50, 4);
        // Method, checksum and both sizes are 0, which is right for a stored entry without
        // content. An entry with data would need real values here and in its central record.
        le(local, 10, 2); le(local, 0, 2); le(local, 0, 2); le(local, 0, 4); le(local, 0, 4);
        le(local, 0, 4); le(local, 0, 4); le(local, uint32_t(n.size()), 2); le(local, 0, 2);
        local += n;
        // The central record repeats the entry's fields in 46 fixed bytes plus the name. Name
        // length and offset have to agree with the local header, or a reader looks for the entry
        // in the wrong place.
        le(central, 0x02014b50, 4);
        le(central, 20, 2); le(central, 10, 2); le(central, 0, 2); le(central, 0, 2); le(central, 0, 4);
        le(central, 0, 4); le(central, 0, 4); le(central, 0, 4); le(central, uint32_t(n.size()), 2);
        le(central, 0, 2); le(central, 0, 2); le(central, 0, 2); le(central, 0, 2); le(central, 0, 4);
        le(central, offset, 4);
        central += n;
    }
    std::string end;
    // The closing record gives the entry count twice (on this disk and in all), then the size of
    // the directory and where it starts. The directory follows the local headers directly, so its
    // start is local.size().
    le(end, 0x06054b50, 4);
    le(end, 0, 2); le(end, 0, 2); le(end, uint32_t(names.size()), 2); le(end, uint32_t(names.size()), 2);
    le(end, uint32_t(central.size()), 4); le(end, uint32_t(local.size()), 4); le(end, 0, 2);
    return local + central + end;
}

// Gives each test a source folder with one file and one folder to attach, and routes the folder
// panel and the document opener to the recorders above. The helpers build a compose view, fill its
// fields and send a complete message through it.
class MessageViewTest : public RootFixture {
protected:
    // Sits beside the mail root under base, so that attached files come from outside the message
    // folders.
    std::string src;
    void SetUp() override {
        // Must come first: the folders below are made inside base, and mkdir creates only the last
        // part of a path.
        RootFixture::SetUp();
        src = base + "/src";
        ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((src + "/folder").c_str(), 0755), 0);
        WriteAll(src + "/hello.txt", "Hello, world\n");
        // Several tests compare the saved copy with this whole string, so a changed size or letter
        // has to be changed there too.
        WriteAll(src + "/folder/inner.bin", std::string(20000, 'x'));
        ClearOpened();
        gOpenerWorks = true;
        // Both hooks are static and hold for every view in the process, whether it exists already
        // or is made later.
        MessageViewController::setFolderChooser(ChooseFolder);
        MessageViewController::setFileOpener(RecordOpen);
    }
    // The hooks would outlive the test otherwise, and the next fixture's views would still call
    // the recorders. They go before the parent's cleanup.
    void TearDown() override {
        MessageViewController::setFolderChooser(nullptr);
        MessageViewController::setFileOpener(nullptr);
        RootFixture::TearDown();
    }
    // Despite the name of the call, this is the layout for writing a message: it has a sender box
    // and no extract button. The reading view comes from MessageViewController::init(). The raw
    // pointer belongs to the caller, so it goes straight into a unique_ptr.
    static std::unique_ptr<MessageViewController> Compose() {
        return std::unique_ptr<MessageViewController>(MessageViewController::initWithIncomingInterface());
    }
    // Sets the three fields the checks look at. The body text and the attachments stay as they
    // are, and setText bypasses the key handling that TypeText goes through.
    static void Fill(MessageViewController& v, const QString& sender, const QString& to, const QString& subject) {
        v.senderComboBox()->setEditText(sender);
        v.recipientsTextField()->setText(to);
        v.subjectTextField()->setText(subject);
    }
    // Sends a draft with two attachments from alice to bob; the Outgoing directory's name.
    std::string SendOne(MessageViewController& v) {
        // The view and this function share the job, so the attachments added here are part of what
        // the view sends.
        auto job = std::shared_ptr<JobWrapper>(JobWrapper::emptyOutgoingJob());
        bool forks = false;
        EXPECT_TRUE(job->addAttachmentsWithFullPaths({Q(src + "/hello.txt"), Q(src + "/folder")}, &forks));
        v.setMessageJob(job);
        Fill(v, QStringLiteral("alice@example.com"), QStringLiteral("bob@example.com"), QStringLiteral("Files"));
        v.messageTextView()->setPlainText(QStringLiteral("Here they are."));
        v.sendMessage();
        const auto names = ListDir(Folder("alice@example.com", "Outgoing"));
        // Only a single entry counts as success: an empty result means that nothing was sent or
        // that Outgoing held something before. A test that calls this twice has to move the first
        // message away in between.
        return names.size() == 1 ? names[0] : std::string();
    }
};

// Calls checkValues directly with strings, so no message, field or sheet is involved and one view
// can serve all rows. Each row expects both an error and a warning, and an empty one means that
// there must be none.
TEST_F(MessageViewTest, ChecksRunInOrderWithTheirTexts) {
    auto v = Compose();
    ASSERT_TRUE(v);
    const QString E1 = QStringLiteral("Please choose a valid sender email from the list of registered accounts.");
    const QString E2 = QStringLiteral("You must enter an address in the \"To:\" field before sending.");
    const QString E4 = QStringLiteral("Sorry, you can't send a Quarrybox to yourself. Please enter another recipient.");
    const QString E5 = QStringLiteral("A Quarrybox can go to at most 10 recipients at once. Please remove some of the "
                                      "addresses in the \"To:\" field, or send the files in more than one message.");
    static const auto Recipients = [](int n) {
        std::string list;
        for (int i = 0; i < n; ++i) list += (i ? ", r" : "r") + std::to_string(i) + "@example.com";
        return list;
    };
    // Named variables rather than temporaries, because the table keeps only the c_str() pointers
    // and reads them in the loop further down.
    const std::string ten = Recipients(10), eleven = Recipients(11), elevenWithSender = eleven + ",alice@example.com";
    const std::string tenWithComma = ten + ",", elevenWithBad = eleven + ", dan";
    // The longest address a message keeps whole, and one byte more.
    const std::string longest = std::string(241, 'l') + "@example.com", tooLong = "x" + longest;
    // The domain part with its @ has 12 bytes, so 241 letters make 253 and the extra x makes 254.
    // A good address goes before the long one to show that the error names just the part at fault.
    const std::string bobAndTooLong = "bob@example.com, " + tooLong;
    const QString E6 = QStringLiteral("The recipient address \"%1\" is too long: an address can have at most 253 bytes.")
                           .arg(QString::fromStdString(tooLong));
    const QString W = QStringLiteral("You haven't entered a subject. Press OK to continue sending anyway, or Cancel to abort.");
    // The address goes in through arg(), which looks for its markers only in the template, so a
    // text such as "100%d@" comes out unchanged. An empty part shows as a pair of quotes with
    // nothing between them.
    auto E3 = [](const char* address) {
        return QStringLiteral("Invalid recipient address: \"%1\", should be something like 'someone@example.com', please try again!")
            .arg(QString::fromUtf8(address));
    };
    // The char pointers are borrowed and must outlive the table. The texts are read as UTF-8.
    struct Case {
        const char* sender;
        const char* to;
        const char* subject;
        // A null QString compares equal to an empty one, so {} in a row matches a result without
        // an error.
        QString error;
        QString warning;
    };
    // Several rows hold two faults to pin down which one wins. Ten good addresses and a trailing
    // comma are eleven parts, and the empty part is named, not the number; eleven addresses plus
    // the sender's own give the limit's text, not the one about sending to yourself. Blanks and
    // tabs around a part are dropped, but a carriage return at its end makes it invalid.
    const Case cases[] = {
        {"carol@example.com", "bob@example.com", "s", E1, {}},
        {"", "bob@example.com", "s", E1, {}},
        {"alice@example.com", "", "s", E2, {}},
        // Split at commas and semicolons, as the message takes them: each address is checked as sent.
        {"alice@example.com", "bob@example.com;alice@example.com", "s", E4, {}},
        {"alice@example.com", "bob@example.com;dan", "s", E3("dan"), {}},
        // An address is one word: no line break, tab, blank or control character inside it.
        {"alice@example.com", "bob@exa\nmple.com", "s", E3("bob@exa\nmple.com"), {}},
        {"alice@example.com", "bob@exa\tmple.com", "s", E3("bob@exa\tmple.com"), {}},
        {"alice@example.com", "bob smith@example.com", "s", E3("bob smith@example.com"), {}},
        {"alice@example.com", "bob@example.com\r", "s", E3("bob@example.com\r"), {}},
        {"alice@example.com", "bob@exa\x01mple.com", "s", E3("bob@exa\x01mple.com"), {}},
        {"alice@example.com", "bob@example.com,", "s", E3(""), {}},
        {"alice@example.com", "  bob@example.com\t, 100%d@", "s", E3("100%d@"), {}},
        // The sender's own address is compared whole and without regard to case.
        {"alice@example.com", "bob@example.com, xalice@example.com", "s", {}, {}},
        {"alice@example.com", "Alice@example.com", "s", E4, {}},
        {"alice@example.com", "bob@example.com,  ALICE@EXAMPLE.COM ", "s", E4, {}},
        {"alice@example.com", "alice@example.com.evil", "s", {}, {}},
        // At most 10 recipients, the service's limit.
        {"alice@example.com", ten.c_str(), "s", {}, {}},
        {"alice@example.com", eleven.c_str(), "s", E5, {}},
        {"alice@example.com", elevenWithSender.c_str(), "s", E5, {}},
        // A part that is no address is the fault to name, also past ten parts.
        {"alice@example.com", tenWithComma.c_str(), "s", E3(""), {}},
        {"alice@example.com", elevenWithBad.c_str(), "s", E3("dan"), {}},
        {"alice@example.com", longest.c_str(), "s", {}, {}},
        {"alice@example.com", bobAndTooLong.c_str(), "s", E6, {}},
        {"alice@example.com", " bob@example.com , dan@example.com", "", {}, W},
        {"bob@example.com", "alice@example.com", "subject", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sender << " -> " << c.to);
        const auto r = v->checkValues(QString::fromUtf8(c.sender), QString::fromUtf8(c.to), QString::fromUtf8(c.subject));
        // Comparing both fields catches a row that gives the right error along with a warning
        // nobody asked for.
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.warning, c.warning);
    }
}

// Here the same checks are reached through the window: the recipients are typed, Send is called,
// and the refusal has to appear as a sheet while message and disk stay untouched.
TEST_F(MessageViewTest, FailedCheckShowsTheSendErrorSheetAndSendsNothing) {
    std::string tenAndAComma;
    // Every address is followed by a comma and a blank, so ten addresses leave an eleventh part
    // that is empty. That is the part the sheet has to name, hence the empty address in the second
    // case.
    for (int i = 0; i < 10; ++i) tenAndAComma += "r" + std::to_string(i) + "@example.com, ";
    struct Case {
        std::string to;
        QString address;   // the one the sheet names
    } cases[] = {{"50% off", QStringLiteral("50% off")}, {tenAndAComma, QString()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        auto v = Compose();
        auto job = std::shared_ptr<JobWrapper>(JobWrapper::emptyOutgoingJob());
        v->setMessageJob(job);
        // The recipients start empty and are typed below, so that the text passes through whatever
        // the field does with single keys.
        Fill(*v, QStringLiteral("alice@example.com"), QString(), QStringLiteral("s"));
        v->recipientsTextField()->setFocus();
        TypeText(v->recipientsTextField(), QString::fromStdString(c.to));
        v->sendMessage();
        // sendMessage has returned by now and the sheet is still up, so the sheet does not block.
        // Its buttons can be clicked from here without a timer.
        auto boxes = VisibleMessageBoxes();
        // ASSERT and not EXPECT, since the lines below index boxes[0].
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0]->text(), QStringLiteral("Send Error"));
        EXPECT_EQ(boxes[0]->informativeText(),
                  QStringLiteral("Invalid recipient address: \"%1\", should be something like 'someone@example.com', please try again!")
                      .arg(c.address));
        boxes[0]->buttons().first()->click();
        // The sheet has to be gone before the next round, which again expects exactly one visible
        // box.
        EXPECT_TRUE(WaitFor([] { return VisibleMessageBoxes().empty(); }));
        EXPECT_TRUE(ListDir(Folder("alice@example.com", "Outgoing")).empty());
        EXPECT_TRUE(job->recipientEmails().isEmpty()) << "nothing is copied into the message";
    }
}

// One view is asked twice, first answered with Cancel and then with OK. The totals are checked
// only after both rounds, so a Cancel that sent anything would show as one too many.
TEST_F(MessageViewTest, EmptySubjectWarnsAndOkSends) {
    auto v = Compose();
    auto job = std::shared_ptr<JobWrapper>(JobWrapper::emptyOutgoingJob());
    v->setMessageJob(job);
    Fill(*v, QStringLiteral("alice@example.com"), QStringLiteral("bob@example.com"), QString());
    // Counts the sent notices posted by this view; the observer ends with the scope, before the
    // counter it refers to.
    int sent = 0;
    ScopedObserver obs(QString::fromLatin1(kMessageViewDidSendJob), v.get(), [&](const Notification&) { ++sent; });
    for (const char* answer : {"Cancel", "OK"}) {
        v->sendMessage();
        auto boxes = VisibleMessageBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0]->text(), QStringLiteral("Send Warning"));
        // OK sends at once, and the box may be gone when click() returns: nothing of it is touched after.
        QAbstractButton* chosen = nullptr;
        for (QAbstractButton* b : boxes[0]->buttons())
            if (b->text() == QLatin1String(answer)) chosen = b;
        // If the button had another title the click below would go through a null pointer, so the
        // test stops here and names the missing answer.
        ASSERT_TRUE(chosen) << answer;
        chosen->click();
        EXPECT_TRUE(WaitFor([] { return VisibleMessageBoxes().empty(); }));
    }
    // One notice for two attempts: Cancel led to none and OK to exactly one.
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(ListDir(Folder("alice@example.com", "Outgoing")).size(), 1u);
}

// The first half sends a complete message and checks what is on disk and in the model afterwards.
// The second half makes packing fail in a new view and checks that the message stays a draft and
// the one sent before is not disturbed.
TEST_F(MessageViewTest, SendPacksTheMessageIntoOutgoingAndAFailureIsShown) {
    auto v = Compose();
    int sent = 0;
    ScopedObserver obs(QString::fromLatin1(kMessageViewDidSendJob), v.get(), [&](const Notification&) { ++sent; });
    const std::string id = SendOne(*v);
    // SendOne returns an empty name on failure, and the next line reads the first character.
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(id[0], 'Q');
    const std::string dir = Folder("alice@example.com", "Outgoing") + "/" + id;
    EXPECT_TRUE(Exists(dir + "/data"));
    EXPECT_TRUE(Exists(dir + "/info"));
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(ClientGetDiskScanReminder(), 1);
    // Outgoing has the message and Drafts is empty, so the message was moved and no copy was left
    // behind.
    EXPECT_TRUE(ListDir(root + "/Drafts").empty());
    EXPECT_TRUE(Alerts().empty());
    EXPECT_TRUE(v->messageJob()->recipientEmails() == QStringList{QStringLiteral("bob@example.com")});

    // A message whose attachment vanished before packing: the error alert, and nothing more is sent.
    auto v2 = Compose();
    auto job = std::shared_ptr<JobWrapper>(JobWrapper::emptyOutgoingJob());
    const std::string gone = base + "/gone.txt";
    WriteAll(gone, "soon gone");
    bool forks = false;
    ASSERT_TRUE(job->addAttachmentsWithFullPaths({Q(gone)}, &forks));
    // Removed only after it was attached: adding the file needs it to be there, so this order puts
    // the failure into the packing, which is what the test is about.
    ASSERT_EQ(unlink(gone.c_str()), 0);
    v2->setMessageJob(job);
    Fill(*v2, QStringLiteral("alice@example.com"), QStringLiteral("bob@example.com"), QStringLiteral("s"));
    v2->sendMessage();
    // Also proves that the first, successful send raised no alert, since the list has not been
    // cleared in between.
    ASSERT_EQ(Alerts().size(), 1u);
    EXPECT_EQ(Alerts()[0].header, QStringLiteral("Error"));
    EXPECT_TRUE(Alerts()[0].message.startsWith(QStringLiteral("Send error: "))) << Alerts()[0].message.toStdString();
    EXPECT_TRUE(Alerts()[0].message.endsWith(QStringLiteral("Nothing was sent; the message is kept in Drafts.")))
        << Alerts()[0].message.toStdString();
    // Location 4 is Drafts, so the model agrees with what the alert tells the user.
    EXPECT_EQ(v2->messageJob()->jobLocation(), 4);
    EXPECT_EQ(sent, 1);
    // The single entry is the message sent in the first half.
    EXPECT_EQ(ListDir(Folder("alice@example.com", "Outgoing")).size(), 1u);
}

// A text over the letter's limit is refused in the window with a text, on sending and on saving; nothing
// is sent, and a draft saved before keeps its letter.
TEST_F(MessageViewTest, TextOverTheLetterLimitIsRefusedWithATextAndTheOldLetterStays) {
    // The same text is expected from both ways: as the sheet's text when sending and as the
    // alert's message when saving.
    const QString tooLong = QStringLiteral("The message text is too long: a message can hold at most 16 MiB of text. "
                                           "Please shorten it, or send the text as an attached file.");
    // Each line has 100 bytes, so the loop below stops at the first multiple of 100 above the
    // limit, at most 100 bytes over it.
    const std::string line = std::string(99, 'x') + "\n";
    std::string big;
    while (big.size() <= kJobLetterFileMax) big += line;
    const QString bigText = QString::fromStdString(big);
    // Each round starts with a new view and a new job, so the second does not depend on the draft
    // the first one left.
    for (bool send : {true, false}) {
        SCOPED_TRACE(send ? "send" : "save");
        auto v = Compose();
        auto job = std::shared_ptr<JobWrapper>(JobWrapper::emptyOutgoingJob());
        v->setMessageJob(job);
        Fill(*v, QStringLiteral("alice@example.com"), QStringLiteral("bob@example.com"), QStringLiteral("s"));
        v->messageTextView()->setPlainText(QStringLiteral("short"));
        // Puts a short letter on disk first. Without it the last check could not tell a letter
        // that was kept from one that was never written.
        ASSERT_TRUE(v->saveMessage());
        // Built after the save, when the draft's directory exists under the job's identifier.
        const std::string letter = root + "/Drafts/" + job->nativeJobID().toStdString() + "/letter";
        // The letter file holds the subject on its first line and the text after it, hence "s", a
        // line break and "short".
        ASSERT_EQ(ReadAll(letter), "s\nshort");
        v->messageTextView()->setPlainText(bigText);
        if (send) {
            v->sendMessage();
            auto boxes = VisibleMessageBoxes();
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0]->text(), QStringLiteral("Send Error"));
            EXPECT_EQ(boxes[0]->informativeText(), tooLong);
            boxes[0]->buttons().first()->click();
            EXPECT_TRUE(WaitFor([] { return VisibleMessageBoxes().empty(); }));
        } else {
            // A refused save reports itself twice: by the return value and by an alert. Sending
            // uses the sheet instead, so the two branches look in different places.
            EXPECT_FALSE(v->saveMessage());
            ASSERT_EQ(Alerts().size(), 1u);
            EXPECT_EQ(Alerts()[0].message, tooLong);
            Alerts().clear();
        }
        EXPECT_TRUE(ListDir(Folder("alice@example.com", "Outgoing")).empty());
        // Read again from disk after the refusal: the limit has to be noticed before the old
        // letter is opened for writing.
        EXPECT_EQ(ReadAll(letter), "s\nshort");
    }
}

// Follows one message from sending to reading: it is sent, moved into the InBox by hand, shown in
// the reading view, and its attachments are saved three times: with the panel cancelled, into an
// empty folder, and after the package is gone.
TEST_F(MessageViewTest, ReceivedMessageIsShownAndItsAttachmentsSaved) {
    std::string id;
    {
        // The inner scope ends the compose view before its message is moved, so no view holds on
        // to a path that no longer exists.
        auto v = Compose();
        id = SendOne(*v);
        ASSERT_FALSE(id.empty());
    }
    // As if it had come in: the package in alice's InBox, from bob.
    const std::string inbox = Folder("alice@example.com", "Inbox") + "/" + id;
    // The directory keeps its name on the move, and the lookup below finds the message by that
    // same identifier, now in location 0.
    ASSERT_EQ(rename((Folder("alice@example.com", "Outgoing") + "/" + id).c_str(), inbox.c_str()), 0);
    auto job = std::shared_ptr<JobWrapper>(
        JobWrapper::jobWrapperWithJobDirectoryForEmail(QStringLiteral("alice@example.com"), 0, Q(id)));
    ASSERT_TRUE(job);
    // Changed in memory only. The package was sent by alice, and without this the view would show
    // her as the sender.
    job->setSenderEmail(QStringLiteral("bob@example.com"));

    std::unique_ptr<MessageViewController> r(MessageViewController::init());
    ASSERT_TRUE(r);
    // Before any message is set the view must already answer no and keep the pane hidden.
    EXPECT_FALSE(r->canSaveAttachments());
    EXPECT_FALSE(r->isAttachmentsPaneShown());
    r->setMessageJob(job);
    EXPECT_EQ(r->senderTextField()->text(), QStringLiteral("bob@example.com"));
    EXPECT_EQ(r->subjectTextField()->text(), QStringLiteral("Files"));
    EXPECT_EQ(r->messageTextView()->toPlainText(), QStringLiteral("Here they are."));
    EXPECT_TRUE(r->isAttachmentsPaneShown());
    // The attached folder counts as one row, whatever it contains.
    EXPECT_EQ(r->attachmentsTableView()->model()->rowCount(), 2);
    EXPECT_TRUE(r->extractButton()->isEnabled());
    EXPECT_TRUE(r->replyButton()->isEnabled());
    EXPECT_TRUE(r->canSaveAttachments());
    EXPECT_TRUE(r->canSaveSenderAddress());

    // The folder panel cancelled: nothing happens.
    gChosenFolder.clear();
    r->saveSelectedAttachments();
    EXPECT_TRUE(Alerts().empty());

    const std::string dest = base + "/dest";
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    gChosenFolder = Q(dest);
    // The folder is new and empty, so nothing is in the way and no question interrupts the call.
    r->saveSelectedAttachments();
    ASSERT_EQ(Alerts().size(), 1u);
    EXPECT_EQ(Alerts()[0].header, QStringLiteral("Save Succeeded"));
    EXPECT_EQ(Alerts()[0].message, QStringLiteral("The attachments were successfully extracted to the chosen folder."));
    EXPECT_EQ(ReadAll(dest + "/hello.txt"), "Hello, world\n");
    EXPECT_EQ(ReadAll(dest + "/folder/inner.bin"), std::string(20000, 'x'));

    // Nothing left to extract from: the failure alert.
    ASSERT_EQ(unlink((inbox + "/data").c_str()), 0);
    // Not dest again: that folder now holds hello.txt and folder, so the replace question would
    // come up before the save could fail. Nothing in base has either name.
    gChosenFolder = Q(base);
    r->saveSelectedAttachments();
    ASSERT_EQ(Alerts().size(), 2u);
    // Index 1, because the success alert from before is still in the list.
    EXPECT_EQ(Alerts()[1].header, QStringLiteral("Save Error"));
    EXPECT_EQ(Alerts()[1].level, MainWindowController::AlertLevel::Caution);

    // Without a message both questions answer no and the buttons are off.
    r->setMessageJob(nullptr);
    EXPECT_FALSE(r->canSaveAttachments());
    EXPECT_FALSE(r->canSaveSenderAddress());
    EXPECT_FALSE(r->extractButton()->isEnabled());
    EXPECT_FALSE(r->isAttachmentsPaneShown());
}

// Adding the same sender twice must leave one card but open the book twice, each time at that
// card. A sent message then adds nothing and opens nothing.
TEST_F(MessageViewTest, SenderGoesIntoTheAddressBookOnce) {
    // The book lives on this stack frame while the shared pointer refers to it, so the pointer has
    // to be reset at the end of the test.
    AddressBook book(Q(base + "/contacts.vcf"));
    AddressBook::setShared(&book);
    JobWrapper* raw = new JobWrapper(0);
    // Takes ownership at once; raw is not used after this line.
    std::shared_ptr<JobWrapper> job(raw);
    job->setJobEmailAddress(QStringLiteral("alice@example.com"));
    job->setSenderEmail(QStringLiteral("zed@example.com"));
    std::unique_ptr<MessageViewController> r(MessageViewController::init());
    r->setMessageJob(job);
    r->addSelectedMailSenderToAddressBook();
    r->addSelectedMailSenderToAddressBook();
    const QList<ABPerson> people = book.peopleWithEmail(QStringLiteral("zed@example.com"));
    ASSERT_EQ(people.size(), 1);
    EXPECT_EQ(people[0].emailLabels, QStringList{QStringLiteral("Quarrybox")});
    // The requests are made off the window thread, so they may arrive after the calls have
    // returned. Comparing the list without waiting would depend on timing.
    EXPECT_TRUE(WaitFor([] { return Opened().size() == 2; }));
    EXPECT_EQ(Opened(), (QStringList{QStringLiteral("addressbook://%1?edit").arg(people[0].uniqueId),
                                    QStringLiteral("addressbook://%1?edit").arg(people[0].uniqueId)}));

    // A sent message: nothing.
    auto sent = std::make_shared<JobWrapper>(1);
    sent->setSenderEmail(QStringLiteral("alice@example.com"));
    r->setMessageJob(sent);
    EXPECT_FALSE(r->canSaveSenderAddress());
    r->addSelectedMailSenderToAddressBook();
    // Nothing is expected to happen, so there is no condition to wait for. The event loop gets
    // five short turns in which a wrongly made request could still show up.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(Opened().size(), 2);
    // Must happen before book goes out of scope, or the next user of the shared book would reach a
    // dead object.
    AddressBook::setShared(nullptr);
}

// Saving a sender never leaves a book the reader refuses, nor replaces one it could not read: a book
// that would grow past what is read back, and one already past it, both stay as they are, with an alert
// that says why.
TEST_F(MessageViewTest, SavingTheSenderKeepsABookThatCannotGrowOrBeRead) {
    // An unfinished card: the END line is missing because the lambda below puts the filler note in
    // front of it.
    const std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:u-1\r\nN:One;Ann;;;\r\nEMAIL:ann@example.org\r\n";
    // Builds one valid card of exactly the given number of bytes by filling the NOTE line. bytes
    // has to be larger than the card and its ending together, since the subtraction is unsigned
    // and would wrap around.
    auto book = [&](size_t bytes) {
        std::string text = card + "NOTE:";
        const std::string end = "\r\nEND:VCARD\r\n";
        text += std::string(bytes - text.size() - end.size(), 'n');
        return text + end;
    };
    // Two sizes on either side of the limit of 33554432 bytes. At 33554422 the book can still be
    // read, but ten bytes are too few for another card; at 33554442 it is over the limit before
    // anything is added.
    struct Case {
        const char* what;
        std::string text;
        const char* why;
    } cases[] = {
        {"would grow past the limit", book((32u << 20) - 10), "grow past 32 MiB"},
        {"already past the limit", book((32u << 20) + 10), "cannot be read as an address book"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = base + "/big.vcf";
        // Writes the file anew in each round, before the AddressBook object for it is made.
        WriteAll(path, c.text);
        AddressBook ab(Q(path));
        AddressBook::setShared(&ab);
        auto received = std::make_shared<JobWrapper>(0);
        received->setJobEmailAddress(QStringLiteral("alice@example.com"));
        received->setSenderEmail(QStringLiteral("zed@example.com"));
        std::unique_ptr<MessageViewController> r(MessageViewController::init());
        r->setMessageJob(received);
        // The text is looked for in the first alert, so older ones have to go.
        Alerts().clear();
        r->addSelectedMailSenderToAddressBook();
        EXPECT_TRUE(WaitFor([] { return !Alerts().empty(); }));
        ASSERT_FALSE(Alerts().empty());
        EXPECT_TRUE(Alerts()[0].message.contains(QLatin1String(c.why))) << Alerts()[0].message.toStdString();
        std::ifstream in(path, std::ios::binary);
        const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // EXPECT_TRUE on a comparison, because EXPECT_EQ would print both texts of 32 MiB when
        // they differ. The size alone is reported.
        EXPECT_TRUE(now == c.text) << "the book changed: " << now.size() << " bytes";
        // Lets events left over from the save run while ab is still alive and shared.
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        AddressBook::setShared(nullptr);
    }
}

// When no program takes a document or the address book, the user is told instead of seeing nothing.
TEST_F(MessageViewTest, OpeningThatFailsSaysSo) {
    // The recorder goes on noting requests but now answers that opening failed. SetUp restores the
    // value for the next test.
    gOpenerWorks = false;
    auto job = std::shared_ptr<JobWrapper>(JobWrapper::emptyOutgoingJob());
    bool forks = false;
    ASSERT_TRUE(job->addAttachmentsWithFullPaths({Q(src + "/hello.txt")}, &forks)) << job->jobError().toStdString();
    auto v = Compose();
    v->setMessageJob(job);
    Alerts().clear();
    v->handleAttachmentDoubleClick(0);
    // The verdict comes back from the opener's thread, so the alert appears some time after the
    // call has returned.
    EXPECT_TRUE(WaitFor([] { return !Alerts().empty(); }));
    // One request for one double click: the failure is reported and opening is not tried again.
    EXPECT_EQ(Opened().size(), 1);
    ASSERT_EQ(Alerts().size(), 1u);
    EXPECT_TRUE(Alerts()[0].message.contains(QStringLiteral("\"hello.txt\" could not be opened")))
        << Alerts()[0].message.toStdString();

    // The second half does the same with the address book, where saving the card and showing it
    // are separate steps.
    AddressBook book(Q(base + "/contacts.vcf"));
    AddressBook::setShared(&book);
    auto received = std::make_shared<JobWrapper>(0);
    received->setJobEmailAddress(QStringLiteral("alice@example.com"));
    received->setSenderEmail(QStringLiteral("zed@example.com"));
    std::unique_ptr<MessageViewController> r(MessageViewController::init());
    r->setMessageJob(received);
    Alerts().clear();
    r->addSelectedMailSenderToAddressBook();
    // Checked without waiting: the card is stored before the call returns, and it stays even
    // though opening the book fails.
    EXPECT_EQ(book.peopleWithEmail(QStringLiteral("zed@example.com")).size(), 1);
    EXPECT_TRUE(WaitFor([] { return !Alerts().empty(); }));
    ASSERT_EQ(Alerts().size(), 1u);
    EXPECT_TRUE(Alerts()[0].message.contains(QStringLiteral("could not be opened"))) << Alerts()[0].message.toStdString();
    AddressBook::setShared(nullptr);
}

// Steps through everything that changes a draft without typing and checks the dirty flag after it:
// recipients from the picker, files from the attachment picker, and the cases in which a picker
// brings nothing.
TEST_F(MessageViewTest, AttachmentsAndRecipientsMarkTheViewDirty) {
    auto v = Compose();
    auto job = std::shared_ptr<JobWrapper>(JobWrapper::emptyOutgoingJob());
    v->setMessageJob(job);
    EXPECT_FALSE(v->isDirty());
    EXPECT_FALSE(v->isAttachmentsPaneShown());
    // An empty sender shows the first account.
    EXPECT_EQ(v->senderComboBox()->currentText(), QStringLiteral("alice@example.com"));
    EXPECT_EQ(v->senderComboBox()->count(), 2);

    // A null list means that nobody was picked, and it must not mark the message as changed.
    v->addRecipientAddresses(nullptr);
    EXPECT_FALSE(v->isDirty());
    const QStringList picked{QStringLiteral("a@example.com"), QStringLiteral("b@example.com")};
    v->recipientsTextField()->setText(QStringLiteral("old@example.com"));
    v->addRecipientAddresses(&picked);
    // Picked addresses are appended to what the user has typed, joined by a comma and a blank; the
    // old text is never replaced.
    EXPECT_EQ(v->recipientsTextField()->text(), QStringLiteral("old@example.com, a@example.com, b@example.com"));
    EXPECT_TRUE(v->isDirty());
    v->saveMessage();
    // Clears the flag, so that the next check shows what the attachment alone does.
    EXPECT_FALSE(v->isDirty());
    EXPECT_EQ(ListDir(root + "/Drafts").size(), 1u);

    // The first argument is the picker's result: 1 for a choice that was confirmed, 0 for Cancel.
    v->attachmentPickerClosed(1, {Q(src + "/hello.txt")});
    EXPECT_TRUE(v->isDirty());
    EXPECT_TRUE(v->isAttachmentsPaneShown());
    EXPECT_FALSE(v->extractButton()) << "the compose layout has no extract button";
    // removeAttachments works on the selected rows, so something has to be selected first.
    v->attachmentsTableView()->selectAll();
    EXPECT_EQ(v->selectedAttachmentPaths(), QStringList{Q(src + "/hello.txt")});
    v->removeAttachments();
    EXPECT_EQ(job->attachmentCount(), 0);
    // With the last attachment gone the pane closes by itself.
    EXPECT_FALSE(v->isAttachmentsPaneShown());

    // The picker cancelled, or nothing chosen: nothing changes.
    v->attachmentPickerClosed(0, {Q(src + "/hello.txt")});
    v->attachmentPickerClosed(1, {});
    EXPECT_EQ(job->attachmentCount(), 0);
}

// A double click opens documents and folders; a program, script or desktop launcher is refused with a
// clear text, whatever its name claims, and so is anything that is not a plain file or a folder.
TEST_F(MessageViewTest, LaunchersAndProgramsAreNotOpened) {
    // Each row gives a file's name, content, mode and whether a double click may open it. Some
    // string literals are split, as in "\x7f" "ELF", because a hex escape takes in every hex digit
    // that follows and E and F are such digits.
    struct Case { const char* name; const char* content; mode_t mode; bool opens; } cases[] = {
        {"notes.txt", "just text\n", 0644, true},
        {"photo.png", "\x89PNG\r\n\x1a\n", 0644, true},
        {"run.desktop", "[Desktop Entry]\nType=Application\nExec=sh -c 'touch pwned'\n", 0644, false},
        {"RUN.DESKTOP", "[Desktop Entry]\nExec=true\n", 0644, false},
        {"launcher.txt", "[Desktop Entry]\nType=Application\nExec=sh -c 'touch pwned'\n", 0644, false},
        {"tool", "\x7f" "ELF\x02\x01\x01", 0755, false},
        {"program.pdf", "%PDF-1.4\n", 0700, false},
        {"setup.sh", "#!/bin/sh\necho hi\n", 0644, false},
        {"readme", "#!/bin/sh\necho hi\n", 0644, false},
        // Launchers, installers and scripts that desktop handlers run or install, many of them plain
        // text to the type table.
        {"app.jnlp", "<?xml version=\"1.0\"?>\n<jnlp spec=\"1.0+\"></jnlp>\n", 0644, false},
        {"tool.snap", "hsqs\x01\x02", 0644, false},
        {"apps.flatpakrepo", "[Flatpak Repo]\nUrl=http://127.0.0.1/repo\n", 0644, false},
        {"app.flatpakref", "[Flatpak Ref]\nName=x\n", 0644, false},
        {"addon.xpi", "", 0644, false},
        {"office.oxt", "", 0644, false},
        {"settings.reg", "Windows Registry Editor Version 5.00\n", 0644, false},
        {"site.url", "[InternetShortcut]\nURL=file:///bin/sh\n", 0644, false},
        {"page.php", "<?php system('id'); ?>\n", 0644, false},
        {"gui.tcl", "puts hi\n", 0644, false},
        {"run.vbs", "MsgBox \"hi\"\n", 0644, false},
        {"mod.pyc", "\x55\x0d\x0d\x0a\0\0\0\0", 0644, false},
        {"admin.ps1", "Write-Host hi\n", 0644, false},
        {"start.bat", "echo hi\r\n", 0644, false},
        {"START.CMD", "echo hi\r\n", 0644, false},
        {"setup.exe", "MZ\x90\0", 0644, false},
        {"setup.msi", "\xd0\xcf\x11\xe0", 0644, false},
        {"pkg.deb", "!<arch>\ndebian-binary   ", 0644, false},
        {"pkg.rpm", "\xed\xab\xee\xdb", 0644, false},
        {"app.AppImage", "\x7f" "ELF", 0644, false},
        {"app.apk", "", 0644, false},
        {"app.jar", "", 0644, false},
        {"script.py", "print('hi')\n", 0644, false},
        {"script.pl", "print 1;\n", 0644, false},
        {"script.rb", "puts 1\n", 0644, false},
        {"script.js", "alert(1)\n", 0644, false},
        {"link.lnk", "", 0644, false},
        {"saver.scr", "", 0644, false},
        {"page.hta", "<html></html>\n", 0644, false},
        {"job.wsf", "<job></job>\n", 0644, false},
        {"ext.crx", "Cr24", 0644, false},
        {"ext.vsix", "", 0644, false},
        // By content, whatever the name says.
        {"shortcut.txt", "[InternetShortcut]\nURL=file:///bin/sh\n", 0644, false},
        {"registry.txt", "REGEDIT4\n", 0644, false},
        {"invoice.pdf", "MZ\x90\0\x03", 0644, false},
        // Named to read as a document: the alert shows the override escaped, never obeyed.
        {"invoice\xE2\x80\xAE" "fdp.exe", "MZ\x90\0\x03", 0644, false},
        {"notes.md", "\xef\xbb\xbf  #!/bin/sh\n", 0644, false},
        {"page.html", "<?php system('id'); ?>\n", 0644, false},
        {"bundle.zip", "ZIP:META-INF/MANIFEST.MF", 0644, false},
        {"pictures.zip", "ZIP:AndroidManifest.xml", 0644, false},
        {"letter.docx", "ZIP:extension.vsixmanifest", 0644, false},
        // Documents and ordinary archives still open.
        {"photos.zip", "ZIP:a.txt", 0644, true},
        {"report.odt", "ZIP:mimetype", 0644, true},
        {"table.csv", "a,b\n1,2\n", 0644, true},
    };
    struct Entry {
        QString path;
        bool opens;
    };
    std::vector<Entry> entries;
    // All files are written to src before any message is built. Names that differ only in case are
    // separate files, so this needs a file system that distinguishes them.
    for (const Case& c : cases) {
        const std::string path = src + "/" + c.name;
        // Made from a C string, so the content ends before the first zero byte: "MZ\x90\0\x03" is
        // written as three bytes.
        const std::string content = c.content;
        // Content that starts with "ZIP:" is not written as it stands but names one entry of an
        // archive. "ZIP:a.txt" becomes a zip file with the entries mimetype, a.txt and
        // content.xml, so the verdict depends on the middle name.
        WriteAll(path, content.rfind("ZIP:", 0) == 0 ? Zip({"mimetype", content.substr(4), "content.xml"}) : content);
        // Sets the mode exactly, whatever the umask made of it. The execute bit matters:
        // program.pdf starts like a PDF and is refused with mode 0700.
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        entries.push_back({Q(path), c.opens});
    }
    // The target is notes.txt, which opens when clicked itself. The refusal is thus about the link
    // and not about what it leads to.
    ASSERT_EQ(symlink((src + "/notes.txt").c_str(), (src + "/link.txt").c_str()), 0);
    entries.push_back({Q(src + "/link.txt"), false});
    entries.push_back({Q(src + "/folder"), true});
    // A message holds fewer than 50 attachments: the cases go in messages of 40.
    for (size_t first = 0; first < entries.size(); first += 40) {
        // The table has 53 rows, and with the link and the folder there are 55 entries, so the
        // rounds take 40 and 15.
        const size_t count = std::min<size_t>(40, entries.size() - first);
        QStringList paths;
        for (size_t i = 0; i < count; ++i) paths << entries[first + i].path;
        auto job = std::shared_ptr<JobWrapper>(JobWrapper::emptyOutgoingJob());
        bool forks = false;
        ASSERT_TRUE(job->addAttachmentsWithFullPaths(paths, &forks)) << job->jobError().toStdString();
        auto v = Compose();
        v->setMessageJob(job);
        // The loop pairs attachment i with entry first + i. That only works if nothing was left
        // out and the order was kept.
        ASSERT_EQ(job->attachmentCount(), int(count));
        for (int i = 0; i < job->attachmentCount(); ++i) {
            const QString path = job->attachmentPathAtIndex(i);
            const bool opens = entries[first + size_t(i)].opens;
            SCOPED_TRACE(path.toStdString());
            // Both recorders are emptied for each file, so that what follows can only stem from
            // this click.
            ClearOpened();
            Alerts().clear();
            v->handleAttachmentDoubleClick(i);
            // Asked directly as well, so that the rule and what the click does cannot drift apart.
            EXPECT_EQ(MessageViewController::isSafeToOpen(path), opens);
            if (opens) {
                // An accepted file goes to the opener's thread, hence the wait. The whole list is
                // compared, so a second request or another path fails too.
                EXPECT_TRUE(WaitFor([&] { return Opened() == QStringList{path}; }));
                EXPECT_TRUE(Alerts().empty());
            } else {
                // A refusal is decided within the call and its alert is there when the call
                // returns, so nothing is waited for.
                EXPECT_TRUE(Opened().isEmpty());
                ASSERT_EQ(Alerts().size(), 1u);
                EXPECT_EQ(Alerts()[0].level, MainWindowController::AlertLevel::Caution);
                EXPECT_TRUE(Alerts()[0].message.contains(QStringLiteral("was not opened"))) << Alerts()[0].message.toStdString();
                // U+202E turns the direction of the text that follows it, so a name could read as
                // a document's. The character itself must not reach the alert.
                EXPECT_FALSE(Alerts()[0].message.contains(QChar(0x202E))) << Alerts()[0].message.toStdString();
            }
        }
    }
    // A path that leads to nothing gets a no, so a file that vanishes before the click is not
    // handed on.
    EXPECT_FALSE(MessageViewController::isSafeToOpen(Q(src + "/no-such-file")));
}

// Without a test's recorder the attachment goes to the desktop's opener by its absolute path, off the
// window thread, and the opener's verdict decides: a failure is reported.
std::atomic<int> gOpenerVerdict{0};
// Guards gDesktopOpened, which is filled off the window thread like the list of the other recorder
// but is kept apart from it.
std::mutex gDesktopMutex;
std::vector<std::string> gDesktopOpened;
// The path is copied into a std::string during the call, so the pointer need not stay valid
// afterwards. The verdict follows the opener's convention in the test below: 0 for success, -1 for
// failure.
int RecordDesktopOpen(const char* what) {
    std::lock_guard<std::mutex> lock(gDesktopMutex);
    gDesktopOpened.push_back(what);
    return gOpenerVerdict.load();
}
TEST_F(MessageViewTest, AttachmentOpensThroughTheDesktopOpenerAndItsVerdictCounts) {
    // Removes the recorder that SetUp installed. While it is set, requests end there and would not
    // get as far as the desktop's opener.
    MessageViewController::setFileOpener(nullptr);
    KXSetURLOpener(RecordDesktopOpen);
    auto job = std::shared_ptr<JobWrapper>(JobWrapper::emptyOutgoingJob());
    bool forks = false;
    ASSERT_TRUE(job->addAttachmentsWithFullPaths({Q(src + "/hello.txt")}, &forks)) << job->jobError().toStdString();
    auto v = Compose();
    v->setMessageJob(job);
    // Computed from the path the job itself reports, so the test asks for the absolute form and
    // does not assume how the job stores it.
    const std::string expected = QFileInfo(job->attachmentPathAtIndex(0)).absoluteFilePath().toStdString();
    for (int verdict : {0, -1}) {
        SCOPED_TRACE(verdict);
        {
            // The lock lives only in this block. If it were still held during the click, the
            // opener's thread would wait for it and the request would never be recorded.
            std::lock_guard<std::mutex> lock(gDesktopMutex);
            gDesktopOpened.clear();
        }
        gOpenerVerdict = verdict;
        Alerts().clear();
        v->handleAttachmentDoubleClick(0);
        EXPECT_TRUE(WaitFor([] {
            std::lock_guard<std::mutex> lock(gDesktopMutex);
            return !gDesktopOpened.empty();
        }));
        // Gives an alert time to arrive. For the verdict 0 none may come, and without these turns
        // the check below could pass simply because it looked too early.
        for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        {
            std::lock_guard<std::mutex> lock(gDesktopMutex);
            EXPECT_EQ(gDesktopOpened, std::vector<std::string>{expected});
        }
        if (verdict == 0) {
            EXPECT_TRUE(Alerts().empty());
        } else {
            EXPECT_TRUE(WaitFor([] { return !Alerts().empty(); }));
            ASSERT_EQ(Alerts().size(), 1u);
            EXPECT_TRUE(Alerts()[0].message.contains(QStringLiteral("\"hello.txt\" could not be opened")));
        }
    }
    // The fixture's TearDown resets only the view's two hooks, so this one has to be put back
    // here.
    KXSetURLOpener(nullptr);
}

// Answers the next confirmation box with the button titled answer, once it shows; its text goes to seen.
// meanwhile runs while the box shows, before the answer (what another program could do then).
void AnswerConfirmation(const QString& answer, QString* seen, std::function<void()> meanwhile = {}) {
    // The save call waits inside its question and returns only after the answer, so the answer
    // must be arranged before the call. The timer then ticks in the event loop that runs while the
    // box is up. Use this only where a box is expected: until one offers the button, the timer
    // goes on and would answer a later box.
    auto* poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, [poll, answer, seen, meanwhile] {
        for (QMessageBox* box : VisibleMessageBoxes()) {
            // seen has to live until the box is answered. Title and explanation are joined by a
            // line break, so a test can look for words from either.
            if (seen) *seen = box->text() + QLatin1Char('\n') + box->informativeText();
            for (QAbstractButton* b : box->buttons())
                if (b->text() == answer) {
                    // Stopped before anything else runs, because meanwhile or the click could let
                    // events through and a second tick would then answer again.
                    poll->stop();
                    poll->deleteLater();
                    if (meanwhile) meanwhile();
                    b->click();
                    // The click may have destroyed the box, so neither it nor the lists of buttons
                    // and boxes may be touched after it.
                    return;
                }
        }
    });
    poll->start(10);
}

// Starts each test with a received message that has hello.txt and folder attached, shown in a
// reading view, and with an empty folder dest chosen for saving. A test plants something in dest,
// arranges the answer and calls the save.
class SaveAttachmentsTest : public MessageViewTest {
protected:
    std::shared_ptr<JobWrapper> job;
    std::unique_ptr<MessageViewController> reader;
    std::string dest;
    void SetUp() override {
        MessageViewTest::SetUp();
        std::string id;
        {
            // The view that sent the message is gone before the message's directory is moved.
            auto v = Compose();
            id = SendOne(*v);
            ASSERT_FALSE(id.empty());
        }
        // Makes the sent package a received one by moving its directory; the job is looked up
        // afterwards at the new place.
        ASSERT_EQ(rename((Folder("alice@example.com", "Outgoing") + "/" + id).c_str(),
                         (Folder("alice@example.com", "Inbox") + "/" + id).c_str()), 0);
        job = std::shared_ptr<JobWrapper>(
            JobWrapper::jobWrapperWithJobDirectoryForEmail(QStringLiteral("alice@example.com"), 0, Q(id)));
        ASSERT_TRUE(job);
        reader.reset(MessageViewController::init());
        reader->setMessageJob(job);
        dest = base + "/dest";
        ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
        gChosenFolder = Q(dest);
        // From here on a test may count alerts from zero.
        Alerts().clear();
    }
};

// Saving over the user's own items asks once, naming them; Cancel writes nothing at all, Replace saves.
TEST_F(SaveAttachmentsTest, ReplacingAsksFirstAndCancelWritesNothing) {
    WriteAll(dest + "/hello.txt", "my own notes\n");
    QString seen;
    AnswerConfirmation(QStringLiteral("Cancel"), &seen);
    reader->saveSelectedAttachments();
    EXPECT_TRUE(seen.contains(QStringLiteral("\"hello.txt\""))) << seen.toStdString();
    EXPECT_FALSE(seen.contains(QStringLiteral("\"folder\""))) << "only what is in the way is named";
    EXPECT_EQ(ReadAll(dest + "/hello.txt"), "my own notes\n");
    // The attached folder had nothing in its way and still must not appear: Cancel covers the
    // whole save and not only the item asked about.
    EXPECT_EQ(ListDir(dest), std::vector<std::string>{"hello.txt"});
    // Cancelling is the user's own choice and is not reported as a failure.
    EXPECT_TRUE(Alerts().empty());

    seen.clear();
    // Every call answers a single box, so each save that will ask needs its own.
    AnswerConfirmation(QStringLiteral("Replace"), &seen);
    reader->saveSelectedAttachments();
    EXPECT_FALSE(seen.isEmpty());
    EXPECT_EQ(ReadAll(dest + "/hello.txt"), "Hello, world\n");
    EXPECT_EQ(ReadAll(dest + "/folder/inner.bin"), std::string(20000, 'x'));
    ASSERT_EQ(Alerts().size(), 1u);
    EXPECT_EQ(Alerts()[0].header, QStringLiteral("Save Succeeded"));

    // Both now in the way: one question names both.
    seen.clear();
    Alerts().clear();
    AnswerConfirmation(QStringLiteral("Cancel"), &seen);
    reader->saveSelectedAttachments();
    // The save that went before put both items there. They are named in the order in which they
    // were attached.
    EXPECT_TRUE(seen.contains(QStringLiteral("\"hello.txt\", \"folder\""))) << seen.toStdString();
    EXPECT_TRUE(Alerts().empty());

    // A folder with nothing in the way: no question.
    const std::string empty = base + "/empty";
    ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
    gChosenFolder = Q(empty);
    // No answer is arranged, so a question that wrongly came up would leave this call waiting.
    reader->saveSelectedAttachments();
    EXPECT_TRUE(VisibleMessageBoxes().empty());
    ASSERT_EQ(Alerts().size(), 1u);
    EXPECT_EQ(Alerts()[0].header, QStringLiteral("Save Succeeded"));
}

// A folder of the same name is written into, not emptied: the question says so, and what the user
// had in it beside the saved items is still there after Replace.
TEST_F(SaveAttachmentsTest, FolderInTheWayIsFilledAndTheQuestionSaysSo) {
    const std::string message = Folder("alice@example.com", "Inbox") + "/" + job->nativeJobID().toStdString();
    // First with the package still standing (the files are taken from it), then as a received message lies
    // after its transfer: the files unpacked beside it, the package gone. Either way the answer is the same.
    for (bool packageStands : {true, false}) {
        SCOPED_TRACE(packageStands ? "from the package" : "from the unpacked files");
        if (!packageStands) {
            ASSERT_EQ(mkdir((message + "/files").c_str(), 0700), 0);
            // A negative result means that unpacking failed. The package may be removed only after
            // this has succeeded, since the files come from it.
            ASSERT_GE(ExtractPackedFiles((message + "/files").c_str(), (message + "/data").c_str(), nullptr, nullptr), 0);
            ASSERT_EQ(unlink((message + "/data").c_str()), 0);
        }
        // Starts from the user's own file alone, or inner.bin from the round before would already
        // be there.
        RemoveTestTree(dest + "/folder");
        ASSERT_EQ(mkdir((dest + "/folder").c_str(), 0755), 0);
        WriteAll(dest + "/folder/mine.txt", "mine\n");
        struct Case {
            const char* answer;
            bool written;
        };
        // Cancel has to come first: it must leave mine.txt alone in the folder, and Replace then
        // adds inner.bin to the same folder.
        for (const Case& c : {Case{"Cancel", false}, Case{"Replace", true}}) {
            SCOPED_TRACE(c.answer);
            QString seen;
            Alerts().clear();
            AnswerConfirmation(QString::fromLatin1(c.answer), &seen);
            reader->saveSelectedAttachments();
            EXPECT_TRUE(seen.contains(QStringLiteral("\"folder\""))) << seen.toStdString();
            EXPECT_FALSE(seen.contains(QStringLiteral("replaces it."))) << seen.toStdString();
            EXPECT_TRUE(seen.contains(QStringLiteral("whatever else it holds stays"))) << seen.toStdString();
            EXPECT_EQ(ReadAll(dest + "/folder/mine.txt"), "mine\n");
            std::vector<std::string> inside = ListDir(dest + "/folder");
            // Sorted, so that the comparison does not depend on the order in which the directory
            // lists its entries.
            std::sort(inside.begin(), inside.end());
            const std::vector<std::string> expected =
                c.written ? std::vector<std::string>{"inner.bin", "mine.txt"} : std::vector<std::string>{"mine.txt"};
            EXPECT_EQ(inside, expected);
            ASSERT_EQ(Alerts().size(), c.written ? 1u : 0u);
            if (c.written) {
                EXPECT_EQ(Alerts()[0].header, QStringLiteral("Save Succeeded")) << Alerts()[0].message.toStdString();
            }
        }
    }
}

// A failed save names what the writer refused instead of guessing at disk space or characters.
TEST_F(SaveAttachmentsTest, FailureNamesTheRealReason) {
    const std::string elsewhere = base + "/elsewhere.txt";
    WriteAll(elsewhere, "keep\n");
    // The name of the attachment is taken by a link to a file outside the chosen folder. A writer
    // that opened the path without looking would change that file.
    ASSERT_EQ(symlink(elsewhere.c_str(), (dest + "/hello.txt").c_str()), 0);
    AnswerConfirmation(QStringLiteral("Replace"), nullptr);
    reader->saveSelectedAttachments();
    EXPECT_EQ(ReadAll(elsewhere), "keep\n") << "never written through the link";
    ASSERT_EQ(Alerts().size(), 1u);
    EXPECT_EQ(Alerts()[0].header, QStringLiteral("Save Error"));
    const QString text = Alerts()[0].message;
    EXPECT_FALSE(text.contains(QStringLiteral("international characters"))) << text.toStdString();
    EXPECT_FALSE(job->jobError().isEmpty());
    // The reason the job recorded has to appear in the alert word for word, and the check before
    // makes sure that it is not empty, since an empty text would be found in any message.
    EXPECT_TRUE(text.contains(job->jobError())) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("hello.txt"))) << text.toStdString();
}

// Leaves the received message's files unpacked beside it and its package gone, as a transfer does.
void UnpackAndDropThePackage(const std::string& message) {
    // A failing ASSERT leaves only this helper, not the test that called it. The test is marked as
    // failed but goes on.
    ASSERT_EQ(mkdir((message + "/files").c_str(), 0700), 0);
    // Unpacks first and removes the package after it; the other way round there would be nothing
    // to unpack.
    ASSERT_GE(ExtractPackedFiles((message + "/files").c_str(), (message + "/data").c_str(), nullptr, nullptr), 0);
    ASSERT_EQ(unlink((message + "/data").c_str()), 0);
}

// The chosen folder is swapped for a link to someone else's folder while the question shows (by anyone who
// can rename entries beside it): the save still lands in the folder the user chose, never in the link's
// target, from the package and from the unpacked files alike.
TEST_F(SaveAttachmentsTest, FolderSwappedForALinkAfterChoosingIsNotFollowed) {
    const std::string message = Folder("alice@example.com", "Inbox") + "/" + job->nativeJobID().toStdString();
    const std::string moved = base + "/moved", theirs = base + "/theirs";
    ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
    WriteAll(theirs + "/private.txt", "theirs\n");
    // The package round has to be first, because the second one removes the package for good.
    for (bool packageStands : {true, false}) {
        SCOPED_TRACE(packageStands ? "from the package" : "from the unpacked files");
        if (!packageStands) UnpackAndDropThePackage(message);
        // The round before left its files in moved. rename could not put a folder in the place of
        // one that still has content.
        RemoveTestTree(dest);
        RemoveTestTree(moved);
        ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
        WriteAll(dest + "/hello.txt", "my own notes\n");  // so that the question shows
        Alerts().clear();
        // The swap runs from the timer while the save waits for its answer, thus after the folder
        // was chosen and before anything is written.
        AnswerConfirmation(QStringLiteral("Replace"), nullptr, [&] {
            ASSERT_EQ(rename(dest.c_str(), moved.c_str()), 0);
            ASSERT_EQ(symlink(theirs.c_str(), dest.c_str()), 0);
        });
        reader->saveSelectedAttachments();
        // Nothing was added to the folder behind the link, although its path is now the one the
        // user picked.
        EXPECT_EQ(ListDir(theirs), std::vector<std::string>{"private.txt"});
        EXPECT_EQ(ReadAll(theirs + "/private.txt"), "theirs\n");
        // The files are found under the folder's new name. The save must therefore keep hold of
        // the folder itself from before the question and not look its path up again after it.
        EXPECT_EQ(ReadAll(moved + "/hello.txt"), "Hello, world\n");
        EXPECT_EQ(ReadAll(moved + "/folder/inner.bin"), std::string(20000, 'x'));
        ASSERT_EQ(Alerts().size(), 1u);
        EXPECT_EQ(Alerts()[0].header, QStringLiteral("Save Succeeded")) << Alerts()[0].message.toStdString();
        // dest is the link now, and unlink removes the link without touching what it points to.
        // The next round can then make a plain folder there.
        ASSERT_EQ(unlink(dest.c_str()), 0);
    }
    RemoveTestTree(moved);
    RemoveTestTree(theirs);
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
}

// Only a file takes a file's place and only a folder is filled: a folder where a file goes, a file where a
// folder goes, a link or a FIFO stays. The question says which items stay (naming what they are) instead
// of promising to replace them, and the save's refusal names what stands there.
TEST_F(SaveAttachmentsTest, ItemsOfAnotherKindAreNamedAsKeptNotReplaced) {
    // plant puts the obstacle into an empty dest. question and refusal are parts of the texts
    // expected before and after the save.
    struct Case {
        const char* what;
        std::function<void()> plant;
        const char* question;  // in the question
        const char* refusal;   // in the save's failure
    };
    // The lambdas capture by reference and use dest when they run, after the loop has made the
    // folder anew.
    const Case cases[] = {
        {"a folder where a file goes", [&] { ASSERT_EQ(mkdir((dest + "/hello.txt").c_str(), 0755), 0); },
         "The item named \"hello.txt\" is a folder and is not replaced, so the attachment of that name is not saved.",
         "hello.txt: a folder stands there"},
        {"a file where a folder goes", [&] { WriteAll(dest + "/folder", "mine\n"); },
         "The item named \"folder\" is a file and is not replaced, so the attachment of that name is not saved.",
         "a file stands in the way"},
        {"a link where a file goes", [&] { ASSERT_EQ(symlink("nowhere", (dest + "/hello.txt").c_str()), 0); },
         "The item named \"hello.txt\" is a symbolic link and is not replaced", "a symbolic link stands there"},
        {"a FIFO where a file goes", [&] { ASSERT_EQ(mkfifo((dest + "/hello.txt").c_str(), 0644), 0); },
         "The item named \"hello.txt\" is a FIFO and is not replaced", "a FIFO stands there"},
        {"both kinds swapped",
         [&] {
             ASSERT_EQ(mkdir((dest + "/hello.txt").c_str(), 0755), 0);
             WriteAll(dest + "/folder", "mine\n");
         },
         "The items named \"hello.txt\" (a folder), \"folder\" (a file) are not replaced, so the attachments of "
         "those names are not saved.",
         "stands"},
    };
    // In every row nothing can be replaced for the item in question, so the word "replaces" may
    // not occur even though the button is still titled Replace.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RemoveTestTree(dest);
        ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
        c.plant();
        Alerts().clear();
        QString seen;
        AnswerConfirmation(QStringLiteral("Replace"), &seen);
        reader->saveSelectedAttachments();
        EXPECT_TRUE(seen.contains(QString::fromUtf8(c.question))) << seen.toStdString();
        EXPECT_FALSE(seen.contains(QStringLiteral("replaces"))) << seen.toStdString();
        ASSERT_EQ(Alerts().size(), 1u);
        EXPECT_EQ(Alerts()[0].header, QStringLiteral("Save Error"));
        EXPECT_TRUE(Alerts()[0].message.contains(QString::fromUtf8(c.refusal))) << Alerts()[0].message.toStdString();
        EXPECT_FALSE(Alerts()[0].message.contains(QStringLiteral("something other"))) << Alerts()[0].message.toStdString();
    }
    // One of each: the file is replaced, the folder in a file's place stays, and the question says both.
    RemoveTestTree(dest);
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    // hello.txt is a file where a file goes, and folder is a file where a folder goes. The first
    // is replaced and the second stays, so the question needs both sentences.
    WriteAll(dest + "/hello.txt", "my own notes\n");
    WriteAll(dest + "/folder", "mine\n");
    QString seen;
    Alerts().clear();
    AnswerConfirmation(QStringLiteral("Replace"), &seen);
    reader->saveSelectedAttachments();
    EXPECT_TRUE(seen.contains(QStringLiteral("The chosen folder already holds an item named \"hello.txt\". Saving the "
                                             "attachments replaces it. The item named \"folder\" is a file and is not "
                                             "replaced")))
        << seen.toStdString();
    EXPECT_EQ(ReadAll(dest + "/hello.txt"), "Hello, world\n");
    EXPECT_EQ(ReadAll(dest + "/folder"), "mine\n");
    ASSERT_EQ(Alerts().size(), 1u);
    // One of two attachments was saved, so the alert speaks of "not all" and does not claim that
    // everything failed.
    EXPECT_TRUE(Alerts()[0].message.contains(QStringLiteral("not all"))) << Alerts()[0].message.toStdString();

    // Inside a folder that is filled the same rule holds, and the question says so.
    RemoveTestTree(dest);
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dest + "/folder").c_str(), 0755), 0);
    // The kinds match at the top level, and the clash is one level down: the attached folder has a
    // file of this name. The refusal therefore gives the path folder/inner.bin.
    ASSERT_EQ(mkdir((dest + "/folder/inner.bin").c_str(), 0755), 0);
    seen.clear();
    Alerts().clear();
    AnswerConfirmation(QStringLiteral("Replace"), &seen);
    reader->saveSelectedAttachments();
    EXPECT_TRUE(seen.contains(QStringLiteral("Inside a folder, only a file takes a file's place and only a folder is "
                                             "filled: anything else in the way stays, and what would go there is not "
                                             "saved.")))
        << seen.toStdString();
    struct stat inner;
    // lstat looks at the entry itself, so a link to a folder would not pass for the folder that
    // was planted.
    EXPECT_TRUE(lstat((dest + "/folder/inner.bin").c_str(), &inner) == 0 && S_ISDIR(inner.st_mode));
    // A refusal inside one attachment does not stop the others from being saved.
    EXPECT_EQ(ReadAll(dest + "/hello.txt"), "Hello, world\n");
    ASSERT_EQ(Alerts().size(), 1u);
    EXPECT_TRUE(Alerts()[0].message.contains(QStringLiteral("folder/inner.bin: a folder stands there")))
        << Alerts()[0].message.toStdString();
}

// A folder that takes no write at all (here a read-only file system, which stops even root): the failure
// says that none of the attachments were saved, not that some were not.
TEST_F(SaveAttachmentsTest, FolderThatTakesNothingSaysNoneWereSaved) {
    // Moves the process into its own mount namespace and makes every mount there private, so that
    // the one below does not show up in the rest of the system. Without the privilege this fails
    // quietly, and the mount that follows decides whether the test can run.
    if (unshare(CLONE_NEWNS) == 0) mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    // The read-only mount covers the empty dest, so the chosen path stays the same but takes no
    // file.
    if (mount("tmpfs", dest.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "size=64k,mode=0755") != 0)
        GTEST_SKIP() << "cannot mount a read-only file system here: " << strerror(errno);
    // A destructor, so that the mount also goes when an ASSERT leaves the test early, and before
    // TearDown clears the folders. MNT_DETACH takes it away even if something still uses it.
    struct Unmount {
        std::string at;
        ~Unmount() { EXPECT_EQ(umount2(at.c_str(), MNT_DETACH), 0); }
    } unmount{dest};
    const std::string message = Folder("alice@example.com", "Inbox") + "/" + job->nativeJobID().toStdString();
    for (bool packageStands : {true, false}) {
        SCOPED_TRACE(packageStands ? "from the package" : "from the unpacked files");
        if (!packageStands) UnpackAndDropThePackage(message);
        Alerts().clear();
        // The mounted folder is empty, so no question comes up and none is answered here.
        reader->saveSelectedAttachments();
        ASSERT_EQ(Alerts().size(), 1u);
        EXPECT_EQ(Alerts()[0].header, QStringLiteral("Save Error"));
        EXPECT_TRUE(Alerts()[0].message.startsWith(QStringLiteral("Sorry, none of the attachments could be saved")))
            << Alerts()[0].message.toStdString();
        EXPECT_TRUE(Alerts()[0].message.contains(job->jobError())) << Alerts()[0].message.toStdString();
    }
}

// The text is built by static functions, so no window or fixture is needed. A list of plain names
// means that all of them are replaced; the other overload takes items with their kind and outcome.
TEST(ReplaceQuestion, NamesAtMostFiveItems) {
    EXPECT_EQ(MessageViewController::replaceQuestionText({QStringLiteral("a")}),
              QStringLiteral("The chosen folder already holds an item named \"a\". Saving the attachments replaces it."));
    // Seven names against a limit of five: a to e are written out, and the remaining 7 - 5 = 2 are
    // only counted.
    const QStringList seven{"a", "b", "c", "d", "e", "f", "g"};
    EXPECT_EQ(MessageViewController::replaceQuestionText(seven),
              QStringLiteral("The chosen folder already holds items named \"a\", \"b\", \"c\", \"d\", \"e\" and 2 more. "
                             "Saving the attachments replaces them."));
    std::vector<ItemInTheWay> kept;
    // The limit holds for items that stay as well, and there each name also carries what stands in
    // its place.
    for (const QString& name : seven) kept.push_back({name, ItemInTheWay::Kind::Link, ItemInTheWay::Outcome::Keep});
    EXPECT_EQ(MessageViewController::replaceQuestionText(kept),
              QStringLiteral("The items named \"a\" (a symbolic link), \"b\" (a symbolic link), \"c\" (a symbolic link), "
                             "\"d\" (a symbolic link), \"e\" (a symbolic link) and 2 more are not replaced, so the "
                             "attachments of those names are not saved."));
}

// The names come from the sender's package: the question shows them escaped and bounded, so none can
// break its lines, turn its words around or push its buttons off the screen.
TEST(ReplaceQuestion, ShowsTheSendersNamesEscaped) {
    // name is what the package says and shown is how the question has to write it. In the last row
    // 300 letters are cut to 199 and an ellipsis, 200 characters in all.
    struct Case { QString name, shown; } cases[] = {
        {QStringLiteral("a\nSECURITY NOTICE"), QStringLiteral("\"a\\nSECURITY NOTICE\"")},
        {QStringLiteral("cod") + QChar(0x202E) + QStringLiteral("fdp.exe"), QStringLiteral("\"cod\\u202efdp.exe\"")},
        {QStringLiteral("\x1b[31mred"), QStringLiteral("\"\\x1b[31mred\"")},
        {QString(300, QLatin1Char('n')), QStringLiteral("\"") + QString(199, QLatin1Char('n')) + QChar(0x2026) + QStringLiteral("\"")},
    };
    for (const Case& c : cases) {
        const QString text = MessageViewController::replaceQuestionText({c.name});
        EXPECT_TRUE(text.contains(c.shown)) << text.toStdString();
        // The question itself is a single line, so a line break in it could come only from the
        // name.
        EXPECT_FALSE(text.contains(QLatin1Char('\n'))) << text.toStdString();
        EXPECT_FALSE(text.contains(QChar(0x202E))) << text.toStdString();
    }
}

// The user's own Cancel in the progress window is no error: a note says nothing was sent.
TEST_F(MessageViewTest, CancelledSendIsANoteNotAnError) {
    const std::string big = src + "/big.bin";
    // It has to be large enough for packing to report progress above 0 before it is finished, or
    // the click below would never happen.
    WriteAll(big, std::string(8 * 1024 * 1024, 'b'));
    auto job = std::shared_ptr<JobWrapper>(JobWrapper::emptyOutgoingJob());
    bool forks = false;
    ASSERT_TRUE(job->addAttachmentsWithFullPaths({Q(big)}, &forks));
    auto v = Compose();
    v->setMessageJob(job);
    Fill(*v, QStringLiteral("alice@example.com"), QStringLiteral("bob@example.com"), QStringLiteral("Big"));
    ProgressWindowController* p = ProgressWindowController::sharedInstance();
    ASSERT_NE(p, nullptr);
    // Looked up by object name, so renaming the button in the progress window makes the next check
    // fail.
    QAbstractButton* cancel = p->window()->findChild<QAbstractButton*>("cancelButton");
    ASSERT_NE(cancel, nullptr);
    // Clicked once the packing is under way (the window takes input at its progress calls).
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, cancel, [&] {
        // sendMessage does not return until packing ends, so the click comes from a timer that
        // fires when the window handles events in between. Progress above 0 shows that packing has
        // begun.
        if (p->progressPercent() > 0) {
            // Stopped first, since the click may let events through and the timer would click
            // again.
            watch.stop();
            cancel->click();
        }
    });
    watch.start(0);
    Alerts().clear();
    v->sendMessage();
    // The package was already under way when the click came, so this also shows that no
    // half-written message stays in Outgoing.
    EXPECT_TRUE(ListDir(Folder("alice@example.com", "Outgoing")).empty());
    ASSERT_EQ(Alerts().size(), 1u);
    EXPECT_EQ(Alerts()[0].level, MainWindowController::AlertLevel::Note);
    EXPECT_NE(Alerts()[0].header, QStringLiteral("Error"));
    EXPECT_EQ(Alerts()[0].header, QStringLiteral("Sending Cancelled"));
    EXPECT_EQ(Alerts()[0].message, QStringLiteral("Nothing was sent; the message is kept in Drafts."));
    // The message is still in location 4, as the note promises.
    EXPECT_EQ(v->messageJob()->jobLocation(), 4);
}

// An account the engine left out at start (the keyring could not give its password) is offered as a
// sender only with a mark, is not the sender a new message starts with, and a message from it is refused
// with a text saying why; once its password brings it into the engine it is an ordinary sender again.
class LeftOutSenderTest : public MessageViewTest {
protected:
    // The process id makes the address differ between test runs. The credential store is addressed
    // by this name alone, so two runs at once would otherwise share an entry.
    const std::string left = "left" + std::to_string(getpid()) + "@example.com";
    // googletest constructs the fixture before it calls SetUp, so the account list is in place
    // when the parent reads it.
    LeftOutSenderTest() { emails = {left, "alice@example.com"}; }
    void TearDown() override {
        // The engine's accounts and the stored password lie outside the test's folder, so removing
        // that folder would not clear them.
        ClientSetUserAccountEntries(nullptr, 0);
        CredentialStoreRemove((left + "/PC").c_str());
        MessageViewTest::TearDown();
    }
};

TEST_F(LeftOutSenderTest, IsMarkedAndRefusedUntilTheEngineServesIt) {
    // Nothing may be stored for this account, not even by a run that was broken off, or the engine
    // would find a password and serve it.
    CredentialStoreRemove((left + "/PC").c_str());
    AccountList* list = ClientDirWrapper::sharedInstance()->accounts();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 2);
    // The list holds C strings, so the old one is released with free and the new one comes from
    // strdup. Only alice, the second account, gets a password; the first stays without and is left
    // out.
    free(list->accounts[1]->password);
    list->accounts[1]->password = strdup("pw");
    ClientSetUserAccounts(list);
    // Everything below depends on this state, so the test stops if the engine did take the
    // account.
    ASSERT_EQ(1, ClientIsAccountLeftOut((left + "/PC").c_str()));

    auto v = Compose();
    v->setMessageJob(std::shared_ptr<JobWrapper>(JobWrapper::emptyOutgoingJob()));
    const QString leftShown = Q(left) + " " + Localized("SenderNotConnectedMark");
    QComboBox* senders = v->senderComboBox();
    ASSERT_EQ(senders->count(), 2);
    EXPECT_EQ(senders->itemText(0), leftShown);
    EXPECT_EQ(senders->itemText(1), QStringLiteral("alice@example.com"));
    // The list starts with the account that was left out, yet a new message begins with the first
    // one that can send.
    EXPECT_EQ(senders->currentText(), QStringLiteral("alice@example.com"));

    // The localized text has "%@" where the address goes. The address is put in without the mark,
    // also when the sender was picked with it.
    const QString refused = Localized("SenderNotConnectedText").replace(QLatin1String("%@"), Q(left));
    struct Case {
        // The box can give the address with the mark, when picked, or without it, when typed. The
        // check has to recognise the same account in both.
        const char* name;
        QString sender;
    } cases[] = {{"picked from the list", leftShown}, {"typed", Q(left)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(v->checkValues(c.sender, QStringLiteral("bob@example.com"), QStringLiteral("s")).error, refused);
    }
    // Picks the marked entry, so the view now holds the text with the mark. The save below has to
    // strip it.
    senders->setCurrentIndex(0);
    v->recipientsTextField()->setText(QStringLiteral("bob@example.com"));
    v->subjectTextField()->setText(QStringLiteral("s"));
    v->sendMessage();
    EXPECT_TRUE(ListDir(Folder(left, "Outgoing")).empty());
    // A draft keeps the address alone.
    v->saveMessage();
    EXPECT_EQ(v->messageJob()->senderEmail(), Q(left));

    // The engine now knows the account, but the view learns of it only from the notice posted
    // next.
    ASSERT_EQ(0, ClientAddUserAccount(left.c_str(), (left + "/PC").c_str(), "pw", "u1"));
    NotificationHub::defaultHub().post(QString::fromLatin1(kAvailableAccountsChangedNote), nullptr);
    EXPECT_EQ(senders->itemText(0), Q(left));
    // The selected entry stays the same account and only loses its mark; it does not fall back to
    // alice.
    EXPECT_EQ(senders->currentText(), Q(left));
    EXPECT_TRUE(v->checkValues(Q(left), QStringLiteral("bob@example.com"), QStringLiteral("s")).error.isEmpty());
}

}  // namespace
