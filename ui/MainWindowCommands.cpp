// The main window's toolbar, the enabling of its menu items, the commands behind them and file drops.
#include "MainWindowController.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QDropEvent>
#include <QMimeData>
#include <QProgressBar>
#include <QSizePolicy>
#include <QTimer>
#include <QToolBar>
#include <QLabel>
#include <QPixmap>
#include <QSet>
#include <QUrl>

#include <string>

#include "AccountsController.h"
#include "background_task.h"
#include "JobWrapper.h"
#include "MessageViewController.h"
#include "MessageWindowController.h"
#include "engine.h"
#include "kxlog.h"
#include "kxsettings.h"
#include "localization.h"
#include "modal.h"
#include "resources_init.h"

namespace {

// Null means QCoreApplication::quit. terminate() reads it when its queued quit runs, not when the
// quit is asked for, so a function set in between still takes effect.
MainWindowController::QuitFunction gQuitFunction = nullptr;

// identifier points at the identifier constant instead of holding its text; makeToolbarItem
// dereferences it at lookup, so the table does not depend on the constant having its value first.
// The texts stand here untranslated and go through Localized when the action is made.
struct ToolbarItemSpec {
    const char* const* identifier;
    const char* label;
    const char* paletteLabel;
    const char* tooltip;
    const char* image;
};

// The flexible space and the logo have no row, for setupToolbar makes them as widgets. A new
// button needs a row here, its identifier in toolbarDefaultItemIdentifiers and a branch in
// makeToolbarItem: without the identifier it does not appear, without the branch it appears but a
// click does nothing.
const ToolbarItemSpec kToolbarItems[] = {
    {&kCreateMailToolbarItem, "Create Mail", "Create Mail", "Creates a New Quarrybox Message", "create"},
    {&kSendReceiveToolbarItem, "Send/Recv", "Send & Receive", "Connects with the Quarrybox Server", "send-recv"},
    {&kDeleteMessageToolbarItem, "Delete", "Delete", "Deletes the selected item", "delete"},
    {&kAccountsToolbarItem, "Accounts", "Accounts", "Opens the accounts manager", "accounts"},
    {&kHelpToolbarItem, "Help", "Help", "Opens the Quarrybox help page", "help"},
};

// Compared with the whole "selector" property, trailing colon included. A selector that is not
// listed gets an application-wide shortcut in connectActions.
const QSet<QString> kMainWindowOnlySelectors = {QStringLiteral("deleteSelection:"), QStringLiteral("toggleToolbar:")};

// Spaces in a name turn into dashes, so "send recv" would look for "send-recv"; the names in
// kToolbarItems hold none and pass unchanged.
QIcon ToolbarImage(const char* name) {
    QString file = QString::fromUtf8(name);
    file.replace(QLatin1Char(' '), QLatin1Char('-'));
    return CompiledImageIcon(file);
}

}  // namespace

// --- Toolbar -------------------------------------------------------------------------------------------------

void MainWindowController::setupToolbar() {
    // A second call leaves the toolbar as it is, so no button is made or connected twice. The
    // window must exist first, as it becomes the toolbar's parent.
    if (!mWindow || mToolbar) return;
    mToolbar = new QToolBar(mWindow.get());
    mToolbar->setObjectName(QString::fromUtf8(kMainWindowToolbarID));
    mToolbar->setWindowTitle(Localized("Toolbar"));
    mToolbar->setMovable(false);   // not customisable, nothing saved
    mToolbar->setFloatable(false);
    mToolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    mToolbar->setIconSize(QSize(32, 32));
    // QMainWindow's context menu lists the toggle action of each toolbar. Used there, it would
    // hide the bar without passing through toggleToolbar, and the check mark of
    // oToolbarToggleMenuItem would no longer match.
    mToolbar->toggleViewAction()->setVisible(false);
    for (const QString& identifier : toolbarDefaultItemIdentifiers()) {
        if (identifier == QLatin1String(kFlexibleSpaceToolbarItem)) {
            auto* space = new QWidget(mToolbar);
            // The empty widget takes all the width the buttons leave, which pushes what follows it
            // in the identifier list, the logo, to the right edge.
            space->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
            mToolbar->addWidget(space);
            continue;
        }
        if (identifier == QLatin1String(kQuarryboxLogoToolbarItem)) {
            // The logo is a plain image; a click on it opens the About panel (see eventFilter).
            auto* logo = new QLabel(mToolbar);
            logo->setObjectName(QString::fromUtf8(kQuarryboxLogoToolbarItem));
            const QPixmap image(QStringLiteral(":/images/logo.png"));
            logo->setPixmap(image);
            logo->setToolTip(Localized("Show Application Information"));
            // Without the image the label would shrink to nothing; 120 x 32 keeps a place to click
            // for the About panel.
            logo->setFixedSize(image.isNull() ? QSize(120, 32) : image.size());
            logo->setCursor(Qt::PointingHandCursor);
            logo->installEventFilter(this);
            oQuarryboxLogoView = logo;
            mToolbar->addWidget(logo);
            continue;
        }
        // An identifier without a row in kToolbarItems gives null and is passed over; the rest of
        // the toolbar is still built.
        if (QAction* item = makeToolbarItem(identifier)) mToolbar->addAction(item);
    }
    mWindow->addToolBar(Qt::TopToolBarArea, mToolbar);
    if (oToolbarToggleMenuItem) {
        oToolbarToggleMenuItem->setCheckable(true);
        oToolbarToggleMenuItem->setChecked(true);
    }
}

// Finds the row for identifier, makes its action and connects the command. The action is a child
// of mToolbar, so the toolbar must exist before this runs.
QAction* MainWindowController::makeToolbarItem(const QString& identifier) {
    for (const ToolbarItemSpec& spec : kToolbarItems) {
        if (identifier != QLatin1String(*spec.identifier)) continue;
        auto* item = new QAction(ToolbarImage(spec.image), Localized(spec.label), mToolbar);
        item->setObjectName(identifier);
        item->setIconText(Localized(spec.label));
        item->setToolTip(Localized(spec.tooltip));
        item->setProperty("paletteLabel", Localized(spec.paletteLabel));
        if (identifier == QLatin1String(kCreateMailToolbarItem)) {
            connect(item, &QAction::triggered, this, &MainWindowController::createNewMailItem);
        } else if (identifier == QLatin1String(kSendReceiveToolbarItem)) {
            connect(item, &QAction::triggered, this, &MainWindowController::doSendAndReceive);
            // Kept apart from the map because doSendAndReceive and sendReceiveDelayExpired switch
            // this button directly.
            mSendReceiveToolbarItem = item;
        } else if (identifier == QLatin1String(kDeleteMessageToolbarItem)) {
            connect(item, &QAction::triggered, this, &MainWindowController::deleteSelection);
        } else if (identifier == QLatin1String(kAccountsToolbarItem)) {
            connect(item, &QAction::triggered, this, &MainWindowController::showAccounts);
        } else if (identifier == QLatin1String(kHelpToolbarItem)) {
            connect(item, &QAction::triggered, this, &MainWindowController::showHelp);
        }
        // validateMenus uses each value of this map without a null test, so only an action that
        // was really made may be entered.
        mToolbarItems.insert(identifier, item);
        return item;
    }
    return nullptr;
}

// The order is the one on screen, left to right: setupToolbar adds the items as they come in this
// list.
QStringList MainWindowController::toolbarDefaultItemIdentifiers() const {
    return {QString::fromUtf8(kCreateMailToolbarItem), QString::fromUtf8(kSendReceiveToolbarItem),
            QString::fromUtf8(kDeleteMessageToolbarItem), QString::fromUtf8(kAccountsToolbarItem),
            QString::fromUtf8(kHelpToolbarItem), QString::fromUtf8(kFlexibleSpaceToolbarItem),
            QString::fromUtf8(kQuarryboxLogoToolbarItem)};
}

QStringList MainWindowController::toolbarAllowedItemIdentifiers() const {
    return {QString::fromUtf8(kCreateMailToolbarItem), QString::fromUtf8(kSendReceiveToolbarItem),
            QString::fromUtf8(kFlexibleSpaceToolbarItem), QString::fromUtf8(kQuarryboxLogoToolbarItem)};
}

// Null for an identifier that was never made into an action, which includes the flexible space and
// the logo: they are widgets and not in the map.
QAction* MainWindowController::toolbarItem(const QString& identifier) const {
    return mToolbarItems.value(identifier, nullptr);
}

// Only Send/Receive has a state that disables it. It follows the same flag as its menu item in
// validateMenuItem, so button and menu agree.
bool MainWindowController::validateToolbarItem(const QString& identifier) const {
    if (identifier == QLatin1String(kSendReceiveToolbarItem)) return !mSendReceiveDisabled;
    return true;
}

// --- Menus -------------------------------------------------------------------------------------------------

void MainWindowController::connectActions() {
    if (!mWindow) return;
    // Each menu item of the layout names the command it sends in its "selector" property.
    const QHash<QString, void (MainWindowController::*)()> commands = {
        {QStringLiteral("createNewMailItem:"), &MainWindowController::createNewMailItem},
        {QStringLiteral("doSendAndReceive:"), &MainWindowController::doSendAndReceive},
        {QStringLiteral("deleteSelection:"), &MainWindowController::deleteSelection},
        {QStringLiteral("showAccounts:"), &MainWindowController::showAccounts},
        {QStringLiteral("showHelp:"), &MainWindowController::showHelp},
        {QStringLiteral("checkForUpdates:"), &MainWindowController::checkForUpdates},
        {QStringLiteral("toggleToolbar:"), &MainWindowController::toggleToolbar},
        {QStringLiteral("saveSelectedAttachments:"), &MainWindowController::saveSelectedAttachments},
        {QStringLiteral("addSelectedMailSenderToAddressBook:"), &MainWindowController::addSelectedMailSenderToAddressBook},
        {QStringLiteral("replyToSelectedMessage:"), &MainWindowController::replyToSelectedMessage},
        {QStringLiteral("forwardSelectedMessage:"), &MainWindowController::forwardSelectedMessage},
        {QStringLiteral("doFirewallCheckFromMenu:"), &MainWindowController::doFirewallCheckFromMenu},
        {QStringLiteral("showQuotaInformation:"), &MainWindowController::showQuotaInformation},
        {QStringLiteral("showProxyConfigPanel:"), &MainWindowController::showProxyConfigPanel},
        {QStringLiteral("orderFrontStandardAboutPanel:"), &MainWindowController::orderFrontStandardAboutPanel},
        {QStringLiteral("terminate:"), &MainWindowController::quitCommand},
    };
    // The list is filled once here, and validateMenus then works from it alone.
    mMenuItems.clear();
    // The search is recursive, so actions of submenus are found too. It also meets actions that
    // carry no "selector", such as the toolbar's own; these are neither kept for validation nor
    // connected.
    for (QAction* action : mWindow->findChildren<QAction*>()) {
        // The menus are validated at every focus change, and a focus change can come while any widget
        // of the window is being deleted (a question box deleted with its clicked button focused): the
        // items are kept here once, never looked up in a widget tree that may be half taken apart.
        if (action->property("selector").isValid()) mMenuItems.append(action);
        const QString selector = action->property("selector").toString();
        if (selector.isEmpty()) continue;
        auto it = commands.constFind(selector);
        if (it == commands.cend()) {
            // An unknown selector is only a warning: the item stays in mMenuItems and is enabled
            // like others, but triggers nothing.
            qWarning("Menu item %s sends an unknown command %s", qPrintable(action->objectName()), qPrintable(selector));
            continue;
        }
        auto method = it.value();
        // The member pointer is captured by value, since the table and its iterator are gone when
        // this method returns.
        connect(action, &QAction::triggered, this, [this, method] { (this->*method)(); });
        // Commands that change what the main window shows or has selected listen to their keys only while
        // the main window is active: Del pressed in a message window must never delete a message the user
        // is not looking at. The others act on the focused message or the whole application and work in the
        // message windows too.
        action->setShortcutContext(kMainWindowOnlySelectors.contains(selector) ? Qt::WindowShortcut
                                                                              : Qt::ApplicationShortcut);
    }
    // Checked just before a menu opens, so what the user sees enabled matches the state of that
    // moment, for instance an update check that has ended since the last focus change.
    for (QMenu* menu : mWindow->findChildren<QMenu*>()) {
        connect(menu, &QMenu::aboutToShow, this, &MainWindowController::validateMenus);
    }
    // Opening a menu is not enough: a disabled action ignores its shortcut, and a key can be
    // pressed without any menu being opened. Two of the items depend on which message view has the
    // focus.
    connect(qApp, &QApplication::focusChanged, this, [this] { validateMenus(); });
}

// Changes nothing itself; it answers from the running flags and the focused view. An item with no
// rule of its own is enabled.
bool MainWindowController::validateMenuItem(QAction* item) {
    if (!item) return false;
    // Recognised by the action itself and not by its selector, unlike the items below.
    if (item == oSendReceiveMenuItem) return !mSendReceiveDisabled;
    const QString selector = item->property("selector").toString();
    if (selector == QLatin1String("doFirewallCheckFromMenu:")) return !mFirewallCheckRunning;
    if (selector == QLatin1String("showQuotaInformation:")) return !mQuotaCheckRunning;
    if (selector == QLatin1String("checkForUpdates:")) return !mUpdateCheckRunning;
    // Without a focused message view there is nothing to save from, so the item is disabled; the
    // same holds for the sender's address below.
    if (selector == QLatin1String("saveSelectedAttachments:")) {
        MessageViewController* view = userFocusedMessageViewController();
        return view && view->canSaveAttachments();
    }
    if (selector == QLatin1String("addSelectedMailSenderToAddressBook:")) {
        MessageViewController* view = userFocusedMessageViewController();
        return view && view->canSaveSenderAddress();
    }
    return true;
}

void MainWindowController::validateMenus() {
    if (!mWindow) return;
    // as_const keeps the loop from detaching the shared container, which would copy it. A QPointer
    // turns null when its action is deleted, and such an entry is skipped.
    for (const QPointer<QAction>& action : std::as_const(mMenuItems)) {
        if (action) action->setEnabled(validateMenuItem(action));
    }
    for (auto it = mToolbarItems.cbegin(); it != mToolbarItems.cend(); ++it) {
        it.value()->setEnabled(validateToolbarItem(it.key()));
    }
}

void MainWindowController::toggleToolbar() {
    if (!mToolbar) return;
    // isVisibleTo tells whether the bar would show if the window did. Plain isVisible is false for
    // every child of a hidden window, and the toggle would then show a bar that was already
    // switched on.
    const bool visible = !mToolbar->isVisibleTo(mWindow.get());
    mToolbar->setVisible(visible);
    // A checkable action flips its own mark when it is triggered. Setting it from the bar's real
    // state keeps the two in step, however the toggle was called.
    if (oToolbarToggleMenuItem) oToolbarToggleMenuItem->setChecked(mToolbar->isVisibleTo(mWindow.get()));
}

// --- Commands -------------------------------------------------------------------------------------------------

void MainWindowController::createNewMailItem() {
    createOrOpenMessageWindowForJob(JobRef(JobWrapper::emptyOutgoingJob()));
}

void MainWindowController::showAccounts() {
    if (oAccountsController) oAccountsController->showWindow();
}

void MainWindowController::doSendAndReceive() {
    // The flag, not the disabled button, is what stops a second request: a call from anywhere
    // within the two seconds ends here.
    if (mSendReceiveDisabled) return;
    mSendReceiveDisabled = true;
    // Switched off by hand, because validateMenus runs only at a focus change or when a menu
    // opens, and neither need happen after a click.
    if (mSendReceiveToolbarItem) mSendReceiveToolbarItem->setEnabled(false);
    if (oSendReceiveMenuItem) oSendReceiveMenuItem->setEnabled(false);
    ClientGuiCheckAccountMails();
    if (oStatusBarProgressBar) {
        // A busy bar is the animation.
        oStatusBarProgressBar->setRange(0, 0);
        oStatusBarProgressBar->setVisible(true);
    }
    // The pause is a fixed two seconds and does not wait for the mail check to end. With this
    // object as receiver, the timer is dropped if the controller goes first.
    QTimer::singleShot(2000, this, &MainWindowController::sendReceiveDelayExpired);
}

void MainWindowController::sendReceiveDelayExpired() {
    // Enabled by hand for the same reason as they were disabled in doSendAndReceive; the flag must
    // be cleared as well, or the next validateMenus would disable both again.
    if (mSendReceiveToolbarItem) mSendReceiveToolbarItem->setEnabled(true);
    if (oSendReceiveMenuItem) oSendReceiveMenuItem->setEnabled(true);
    mSendReceiveDisabled = false;
    // A network check or quota question still running keeps the busy bar.
    updateNetworkBusyIndicator();
}

void MainWindowController::deleteSelection() {
    // With nothing selected no job comes back, and the command only refreshes the folders.
    JobRef job = tableViewSelectedJob(mCurrentDetailsTable);
    if (job) {
        // Only a message in transfer needs a confirmation here. Answering no returns before
        // anything is deleted or refreshed.
        if (job->isTransferring()) {
            if (!askQuestion(Localized("Warning"), Localized("Are you sure you want to delete the transferring messages?"))) {
                DBG(30, "user cancelled deleting messages\n");
                return;
            }
            DBG(30, "user chose to remove mails which might be transferring\n");
        }
        // The folders are refreshed after a failed deletion too, ahead of the error alert.
        if (!job->deleteJobFromDisk()) {
            updateAllMailFolders();
            displayErrorAlert(job->jobError());
            return;
        }
    }
    updateAllMailFolders();
}

QString MainWindowController::helpPageURL() {
    const std::string host = KXSettingGet("WebHost", "www.quarrybox.net");
    const long port = KXSettingGetInt("WebPort", 80);
    QString url = QStringLiteral("http://") + QString::fromStdString(host);
    // The port is written only when it is neither the HTTP default nor unusable: 8080 puts ":8080"
    // between host and page, while 80, 0 and -1 add nothing.
    if (port != 80 && port > 0) url += QStringLiteral(":%1").arg(port);
    return url + QStringLiteral("/faq.htm");
}

void MainWindowController::showHelp() {
    // Built before the background work starts. The worker captures its own UTF-8 copy, so the
    // pointer it passes on stays valid for the whole call.
    const QString url = helpPageURL();
    // The opener waits for the desktop's verdict, which can take seconds: never on the window thread.
    RunInBackground<int>(
        this, [address = url.toUtf8()] { return KXOpenURL(address.constData()); },
        [url](int result) {
            if (result != 0)
                showAlert(AlertLevel::Caution, Localized("Help"),
                          Localized("The help page %1 could not be opened in a web browser.").arg(url));
        });
}

void MainWindowController::checkForUpdates() {
    if (mUpdateCheckRunning) return;
    mUpdateCheckRunning = true;
    // While a firewall check runs, the status line belongs to it: neither the start nor the end of
    // the update check overwrites its text.
    if (oStatusBarTextField && !mFirewallCheckRunning)
        oStatusBarTextField->setText(Localized("Checking for a new version, please wait..."));
    updateNetworkBusyIndicator();
    // The version file comes from the web host, which may not answer for a long time; the engine's own
    // questions and notices on the way are shown by the alert process, not by this thread.
    RunInBackground<int>(this, [] { return CheckNewVersion(0); }, [this](int result) {
        // Cleared first and whatever the result, so that the command can be used again after a
        // failed check too.
        mUpdateCheckRunning = false;
        if (oStatusBarTextField && !mFirewallCheckRunning) oStatusBarTextField->setText(Localized("Ready"));
        updateNetworkBusyIndicator();
        // The application makes way for the installer only once the page is really in the browser;
        // without a browser the user would be left with neither the page nor the application.
        if (result == VERSION_UPGRADE_OPENED) {
            (void)terminate();
        } else if (result == VERSION_PAGE_NOT_OPENED) {
            showAlert(AlertLevel::Caution, Localized("Check for Updates"),
                      Localized("The download page of the new version could not be opened in a web browser. "
                                "Quarrybox keeps running; please get the new version from the Quarrybox web site."));
        }
    });
}

// The command table in connectActions takes only methods that return nothing, and terminate
// returns a bool.
void MainWindowController::quitCommand() { (void)terminate(); }

// Passing null restores the normal quit through QCoreApplication.
void MainWindowController::setQuitFunction(QuitFunction fn) { gQuitFunction = fn; }

// Returns true when the quit is on its way, false when a message window still keeps the
// application open.
bool MainWindowController::terminate() {
    // Every message window gets its close first, so a changed draft asks to be saved instead of being
    // lost; while one still waits for that answer, the application stays and the quit stays pending:
    // each window that closes after its answer brings us back here (messageWindowWillClose), one that
    // stays open cancels it (closeWasCancelled).
    const auto windows = mMessageWindows;
    bool waiting = false;
    // The loop runs over a copy, because closing a window can change mMessageWindows while it is
    // being walked.
    for (MessageWindowController* w : windows) {
        if (w && w->isWindowLoaded() && w->window()->isVisible()) {
            w->window()->close();
            // A window still visible after close() has not accepted it yet. With three windows and
            // one changed draft, two close, the third sets waiting, and the method returns false
            // with mQuitPending set.
            if (w->window()->isVisible()) waiting = true;
        }
    }
    // Written on every pass, so the pass that finds no window left open also clears a quit that
    // was pending.
    mQuitPending = waiting;
    if (!waiting) {
        // Queued instead of called, so that the caller, which may be a closing window's own
        // handler, returns before the main loop ends.
        QTimer::singleShot(0, qApp, [] {
            if (gQuitFunction)
                gQuitFunction();
            else
                QCoreApplication::quit();
        });
    }
    return !waiting;
}

void MainWindowController::orderFrontStandardAboutPanel() {
    // The box can live on the stack because exec() returns only once it is closed.
    QMessageBox box(mWindow.get());
    box.setIcon(QMessageBox::Information);
    box.setWindowTitle(Localized("About Quarrybox"));
    box.setText(QStringLiteral("Quarrybox %1").arg(QString::fromUtf8(kClientVersion)));
    MakeMessageBoxPlainText(&box);
    FitMessageBoxToTitle(&box);
    box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box.exec();
}

void MainWindowController::saveSelectedAttachments() {
    // The view is looked up again when the command runs, as the focus may have moved since the
    // item was enabled; without one nothing happens.
    if (MessageViewController* view = userFocusedMessageViewController()) view->saveSelectedAttachments();
}

void MainWindowController::addSelectedMailSenderToAddressBook() {
    if (MessageViewController* view = userFocusedMessageViewController()) view->addSelectedMailSenderToAddressBook();
}

// --- Drops ------------------------------------------------------------------------------------------------------

QStringList MainWindowController::pathnamesFromMimeData(const QMimeData* data) {
    // Gives the local paths in the order they were dropped and leaves out other URLs: two files
    // and a web link give two paths. Empty when the data is missing or holds no URLs.
    QStringList paths;
    if (!data || !data->hasUrls()) return paths;
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile()) {
            const QString path = url.toLocalFile();
            if (!path.isEmpty()) paths.append(path);
        }
    }
    return paths;
}

// Meant for event filters: true says the event is dealt with and must go no further, false lets it
// through. conclude receives the paths after the drop has ended, and not at all if context is
// destroyed before then.
bool MainWindowController::filterFileDragEvent(QEvent* event, bool accepting, QObject* context,
                                               const std::function<void(const QStringList&)>& conclude) {
    switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            // QDragEnterEvent derives from QDragMoveEvent, so one cast serves both cases.
            auto* drag = static_cast<QDragMoveEvent*>(event);
            if (accepting && !pathnamesFromMimeData(drag->mimeData()).isEmpty()) {
                // Always a copy: with a move, the program the files come from could remove its
                // originals after the drop.
                drag->setDropAction(Qt::CopyAction);
                drag->accept();
            } else {
                drag->ignore();
            }
            // True for a refused drag as well, or the widget beneath would apply its own drop
            // handling to it.
            return true;
        }
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            // accepting is asked again at the drop, as it may have changed since the drag entered;
            // when false, the list stays empty and the drop is refused.
            const QStringList paths = accepting ? pathnamesFromMimeData(drop->mimeData()) : QStringList();
            if (paths.isEmpty()) {
                drop->ignore();
                return true;
            }
            drop->setDropAction(Qt::CopyAction);
            drop->accept();
            // A window opened from inside the drop's own event would be left under the drag source.
            QTimer::singleShot(0, context, [conclude, paths] { conclude(paths); });
            return true;
        }
        default:
            return false;
    }
}

void MainWindowController::concludeDragOperation(const QStringList& paths) {
    // Dropped files take the same way as those ConnectSingleInstance receives from a later start.
    if (!paths.isEmpty()) createOutgoingMessageWithAttachments(paths);
}

// Like toggleToolbar, this tells whether the bar is switched on: it stays true while the window
// itself is hidden.
bool MainWindowController::isToolbarVisible() const { return mToolbar && mWindow && mToolbar->isVisibleTo(mWindow.get()); }
