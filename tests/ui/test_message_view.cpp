// The message view: the checks before sending with their exact sheet texts, sending through the model
// into the Outgoing folder, reading a received message and saving its attachments, the sender into the
// address book, the attachments pane and the recipients from the picker.
#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTextEdit>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "JobWrapper.h"
#include "MessageViewController.h"
#include "NotificationHub.h"
#include "accounts.h"
#include "address_book.h"
#include "client_main.h"
#include "credential_store.h"
#include "jobfiles.h"
#include "localization.h"
#include "windows_test_util.h"

using namespace windows_test;

namespace {

const auto* gEnv = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

QString gChosenFolder;
QString ChooseFolder() { return gChosenFolder; }
QStringList gOpened;
bool gOpenerWorks = true;
bool RecordOpen(const QString& what) {
    gOpened << what;
    return gOpenerWorks;
}

class MessageViewTest : public RootFixture {
protected:
    std::string src;
    void SetUp() override {
        RootFixture::SetUp();
        src = base + "/src";
        ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((src + "/folder").c_str(), 0755), 0);
        WriteAll(src + "/hello.txt", "Hello, world\n");
        WriteAll(src + "/folder/inner.bin", std::string(20000, 'x'));
        gOpened.clear();
        gOpenerWorks = true;
        MessageViewController::setFolderChooser(ChooseFolder);
        MessageViewController::setFileOpener(RecordOpen);
    }
    void TearDown() override {
        MessageViewController::setFolderChooser(nullptr);
        MessageViewController::setFileOpener(nullptr);
        RootFixture::TearDown();
    }
    static std::unique_ptr<MessageViewController> Compose() {
        return std::unique_ptr<MessageViewController>(MessageViewController::initWithIncomingInterface());
    }
    static void Fill(MessageViewController& v, const QString& sender, const QString& to, const QString& subject) {
        v.senderComboBox()->setEditText(sender);
        v.recipientsTextField()->setText(to);
        v.subjectTextField()->setText(subject);
    }
    // Sends a draft with two attachments from alice to bob; the Outgoing directory's name.
    std::string SendOne(MessageViewController& v) {
        auto job = std::shared_ptr<JobWrapper>(JobWrapper::emptyOutgoingJob());
        bool forks = false;
        EXPECT_TRUE(job->addAttachmentsWithFullPaths({Q(src + "/hello.txt"), Q(src + "/folder")}, &forks));
        v.setMessageJob(job);
        Fill(v, QStringLiteral("alice@example.com"), QStringLiteral("bob@example.com"), QStringLiteral("Files"));
        v.messageTextView()->setPlainText(QStringLiteral("Here they are."));
        v.sendMessage();
        const auto names = ListDir(Folder("alice@example.com", "Outgoing"));
        return names.size() == 1 ? names[0] : std::string();
    }
};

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
    const std::string ten = Recipients(10), eleven = Recipients(11), elevenWithSender = eleven + ",alice@example.com";
    const QString W = QStringLiteral("You haven't entered a subject. Press OK to continue sending anyway, or Cancel to abort.");
    auto E3 = [](const char* address) {
        return QStringLiteral("Invalid recipient address: \"%1\", should be something like 'someone@example.com', please try again!")
            .arg(QString::fromUtf8(address));
    };
    struct Case {
        const char* sender;
        const char* to;
        const char* subject;
        QString error;
        QString warning;
    };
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
        {"alice@example.com", " bob@example.com , dan@example.com", "", {}, W},
        {"bob@example.com", "alice@example.com", "subject", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sender << " -> " << c.to);
        const auto r = v->checkValues(QString::fromUtf8(c.sender), QString::fromUtf8(c.to), QString::fromUtf8(c.subject));
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.warning, c.warning);
    }
}

TEST_F(MessageViewTest, FailedCheckShowsTheSendErrorSheetAndSendsNothing) {
    auto v = Compose();
    auto job = std::shared_ptr<JobWrapper>(JobWrapper::emptyOutgoingJob());
    v->setMessageJob(job);
    Fill(*v, QStringLiteral("alice@example.com"), QStringLiteral("50% off"), QStringLiteral("s"));
    v->sendMessage();
    auto boxes = VisibleMessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0]->text(), QStringLiteral("Send Error"));
    EXPECT_EQ(boxes[0]->informativeText(),
              QStringLiteral("Invalid recipient address: \"50% off\", should be something like 'someone@example.com', please try again!"));
    boxes[0]->buttons().first()->click();
    EXPECT_TRUE(WaitFor([] { return VisibleMessageBoxes().empty(); }));
    EXPECT_TRUE(ListDir(Folder("alice@example.com", "Outgoing")).empty());
    EXPECT_TRUE(job->recipientEmails().isEmpty()) << "nothing is copied into the message";
}

TEST_F(MessageViewTest, EmptySubjectWarnsAndOkSends) {
    auto v = Compose();
    auto job = std::shared_ptr<JobWrapper>(JobWrapper::emptyOutgoingJob());
    v->setMessageJob(job);
    Fill(*v, QStringLiteral("alice@example.com"), QStringLiteral("bob@example.com"), QString());
    int sent = 0;
    ScopedObserver obs(QString::fromLatin1(kMessageViewDidSendJob), v.get(), [&](const Notification&) { ++sent; });
    for (const char* answer : {"Cancel", "OK"}) {
        v->sendMessage();
        auto boxes = VisibleMessageBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0]->text(), QStringLiteral("Send Warning"));
        for (QAbstractButton* b : boxes[0]->buttons()) {
            if (b->text() == QLatin1String(answer)) b->click();
        }
        EXPECT_TRUE(WaitFor([] { return VisibleMessageBoxes().empty(); }));
    }
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(ListDir(Folder("alice@example.com", "Outgoing")).size(), 1u);
}

TEST_F(MessageViewTest, SendPacksTheMessageIntoOutgoingAndAFailureIsShown) {
    auto v = Compose();
    int sent = 0;
    ScopedObserver obs(QString::fromLatin1(kMessageViewDidSendJob), v.get(), [&](const Notification&) { ++sent; });
    const std::string id = SendOne(*v);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(id[0], 'Q');
    const std::string dir = Folder("alice@example.com", "Outgoing") + "/" + id;
    EXPECT_TRUE(Exists(dir + "/data"));
    EXPECT_TRUE(Exists(dir + "/info"));
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(ClientGetDiskScanReminder(), 1);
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
    ASSERT_EQ(unlink(gone.c_str()), 0);
    v2->setMessageJob(job);
    Fill(*v2, QStringLiteral("alice@example.com"), QStringLiteral("bob@example.com"), QStringLiteral("s"));
    v2->sendMessage();
    ASSERT_EQ(Alerts().size(), 1u);
    EXPECT_EQ(Alerts()[0].header, QStringLiteral("Error"));
    EXPECT_TRUE(Alerts()[0].message.startsWith(QStringLiteral("Send error: "))) << Alerts()[0].message.toStdString();
    EXPECT_TRUE(Alerts()[0].message.endsWith(QStringLiteral("Nothing was sent; the message is kept in Drafts.")))
        << Alerts()[0].message.toStdString();
    EXPECT_EQ(v2->messageJob()->jobLocation(), 4);
    EXPECT_EQ(sent, 1);
    EXPECT_EQ(ListDir(Folder("alice@example.com", "Outgoing")).size(), 1u);
}

// A text over the letter's limit is refused in the window with a text, on sending and on saving; nothing
// is sent, and a draft saved before keeps its letter.
TEST_F(MessageViewTest, TextOverTheLetterLimitIsRefusedWithATextAndTheOldLetterStays) {
    const QString tooLong = QStringLiteral("The message text is too long: a message can hold at most 16 MiB of text. "
                                           "Please shorten it, or send the text as an attached file.");
    const std::string line = std::string(99, 'x') + "\n";
    std::string big;
    while (big.size() <= kJobLetterFileMax) big += line;
    const QString bigText = QString::fromStdString(big);
    for (bool send : {true, false}) {
        SCOPED_TRACE(send ? "send" : "save");
        auto v = Compose();
        auto job = std::shared_ptr<JobWrapper>(JobWrapper::emptyOutgoingJob());
        v->setMessageJob(job);
        Fill(*v, QStringLiteral("alice@example.com"), QStringLiteral("bob@example.com"), QStringLiteral("s"));
        v->messageTextView()->setPlainText(QStringLiteral("short"));
        ASSERT_TRUE(v->saveMessage());
        const std::string letter = root + "/Drafts/" + job->nativeJobID().toStdString() + "/letter";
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
            EXPECT_FALSE(v->saveMessage());
            ASSERT_EQ(Alerts().size(), 1u);
            EXPECT_EQ(Alerts()[0].message, tooLong);
            Alerts().clear();
        }
        EXPECT_TRUE(ListDir(Folder("alice@example.com", "Outgoing")).empty());
        EXPECT_EQ(ReadAll(letter), "s\nshort");
    }
}

TEST_F(MessageViewTest, ReceivedMessageIsShownAndItsAttachmentsSaved) {
    std::string id;
    {
        auto v = Compose();
        id = SendOne(*v);
        ASSERT_FALSE(id.empty());
    }
    // As if it had come in: the package in alice's InBox, from bob.
    const std::string inbox = Folder("alice@example.com", "Inbox") + "/" + id;
    ASSERT_EQ(rename((Folder("alice@example.com", "Outgoing") + "/" + id).c_str(), inbox.c_str()), 0);
    auto job = std::shared_ptr<JobWrapper>(
        JobWrapper::jobWrapperWithJobDirectoryForEmail(QStringLiteral("alice@example.com"), 0, Q(id)));
    ASSERT_TRUE(job);
    job->setSenderEmail(QStringLiteral("bob@example.com"));

    std::unique_ptr<MessageViewController> r(MessageViewController::init());
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->canSaveAttachments());
    EXPECT_FALSE(r->isAttachmentsPaneShown());
    r->setMessageJob(job);
    EXPECT_EQ(r->senderTextField()->text(), QStringLiteral("bob@example.com"));
    EXPECT_EQ(r->subjectTextField()->text(), QStringLiteral("Files"));
    EXPECT_EQ(r->messageTextView()->toPlainText(), QStringLiteral("Here they are."));
    EXPECT_TRUE(r->isAttachmentsPaneShown());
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
    r->saveSelectedAttachments();
    ASSERT_EQ(Alerts().size(), 1u);
    EXPECT_EQ(Alerts()[0].header, QStringLiteral("Save Succeeded"));
    EXPECT_EQ(Alerts()[0].message, QStringLiteral("The attachments were successfully extracted to the chosen folder."));
    EXPECT_EQ(ReadAll(dest + "/hello.txt"), "Hello, world\n");
    EXPECT_EQ(ReadAll(dest + "/folder/inner.bin"), std::string(20000, 'x'));

    // Nothing left to extract from: the failure alert.
    ASSERT_EQ(unlink((inbox + "/data").c_str()), 0);
    r->saveSelectedAttachments();
    ASSERT_EQ(Alerts().size(), 2u);
    EXPECT_EQ(Alerts()[1].header, QStringLiteral("Save Error"));
    EXPECT_EQ(Alerts()[1].level, MainWindowController::AlertLevel::Caution);

    // Without a message both questions answer no and the buttons are off.
    r->setMessageJob(nullptr);
    EXPECT_FALSE(r->canSaveAttachments());
    EXPECT_FALSE(r->canSaveSenderAddress());
    EXPECT_FALSE(r->extractButton()->isEnabled());
    EXPECT_FALSE(r->isAttachmentsPaneShown());
}

TEST_F(MessageViewTest, SenderGoesIntoTheAddressBookOnce) {
    AddressBook book(Q(base + "/contacts.vcf"));
    AddressBook::setShared(&book);
    JobWrapper* raw = new JobWrapper(0);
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
    EXPECT_EQ(gOpened, (QStringList{QStringLiteral("addressbook://%1?edit").arg(people[0].uniqueId),
                                    QStringLiteral("addressbook://%1?edit").arg(people[0].uniqueId)}));

    // A sent message: nothing.
    auto sent = std::make_shared<JobWrapper>(1);
    sent->setSenderEmail(QStringLiteral("alice@example.com"));
    r->setMessageJob(sent);
    EXPECT_FALSE(r->canSaveSenderAddress());
    r->addSelectedMailSenderToAddressBook();
    EXPECT_EQ(gOpened.size(), 2);
    AddressBook::setShared(nullptr);
}

// When no program takes a document or the address book, the user is told instead of seeing nothing.
TEST_F(MessageViewTest, OpeningThatFailsSaysSo) {
    gOpenerWorks = false;
    auto job = std::shared_ptr<JobWrapper>(JobWrapper::emptyOutgoingJob());
    bool forks = false;
    ASSERT_TRUE(job->addAttachmentsWithFullPaths({Q(src + "/hello.txt")}, &forks)) << job->jobError().toStdString();
    auto v = Compose();
    v->setMessageJob(job);
    Alerts().clear();
    v->handleAttachmentDoubleClick(0);
    EXPECT_EQ(gOpened.size(), 1);
    ASSERT_EQ(Alerts().size(), 1u);
    EXPECT_TRUE(Alerts()[0].message.contains(QStringLiteral("\"hello.txt\" could not be opened")))
        << Alerts()[0].message.toStdString();

    AddressBook book(Q(base + "/contacts.vcf"));
    AddressBook::setShared(&book);
    auto received = std::make_shared<JobWrapper>(0);
    received->setJobEmailAddress(QStringLiteral("alice@example.com"));
    received->setSenderEmail(QStringLiteral("zed@example.com"));
    std::unique_ptr<MessageViewController> r(MessageViewController::init());
    r->setMessageJob(received);
    Alerts().clear();
    r->addSelectedMailSenderToAddressBook();
    EXPECT_EQ(book.peopleWithEmail(QStringLiteral("zed@example.com")).size(), 1);
    ASSERT_EQ(Alerts().size(), 1u);
    EXPECT_TRUE(Alerts()[0].message.contains(QStringLiteral("could not be opened"))) << Alerts()[0].message.toStdString();
    AddressBook::setShared(nullptr);
}

TEST_F(MessageViewTest, AttachmentsAndRecipientsMarkTheViewDirty) {
    auto v = Compose();
    auto job = std::shared_ptr<JobWrapper>(JobWrapper::emptyOutgoingJob());
    v->setMessageJob(job);
    EXPECT_FALSE(v->isDirty());
    EXPECT_FALSE(v->isAttachmentsPaneShown());
    // An empty sender shows the first account.
    EXPECT_EQ(v->senderComboBox()->currentText(), QStringLiteral("alice@example.com"));
    EXPECT_EQ(v->senderComboBox()->count(), 2);

    v->addRecipientAddresses(nullptr);
    EXPECT_FALSE(v->isDirty());
    const QStringList picked{QStringLiteral("a@example.com"), QStringLiteral("b@example.com")};
    v->recipientsTextField()->setText(QStringLiteral("old@example.com"));
    v->addRecipientAddresses(&picked);
    EXPECT_EQ(v->recipientsTextField()->text(), QStringLiteral("old@example.com, a@example.com, b@example.com"));
    EXPECT_TRUE(v->isDirty());
    v->saveMessage();
    EXPECT_FALSE(v->isDirty());
    EXPECT_EQ(ListDir(root + "/Drafts").size(), 1u);

    v->attachmentPickerClosed(1, {Q(src + "/hello.txt")});
    EXPECT_TRUE(v->isDirty());
    EXPECT_TRUE(v->isAttachmentsPaneShown());
    EXPECT_FALSE(v->extractButton()) << "the compose layout has no extract button";
    v->attachmentsTableView()->selectAll();
    EXPECT_EQ(v->selectedAttachmentPaths(), QStringList{Q(src + "/hello.txt")});
    v->removeAttachments();
    EXPECT_EQ(job->attachmentCount(), 0);
    EXPECT_FALSE(v->isAttachmentsPaneShown());

    // The picker cancelled, or nothing chosen: nothing changes.
    v->attachmentPickerClosed(0, {Q(src + "/hello.txt")});
    v->attachmentPickerClosed(1, {});
    EXPECT_EQ(job->attachmentCount(), 0);
}

// A double click opens documents and folders; a program, script or desktop launcher is refused with a
// clear text, whatever its name claims, and so is anything that is not a plain file or a folder.
TEST_F(MessageViewTest, LaunchersAndProgramsAreNotOpened) {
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
    };
    auto job = std::shared_ptr<JobWrapper>(JobWrapper::emptyOutgoingJob());
    QStringList paths;
    for (const Case& c : cases) {
        const std::string path = src + "/" + c.name;
        WriteAll(path, c.content);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        paths << Q(path);
    }
    ASSERT_EQ(symlink((src + "/notes.txt").c_str(), (src + "/link.txt").c_str()), 0);
    paths << Q(src + "/link.txt") << Q(src + "/folder");
    bool forks = false;
    ASSERT_TRUE(job->addAttachmentsWithFullPaths(paths, &forks)) << job->jobError().toStdString();
    auto v = Compose();
    v->setMessageJob(job);
    ASSERT_EQ(job->attachmentCount(), int(std::size(cases)) + 2);
    for (int i = 0; i < job->attachmentCount(); ++i) {
        const QString path = job->attachmentPathAtIndex(i);
        const bool opens = i < int(std::size(cases)) ? cases[i].opens : path.endsWith(QStringLiteral("/folder"));
        SCOPED_TRACE(path.toStdString());
        gOpened.clear();
        Alerts().clear();
        v->handleAttachmentDoubleClick(i);
        EXPECT_EQ(MessageViewController::isSafeToOpen(path), opens);
        if (opens) {
            EXPECT_EQ(gOpened, QStringList{path});
            EXPECT_TRUE(Alerts().empty());
        } else {
            EXPECT_TRUE(gOpened.isEmpty());
            ASSERT_EQ(Alerts().size(), 1u);
            EXPECT_EQ(Alerts()[0].level, MainWindowController::AlertLevel::Caution);
            EXPECT_TRUE(Alerts()[0].message.contains(QStringLiteral("was not opened"))) << Alerts()[0].message.toStdString();
        }
    }
    EXPECT_FALSE(MessageViewController::isSafeToOpen(Q(src + "/no-such-file")));
}

// An account the engine left out at start (the keyring could not give its password) is offered as a
// sender only with a mark, is not the sender a new message starts with, and a message from it is refused
// with a text saying why; once its password brings it into the engine it is an ordinary sender again.
class LeftOutSenderTest : public MessageViewTest {
protected:
    const std::string left = "left" + std::to_string(getpid()) + "@example.com";
    LeftOutSenderTest() { emails = {left, "alice@example.com"}; }
    void TearDown() override {
        ClientSetUserAccountEntries(nullptr, 0);
        CredentialStoreRemove((left + "/PC").c_str());
        MessageViewTest::TearDown();
    }
};

TEST_F(LeftOutSenderTest, IsMarkedAndRefusedUntilTheEngineServesIt) {
    CredentialStoreRemove((left + "/PC").c_str());
    AccountList* list = ClientDirWrapper::sharedInstance()->accounts();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 2);
    free(list->accounts[1]->password);
    list->accounts[1]->password = strdup("pw");
    ClientSetUserAccounts(list);
    ASSERT_EQ(1, ClientIsAccountLeftOut((left + "/PC").c_str()));

    auto v = Compose();
    v->setMessageJob(std::shared_ptr<JobWrapper>(JobWrapper::emptyOutgoingJob()));
    const QString leftShown = Q(left) + " " + Localized("SenderNotConnectedMark");
    QComboBox* senders = v->senderComboBox();
    ASSERT_EQ(senders->count(), 2);
    EXPECT_EQ(senders->itemText(0), leftShown);
    EXPECT_EQ(senders->itemText(1), QStringLiteral("alice@example.com"));
    EXPECT_EQ(senders->currentText(), QStringLiteral("alice@example.com"));

    const QString refused = Localized("SenderNotConnectedText").replace(QLatin1String("%@"), Q(left));
    struct Case {
        const char* name;
        QString sender;
    } cases[] = {{"picked from the list", leftShown}, {"typed", Q(left)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(v->checkValues(c.sender, QStringLiteral("bob@example.com"), QStringLiteral("s")).error, refused);
    }
    senders->setCurrentIndex(0);
    v->recipientsTextField()->setText(QStringLiteral("bob@example.com"));
    v->subjectTextField()->setText(QStringLiteral("s"));
    v->sendMessage();
    EXPECT_TRUE(ListDir(Folder(left, "Outgoing")).empty());
    // A draft keeps the address alone.
    v->saveMessage();
    EXPECT_EQ(v->messageJob()->senderEmail(), Q(left));

    ASSERT_EQ(0, ClientAddUserAccount(left.c_str(), (left + "/PC").c_str(), "pw", "u1"));
    NotificationHub::defaultHub().post(QString::fromLatin1(kAvailableAccountsChangedNote), nullptr);
    EXPECT_EQ(senders->itemText(0), Q(left));
    EXPECT_EQ(senders->currentText(), Q(left));
    EXPECT_TRUE(v->checkValues(Q(left), QStringLiteral("bob@example.com"), QStringLiteral("s")).error.isEmpty());
}

}  // namespace
