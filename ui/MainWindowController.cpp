// The main window controller's construction, set-up, tear-down, alerts and application-delegate duties.
// The tables live in MainWindowTables.cpp, the commands in MainWindowCommands.cpp and the network
// dialogs in MainWindowNetwork.cpp.
#include "MainWindowController.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFontDatabase>
#include <QHeaderView>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QTableView>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include <cstdio>

#include "ClientDirWrapper.h"
#include "MessageViewController.h"
#include "MessageWindowController.h"
#include "NotificationHub.h"
#include "ProgressWindowController.h"
#include "accounts.h"
#include "engine.h"
#include "layout_loader.h"
#include "localization.h"
#include "modal.h"
#include "user_defaults.h"

// Builds the main window and connects it to the rest of the application. The constructor loads the
// layout and looks up its widgets. awakeFromNib then embeds the message view, registers the hub
// observers, starts two polling timers and shows the window. From there control arrives through
// timer ticks, notifications and filtered events. applicationDidFinishLaunching starts the engine
// thread, or notes that it must wait while the network check runs. The destructor takes these
// connections down in a deliberate order, and alerts go through presenters that can be replaced
// process-wide.
const char* const kMainWindowToolbarID = "Quarrybox Toolbar";
const char* const kCreateMailToolbarItem = "Create Mail";
const char* const kSendReceiveToolbarItem = "Send & Recieve";
const char* const kDeleteMessageToolbarItem = "Delete";
const char* const kAccountsToolbarItem = "Accounts";
const char* const kHelpToolbarItem = "Help";
const char* const kQuarryboxLogoToolbarItem = "Quarrybox Logo";
const char* const kFlexibleSpaceToolbarItem = "NSToolbarFlexibleSpaceItem";

namespace {

// A non-owning pointer: the constructor sets it and the destructor clears it. The two presenters
// below belong to no controller, so they stay installed when one is destroyed and another made.
MainWindowController* gSharedInstance = nullptr;
MainWindowController::AlertPresenter gAlertPresenter = nullptr;
MainWindowController::QuestionPresenter gQuestionPresenter = nullptr;

}  // namespace

// Only the first character is tested, so a path need not exist and duplicates stay. For example,
// {"/tmp/a.txt", "-x", "", "b.txt"} gives {"/tmp/a.txt"}.
QStringList arrayByRemovingItemsNotFullPath(const QStringList& items) {
    QStringList kept;
    for (const QString& item : items) {
        if (item.startsWith(QLatin1Char('/'))) kept.append(item);
    }
    return kept;
}

MainWindowController::MainWindowController(QObject* parent) : QObject(parent) {
    // Read rows use the small control font, unread rows the same font in bold.
    mStandardTableFont = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    // pointSizeF() is -1 for a font sized in pixels, and setPointSizeF needs a value above zero.
    // The test covers both: 10.0 becomes 9.0, while -1 or 1.0 is left alone.
    if (mStandardTableFont.pointSizeF() > 1.0) mStandardTableFont.setPointSizeF(mStandardTableFont.pointSizeF() - 1.0);
    // Copied after the size change, so that bold and standard rows share one size.
    mBoldTableFont = mStandardTableFont;
    mBoldTableFont.setBold(true);
    mMessageSortingIdentifier = QStringLiteral("DateColumn");
    mIsMessageSortingReversed = false;
    // Set before loadLayout, so code reached from there already finds this controller through
    // sharedInstance().
    gSharedInstance = this;
    loadLayout();
}

MainWindowController::~MainWindowController() {
    // The observer callbacks capture this. Removing them first keeps a notification posted during
    // the rest of the tear-down from reaching a half-dismantled controller.
    for (NotificationHub::ObserverId id : mObserverTokens) NotificationHub::defaultHub().removeObserver(id);
    mObserverTokens.clear();
    // The member is emptied before the windows are deleted, so anything that looks up a window
    // during the deletion finds none instead of a dangling pointer.
    const auto windows = mMessageWindows;
    mMessageWindows.clear();
    qDeleteAll(windows);
    // Deleting the view can move the focus, and the menus then ask the focused view: never this one.
    MessageViewController* view = mMessageController;
    mMessageController = nullptr;
    delete view;
    mMessageSortingIdentifier.clear();
    // The views are detached while both sides still exist: the window, and the tables with it, is
    // destroyed below, but the models live until the QObject base is destroyed.
    for (QTableView* table : {oTransferDetailsTable, oIncomingDetailsTable, oOutgoingDetailsTable}) {
        if (table) table->setModel(nullptr);
    }
    mTableModels.clear();   // the models are children of the controller
    // Destroying the window still sends events; without this they would pass through eventFilter
    // in the middle of the tear-down.
    if (mWindow) mWindow->removeEventFilter(this);
    // The panels are children of the window and go with it.
    mWindow.reset();
    oWelcomePanel = nullptr;
    oProxyConfigPanel = nullptr;
    // With controllers A and then B made, destroying A must leave B as the shared instance.
    if (gSharedInstance == this) gSharedInstance = nullptr;
}

MainWindowController* MainWindowController::sharedInstance() { return gSharedInstance; }

QMainWindow* MainWindowController::window() const { return mWindow.get(); }
QTreeView* MainWindowController::folderOutline() const { return oFolderOutline; }
// The pointer is only stored. The destructor does not delete it, so ownership stays with the
// caller; the same holds for the mailbox list controller.
void MainWindowController::setAccountsController(AccountsController* controller) { oAccountsController = controller; }
void MainWindowController::setMailboxListController(MailboxListController* controller) {
    oMailboxListController = controller;
}

void MainWindowController::loadLayout() {
    QWidget* root = LoadLayoutNamed(QStringLiteral("MainMenu"));
    // The cast gives null both for a failed load and for a root of another type. A wrong root is
    // deleted, and a bare window takes its place so that mWindow is never null after this method.
    auto* window = qobject_cast<QMainWindow*>(root);
    if (!window) {
        delete root;
        std::fprintf(stderr, "Can't load the MainMenu layout.\n");
        window = new QMainWindow();
        window->setWindowTitle(QStringLiteral("Quarrybox"));
    }
    mWindow.reset(window);
    // findChild gives null when the window has no such child, as with the bare fallback window, so
    // users of these pointers must test them.
    oToolbarToggleMenuItem = window->findChild<QAction*>(QStringLiteral("oToolbarToggleMenuItem"));
    oSendReceiveMenuItem = window->findChild<QAction*>(QStringLiteral("oSendReceiveMenuItem"));
    oTopBottomSplitView = LayoutOutlet<QSplitter>(window, "oTopBottomSplitView");
    oLeftRightSplitView = LayoutOutlet<QSplitter>(window, "oLeftRightSplitView");
    oStatusBarProgressBar = LayoutOutlet<QProgressBar>(window, "oStatusBarProgressBar");
    oMailboxCountTextField = LayoutOutlet<QLabel>(window, "oMailboxCountTextField");
    oStatusBarTextField = LayoutOutlet<QLabel>(window, "oStatusBarTextField");
    oMessageView = LayoutOutlet<QWidget>(window, "oMessageView");
    oFolderOutline = LayoutOutlet<QTreeView>(window, "oFolderOutline");
    oDetailsTab = LayoutOutlet<QStackedWidget>(window, "oDetailsTab");
    oTransferDetailsTable = LayoutOutlet<QTableView>(window, "oTransferDetailsTable");
    oIncomingDetailsTable = LayoutOutlet<QTableView>(window, "oIncomingDetailsTable");
    oOutgoingDetailsTable = LayoutOutlet<QTableView>(window, "oOutgoingDetailsTable");
    if (oStatusBarProgressBar) {
        oStatusBarProgressBar->setRange(0, 100);
        oStatusBarProgressBar->setValue(0);
        oStatusBarProgressBar->setVisible(false);
    }
    if (oStatusBarTextField) oStatusBarTextField->setText(Localized("Ready"));
    for (QTableView* table : {oTransferDetailsTable, oIncomingDetailsTable, oOutgoingDetailsTable}) {
        if (table) connectTable(table);
    }
    for (QSplitter* split : {oTopBottomSplitView, oLeftRightSplitView}) {
        if (!split) continue;
        split->setChildrenCollapsible(true);
        // split is captured by value because the loop variable is gone by the time a divider
        // moves.
        connect(split, &QSplitter::splitterMoved, this, [this, split](int, int index) { constrainSplitView(split, index); });
    }
    // QSplitter treats these as proportions of the space it really has: at a height of 310, 360
    // and 260 come out as about 180 and 130, minimum sizes permitting.
    if (oTopBottomSplitView) oTopBottomSplitView->setSizes({360, 260});
    if (oLeftRightSplitView) oLeftRightSplitView->setSizes({200, 780});

    QWidget* welcome = LoadLayoutNamed(QStringLiteral("WelcomePanel"), window);
    oWelcomePanel = qobject_cast<QDialog*>(welcome);
    // A root that is no dialog would otherwise stay behind as an unused child of the window.
    if (!oWelcomePanel) delete welcome;
    QWidget* proxy = LoadLayoutNamed(QStringLiteral("ProxyPanel"), window);
    oProxyConfigPanel = qobject_cast<QDialog*>(proxy);
    if (!oProxyConfigPanel) delete proxy;
    connectPanels();
    connectActions();
    window->installEventFilter(this);
}

// To be called once: a second successful call would add another set of observers and timers, and
// each notification or tick would be handled twice.
bool MainWindowController::awakeFromNib(const QStringList& arguments) {
    mMessageWindows.clear();
    setupToolbar();

    mMessageController = MessageViewController::init();
    // Returns before any observer or timer exists and before the window is shown; mNibDidLoad
    // stays false.
    if (!mMessageController) return false;
    mMessageController->setMessageEditable(false);
    if (oMessageView && mMessageController->messageView()) {
        QLayout* box = oMessageView->layout();
        // A widget can hold only one layout, so an existing one is reused. addWidget also makes
        // the message view a child of oMessageView.
        if (!box) box = new QVBoxLayout(oMessageView);
        box->setContentsMargins(0, 0, 0, 0);
        box->addWidget(mMessageController->messageView());
    }

    selectDetailsTab(QStringLiteral("OutgoingItemsView"), oOutgoingDetailsTable);

    auto& hub = NotificationHub::defaultHub();
    mObserverTokens.append(hub.addObserver(kMailboxListSelectionChangedNote, nullptr,
                                           [this](const Notification&) { mailboxSelectionChanged(); }));
    mObserverTokens.append(hub.addObserver(kMailboxDataChangedNote, nullptr,
                                           [this](const Notification&) { mailboxDataChanged(); }));
    mObserverTokens.append(hub.addObserver(kJobSavedToDiskNote, nullptr,
                                           [this](const Notification&) { jobWasSaved(); }));
    mObserverTokens.append(hub.addObserver(kMessageWindowWillCloseNotification, nullptr, [this](const Notification& n) {
        // The sender is one of our own window controllers; it is looked up, never trusted blindly.
        for (MessageWindowController* w : std::as_const(mMessageWindows)) {
            // Compared by address only, so a window that is not in the hash is ignored. The return
            // right after the call means the iteration never resumes on a hash the call may have
            // changed.
            if (w == n.object) {
                messageWindowWillClose(w);
                return;
            }
        }
    }));

    // Both timers are children of the controller and run on its thread, so their slots may touch
    // widgets directly. They are separate because the change flag is polled twice as often as the
    // transfer status.
    auto* flagTimer = new QTimer(this);
    connect(flagTimer, &QTimer::timeout, this, &MainWindowController::checkForClientUpdateFlag);
    flagTimer->start(500);
    auto* transferTimer = new QTimer(this);
    connect(transferTimer, &QTimer::timeout, this, &MainWindowController::updateTransferStatus);
    transferTimer->start(1000);
    // The ticks held back during a progress pass catch up as soon as it ends.
    if (ProgressWindowController* progress = ProgressWindowController::instanceIfMade()) {
        // Queued, so the two updates run from the event loop after the emitter has returned. The
        // connection is made only if the progress controller already exists at this point.
        connect(progress, &ProgressWindowController::operationFinished, this, [this] {
            checkForClientUpdateFlag();
            updateTransferStatus();
        }, Qt::QueuedConnection);
    }

    mWindow->setAcceptDrops(true);

    // The main window is up before anything is put in front of it.
    mWindow->show();
    // Remembered once the check has finished (doFirewallCheckAtFirstLaunch): a quit while it runs leaves
    // it to the next start.
    if (!UserDefaultBool("HasLaunchedBefore")) doFirewallCheckAtFirstLaunch();

    AccountList* list = ClientDirWrapper::sharedInstance()->accounts();
    if (!list || list->count == 0) {
        // An absent list counts like an empty one. The delay lets awakeFromNib finish first.
        QTimer::singleShot(500, this, &MainWindowController::encourageAccountSignup);
    }

    if (arguments.size() > 1) {
        // mid(1) skips the program name. All remaining full paths go into a single message: two
        // files on the command line give one draft with two attachments.
        const QStringList paths = arrayByRemovingItemsNotFullPath(arguments.mid(1));
        if (!paths.isEmpty()) createOutgoingMessageWithAttachments(paths);
    }

    mNibDidLoad = true;
    updateMessageCountString();
    validateMenus();
    return true;
}

void MainWindowController::applicationDidFinishLaunching() {
    // The first launch's network check may switch the proxy mode the engine starts with.
    if (mFirewallCheckRunning) {
        // Returning without this flag would lose the request, since nothing else here records that
        // the engine still has to be started.
        mEngineStartPending = true;
        return;
    }
    // A non-zero result is only logged; the application keeps running without the engine thread.
    if (ClientStartEngineThread() != 0) std::fprintf(stderr, "Could not start the engine thread.\n");
}

void MainWindowController::applicationWillTerminate() { ClientNotifyShutdown(); }

bool MainWindowController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == oQuarryboxLogoView && event->type() == QEvent::MouseButtonRelease) {
        // Deferred by a zero timer so that the panel opens after the mouse event has been fully
        // handled. Returning true consumes the release.
        QTimer::singleShot(0, this, &MainWindowController::orderFrontStandardAboutPanel);
        return true;
    }
    if (watched == mWindow.get()) {
        if (filterFileDragEvent(event, true, this, [this](const QStringList& paths) { concludeDragOperation(paths); }))
            return true;
    }
    return QObject::eventFilter(watched, event);
}

// --- Alerts --------------------------------------------------------------------------------------------------

void MainWindowController::setAlertPresenter(AlertPresenter presenter) { gAlertPresenter = presenter; }
void MainWindowController::setQuestionPresenter(QuestionPresenter presenter) { gQuestionPresenter = presenter; }

namespace {
// Many desktops draw no title on dialogs: the header goes into the box itself, above the message.
void FillAlertBox(QMessageBox* box, QMessageBox::Icon icon, const QString& header, const QString& message) {
    box->setIcon(icon);
    box->setWindowTitle(header);
    box->setText(header);
    box->setInformativeText(message);
    MakeMessageBoxPlainText(box);
    FitMessageBoxToTitle(box);
}
}  // namespace

void MainWindowController::showAlert(AlertLevel level, const QString& header, const QString& message) {
    if (gAlertPresenter) {
        gAlertPresenter(level, header, message);
        return;
    }
    // activeWindow() may be null, which leaves the box without a parent. exec() blocks the caller
    // but runs its own event loop, so timers and notifications still fire while the alert is up,
    // and callers must not assume unchanged state afterwards.
    QMessageBox box(QApplication::activeWindow());
    FillAlertBox(&box, level == AlertLevel::Note ? QMessageBox::Information : QMessageBox::Warning, header, message);
    box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box.exec();
}

bool MainWindowController::askQuestion(const QString& header, const QString& message) {
    if (gQuestionPresenter) return gQuestionPresenter(header, message);
    QMessageBox box(QApplication::activeWindow());
    FillAlertBox(&box, QMessageBox::Question, header, message);
    QPushButton* yes = box.addButton(QStringLiteral("Yes"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box.setDefaultButton(yes);
    box.exec();
    // Only a press of "Yes" counts. Escape or closing the box ends in the reject button and gives
    // false, whereas Return takes the default button, "Yes".
    return box.clickedButton() == yes;
}

// Only the header is localized here; the message is shown as passed, so the caller supplies it
// ready to display.
void MainWindowController::displayErrorAlert(const QString& message) {
    showAlert(AlertLevel::Caution, Localized("Error"), message);
}

void MainWindowController::displayWarningAlert(const QString& message) {
    showAlert(AlertLevel::Caution, Localized("Warning"), message);
}
