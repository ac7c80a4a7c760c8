// The desktop platform layer: string table, user defaults, layouts, modal runs, one instance per
// session, the alert process.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "alert_process.h"
#include "background_task.h"
#include "layout_loader.h"
#include "layout_views.h"
#include "localization.h"
#include "modal.h"
#include "kxos.h"
#include "root_lock.h"
#include "single_instance.h"
#include "user_defaults.h"
#include "test_util.h"
#include "ui_test_util.h"

namespace {

// Exercises the helpers beneath the application's windows, from text lookup and stored settings to
// sheets and the hand-over between two instances. Tests that need files write them to a temporary
// directory, and results that arrive later come through Qt's event loop, which WaitFor or a modal
// run keeps turning in the test's own thread. The string table, the settings and the layout
// directory variable belong to the whole process, so a test that swaps the table or the variable
// puts it back.
QString MakeTempDir() { return ui_test::MakeTempDir("qb-ui-platform-"); }

// Initialising this variable registers the environment before main starts. GoogleTest then owns
// the object and runs its set-up ahead of the first test.
const auto* gEnv = ::testing::AddGlobalTestEnvironment(new ui_test::AppEnvironment("qb-ui-platform-env-"));

// Processes events until done() holds; the minute's limit only ends a test that hangs.
template <typename F>
bool WaitFor(F done) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 60000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return done();
}

// Returns true only if the file opened, took all the bytes and, where asked, became executable for
// its owner.
bool WriteFile(const QString& path, const QByteArray& bytes, bool executable = false) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) return false;
    // Closing flushes the buffered bytes, and Linux refuses to execute a file that is still open
    // for writing.
    f.close();
    return !executable || chmod(path.toLocal8Bit().constData(), 0700) == 0;
}

TEST(Localization, TableTextOrKeyItself) {
    EXPECT_EQ(Localized("EmptyFieldsExplain"), QString("Please fill in every field."));
    EXPECT_EQ(Localized("Not a key of the table"), QString("Not a key of the table"));

    const QString dir = MakeTempDir();
    ASSERT_TRUE(WriteFile(dir + "/t.json", R"({"Sorry": "Leider", "Number": 5})"));
    ASSERT_TRUE(WriteFile(dir + "/bad.json", "[1, 2]"));
    // Valid JSON is not enough: a file whose top level is an array is refused just as a missing
    // file is.
    EXPECT_FALSE(LocalizationLoadTable(dir + "/bad.json"));
    EXPECT_FALSE(LocalizationLoadTable(dir + "/missing.json"));
    EXPECT_EQ(Localized("Sorry"), QString("Sorry"));  // the built-in table stayed
    ASSERT_TRUE(LocalizationLoadTable(dir + "/t.json"));
    EXPECT_EQ(Localized("Sorry"), QString("Leider"));
    EXPECT_EQ(Localized("Number"), QString("Number"));  // a non-text value is no translation
    // Restores the built-in table from the resources, since later tests in this process read their
    // texts from the same table.
    ASSERT_TRUE(LocalizationLoadTable(":/Localizable.json"));
}

TEST(UserDefaults, RoundTripAndAbsentValues) {
    // An absent value reads as 0, false or empty, so only UserDefaultExists can tell an absent
    // count from a stored 0. These checks need settings in which the keys have not been written
    // yet.
    EXPECT_FALSE(UserDefaultExists("RegistrationCount"));
    EXPECT_EQ(UserDefaultInteger("RegistrationCount"), 0);
    EXPECT_FALSE(UserDefaultBool("HasLaunchedBefore"));
    EXPECT_TRUE(UserDefaultString("QuarryboxMachineID").isEmpty());

    EXPECT_TRUE(SetUserDefaultInteger("RegistrationCount", 3));
    EXPECT_TRUE(SetUserDefaultBool("HasLaunchedBefore", true));
    EXPECT_TRUE(SetUserDefaultString("QuarryboxMachineID", "1700000000-00:11:22:33:44:55"));
    EXPECT_EQ(UserDefaultInteger("RegistrationCount"), 3);
    EXPECT_TRUE(UserDefaultBool("HasLaunchedBefore"));
    EXPECT_EQ(UserDefaultString("QuarryboxMachineID"), QString("1700000000-00:11:22:33:44:55"));
    // A value that would break the file's line structure is refused, and the old value stays.
    EXPECT_FALSE(SetUserDefaultString("QuarryboxMachineID", "a\nRegistrationCount=0"));
    // The refused text carried "RegistrationCount=0" as a second line. A count that is still 3
    // shows that this line did not become an entry of its own.
    EXPECT_EQ(UserDefaultInteger("RegistrationCount"), 3);
}

TEST(Layouts, LoadsByNameAndRefusesOtherNames) {
    for (const char* name : {"AccountsWindow", "RegistrationSheet", "PasswordChangeSheet", "ProgressWindow",
                             "AddressPicker"}) {
        SCOPED_TRACE(name);
        // The loaded widget has no parent to delete it, so the caller must own it.
        std::unique_ptr<QWidget> w(LoadLayoutNamed(name));
        ASSERT_NE(w, nullptr);
    }
    // The argument is a name and not a path: "layouts/AccountsWindow" is refused although
    // "AccountsWindow" loads.
    for (const char* name : {"NoSuchLayout", "../AccountsWindow", "layouts/AccountsWindow", ""}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(LayoutExists(name));
        EXPECT_EQ(LoadLayoutNamed(name), nullptr);
    }
}

TEST(Layouts, MakesTheMessageViewClassesAndRefusesDrops) {
    const QString dir = MakeTempDir();
    // The layout uses the three custom classes and names a plain Qt base for each, so a loader
    // that does not know a class could still build something from the base.
    ASSERT_TRUE(WriteFile(dir + "/Probe.ui", R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0"><class>Probe</class>
 <widget class="MessageView" name="oCompleteView">
  <layout class="QVBoxLayout" name="l">
   <item><widget class="AttachmentsView" name="oAttachmentsView"/></item>
   <item><widget class="DraglessTextView" name="oMessageText"/></item>
  </layout>
 </widget>
 <customwidgets>
  <customwidget><class>MessageView</class><extends>QWidget</extends></customwidget>
  <customwidget><class>AttachmentsView</class><extends>QWidget</extends></customwidget>
  <customwidget><class>DraglessTextView</class><extends>QTextEdit</extends></customwidget>
 </customwidgets>
</ui>)"));
    // Directs the loader to the temporary directory for this one load. The variable is removed
    // before the first assertion that could leave the test early, or later layouts would be looked
    // up there too.
    setenv("QUARRYBOX_LayoutDirectory", dir.toLocal8Bit().constData(), 1);
    std::unique_ptr<QWidget> w(LoadLayoutNamed("Probe"));
    unsetenv("QUARRYBOX_LayoutDirectory");
    ASSERT_NE(w, nullptr);
    // The cast succeeds only if the loader made the class itself and not just the QWidget named as
    // its base.
    EXPECT_NE(qobject_cast<MessageView*>(w.get()), nullptr);
    EXPECT_NE(LayoutOutlet<AttachmentsView>(w.get(), "oAttachmentsView"), nullptr);
    auto* text = LayoutOutlet<DraglessTextView>(w.get(), "oMessageText");
    ASSERT_NE(text, nullptr);
    EXPECT_FALSE(text->acceptDrops());
    // The viewport of a QTextEdit is a widget with its own drop flag, so refusing drops on the
    // outer widget alone would not be enough.
    EXPECT_FALSE(text->viewport()->acceptDrops());
    EXPECT_EQ(LayoutOutlet<QWidget>(w.get(), "oMissing"), nullptr);
}

// Every load in a process goes through one loader: a layout that cannot be read leaves nothing behind
// for the next, and each load makes a tree of its own.
TEST(Layouts, LoadsInTurnThroughOneLoaderWithoutCarryingState) {
    const QString dir = MakeTempDir();
    ASSERT_TRUE(WriteFile(dir + "/Broken.ui", "<?xml version=\"1.0\"?><ui version=\"4.0\"><widget class="));
    ASSERT_TRUE(WriteFile(dir + "/Custom.ui", R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0"><class>Custom</class>
 <widget class="MessageView" name="oCompleteView"/>
 <customwidgets>
  <customwidget><class>MessageView</class><extends>QWidget</extends></customwidget>
 </customwidgets>
</ui>)"));
    setenv("QUARRYBOX_LayoutDirectory", dir.toLocal8Bit().constData(), 1);
    struct Case {
        const char* name;
        bool loads;
        bool messageView;
    } cases[] = {{"Custom", true, true},        {"Broken", false, false}, {"ProgressWindow", true, false},
                 {"Broken", false, false},      {"Custom", true, true},   {"AddressPicker", true, false}};
    std::vector<std::unique_ptr<QWidget>> kept;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<QWidget> w(LoadLayoutNamed(c.name));
        ASSERT_EQ(w != nullptr, c.loads);
        if (!w) continue;
        EXPECT_EQ(qobject_cast<MessageView*>(w.get()) != nullptr, c.messageView);
        for (const auto& other : kept) EXPECT_NE(other.get(), w.get());
        kept.push_back(std::move(w));
    }
    unsetenv("QUARRYBOX_LayoutDirectory");
}

TEST(Modal, RunEndsWithTheStoppingButtonsTag) {
    QDialog window;
    QPushButton ok("OK", &window), cancel("Cancel", &window);
    // Only this button gets a tag. The other has none and reads as 0, so the two buttons end the
    // run with different codes.
    ok.setProperty("tag", 1);
    QObject::connect(&ok, &QPushButton::clicked, [&] { StopModal(ButtonTag(&ok)); });
    QObject::connect(&cancel, &QPushButton::clicked, [&] { StopModal(ButtonTag(&cancel)); });
    EXPECT_EQ(ButtonTag(&cancel), 0);
    struct Case { QPushButton* button; int code; } cases[] = {{&ok, 1}, {&cancel, 0}};
    for (const auto& c : cases) {
        // The click is queued first because RunModalForWindow does not return until something
        // stops it. The zero timer fires once the run's event loop turns.
        QTimer::singleShot(0, c.button, &QPushButton::click);
        EXPECT_EQ(RunModalForWindow(&window), c.code);
        EXPECT_FALSE(IsInModalRun());
        // The run must take its modality back, as the same window is used again in the next pass.
        EXPECT_NE(window.windowModality(), Qt::ApplicationModal);
    }
    StopModal(5);  // nothing runs: nothing happens
}

TEST(Modal, SheetCallbackRunsOnceWithTheCode) {
    QWidget parent;
    QDialog sheet(&parent);
    std::vector<int> codes;
    // Unlike a modal run this returns while the sheet is still open; the code arrives later
    // through the callback.
    BeginSheet(&sheet, &parent, [&](int code) { codes.push_back(code); });
    EXPECT_TRUE(IsSheetOpen(&sheet));
    EXPECT_EQ(sheet.windowModality(), Qt::WindowModal);
    EndSheet(&sheet, 1);
    // The sheet has already ended, so this call must be ignored: codes holds the 1 and no 0 after
    // it.
    EndSheet(&sheet, 0);
    EXPECT_FALSE(IsSheetOpen(&sheet));
    EXPECT_EQ(codes, std::vector<int>{1});
}

TEST(Modal, AlertSheetShowsMarkupAsPlainText) {
    QWidget parent;
    bool dismissed = false;
    QMessageBox* box = ShowAlertSheet(&parent, AlertStyle::Critical, "<b>Title</b>", "<a href='x'>link</a>",
                                      [&] { dismissed = true; });
    // A message box may hold other labels too, so the two are found by their text. Without the
    // count, a loop that matched nothing would pass.
    int labels = 0;
    for (QLabel* l : box->findChildren<QLabel*>())
        if (l->text() == "<b>Title</b>" || l->text() == "<a href='x'>link</a>") {
            ++labels;
            EXPECT_EQ(l->textFormat(), Qt::PlainText) << l->text().toStdString();
        }
    EXPECT_EQ(labels, 2);
    ASSERT_EQ(box->buttons().size(), 1);
    EXPECT_EQ(box->buttons().first()->text(), QString("OK"));
    box->buttons().first()->click();
    EXPECT_TRUE(dismissed);
}

TEST(SingleInstance, SecondInstanceAsksTheFirstToComeForward) {
    const QString dir = MakeTempDir() + "/run";
    auto first = std::make_unique<SingleInstance>(dir);
    int activations = 0;
    QObject::connect(first.get(), &SingleInstance::activationRequested, [&] { ++activations; });
    ASSERT_TRUE(first->acquire());
    struct stat st{};
    ASSERT_EQ(stat(dir.toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The second instance's request is answered by the first one's event loop, so it runs in a thread
    // of its own here, as it would in its own process.
    bool secondAcquired = true;
    std::atomic<bool> secondDone{false};   // read by this thread while the other one runs
    std::thread second([&] {
        SingleInstance other(dir);
        secondAcquired = other.acquire();
        secondDone = true;
    });
    EXPECT_TRUE(WaitFor([&] { return secondDone && activations == 1; }));
    second.join();
    EXPECT_FALSE(secondAcquired);
    EXPECT_EQ(activations, 1);

    // Once the first one ends, the next start is the instance again.
    first.reset();
    SingleInstance next(dir);
    EXPECT_TRUE(next.acquire());
}

// A folder on a file system without locks proves nothing about another instance: every start goes on,
// none is handed over, and a held folder takes another one's hand-over only while it holds its lock.
TEST(SingleInstance, WithoutLocksEveryStartGoesOn) {
    const std::string base = MakeTestDir("qb-ui-nolocks.");
    ASSERT_FALSE(base.empty());
    const QString dir = QString::fromStdString(base) + "/run";
    for (int failure : {ENOLCK, EOPNOTSUPP}) {
        SCOPED_TRACE(failure);
        KXSetLockFailureForTesting(failure);
        SingleInstance first(dir), second(dir);
        EXPECT_TRUE(first.acquire());
        EXPECT_TRUE(second.acquire());
        EXPECT_FALSE(first.held());
        EXPECT_FALSE(SingleInstance::handOver(dir));
        KXSetLockFailureForTesting(0);
    }
    EXPECT_FALSE(SingleInstance::handOver(dir));   // nobody holds it: nothing is taken over either
    EXPECT_FALSE(SingleInstance::handOver(QString::fromStdString(base) + "/never-made"));
    RemoveTestTree(base);
}

// The texts go to the alert process on its standard input, byte for byte and never through a shell;
// its command line names only what kind of alert it is.
TEST(AlertProcess, HandsTheTextsOverOnItsInputAndReadsTheAnswer) {
    const QString dir = MakeTempDir();
    const QString args = dir + "/args", input = dir + "/input";
    struct Case { const char* body; bool question; int status; bool answer; } cases[] = {
        {"exit 1", true, 1, true},
        {"exit 0", true, 0, false},
        {"kill -9 $$", true, -1, false},
        {"exit 1", false, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const QString exe = dir + "/alert.sh";
        ASSERT_TRUE(WriteFile(exe, QByteArray("#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done > '") +
                                       args.toLocal8Bit() + "'\ncat > '" + input.toLocal8Bit() + "'\n" + c.body + "\n",
                              true));
        AlertProcessSink sink(exe.toStdString());
        EXPECT_EQ(sink.run("Warning", "$(touch pwned); rm -rf *", c.question), c.status);
        QFile f(args), in(input);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), QByteArray("--alert|") + (c.question ? "--ask|" : ""));
        ASSERT_TRUE(in.open(QIODevice::ReadOnly));
        EXPECT_EQ(in.readAll(), QByteArray("Warning") + '\0' + "$(touch pwned); rm -rf *");
        if (c.question) {
            EXPECT_EQ(sink.ask("h", "m"), c.answer);
        }
    }
    EXPECT_FALSE(QFile::exists(dir + "/pwned"));
    AlertProcessSink missing((dir + "/no-such-program").toStdString());
    EXPECT_EQ(missing.run("h", "m", true), -1);
    EXPECT_FALSE(missing.ask("h", "m"));
    missing.notify("h", "m");  // logs instead; must not hang or crash
    missing.tell("h", "m");
}

// The processes this one started that have not been reaped, ended ones included, except those of before.
std::vector<pid_t> Children(const std::vector<pid_t>& before = {}) {
    std::vector<pid_t> pids;
    QDir proc(QStringLiteral("/proc"));
    for (const QString& name : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const pid_t pid = pid_t(name.toInt(&number));
        if (!number) continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(name));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray line = stat.readAll();
        const qsizetype close = line.lastIndexOf(')');
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (fields.size() > 1 && fields[1].toInt() == getpid() && std::find(before.begin(), before.end(), pid) == before.end())
            pids.push_back(pid);
    }
    return pids;
}

// A told alert is left up: tell returns while it waits for the user. A few are up at a time, the others
// come up as they are dismissed (those past the queue's bound go to the log only), and every one that
// ends is reaped.
TEST(AlertProcess, ToldAlertsStayUpAFewAtATimeAndAreReaped) {
    const QString dir = MakeTempDir();
    const QString shown = dir + "/shown", release = dir + "/release";
    const QString exe = dir + "/alert.sh";
    // Up until the test lets it go, as an alert nobody dismisses.
    // Each one adds its texts as one line, in one write.
    ASSERT_TRUE(WriteFile(exe, "#!/bin/sh\nt=$(tr '\\000' '|')\nprintf '%s\\n' \"$t\" >> '" + shown.toLocal8Bit() +
                                   "'\nwhile [ ! -e '" + release.toLocal8Bit() + "' ]; do sleep 0.05; done\n",
                          true));
    const std::vector<pid_t> before = Children();
    const int shownAll = AlertProcessSink::kToldAtOnce + int(AlertProcessSink::kToldWaiting);
    {
        AlertProcessSink sink(exe.toStdString());
        const int total = AlertProcessSink::kToldAtOnce + int(AlertProcessSink::kToldWaiting) + 2;
        for (int i = 0; i < total; ++i) sink.tell("Client Message", QByteArray::number(i).constData());
        // posix_spawn returns once the process runs: the ones up are all there already.
        EXPECT_EQ(int(Children(before).size()), AlertProcessSink::kToldAtOnce);
        ASSERT_TRUE(WriteFile(release, ""));
        // The sink may go; the waiting alerts still come up and everything is reaped.
    }
    EXPECT_TRUE(WaitFor([&] {
        QFile f(shown);
        return f.open(QIODevice::ReadOnly) && f.readAll().count('\n') == shownAll && Children(before).empty();
    })) << Children(before).size() << " " << ReadFileText(shown.toStdString());
    QFile f(shown);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray all = f.readAll();
    for (int i = 0; i < shownAll + 2; ++i)
        EXPECT_EQ(all.contains("Client Message|" + QByteArray::number(i) + "\n"), i < shownAll) << i;
}

// The alert process reads what the sink writes; nothing of its command line reaches the box.
TEST(AlertProcess, ShowsWhatItReadsOnItsInput) {
    struct Case { QByteArray input; const char* header; const char* text; bool question; } cases[] = {
        {QByteArray("Client Message") + '\0' + "The message 1001 cannot be sent now.", "Client Message",
         "The message 1001 cannot be sent now.", false},
        {QByteArray("Version upgrade") + '\0' + "Install it?", "Version upgrade", "Install it?", true},
        {QByteArray("Only a header"), "Only a header", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        ASSERT_EQ(write(ends[1], c.input.constData(), size_t(c.input.size())), c.input.size());
        close(ends[1]);
        std::string program = "quarrybox", flag = "--alert", ask = "--ask", other = "-platform";
        std::vector<char*> argv{program.data(), flag.data(), c.question ? ask.data() : other.data(), nullptr};
        QString header, text;
        int buttons = 0;
        QTimer::singleShot(0, [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                    header = box->text();
                    text = box->informativeText();
                    buttons = int(box->buttons().size());
                    box->buttons().first()->click();
                }
        });
        EXPECT_EQ(RunAlertProcess(3, argv.data(), ends[0]), 1);
        close(ends[0]);
        EXPECT_EQ(header, QString::fromUtf8(c.header));
        EXPECT_EQ(text, QString::fromUtf8(c.text));
        EXPECT_EQ(buttons, c.question ? 2 : 1);
    }
}

TEST(AlertProcess, RecognisesItsCommandLine) {
    // Built like the arguments of main: writable character arrays, with a null pointer after the
    // last one.
    char a0[] = "quarrybox", a1[] = "--alert", other[] = "/home/u/file";
    char* alert[] = {a0, a1, nullptr};
    char* plain[] = {a0, other, nullptr};
    EXPECT_TRUE(IsAlertProcessCommand(2, alert));
    EXPECT_FALSE(IsAlertProcessCommand(2, plain));
    // With a count of 1 the second argument does not exist for the function, even though the array
    // holds it.
    EXPECT_FALSE(IsAlertProcessCommand(1, alert));
}

// Only a whole, well-formed request from a later start counts; anything else is dropped whole.
TEST(SingleInstance, RequestsAreCheckedBeforeTheyCount) {
    const QString dir = MakeTempDir() + "/run";
    SingleInstance first(dir);
    ASSERT_TRUE(first.acquire());
    int activations = 0;
    QList<QStringList> opened;
    QObject::connect(&first, &SingleInstance::activationRequested, [&] { ++activations; });
    QObject::connect(&first, &SingleInstance::filesOpenRequested, [&](const QStringList& p) { opened << p; });
    const QByteArray path = QByteArray("/home/u/a b.txt").toBase64();
    struct Case { const char* name; QByteArray bytes; bool activates; QStringList paths; } cases[] = {
        {"activation alone", "activate\nend\n", true, {}},
        {"one path", "activate\nopen " + path + "\nend\n", true, {"/home/u/a b.txt"}},
        {"no end", "activate\nopen " + path + "\n", false, {}},
        {"another first line", "open " + path + "\nend\n", false, {}},
        {"not Base64", "activate\nopen ***\nend\n", false, {}},
        {"a NUL in the path", "activate\nopen " + QByteArray("/a\0b", 4).toBase64() + "\nend\n", false, {}},
        {"unknown line", "activate\nrun rm -rf /\nend\n", false, {}},
        {"more after the end", "activate\nend\nopen " + path + "\n", false, {}},
        {"too large", "activate\n" + QByteArray(2 << 20, 'x'), false, {}},
    };
    // A request has been dealt with once the instance took its connection and let go of it again;
    // only then may the absence of an activation count, however long the machine took.
    auto* server = first.findChild<QLocalServer*>();
    ASSERT_NE(server, nullptr);
    int accepted = 0;
    QObject::connect(server, &QLocalServer::newConnection, [&] { ++accepted; });
    auto handled = [&] { return accepted == 1 && server->findChildren<QLocalSocket*>().isEmpty(); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        activations = 0;
        accepted = 0;
        opened.clear();
        QLocalSocket socket;
        socket.connectToServer(first.folder() + "/instance.sock");
        ASSERT_TRUE(socket.waitForConnected(60000));
        socket.write(c.bytes);
        // Written in pieces, as a slow sender would.
        EXPECT_TRUE(WaitFor([&] { return socket.bytesToWrite() == 0; }));
        socket.disconnectFromServer();
        EXPECT_TRUE(WaitFor(handled));
        EXPECT_EQ(activations, c.activates ? 1 : 0);
        if (c.paths.isEmpty()) EXPECT_TRUE(opened.isEmpty());
        else EXPECT_EQ(opened, QList<QStringList>{c.paths});
    }
}

// A short alert is still wide enough for its whole title beside the title bar's buttons.
TEST(Modal, AlertsAreWideEnoughForTheirTitle) {
    const QString titles[] = {QStringLiteral("About Quarrybox"), QStringLiteral("Remaining Quota"),
                              QStringLiteral("A much longer title than any alert of the application has today")};
    for (const QString& title : titles) {
        SCOPED_TRACE(title.toStdString());
        QMessageBox* box = ShowAlertSheet(nullptr, AlertStyle::Informational, title, QStringLiteral("OK."));
        ASSERT_NE(box, nullptr);
        QCoreApplication::processEvents();
        QFont bold = box->font();
        bold.setBold(true);
        // The title is measured in the box's own font set to bold, plus 180 pixels for the rest of
        // the bar. Up to a text width of 200 the minimum of 380 decides (200 + 180 = 380); beyond
        // that the title does.
        EXPECT_GE(box->width(), QFontMetrics(bold).horizontalAdvance(title) + 180);
        EXPECT_GE(box->width(), 380);
        // Dismisses this box before the next title is tried, so that the alerts do not pile up.
        box->buttons().first()->click();
        QCoreApplication::processEvents();
    }
}

TEST(Modal, AlertIconsFollowTheHeader) {
    // The question flag outranks the header: "Version upgrade" gives the information icon as a
    // notice and the question icon when asked. Longer headers such as "Send Error" and "Upload
    // failed" count as warnings too.
    struct Case { const char* header; bool question; QMessageBox::Icon icon; } cases[] = {
        {"Information", false, QMessageBox::Information},
        {"Version upgrade", false, QMessageBox::Information},
        {"Client Message", false, QMessageBox::Information},
        {"Warning", false, QMessageBox::Warning},
        {"Error", false, QMessageBox::Warning},
        {"Send Error", false, QMessageBox::Warning},
        {"Upload failed", false, QMessageBox::Warning},
        {"Version upgrade", true, QMessageBox::Question},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AlertIconForHeader(QString::fromLatin1(c.header), c.question), int(c.icon)) << c.header;
}

// The engine's notices come under neutral headers; the alert process shows the warning sign for the
// ones that tell of a problem and the information sign for the others.
TEST(AlertProcess, ProblemNoticesShowTheWarningSign) {
    struct Case { const char* header; const char* text; bool question; QMessageBox::Icon icon; } cases[] = {
        {"Information", "Network problem, please check later.", false, QMessageBox::Warning},
        {"Client Message",
         "The password of the account a@example.com could not be read from the keyring, so Quarrybox does not "
         "check this account for messages.", false, QMessageBox::Warning},
        {"Client Message", "job 1234 expired: the message from b@example.com did not arrive whole, and none of its "
                           "files were kept", false, QMessageBox::Warning},
        {"Client Message", "The message 2234 from b@example.com arrived damaged: its files do not match what was "
                           "sent, so none of them were kept.", false, QMessageBox::Warning},
        {"Server Message", "a@example.com account not activated or password error\n", false, QMessageBox::Warning},
        {"Message", "Network initialization error. Please restart application.", false, QMessageBox::Warning},
        {"Information", "You already have the latest version of Quarrybox.", false, QMessageBox::Information},
        {"Version upgrade", "Your program needs upgrade, please click OK to continue.\n", false,
         QMessageBox::Information},
        {"Version upgrade", "Good news, there's a new and improved version of Quarrybox available. Would you like to "
                            "install it?", true, QMessageBox::Question},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        QMessageBox::Icon shown = QMessageBox::NoIcon;
        QTimer::singleShot(0, [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                    shown = box->icon();
                    box->buttons().first()->click();
                }
        });
        ShowAlertBox(QString::fromUtf8(c.header), QString::fromUtf8(c.text), c.question);
        EXPECT_EQ(shown, c.icon);
    }
}

// Work runs away from the window thread and its result, with all it owns, reaches done on the window
// thread; once the owner is gone, done does not run at all.
TEST(BackgroundTask, ResultReachesDoneOnTheWindowThreadOnlyWhileItsOwnerLives) {
    const std::thread::id windowThread = std::this_thread::get_id();
    std::thread::id workThread, doneThread;
    std::vector<std::string> got;
    bool ran = false;
    auto owner = std::make_unique<QObject>();
    RunInBackground<std::vector<std::string>>(
        owner.get(),
        [&workThread] {
            workThread = std::this_thread::get_id();
            return std::vector<std::string>{"first", std::string(200, 'x')};
        },
        [&](std::vector<std::string> result) {
            doneThread = std::this_thread::get_id();
            got = std::move(result);
            ran = true;
        });
    // Posted events only, as a window thread busy with its own work hands them over: nothing but the
    // result's own hand-over orders the two threads.
    QElapsedTimer t;
    t.start();
    while (!ran && t.elapsed() < 60000) {
        QCoreApplication::sendPostedEvents();
        std::this_thread::yield();
    }
    ASSERT_TRUE(ran);
    EXPECT_NE(workThread, windowThread);
    EXPECT_EQ(doneThread, windowThread);
    EXPECT_EQ(got, (std::vector<std::string>{"first", std::string(200, 'x')}));

    // The work waits until its owner is destroyed; the thread's end shows in the work's captures going.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    std::atomic<bool> workGone{false};
    std::shared_ptr<void> token(nullptr, [&workGone](void*) { workGone = true; });
    bool lateDone = false;
    owner = std::make_unique<QObject>();
    RunInBackground<int>(
        owner.get(),
        [gate, token = std::move(token)] {
            std::unique_lock<std::mutex> lock(gate->mutex);
            gate->changed.wait(lock, [&] { return gate->open; });
            return 7;
        },
        [&lateDone](int) { lateDone = true; });
    owner.reset();
    {
        std::lock_guard<std::mutex> lock(gate->mutex);
        gate->open = true;
    }
    gate->changed.notify_all();
    ASSERT_TRUE(WaitFor([&] { return workGone.load(); }));
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    EXPECT_FALSE(lateDone);

    // done may end its owner, as a window that closes on the answer does.
    QObject* closing = new QObject;
    bool closed = false;
    QObject::connect(closing, &QObject::destroyed, [&closed] { closed = true; });
    RunInBackground<int>(closing, [] { return 1; }, [closing](int) { delete closing; });
    ASSERT_TRUE(WaitFor([&] { return closed; }));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// The alert process's boxes answered with the pointer: OK is the one answer that goes ahead, Cancel (a
// question's other button) and nothing else cancels.
TEST(AlertProcess, AnsweredWithThePointer) {
    struct Case {
        bool question;
        const char* button;
        int result;
        QStringList buttons;
    } cases[] = {
        {true, "OK", 1, {QStringLiteral("Cancel"), QStringLiteral("OK")}},
        {true, "Cancel", 0, {QStringLiteral("Cancel"), QStringLiteral("OK")}},
        {false, "OK", 1, {QStringLiteral("OK")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.question ? "question " : "notice ") + c.button);
        std::string program = "quarrybox", flag = "--alert", header = "Version upgrade", ask = "--ask";
        std::string text = "A new version is available. Would you like to install it?";
        const std::string input = header + '\0' + text;
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        ASSERT_EQ(write(ends[1], input.data(), input.size()), ssize_t(input.size()));
        close(ends[1]);
        std::vector<char*> argv{program.data(), flag.data()};
        if (c.question) argv.push_back(ask.data());
        argv.push_back(nullptr);
        ui_test::ClickWhenShown clicker(QString::fromLatin1(c.button));
        EXPECT_EQ(RunAlertProcess(int(argv.size()) - 1, argv.data(), ends[0]), c.result);
        close(ends[0]);
        EXPECT_TRUE(clicker.box().shown);
        EXPECT_TRUE(clicker.box().tookFocus) << "the click moved the focus to the button";
        EXPECT_EQ(clicker.box().buttons, c.buttons);
        EXPECT_EQ(clicker.box().text, QString::fromStdString(header));
    }
}

}  // namespace
