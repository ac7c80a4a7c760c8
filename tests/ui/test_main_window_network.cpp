// The main window's network dialogs: the network check's status line and alerts, the quota alert, the
// proxy panel's check box and buttons, the help page and the split views' limits.
#include <QAction>
#include <QCheckBox>
#include <QProgressBar>
#include <QDialog>
#include <QMainWindow>
#include <QPushButton>
#include <QSplitter>
#include <QTimer>
#include <QElapsedTimer>
#include <QApplication>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine.h"
#include "kxsettings.h"
#include "proxy_values.h"
#include "test_util.h"
#include "tls_server.h"
#include "url_opener.h"
#include "user_acct.h"
#include "windows_test_util.h"

using namespace windows_test;

namespace {

const auto* gEnv = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

// The probe runs on a thread of its own; a test can hold it there until it lets it go.
std::atomic<int> gProbeResult{0};
std::atomic<int> gProbes{0};
std::mutex gProbeMutex;
std::condition_variable gProbeReleased;
bool gHoldProbe = false;
MainWindowController* gMain = nullptr;
int FakeProbe() {
    ++gProbes;
    std::unique_lock<std::mutex> lock(gProbeMutex);
    gProbeReleased.wait_for(lock, std::chrono::seconds(120), [] { return !gHoldProbe; });
    // As the real probe does: the transparent mode it finds is switched on and stored.
    const int result = gProbeResult.load();
    if (result == FIREWALL_TRANSPARENT_PROXY) ClientSetUsesTransparentProxy(1);
    return result;
}
void HoldProbe(bool hold) {
    {
        std::lock_guard<std::mutex> lock(gProbeMutex);
        gHoldProbe = hold;
    }
    gProbeReleased.notify_all();
}
QAction* MenuItem(MainWindowController& main, const char* selector) {
    for (QAction* a : main.window()->findChildren<QAction*>())
        if (a->property("selector").toString() == QLatin1String(selector)) return a;
    return nullptr;
}
int gNetworkSettingsOpened = 0;
void RecordNetworkSettings() { ++gNetworkSettingsOpened; }

class NetworkTest : public RootFixture {
protected:
    std::unique_ptr<MainWindowController> main;
    void SetUp() override {
        RootFixture::SetUp();
        MainWindowController::setFirewallCheckFunction(FakeProbe);
        MainWindowController::setNetworkSettingsOpener(RecordNetworkSettings);
        main = std::make_unique<MainWindowController>();
        ASSERT_TRUE(main->awakeFromNib({QStringLiteral("quarrybox")}));
        gMain = main.get();
    }
    void TearDown() override {
        gMain = nullptr;
        main.reset();
        MainWindowController::setFirewallCheckFunction(nullptr);
        MainWindowController::setNetworkSettingsOpener(nullptr);
        ClientSetUserAccountEntries(nullptr, 0);
        ClientSetUsesTransparentProxy(0);
        RootFixture::TearDown();
    }
};

// Runs probe results through both entry points. 802 and 801 warn in either case but with different
// wording, 800 is reported only when the user asked from the menu, and -530 gives no alert in
// either.
TEST_F(NetworkTest, ProbeResultsGiveTheirAlerts) {
    struct Case {
        int result;
        bool firstLaunch;
        const char* header;   // null: no alert
        const char* message;
    };
    const Case cases[] = {
        {802, true, "Warning",
         "Connecting network failed. You may need to set up an HTTP proxy to run Quarrybox. However, if you don't "
         "think you need a proxy server, you can just go ahead to register your account."},
        {801, true, "Warning",
         "More than likely you are behind a transparent HTTP proxy. The configuration has been saved. If you think "
         "it's a mistake, you can run the network test tool later for optimal performance."},
        {800, true, nullptr, nullptr},
        {-530, true, nullptr, nullptr},
        {802, false, "Warning", "Connecting network failed. You may need an HTTP proxy to run Quarrybox."},
        {801, false, "Warning", "More than likely you are behind a transparent HTTP proxy. The configuration has been saved."},
        {800, false, "Network Success",
         "You don't need an HTTP proxy. If you've set up one, please disable it for optimal performance."},
        {-530, false, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.result << (c.firstLaunch ? " first launch" : " menu"));
        // The alert list collects across rounds, so it is emptied to let the size check below
        // count this round alone.
        Alerts().clear();
        gProbeResult = c.result;
        if (c.firstLaunch) main->doFirewallCheckAtFirstLaunch();
        else main->doFirewallCheckFromMenu();
        // The status text is set before the call returns. The alert can't be there yet, even if
        // the probe has already finished, because events have not been handled since.
        EXPECT_EQ(main->statusBarText(), QStringLiteral("Checking firewall settings, please wait..."));
        EXPECT_TRUE(Alerts().empty()) << "the answer comes back through the event loop";
        ASSERT_TRUE(WaitFor([&] { return !main->isFirewallCheckRunning(); }));
        // Results without an alert also have to bring the status line back, so this is checked
        // before the early continue.
        EXPECT_EQ(main->statusBarText(), QStringLiteral("Ready"));
        if (!c.header) {
            EXPECT_TRUE(Alerts().empty());
            continue;
        }
        ASSERT_EQ(Alerts().size(), 1u);
        EXPECT_EQ(Alerts()[0].header, QString::fromUtf8(c.header));
        EXPECT_EQ(Alerts()[0].message, QString::fromUtf8(c.message));
        // Only 800 is good news and gets the Note level; the two warnings use Caution.
        EXPECT_EQ(Alerts()[0].level, c.result == 800 ? MainWindowController::AlertLevel::Note
                                                     : MainWindowController::AlertLevel::Caution);
    }
}

// While the probe waits on the network, the window goes on handling events: the menu item is off, the
// busy bar runs, a second request starts nothing, and the answer comes once the probe ends.
TEST_F(NetworkTest, NetworkCheckRunsOffTheWindowThread) {
    QAction* item = MenuItem(*main, "doFirewallCheckFromMenu:");
    ASSERT_NE(item, nullptr);
    auto* bar = main->window()->findChild<QProgressBar*>(QStringLiteral("oStatusBarProgressBar"));
    ASSERT_NE(bar, nullptr);
    gProbes = 0;
    gProbeResult = 800;
    // The hold comes before the check starts. The other way round, the probe could finish before
    // the busy state is looked at.
    HoldProbe(true);
    main->doFirewallCheckFromMenu();
    EXPECT_TRUE(WaitFor([] { return gProbes.load() == 1; }));
    int ticks = 0;
    // A zero timer fires only when this thread handles events, so one tick after a single
    // processEvents shows that the held probe isn't blocking the loop.
    QTimer::singleShot(0, [&] { ++ticks; });
    QCoreApplication::processEvents();
    EXPECT_EQ(ticks, 1) << "the window thread is free";
    EXPECT_TRUE(main->isFirewallCheckRunning());
    EXPECT_FALSE(item->isEnabled());
    // isVisibleTo asks whether the bar would show if the window did, so the test doesn't depend on
    // the window being on screen.
    EXPECT_TRUE(bar->isVisibleTo(main->window()));
    // With the minimum also at 0, Qt draws a moving bar instead of a percentage.
    EXPECT_EQ(bar->maximum(), 0) << "a busy bar";
    EXPECT_EQ(main->window()->cursor().shape(), Qt::BusyCursor);
    main->doFirewallCheckFromMenu();
    EXPECT_EQ(main->statusBarText(), QStringLiteral("Checking firewall settings, please wait..."));
    EXPECT_TRUE(Alerts().empty());
    HoldProbe(false);
    ASSERT_TRUE(WaitFor([&] { return !main->isFirewallCheckRunning(); }));
    // Still 1 after the first check has ended: the second request was neither run at once nor kept
    // for later.
    EXPECT_EQ(gProbes.load(), 1);
    EXPECT_TRUE(item->isEnabled());
    EXPECT_FALSE(bar->isVisibleTo(main->window()));
    EXPECT_NE(main->window()->cursor().shape(), Qt::BusyCursor);
    ASSERT_EQ(Alerts().size(), 1u);
    EXPECT_EQ(Alerts()[0].header, QStringLiteral("Network Success"));
}

// The controller goes while its probe still runs: the late answer is dropped, nothing crashes.
TEST_F(NetworkTest, AnswerAfterTheWindowWentIsDropped) {
    gProbes = 0;
    gProbeResult = 802;
    HoldProbe(true);
    main->doFirewallCheckFromMenu();
    // Waits until the probe is really under way; otherwise the controller might be destroyed
    // before there is a late answer to drop.
    ASSERT_TRUE(WaitFor([] { return gProbes.load() == 1; }));
    gMain = nullptr;
    // The probe is still held here. A destructor that waited for it would sit until the 30 second
    // limit in FakeProbe.
    main.reset();
    HoldProbe(false);
    // Bounded: the probe returns at once when released; its answer has nobody to go to.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_TRUE(Alerts().empty());
    // A new controller has to load normally after its predecessor went in the middle of a check.
    main = std::make_unique<MainWindowController>();
    ASSERT_TRUE(main->awakeFromNib({QStringLiteral("quarrybox")}));
}

TEST_F(NetworkTest, QuotaAlertShowsTheEngineLines) {
    // No account: nothing at all.
    main->showQuotaInformation();
    ASSERT_TRUE(WaitFor([&] { return !main->isQuotaCheckRunning(); }));
    EXPECT_TRUE(Alerts().empty());

    const ClientAccountEntry entries[] = {{"alice@example.com", "alice@example.com/PC", "pw", "u1"},
                                          {"bob@example.com", "bob@example.com/PC", "pw", "u2"}};
    ASSERT_EQ(ClientSetUserAccountEntries(entries, 2), 0);
    // The quotas are stored after the entries are set, since that call sets up userAccts. In
    // kilobytes, 1048576 / (1024 * 1024) gives 1.000 GB and 524288 gives 0.500 GB, and the lines
    // follow the order of the entries.
    userAccts[0]->quota.store(1048576);   // kilobytes
    userAccts[1]->quota.store(524288);
    main->showQuotaInformation();
    // The quota check also finishes later, and its menu item stays disabled until then.
    EXPECT_TRUE(main->isQuotaCheckRunning());
    EXPECT_FALSE(MenuItem(*main, "showQuotaInformation:")->isEnabled());
    ASSERT_TRUE(WaitFor([&] { return !main->isQuotaCheckRunning(); }));
    EXPECT_TRUE(MenuItem(*main, "showQuotaInformation:")->isEnabled());
    ASSERT_EQ(Alerts().size(), 1u);
    EXPECT_EQ(Alerts()[0].header, QStringLiteral("Remaining Quota"));
    EXPECT_EQ(Alerts()[0].message, QStringLiteral("alice@example.com: 1.000 GB\nbob@example.com: 0.500 GB\n"));
    EXPECT_EQ(Alerts()[0].level, MainWindowController::AlertLevel::Note);

    EXPECT_TRUE(MainWindowController::quotaAlertText("").isEmpty());
    // The bytes FF FE are not valid UTF-8. They must not turn into replacement characters in the
    // text shown to the user.
    EXPECT_FALSE(MainWindowController::quotaAlertText("\xff\xfe").contains(QChar::ReplacementCharacter));
}

// Opens the panel twice and toggles the box each time, so the setting ends where it began. With a
// start value of 0, the first run stores a nonzero value and the second returns it to 0.
TEST_F(NetworkTest, ProxyPanelKeepsTheSettingAndTagOneOpensTheNetworkSettings) {
    QDialog* panel = main->proxyConfigPanel();
    ASSERT_NE(panel, nullptr);
    QCheckBox* box = main->proxyTransparentEnabledBox();
    ASSERT_NE(box, nullptr);
    QPushButton* settings = panel->findChild<QPushButton*>(QStringLiteral("proxyNetworkSettingsButton"));
    QPushButton* done = panel->findChild<QPushButton*>(QStringLiteral("proxyDoneButton"));
    ASSERT_TRUE(settings && done);

    const int before = ClientGetUsesTransparentProxy();
    gNetworkSettingsOpened = 0;
    // Inside the modal run: toggle the box, then close with the button without tag 1.
    QTimer::singleShot(0, [&] {
        EXPECT_EQ(box->isChecked(), before != 0);
        box->click();
        done->click();
    });
    main->showProxyConfigPanel();
    EXPECT_EQ(ClientGetUsesTransparentProxy() != 0, before == 0);
    EXPECT_FALSE(panel->isVisible());
    EXPECT_EQ(gNetworkSettingsOpened, 0);

    QTimer::singleShot(0, [&] {
        EXPECT_EQ(box->isChecked(), before == 0) << "the panel shows the stored setting";
        box->click();
        // This button closes the panel as well as opening the network settings, and the box's new
        // state is still stored.
        settings->click();
    });
    main->showProxyConfigPanel();
    EXPECT_EQ(ClientGetUsesTransparentProxy(), before);
    EXPECT_EQ(gNetworkSettingsOpened, 1);
    EXPECT_FALSE(panel->isVisible());
}

// Points the settings at a folder whose settings file cannot be rewritten, for one scope.
class UnwritableSettings {
public:
    UnwritableSettings(const std::string& base, bool oversized) {
        const char* old = getenv("XDG_CONFIG_HOME");
        saved_ = old ? old : "";
        const std::string config = base + (oversized ? "/config-oversized" : "/config-blocked");
        mkdir(config.c_str(), 0700);
        mkdir((config + "/Quarrybox").c_str(), 0700);
        const std::string file = config + "/Quarrybox/defaults.conf";
        if (oversized) WriteAll(file, "HasLaunchedBefore=1\n" + std::string(2 << 20, '#') + "\n");
        else mkdir(file.c_str(), 0700);   // a folder where the file goes: no rename replaces it
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        path = Q(file);
    }
    ~UnwritableSettings() { setenv("XDG_CONFIG_HOME", saved_.c_str(), 1); }
    QString path;

private:
    std::string saved_;
};

// Where the settings file does not take the transparent-proxy setting, neither the probe's alert nor the
// proxy panel lets the user believe it was saved: the next start would run without it.
TEST_F(NetworkTest, TransparentProxySettingThatCannotBeSavedSaysSo) {
    struct Case {
        const char* name;
        bool oversized;
    };
    const Case cases[] = {{"folder at the file's name", false}, {"file larger than its reader takes", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UnwritableSettings settings(base, c.oversized);
        ASSERT_NE(KXSettingSetBool("NeedsTransparentProxy", true), 0) << "the settings file must refuse writes";
        const QString unsaved =
            QStringLiteral("The configuration could not be saved to %1, so it holds only until Quarrybox quits.")
                .arg(settings.path);

        for (bool firstLaunch : {true, false}) {
            Alerts().clear();
            gProbeResult = FIREWALL_TRANSPARENT_PROXY;
            if (firstLaunch) main->doFirewallCheckAtFirstLaunch();
            else main->doFirewallCheckFromMenu();
            ASSERT_TRUE(WaitFor([&] { return !main->isFirewallCheckRunning(); }));
            ASSERT_EQ(Alerts().size(), 1u);
            EXPECT_EQ(Alerts()[0].header, QStringLiteral("Warning"));
            EXPECT_FALSE(Alerts()[0].message.contains(QStringLiteral("has been saved"))) << firstLaunch;
            EXPECT_TRUE(Alerts()[0].message.startsWith(
                QStringLiteral("More than likely you are behind a transparent HTTP proxy. ") + unsaved))
                << Alerts()[0].message.toStdString();
        }

        // The panel's check box: the mode is in use for this run, and the user hears it was not kept.
        Alerts().clear();
        QCheckBox* box = main->proxyTransparentEnabledBox();
        QPushButton* done = main->proxyConfigPanel()->findChild<QPushButton*>(QStringLiteral("proxyDoneButton"));
        ASSERT_TRUE(box && done);
        ClientSetHttpProxy("", 0, 0);
        QTimer::singleShot(0, [&] {
            EXPECT_FALSE(box->isChecked()) << "nothing stored";
            box->click();
            done->click();
        });
        main->showProxyConfigPanel();
        ASSERT_EQ(Alerts().size(), 1u);
        EXPECT_EQ(Alerts()[0].level, MainWindowController::AlertLevel::Caution);
        EXPECT_EQ(Alerts()[0].message, unsaved);
        EXPECT_EQ(GetProxyValues().gNeedTunneling, kProxyTunnelingOn);
        EXPECT_EQ(ClientGetUsesTransparentProxy(), 0);
        ClientSetHttpProxy("", 0, 0);
    }
}

TEST_F(NetworkTest, SplitViewsStopTwoHundredPointsShortOfTheFarEdge) {
    auto* top = main->window()->findChild<QSplitter*>(QStringLiteral("oTopBottomSplitView"));
    auto* left = main->window()->findChild<QSplitter*>(QStringLiteral("oLeftRightSplitView"));
    ASSERT_TRUE(top && left);
    // The proposed 9999 is replaced by the splitter's own extent less 200: a height of 600 would
    // give 400. The top and bottom split uses the height, the left and right one the width.
    EXPECT_EQ(main->splitViewConstrainMaxCoordinate(top, 9999.0), top->height() - 200.0);
    EXPECT_EQ(main->splitViewConstrainMaxCoordinate(left, 9999.0), left->width() - 200.0);
    QSplitter other;
    // A splitter that isn't one of the window's two gets its proposed limit back unchanged.
    EXPECT_EQ(main->splitViewConstrainMaxCoordinate(&other, 123.0), 123.0);
}

TEST_F(NetworkTest, HelpPageIsOnTheMakersWebHost) {
    setenv("QUARRYBOX_WebHost", "127.0.0.1", 1);
    setenv("QUARRYBOX_WebPort", "8080", 1);
    EXPECT_EQ(MainWindowController::helpPageURL(), QStringLiteral("http://127.0.0.1:8080/faq.htm"));
    // 80 is the default port for http, so the address leaves it out.
    setenv("QUARRYBOX_WebPort", "80", 1);
    EXPECT_EQ(MainWindowController::helpPageURL(), QStringLiteral("http://127.0.0.1/faq.htm"));
    // The environment belongs to the whole process, so later tests would otherwise see this host
    // and port.
    unsetenv("QUARRYBOX_WebHost");
    unsetenv("QUARRYBOX_WebPort");
}

// A help page no browser took is reported; the application goes on.
TEST_F(NetworkTest, HelpPageThatCannotBeOpenedSaysSo) {
    KXSetURLOpener([](const char*) { return -1; });
    Alerts().clear();
    main->showHelp();
    EXPECT_TRUE(WaitFor([] { return !Alerts().empty(); }));
    KXSetURLOpener(nullptr);
    ASSERT_EQ(Alerts().size(), 1u);
    EXPECT_TRUE(Alerts()[0].message.contains(MainWindowController::helpPageURL())) << Alerts()[0].message.toStdString();
    EXPECT_TRUE(Alerts()[0].message.contains(QStringLiteral("could not be opened")));
}

// Covers the check that loading the window starts by itself. The stored flag decides: false runs
// the check and becomes true, and a second controller that finds it true starts nothing.
TEST_F(NetworkTest, FirstLaunchRunsTheCheckOnceAndRemembersIt) {
    main.reset();
    // The fixture's controller has already loaded, so the flag is put back and a new controller is
    // made to act out a first launch.
    ASSERT_TRUE(SetUserDefaultBool("HasLaunchedBefore", false));
    gProbeResult = 801;
    main = std::make_unique<MainWindowController>();
    gMain = main.get();
    ASSERT_TRUE(main->awakeFromNib({QStringLiteral("quarrybox")}));
    ASSERT_TRUE(WaitFor([&] { return !main->isFirewallCheckRunning(); }));
    ASSERT_EQ(Alerts().size(), 1u);
    EXPECT_TRUE(Alerts()[0].message.startsWith(QStringLiteral("More than likely you are behind a transparent HTTP proxy.")));
    EXPECT_TRUE(UserDefaultBool("HasLaunchedBefore"));
    EXPECT_EQ(main->statusBarText(), QStringLiteral("Ready"));

    main = std::make_unique<MainWindowController>();
    gMain = main.get();
    ASSERT_TRUE(main->awakeFromNib({QStringLiteral("quarrybox")}));
    EXPECT_FALSE(main->isFirewallCheckRunning());
    // The list isn't cleared in between, so the one entry is still the alert from the first
    // launch.
    EXPECT_EQ(Alerts().size(), 1u) << "not again";
}

// A web host on the loopback that answers one request for the version file with body.
class OneShotWebHost {
public:
    explicit OneShotWebHost(std::string body) {
        listener_ = TlsListenLoopback(1, &port);
        if (listener_ < 0) return;
        server_ = std::thread([this, body = std::move(body)] {
            const int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            char request[2048];
            (void)!recv(fd, request, sizeof request, 0);
            const std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body;
            (void)!send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            close(fd);
        });
    }
    ~OneShotWebHost() {
        if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
        if (server_.joinable()) server_.join();
        if (listener_ >= 0) close(listener_);
    }
    int port = 0;

private:
    int listener_ = -1;
    std::thread server_;
};

int gOpenerResult = 0;
std::vector<std::string> gOpenedPages;
// Records the address before it returns the result, so failed attempts are listed too.
int FakeOpener(const char* url) {
    gOpenedPages.push_back(url);
    return gOpenerResult;
}
int gQuits = 0;
void RecordQuit() { ++gQuits; }

// The application quits for the installer only when the new version's page really reached a browser;
// with no browser, or an address the opener refuses, it says so and keeps running. A version file with
// CR LF line ends gives the same address as one with LF.
TEST_F(NetworkTest, VersionCheckQuitsOnlyWhenThePageOpened) {
    RecordingAlertSink sink;
    sink.answer = true;   // "install it?"
    SetAlertSink(&sink);
    KXSetURLOpener(FakeOpener);
    MainWindowController::setQuitFunction(RecordQuit);
    struct Case {
        const char* name;
        const char* url;
        int openerResult;
        const char* opened;   // what the opener got; null: nothing
        bool quits;
    } cases[] = {
        {"page opened", "http://127.0.0.1/new.htm", 0, "http://127.0.0.1/new.htm", true},
        {"no browser", "http://127.0.0.1/new.htm", -1, "http://127.0.0.1/new.htm", false},
        {"address the opener refuses", "file:///etc/passwd", 0, nullptr, false},
    };
    for (const Case& c : cases) {
        for (const char* lineEnd : {"\n", "\r\n"}) {
            SCOPED_TRACE(testing::Message() << c.name << (lineEnd[0] == '\r' ? " (CR LF)" : " (LF)"));
            OneShotWebHost web(std::string("MacNewVersionNum=99.0") + lineEnd + "MacNewVersionUrl=" + c.url + lineEnd);
            ASSERT_GT(web.port, 0);
            setenv("QUARRYBOX_WebHost", "127.0.0.1", 1);
            setenv("QUARRYBOX_WebPort", std::to_string(web.port).c_str(), 1);
            gOpenerResult = c.openerResult;
            gOpenedPages.clear();
            gQuits = 0;
            Alerts().clear();
            main->checkForUpdates();
            ASSERT_TRUE(WaitFor([&] { return !main->isUpdateCheckRunning(); }));
            QCoreApplication::processEvents();
            QCoreApplication::processEvents();
            if (c.opened) {
                EXPECT_EQ(gOpenedPages, std::vector<std::string>{c.opened});
            } else {
                EXPECT_TRUE(gOpenedPages.empty());
            }
            EXPECT_EQ(gQuits, c.quits ? 1 : 0);
            if (c.quits) {
                EXPECT_TRUE(Alerts().empty());
            } else {
                ASSERT_EQ(Alerts().size(), 1u);
                EXPECT_EQ(Alerts()[0].header, QStringLiteral("Check for Updates"));
                EXPECT_TRUE(Alerts()[0].message.contains(QStringLiteral("could not be opened")));
            }
        }
    }
    unsetenv("QUARRYBOX_WebHost");
    unsetenv("QUARRYBOX_WebPort");
    MainWindowController::setQuitFunction(nullptr);
    KXSetURLOpener(nullptr);
    SetAlertSink(nullptr);
}

// An opener or a web host that holds its caller until the test lets it go (or two minutes passed, which
// only ends a test that hangs: a hold that gave up early would let the checks below see the end too soon).
struct Hold {
    std::mutex mutex;
    std::condition_variable released;
    bool held = false;
    bool entered = false;
    bool left = false;
    void enter() {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        released.wait_for(lock, std::chrono::seconds(120), [this] { return !held; });
        left = true;
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            held = false;
        }
        released.notify_all();
    }
    bool hasEntered() {
        std::lock_guard<std::mutex> lock(mutex);
        return entered;
    }
    bool hasLeft() {
        std::lock_guard<std::mutex> lock(mutex);
        return left;
    }
};
Hold gOpenerHold;

// The desktop's opener can take seconds to give its verdict; the window handles events meanwhile and
// reports the verdict once it is in.
TEST_F(NetworkTest, HelpWaitsForTheOpenerOffTheWindowThread) {
    gOpenerHold.held = true;
    gOpenerHold.entered = gOpenerHold.left = false;
    KXSetURLOpener([](const char*) {
        gOpenerHold.enter();
        return -1;
    });
    Alerts().clear();
    main->showHelp();
    EXPECT_FALSE(gOpenerHold.hasLeft()) << "the window thread did not wait for the opener";
    EXPECT_TRUE(Alerts().empty());
    EXPECT_TRUE(WaitFor([] { return gOpenerHold.hasEntered(); }));
    gOpenerHold.release();
    EXPECT_TRUE(WaitFor([] { return !Alerts().empty(); }));
    KXSetURLOpener(nullptr);
    ASSERT_EQ(Alerts().size(), 1u);
    EXPECT_TRUE(Alerts()[0].message.contains(QStringLiteral("could not be opened")));
}

// A web host that takes the connection and then says nothing until the test lets it go.
class HungWebHost {
public:
    HungWebHost() {
        listener_ = TlsListenLoopback(1, &port);
        if (listener_ < 0) return;
        hold.held = true;
        server_ = std::thread([this] {
            const int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            hold.enter();
            close(fd);
        });
    }
    ~HungWebHost() {
        hold.release();
        if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
        if (server_.joinable()) server_.join();
        if (listener_ >= 0) close(listener_);
    }
    int port = 0;
    Hold hold;

private:
    int listener_ = -1;
    std::thread server_;
};

// With the web host hung, Check for Updates leaves the window free: its menu item is off and the busy
// bar runs until the answer is in; a second click starts nothing.
TEST_F(NetworkTest, CheckForUpdatesRunsOffTheWindowThread) {
    RecordingAlertSink sink;
    SetAlertSink(&sink);
    HungWebHost web;
    ASSERT_GT(web.port, 0);
    setenv("QUARRYBOX_WebHost", "127.0.0.1", 1);
    setenv("QUARRYBOX_WebPort", std::to_string(web.port).c_str(), 1);
    QAction* item = MenuItem(*main, "checkForUpdates:");
    ASSERT_NE(item, nullptr);
    auto* bar = main->window()->findChild<QProgressBar*>(QStringLiteral("oStatusBarProgressBar"));
    ASSERT_NE(bar, nullptr);
    Alerts().clear();
    main->checkForUpdates();
    EXPECT_FALSE(web.hold.hasLeft()) << "the window thread waited for the web host";
    EXPECT_TRUE(WaitFor([&] { return web.hold.hasEntered(); }));
    EXPECT_FALSE(item->isEnabled());
    EXPECT_TRUE(bar->isVisibleTo(main->window()));
    EXPECT_EQ(main->window()->cursor().shape(), Qt::BusyCursor);
    main->checkForUpdates();
    web.hold.release();
    EXPECT_TRUE(WaitFor([&] { return !main->isUpdateCheckRunning(); }));
    EXPECT_TRUE(item->isEnabled());
    EXPECT_FALSE(bar->isVisibleTo(main->window()));
    EXPECT_NE(main->window()->cursor().shape(), Qt::BusyCursor);
    {
        std::lock_guard<std::mutex> lock(sink.mu);
        ASSERT_EQ(sink.alerts.size(), 1u) << "one check, one notice";
        EXPECT_EQ(sink.alerts[0].message, "Network problem, please check later.");
    }
    EXPECT_TRUE(Alerts().empty());
    unsetenv("QUARRYBOX_WebHost");
    unsetenv("QUARRYBOX_WebPort");
    SetAlertSink(nullptr);
}

// A first-launch check cut short by a quit has not happened: the next start runs it again.
TEST_F(NetworkTest, FirstLaunchCheckCutShortRunsAgain) {
    main.reset();
    ASSERT_TRUE(SetUserDefaultBool("HasLaunchedBefore", false));
    gProbes = 0;
    gProbeResult = 800;
    HoldProbe(true);
    main = std::make_unique<MainWindowController>();
    gMain = main.get();
    ASSERT_TRUE(main->awakeFromNib({QStringLiteral("quarrybox")}));
    ASSERT_TRUE(WaitFor([] { return gProbes.load() == 1; }));
    gMain = nullptr;
    main.reset();   // the user quits while the probe still waits
    HoldProbe(false);
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_FALSE(UserDefaultBool("HasLaunchedBefore"));

    main = std::make_unique<MainWindowController>();
    gMain = main.get();
    ASSERT_TRUE(main->awakeFromNib({QStringLiteral("quarrybox")}));
    EXPECT_TRUE(WaitFor([] { return gProbes.load() == 2; })) << "checked again";
    ASSERT_TRUE(WaitFor([&] { return !main->isFirewallCheckRunning(); }));
    EXPECT_TRUE(UserDefaultBool("HasLaunchedBefore"));
}

// First start without an account and with the service down: the network warning comes first and the
// welcome panel only once it is dismissed, never on top of it.
QDialog* VisibleWelcomePanel() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("WelcomePanel") && w->isVisible()) return qobject_cast<QDialog*>(w);
    return nullptr;
}
bool gWelcomeOverAlert = false;
bool gAlertUp = false;
// Stands for the user reading the warning: the alert stays up while the window goes on with its events
// for longer than the welcome panel's delay.
void SlowReader(MainWindowController::AlertLevel level, const QString& header, const QString& message) {
    RecordAlert(level, header, message);
    gAlertUp = true;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 1500) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    gAlertUp = false;
}
TEST_F(NetworkTest, WelcomePanelWaitsBehindTheFirstNetworkWarning) {
    main.reset();
    WriteAll(root + "/kxaccounts.info", "");
    ClientDirWrapper::sharedInstance()->setRootDirectoryPath(QString());
    ClientDirWrapper::sharedInstance()->setRootDirectoryPath(Q(root));
    ASSERT_TRUE(SetUserDefaultBool("HasLaunchedBefore", false));
    gProbeResult = 802;   // nothing answers, at once
    gWelcomeOverAlert = false;
    MainWindowController::setAlertPresenter(SlowReader);
    // Closes the welcome panel once it shows, noting whether the warning was still up then.
    bool welcomeShown = false;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (QDialog* panel = VisibleWelcomePanel()) {
            welcomeShown = true;
            if (gAlertUp) gWelcomeOverAlert = true;
            if (auto* button = panel->findChild<QPushButton*>(QStringLiteral("welcomeContinueButton"))) button->click();
        }
    });
    closer.start(10);
    main = std::make_unique<MainWindowController>();
    gMain = main.get();
    ASSERT_TRUE(main->awakeFromNib({QStringLiteral("quarrybox")}));
    EXPECT_TRUE(WaitFor([&] { return welcomeShown; }));
    closer.stop();
    ASSERT_EQ(Alerts().size(), 1u);
    EXPECT_EQ(Alerts()[0].header, QStringLiteral("Warning"));
    EXPECT_FALSE(gWelcomeOverAlert) << "the welcome panel opened while the warning was up";
    MainWindowController::setAlertPresenter(RecordAlert);
}

}  // namespace
