// The main window's network dialogs: the network check (first launch and menu), the quota alert, the
// welcome panel, the proxy panel, and the limits of the two split views.
#include "MainWindowController.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QProcess>
#include <QSplitter>
#include <QStandardPaths>
#include <QTimer>

#include <QMainWindow>
#include <QProgressBar>

#include "AccountsController.h"
#include "background_task.h"
#include "engine.h"
#include "kxos.h"
#include "localization.h"
#include "modal.h"
#include "user_defaults.h"

namespace {

// Both hooks are shared by the whole process, not kept per controller. Null selects the built-in
// behaviour, and the choice is made when the hook is used, so a hook may be set or cleared before
// or after the window exists.
MainWindowController::FirewallCheckFunction gFirewallCheck = nullptr;
MainWindowController::NetworkSettingsOpener gNetworkSettingsOpener = nullptr;

// Pixels kept for the second view, below or to the right: a splitter 700 high lets its divider go
// no further than 500.
constexpr double kSplitViewMinimumDistance = 200.0;

// The desktop's network settings, started directly (no shell); the first tool found wins. Nothing is
// reported when none exists.
void OpenDesktopNetworkSettings() {
    struct Tool {
        const char* program;
        const char* argument;
    };
    // Order is preference. A null argument means the tool is started with no arguments at all.
    static const Tool kTools[] = {
        {"gnome-control-center", "network"},
        {"systemsettings", "kcm_networkmanagement"},
        {"nm-connection-editor", nullptr},
    };
    for (const Tool& tool : kTools) {
        const QString program = QStandardPaths::findExecutable(QString::fromLatin1(tool.program));
        if (program.isEmpty()) continue;
        QStringList arguments;
        if (tool.argument) arguments << QString::fromLatin1(tool.argument);
        // A tool that is found but fails to start does not end the search; the loop moves on to
        // the next entry.
        if (QProcess::startDetached(program, arguments)) return;
    }
}

QString UnsavedProxySettingText() {
    return Localized("The configuration could not be saved to %1, so it holds only until Quarrybox quits.")
        .arg(UserDefaultsFilePath());
}

// The probe stores the transparent-proxy mode it switched on. Where the settings file did not take it, the
// next start would run without it, so the user hears that instead of "saved".
QString TransparentProxyFoundText(bool firstLaunch) {
    QString text = Localized("More than likely you are behind a transparent HTTP proxy.");
    if (ClientGetUsesTransparentProxy() != 0) text += QLatin1Char(' ') + Localized("The configuration has been saved.");
    else text += QLatin1Char(' ') + UnsavedProxySettingText();
    if (firstLaunch)
        text += QLatin1Char(' ') + Localized("If you think it's a mistake, you can run the network test tool later "
                                             "for optimal performance.");
    return text;
}

}  // namespace

void MainWindowController::setFirewallCheckFunction(FirewallCheckFunction fn) { gFirewallCheck = fn; }
void MainWindowController::setNetworkSettingsOpener(NetworkSettingsOpener fn) { gNetworkSettingsOpener = fn; }

QString MainWindowController::statusBarText() const {
    return oStatusBarTextField ? oStatusBarTextField->text() : QString();
}

void MainWindowController::updateNetworkBusyIndicator() {
    // The status bar's bar turns into a busy bar, unless Send & Receive's animation already shows it.
    const bool anyBusy = mFirewallCheckRunning || mQuotaCheckRunning || mUpdateCheckRunning;
    if (oStatusBarProgressBar && !mSendReceiveDisabled) {
        oStatusBarProgressBar->setRange(0, anyBusy ? 0 : 100);
        oStatusBarProgressBar->setVisible(anyBusy);
    }
    if (mWindow) {
        if (anyBusy) mWindow->setCursor(Qt::BusyCursor);
        else mWindow->unsetCursor();
    }
    validateMenus();
}

bool MainWindowController::startFirewallCheck(const std::function<void(int)>& done) {
    if (mFirewallCheckRunning) return false;
    mFirewallCheckRunning = true;
    if (oStatusBarTextField) oStatusBarTextField->setText(Localized("Checking firewall settings, please wait..."));
    updateNetworkBusyIndicator();
    // The probe can take more than a minute when nothing answers; the window stays responsive meanwhile.
    const FirewallCheckFunction probe = gFirewallCheck ? gFirewallCheck : &CheckFireWallSettings;
    RunInBackground<int>(this, [probe] { return probe(); }, [this, done](int result) {
        mFirewallCheckRunning = false;
        if (oStatusBarTextField) oStatusBarTextField->setText(Localized("Ready"));
        updateNetworkBusyIndicator();
        // The alert blocks in an event loop of its own; the sign-up offer must not open on top of it.
        mFirewallAlertShowing = true;
        if (done) done(result);
        mFirewallAlertShowing = false;
        // Work that waited for the check (the engine thread, the sign-up offer) goes ahead now.
        if (mEngineStartPending) {
            mEngineStartPending = false;
            applicationDidFinishLaunching();
        }
        if (mSignupPending) {
            mSignupPending = false;
            QTimer::singleShot(0, this, &MainWindowController::encourageAccountSignup);
        }
    });
    return true;
}

void MainWindowController::doFirewallCheckAtFirstLaunch() {
    startFirewallCheck([this](int result) {
        // Only a check that came to its end counts: one cut short by a quit runs again next time.
        SetUserDefaultBool("HasLaunchedBefore", true);
        firstLaunchFirewallCheckEnded(result);
    });
}

void MainWindowController::firstLaunchFirewallCheckEnded(int result) {
    switch (result) {
        case FIREWALL_NEED_PROXY:
            showAlert(AlertLevel::Caution, Localized("Warning"),
                      Localized("Connecting network failed. You may need to set up an HTTP proxy to run Quarrybox. "
                                "However, if you don't think you need a proxy server, you can just go ahead to "
                                "register your account."));
            break;
        case FIREWALL_TRANSPARENT_PROXY:
            showAlert(AlertLevel::Caution, Localized("Warning"), TransparentProxyFoundText(true));
            break;
        default:
            break;
    }
}

void MainWindowController::doFirewallCheckFromMenu() {
    startFirewallCheck([this](int result) { menuFirewallCheckEnded(result); });
}

void MainWindowController::menuFirewallCheckEnded(int result) {
    switch (result) {
        case FIREWALL_NEED_PROXY:
            showAlert(AlertLevel::Caution, Localized("Warning"),
                      Localized("Connecting network failed. You may need an HTTP proxy to run Quarrybox."));
            break;
        case FIREWALL_TRANSPARENT_PROXY:
            showAlert(AlertLevel::Caution, Localized("Warning"), TransparentProxyFoundText(false));
            break;
        case FIREWALL_DIRECT:
            showAlert(AlertLevel::Note, Localized("Network Success"),
                      Localized("You don't need an HTTP proxy. If you've set up one, please disable it for optimal "
                                "performance."));
            break;
        default:
            break;
    }
}

QString MainWindowController::quotaAlertText(const char* buffer) {
    // An empty result is the signal to showQuotaInformation that no alert is wanted.
    if (!buffer || !buffer[0]) return QString();
    // Invalid bytes do not make the conversion fail. One is enough to replace the whole text with
    // the notice, for instance a multi-byte character cut off at the buffer's end.
    QString text = QString::fromUtf8(buffer);
    // Bytes that are not UTF-8 come back as replacement characters; show a plain notice instead.
    if (text.contains(QChar::ReplacementCharacter)) return Localized("The quota information could not be read.");
    return text;
}

void MainWindowController::showQuotaInformation() {
    if (mQuotaCheckRunning) return;
    mQuotaCheckRunning = true;
    updateNetworkBusyIndicator();
    RunInBackground<QByteArray>(
        this,
        [] {
            // Zero-filled, so the text reads as empty if the call writes nothing.
            char quota[kQuotaTextSize] = {};
            if (UserCheckQuota(quota, sizeof quota) != 0) {
                // A quota not known yet: ask for a poll and give the engine time to fetch it.
                ClientGuiCheckAccountMails();
                // Blocks only the background thread. There is a single retry, and its return value
                // is ignored: whatever text it leaves decides whether an alert appears.
                KXSleep(6);
                // Drops any text from the first attempt, so it cannot be shown as the answer if
                // the second writes nothing.
                quota[0] = '\0';
                UserCheckQuota(quota, sizeof quota);
            }
            // QByteArray reads up to the first zero byte, so one must exist even when the buffer
            // was filled completely.
            quota[sizeof quota - 1] = '\0';
            return QByteArray(quota);
        },
        [this](QByteArray quota) {
            mQuotaCheckRunning = false;
            updateNetworkBusyIndicator();
            const QString text = quotaAlertText(quota.constData());
            if (!text.isEmpty()) showAlert(AlertLevel::Note, Localized("Remaining Quota"), text);
        });
}

// --- Welcome panel ----------------------------------------------------------------------------------------------

void MainWindowController::connectPanels() {
    for (QDialog* panel : {oWelcomePanel, oProxyConfigPanel}) {
        if (!panel) continue;
        for (QAbstractButton* button : panel->findChildren<QAbstractButton*>()) {
            // Check boxes are abstract buttons too; without this, ticking the transparent proxy
            // box would close its panel.
            if (qobject_cast<QCheckBox*>(button)) continue;
            connect(button, &QAbstractButton::clicked, this, [this, panel, button] {
                if (panel == oWelcomePanel) stopModalWelcomePanel(button);
                else stopModalProxyPanel(button);
            });
        }
        // Closing the panel's window ends its modal run like a button without tag 1.
        connect(panel, &QDialog::rejected, this, [panel] {
            // Escape arrives here as well as the window's close button. StopModal is called only
            // when a modal run is active.
            if (IsInModalRun()) StopModal(0);
            panel->hide();
        });
    }
    if (oWelcomePanel) {
        if (auto* text = oWelcomePanel->findChild<QLabel*>(QStringLiteral("welcomeText"))) {
            // A label without a key keeps the text from the layout.
            const QString key = text->property("localizationKey").toString();
            if (!key.isEmpty()) text->setText(Localized(key));
        }
    }
    if (oProxyConfigPanel) {
        oProxyTransparentEnabledBox = oProxyConfigPanel->findChild<QCheckBox*>(QStringLiteral("oProxyTransparentEnabledBox"));
        if (oProxyTransparentEnabledBox) {
            // Uses clicked, which setChecked does not emit, so loading the current setting into
            // the box never writes it back to the engine.
            connect(oProxyTransparentEnabledBox, &QCheckBox::clicked, this, &MainWindowController::takeNewTransparentProxySetting);
        }
    }
}

void MainWindowController::encourageAccountSignup() {
    // The first launch's network check and its alert come first.
    if (mFirewallCheckRunning || mFirewallAlertShowing) {
        mSignupPending = true;
        return;
    }
    if (oWelcomePanel) RunModalForWindow(oWelcomePanel);
    if (oAccountsController) {
        oAccountsController->showWindow();
        oAccountsController->runModalRegistrationSheet();
    }
}

void MainWindowController::stopModalWelcomePanel(QObject* sender) {
    StopModal(ButtonTag(sender));
    if (oWelcomePanel) oWelcomePanel->hide();
}

// --- Proxy panel ------------------------------------------------------------------------------------------------

void MainWindowController::showProxyConfigPanel() {
    if (!oProxyConfigPanel) return;
    // Reloaded from the engine at each opening, so the box shows the setting in force.
    if (oProxyTransparentEnabledBox) oProxyTransparentEnabledBox->setChecked(ClientGetUsesTransparentProxy() != 0);
    RunModalForWindow(oProxyConfigPanel);
}

void MainWindowController::takeNewTransparentProxySetting() {
    if (!oProxyTransparentEnabledBox) return;
    // The box keeps what was clicked: the mode is switched for this run even when it cannot be kept.
    if (ClientSetUsesTransparentProxy(oProxyTransparentEnabledBox->isChecked() ? 1 : 0) != 0)
        showAlert(AlertLevel::Caution, Localized("Warning"), UnsavedProxySettingText());
}

void MainWindowController::stopModalProxyPanel(QObject* sender) {
    const int tag = ButtonTag(sender);
    StopModal(tag);
    if (oProxyConfigPanel) oProxyConfigPanel->hide();
    // Tag 1 marks the button that leads on to the system's network settings; other tags just close
    // the panel.
    if (tag == 1) openNetworkPreferences(sender);
}

void MainWindowController::openNetworkPreferences(QObject* sender) {
    if (gNetworkSettingsOpener) gNetworkSettingsOpener();
    else OpenDesktopNetworkSettings();
    // A null or non-widget sender hides nothing.
    if (auto* widget = qobject_cast<QWidget*>(sender)) {
        if (QWidget* window = widget->window()) window->hide();
    }
}

// --- Split views ------------------------------------------------------------------------------------------------

double MainWindowController::splitViewConstrainMaxCoordinate(QSplitter* splitView, double proposedMax) const {
    // The null test matters: a null argument would equal a split view member that is still unset.
    // The result is negative for a view under 200 pixels, such as -50 at height 150, which
    // constrainSplitView treats as no limit.
    if (splitView && splitView == oTopBottomSplitView) return splitView->height() - kSplitViewMinimumDistance;
    if (splitView && splitView == oLeftRightSplitView) return splitView->width() - kSplitViewMinimumDistance;
    return proposedMax;
}

void MainWindowController::constrainSplitView(QSplitter* splitView, int index) {
    // Index 1 is the divider between the first two views, the only one limited here.
    if (!splitView || index != 1 || splitView->count() < 2) return;
    const QList<int> sizes = splitView->sizes();
    const int extent = splitView->orientation() == Qt::Vertical ? splitView->height() : splitView->width();
    const double limit = splitViewConstrainMaxCoordinate(splitView, extent);
    // A collapsed second view may stay collapsed.
    if (limit <= 0 || sizes.at(0) <= limit || sizes.at(1) == 0) return;
    // The divider stops short of the far edge; the second view keeps the rest.
    const int first = int(limit);
    const int total = sizes.at(0) + sizes.at(1);
    // With a height of 700 and sizes 600 and 95, the limit is 500 and the views become 500 and
    // 195. The sum stays the same, and since the first size exceeded the limit, the second always
    // gets a positive share.
    splitView->setSizes({first, total - first});
}
