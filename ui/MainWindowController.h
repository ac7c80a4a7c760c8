// The main window and the application's delegate: mailbox outline beside the message tables, the read-only
// message view below them, the toolbar and menus, the engine's change counter, the network check, the proxy
// panel and the quota alert.
//
// Start-up (ui/main.cpp) uses it in this order, on the main thread, after the QApplication exists:
//   MainWindowController main;                     // loads the "MainMenu" layout, finds its widgets
//   ... make the other controllers; the outline's controller drives main.folderOutline() ...
//   main.setAccountsController(accounts);          // may stay none (tests)
//   main.setMailboxListController(mailboxes);      // may stay none (tests)
//   if (!main.awakeFromNib(QCoreApplication::arguments())) -> no message view: nothing else works
//   QTimer::singleShot(0, &main, &MainWindowController::applicationDidFinishLaunching);   // engine thread
//   QObject::connect(app, &QCoreApplication::aboutToQuit, &main, &MainWindowController::applicationWillTerminate);
// awakeFromNib shows the main window itself.
#pragma once

#include <functional>
#include <QFont>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>

class QAction;
class QCheckBox;
class QDialog;
class QLabel;
class QMainWindow;
class QMenu;
class QMimeData;
class QProgressBar;
class QSplitter;
class QStackedWidget;
class QTableView;
class QToolBar;
class QTreeView;
class QWidget;

class AccountsController;
class JobWrapper;
class MailboxListController;
class MessageViewController;
class MessageWindowController;
class DetailsTableModel;

// Toolbar of the main window.
extern const char* const kMainWindowToolbarID;        // "Quarrybox Toolbar"
extern const char* const kCreateMailToolbarItem;      // "Create Mail"
extern const char* const kSendReceiveToolbarItem;     // "Send & Recieve" (the identifier keeps its spelling)
extern const char* const kDeleteMessageToolbarItem;   // "Delete"
extern const char* const kAccountsToolbarItem;        // "Accounts"
extern const char* const kHelpToolbarItem;            // "Help"
extern const char* const kQuarryboxLogoToolbarItem;   // "Quarrybox Logo"
extern const char* const kFlexibleSpaceToolbarItem;   // the flexible space

// A new array of the elements that begin with "/", in order.
QStringList arrayByRemovingItemsNotFullPath(const QStringList& items);

class MainWindowController : public QObject {
    Q_OBJECT
public:
    using JobRef = std::shared_ptr<JobWrapper>;

    explicit MainWindowController(QObject* parent = nullptr);
    ~MainWindowController() override;
    // The application's controller (the one made last); none before.
    static MainWindowController* sharedInstance();

    // --- Start-up and application delegate -----------------------------------------------------------------
    QMainWindow* window() const;
    QTreeView* folderOutline() const;   // the outline that MailboxListController drives
    void setAccountsController(AccountsController* controller);
    void setMailboxListController(MailboxListController* controller);
    // Set-up of the window (tables, toolbar, timers, observers, first-launch check, sign-up offer, the
    // command line's files). False when the read-only message view cannot be made: nothing else is set up.
    bool awakeFromNib(const QStringList& arguments);
    bool nibDidLoad() const { return mNibDidLoad; }

public slots:
    void applicationDidFinishLaunching();   // starts the engine thread
    void applicationWillTerminate();        // tells the engine to stop; returns at once

public:
    // --- Tables, sorting, refresh ---------------------------------------------------------------------------
    void updateAllMailFolders();
    void reloadDetailsTable();
    void updateMessageCountString();
    const QList<JobRef>& sortedJobsForSelectedMailbox();
    void setSortedJobsForSelectedMailbox(QList<JobRef> jobs, bool held);
    QString messageSortingIdentifier() const { return mMessageSortingIdentifier; }
    void setMessageSortingIdentifier(const QString& identifier);
    bool isMessageSortingReversed() const { return mIsMessageSortingReversed; }
    void setIsMessageSortingReversed(bool reversed) { mIsMessageSortingReversed = reversed; }
    int numberOfRowsInTableView(QTableView* table);
    QString tableViewObjectValue(QTableView* table, const QString& columnIdentifier, int row);
    bool rowIsBold(int row);
    void tableViewDidClickTableColumn(QTableView* table, const QString& columnIdentifier);
    void tableViewSelectionDidChange(QTableView* table);
    JobRef tableViewSelectedJob(QTableView* table);
    void syncMessageViewWithSelectedJob();
    void handleDetailsTableDoubleClick(QTableView* table, int clickedRow);
    void createOrOpenMessageWindowForJob(const JobRef& job);
    void createOutgoingMessageWithAttachments(const QStringList& paths);
    void replyToSelectedMessage();
    void forwardSelectedMessage();
    JobRef userFocusedJob();
    MessageViewController* userFocusedMessageViewController();
    void displayErrorAlert(const QString& message);
    void displayWarningAlert(const QString& message);
    // The value a message sorts by in one column, worked out once (job: the message it was made for).
    struct SortEntry {
        enum Kind { None, Number, Text };
        JobRef job;
        Kind kind = None;
        qint64 number = 0;
        QString text;
    };
    static SortEntry SortEntryFor(const JobWrapper& job, const QString& columnIdentifier);
    // <0, 0, >0 by the values of two entries of one column, ascending.
    static int CompareSortEntries(const SortEntry& a, const SortEntry& b);
    // Compares two messages by the sort column and direction: <0, 0, >0.
    static int SortMessages(const JobWrapper& a, const JobWrapper& b, const MainWindowController& controller);
    // The text a column shows for a message ("Unknown Column" for an identifier it does not know).
    static QString columnValue(const JobWrapper& job, const QString& columnIdentifier);
    // What a column sorts by, also under kSortRole in the tables' models: the date, the size as a number
    // (-1 when none is known), the text of the others; invalid for an identifier it does not know.
    static constexpr int kSortRole = Qt::UserRole + 1;
    static QVariant columnSortValue(const JobWrapper& job, const QString& columnIdentifier);
    // The number a size text ("123,456") stands for; -1 for any other text.
    static qint64 sizeTextValue(const QString& text);

    // Slots of the refresh paths (timers and notifications).
    void checkForClientUpdateFlag();
    void updateTransferStatus();
    void jobWasSaved();
    void mailboxSelectionChanged();
    void mailboxDataChanged();
    void messageWindowWillClose(MessageWindowController* closing);

    // --- Toolbar, menus, commands, drops --------------------------------------------------------------------
    void setupToolbar();
    QStringList toolbarDefaultItemIdentifiers() const;
    QStringList toolbarAllowedItemIdentifiers() const;
    bool validateToolbarItem(const QString& identifier) const;
    bool validateMenuItem(QAction* item);
    void validateMenus();
    void toggleToolbar();
    void createNewMailItem();
    void doSendAndReceive();
    void sendReceiveDelayExpired();
    void deleteSelection();
    void showHelp();
    static QString helpPageURL();
    void showAccounts();
    void orderFrontStandardAboutPanel();
    // Quits once every message window has closed; false while a changed draft waits for its answer.
    // The quit then carries on when the last such window closes, and stops when one stays open.
    bool terminate();
    bool isQuitPending() const { return mQuitPending; }
    void quitCommand();
    bool isToolbarVisible() const;
    QAction* toolbarToggleMenuItem() const { return oToolbarToggleMenuItem; }
    // Runs off the window thread like the network check; its menu item is off until the answer is in.
    void checkForUpdates();
    bool isUpdateCheckRunning() const { return mUpdateCheckRunning; }
    void saveSelectedAttachments();
    void addSelectedMailSenderToAddressBook();
    static QStringList pathnamesFromMimeData(const QMimeData* data);
    // Drags of local files are taken as copies; a drop hands its paths to `conclude` on the next turn of the
    // event loop, once the drop itself has finished. True when the event was a drag or a drop.
    static bool filterFileDragEvent(QEvent* event, bool accepting, QObject* context,
                                    const std::function<void(const QStringList&)>& conclude);
    void concludeDragOperation(const QStringList& paths);
    bool isSendReceiveDisabled() const { return mSendReceiveDisabled; }

    // --- Network check, proxy panel, quota ------------------------------------------------------------------
    // The network check and the quota question run off the window thread: the status line, a busy bar
    // and cursor show it, and their menu items stay disabled until the answer is in and shown.
    // startFirewallCheck is false (and does nothing) while a check already runs; done gets the probe's result.
    bool startFirewallCheck(const std::function<void(int)>& done);
    void doFirewallCheckAtFirstLaunch();
    void doFirewallCheckFromMenu();
    void firstLaunchFirewallCheckEnded(int result);
    void menuFirewallCheckEnded(int result);
    bool isFirewallCheckRunning() const { return mFirewallCheckRunning; }
    void showQuotaInformation();
    bool isQuotaCheckRunning() const { return mQuotaCheckRunning; }
    void encourageAccountSignup();
    void stopModalWelcomePanel(QObject* sender);
    void showProxyConfigPanel();
    void stopModalProxyPanel(QObject* sender);
    void openNetworkPreferences(QObject* sender);
    void takeNewTransparentProxySetting();
    // The quota alert's text from the engine's buffer; empty when nothing is to be shown.
    static QString quotaAlertText(const char* buffer);

    // --- What the tests look at -----------------------------------------------------------------------------
    QTableView* currentDetailsTable() const { return mCurrentDetailsTable; }
    QString currentDetailsTabIdentifier() const;
    QString mailboxCountText() const;
    QString statusBarText() const;
    MessageViewController* messageController() const { return mMessageController; }
    int openMessageWindowCount() const { return int(mMessageWindows.size()); }
    // The open window of the message with this messageKey (JobWrapper), or none.
    MessageWindowController* messageWindowForKey(const QString& messageKey) const;
    QStringList messageWindowForKeyList() const { return mMessageWindows.keys(); }
    QAction* toolbarItem(const QString& identifier) const;
    QAction* sendReceiveMenuItem() const { return oSendReceiveMenuItem; }
    QDialog* proxyConfigPanel() const { return oProxyConfigPanel; }
    QCheckBox* proxyTransparentEnabledBox() const { return oProxyTransparentEnabledBox; }

    // Blocking alerts of the main window (caution or note level, one "OK" button). Tests install a
    // presenter that records instead of showing; none restores the message box.
    enum class AlertLevel { Note, Caution };
    using AlertPresenter = void (*)(AlertLevel level, const QString& header, const QString& message);
    static void setAlertPresenter(AlertPresenter presenter);
    static void showAlert(AlertLevel level, const QString& header, const QString& message);
    // The question before deleting a message in transfer: true for "Yes". Tests install the answer.
    using QuestionPresenter = bool (*)(const QString& header, const QString& message);
    static void setQuestionPresenter(QuestionPresenter presenter);
    static bool askQuestion(const QString& header, const QString& message);
    // The probe the network check runs (CheckFireWallSettings unless a test installs another).
    using FirewallCheckFunction = int (*)();
    static void setFirewallCheckFunction(FirewallCheckFunction fn);
    // How the system's network settings are opened (a test installs a recorder); none restores the default.
    using NetworkSettingsOpener = void (*)();
    static void setNetworkSettingsOpener(NetworkSettingsOpener fn);
    // What ends the application once quitting may go ahead (a test installs a recorder); none restores
    // QCoreApplication::quit.
    using QuitFunction = void (*)();
    static void setQuitFunction(QuitFunction fn);
    // Split view limits: the largest divider position allowed for the split view.
    double splitViewConstrainMaxCoordinate(QSplitter* splitView, double proposedMax) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void loadLayout();
    void connectActions();
    void connectTable(QTableView* table);
    QAction* makeToolbarItem(const QString& identifier);
    void selectDetailsTab(const QString& identifier, QTableView* table);
    void connectPanels();
    void updateNetworkBusyIndicator();
    void constrainSplitView(QSplitter* splitView, int index);

    friend class DetailsTableModel;

    // Members in the order of the window's data model.
    // Owned, keyed by the message's messageKey: unique over every account and folder, and the same
    // while a draft's state letter changes.
    QHash<QString, MessageWindowController*> mMessageWindows;
    QPointer<QAction> mSendReceiveToolbarItem;
    bool mSendReceiveDisabled = false;
    bool mNibDidLoad = false;
    bool mQuitPending = false;   // a quit waits for the answers of changed drafts
    QAction* oToolbarToggleMenuItem = nullptr;
    QWidget* oQuarryboxLogoView = nullptr;
    QSplitter* oTopBottomSplitView = nullptr;
    QSplitter* oLeftRightSplitView = nullptr;
    AccountsController* oAccountsController = nullptr;
    QAction* oSendReceiveMenuItem = nullptr;
    QDialog* oWelcomePanel = nullptr;
    QProgressBar* oStatusBarProgressBar = nullptr;
    QLabel* oMailboxCountTextField = nullptr;
    QLabel* oStatusBarTextField = nullptr;
    QWidget* oMessageView = nullptr;
    MessageViewController* mMessageController = nullptr;   // owned
    MailboxListController* oMailboxListController = nullptr;
    QTreeView* oFolderOutline = nullptr;
    QStackedWidget* oDetailsTab = nullptr;
    QTableView* mCurrentDetailsTable = nullptr;
    QTableView* oTransferDetailsTable = nullptr;
    QTableView* oIncomingDetailsTable = nullptr;
    QTableView* oOutgoingDetailsTable = nullptr;
    QList<JobRef> mSortedJobsForSelectedMailbox;
    bool mSortedJobsHeld = false;
    QString mMessageSortingIdentifier;
    bool mIsMessageSortingReversed = false;
    QDialog* oProxyConfigPanel = nullptr;
    QCheckBox* oProxyTransparentEnabledBox = nullptr;
    QFont mStandardTableFont;
    QFont mBoldTableFont;

    std::unique_ptr<QMainWindow> mWindow;
    QToolBar* mToolbar = nullptr;
    QHash<QString, QAction*> mToolbarItems;
    QList<QPointer<QAction>> mMenuItems;   // the menu items validateMenus enables, found once
    QHash<QTableView*, DetailsTableModel*> mTableModels;
    QList<quint64> mObserverTokens;
    bool mReloading = false;
    QString mSelectedFolderKey;
    bool mFirewallCheckRunning = false;
    bool mQuotaCheckRunning = false;
    bool mUpdateCheckRunning = false;
    bool mEngineStartPending = false;   // the engine starts once the first launch's network check ended
    bool mSignupPending = false;        // the sign-up offer waits for that check too
    bool mFirewallAlertShowing = false; // the check's alert is up; the sign-up offer waits behind it
};
