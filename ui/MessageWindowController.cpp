// The window of one message: its view, the compose toolbar, closing, and dropped files.
#include "MessageWindowController.h"

#include <QAbstractButton>
#include <QAction>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QIcon>
#include <QMainWindow>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QToolBar>
#include <QUrl>

#include "JobWrapper.h"
#include "MainWindowController.h"
#include "MessageViewController.h"
#include "NotificationHub.h"
#include "layout_loader.h"
#include "localization.h"
#include "modal.h"
#include "resources_init.h"

// Object name given to the toolbar, while the five constants below are the keys its actions are
// stored under in mToolbarItems. They are not the text the user reads: the item keyed "Save
// Message" is labelled "Save Draft".
const char* const kMessageWindowToolbarID = "Quarrybox Message Toolbar";
const char* const kSendMessageToolbarItem = "Send Message";
const char* const kSaveMessageToolbarItem = "Save Message";
const char* const kAddFileToolbarItem = "Add File";
const char* const kAddFolderToolbarItem = "Add Folder";
const char* const kRemoveAttachmentToolbarItem = "Remove Attachment";

namespace {

// Shared by every message window. While it is null, windowShouldClose shows a real message box.
MessageWindowController::SaveChangesPresenter gSaveChangesPresenter = nullptr;

// One row for each toolbar button. The identifier is the address of one of the constants above, so
// reading the text takes a dereference; label and tooltip pass through Localized, and image is an
// icon name written with spaces.
struct ItemSpec {
    const char* const* identifier;
    const char* label;
    const char* tooltip;
    const char* image;
};

// The row order is the button order, and also the order toolbarDefaultItemIdentifiers reports. A
// new row also needs a branch in setupToolbar, or its button appears and does nothing when
// clicked.
const ItemSpec kItems[] = {
    {&kSendMessageToolbarItem, "Send Message", "Sends the Quarrybox message", "send mail"},
    {&kSaveMessageToolbarItem, "Save Draft", "Saves the Quarrybox message as a draft", "save draft"},
    {&kAddFileToolbarItem, "Add File", "Add a file to the Quarrybox message", "add file"},
    {&kAddFolderToolbarItem, "Add Folder", "Add a folder to the Quarrybox message", "add folder"},
    {&kRemoveAttachmentToolbarItem, "Remove", "Remove an attachment from the Quarrybox message", "remove"},
};

const char* const kResourceForkWarning =
    "At least one of the attached files contains Mac OS resource fork data. Resource fork data will not be "
    "included in the packaged Quarrybox archive. To preserve resource fork data, please create a ZIP or "
    "StuffIt archive and send that archive instead.";

}  // namespace

void MessageWindowController::setSaveChangesPresenter(SaveChangesPresenter presenter) {
    gSaveChangesPresenter = presenter;
}

// A null job yields a null controller, so callers must check the result.
MessageWindowController* MessageWindowController::windowControllerForJob(const JobRef& job) {
    return job ? new MessageWindowController(job) : nullptr;
}

// The window edits a copy of its own: the folders keep their message objects across refreshes, and an
// edit the user then discards must not live on in them (to be listed, or sent, later). What is saved
// reaches the folders through the files.
MessageWindowController::MessageWindowController(const JobRef& job) : mJob(job ? JobRef(job->copy()) : nullptr) {}

// The observer's callback captures this, so it is removed before anything is torn down. The event
// filter goes next, so that events sent while the window is destroyed no longer reach this
// half-dismantled controller. The toolbar and its actions are children of the window and are
// deleted with it.
MessageWindowController::~MessageWindowController() {
    if (mSendObserver) NotificationHub::defaultHub().removeObserver(mSendObserver);
    mSendObserver = 0;
    if (mWindow) mWindow->removeEventFilter(this);
    // The view controller deletes its view, which sits inside the window: it goes first.
    delete mMessageController;
    mMessageController = nullptr;
    delete mWindow;
    mJob.reset();
}

// Builds the window on the first call and returns the same one afterwards. mWindow is set before
// awakeFromNib runs, because that method and setupToolbar both work on it.
QMainWindow* MessageWindowController::window() {
    if (!mWindow) {
        QWidget* root = LoadLayoutNamed(QStringLiteral("MessageWindow"));
        mWindow = qobject_cast<QMainWindow*>(root);
        if (!mWindow) {
            // The layout was missing or its root is not a main window. Deleting null is harmless,
            // and a plain 660 by 520 window takes its place, so the result is never null.
            delete root;
            mWindow = new QMainWindow();
            mWindow->resize(660, 520);
        }
        // This controller owns the window and deletes it in its destructor; if Qt also deleted it
        // on close, mWindow would dangle.
        mWindow->setAttribute(Qt::WA_DeleteOnClose, false);
        mWindow->installEventFilter(this);
        awakeFromNib();
    }
    return mWindow;
}

void MessageWindowController::showWindow() { MakeKeyAndOrderFront(window()); }

// Fills the new window. An editable job gets the view made by initWithIncomingInterface, a toolbar
// and drops; everything else, a null job included, gets the view from initWithOutgoingInterface
// and neither of the two.
void MessageWindowController::awakeFromNib() {
    const bool editable = mJob && mJob->isEditable();
    if (editable) {
        mMessageController = MessageViewController::initWithIncomingInterface();
        // Must follow the creation of the message controller: setupToolbar asks it for the
        // attachment list to attach the Delete shortcut.
        setupToolbar();
        mAcceptsDrops = true;
        // Both settings are needed: this one makes Qt deliver drag events to the window, and
        // mAcceptsDrops is what eventFilter hands on when they arrive.
        mWindow->setAcceptDrops(true);
    } else {
        mMessageController = MessageViewController::initWithOutgoingInterface();
    }
    if (!mMessageController) return;

    QWidget* view = mMessageController->messageView();
    view->resize(view->width(), view->height() + 10);
    mWindow->setCentralWidget(view);

    mSendObserver = NotificationHub::defaultHub().addObserver(
        kMessageViewDidSendJob, mMessageController, [this](const Notification& n) { messageViewDidSend(n.object); });
    // Connected before the job is set, so state changes signalled while it loads already update
    // the buttons. The call at the end of this method sets their first state in any case.
    connect(mMessageController, &MessageViewController::stateChanged, this, &MessageWindowController::validateToolbarItems);
    mMessageController->setMessageJob(mJob);

    const QString subject = mJob ? mJob->messageSubject() : QString();
    mWindow->setWindowTitle(subject.isEmpty() ? Localized("Untitled Message") : subject);
    validateToolbarItems();
}

// --- Toolbar -------------------------------------------------------------------------------------------------

void MessageWindowController::setupToolbar() {
    // Safe to call again: a second call would otherwise add a second toolbar and replace the
    // entries in mToolbarItems.
    if (mToolbar || !mWindow) return;
    mToolbar = new QToolBar(mWindow);
    mToolbar->setObjectName(QString::fromUtf8(kMessageWindowToolbarID));
    mToolbar->setMovable(false);
    mToolbar->setFloatable(false);
    mToolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    mToolbar->setIconSize(QSize(32, 32));
    // The main window's context menu lists this action for showing and hiding the toolbar; made
    // invisible, it leaves no way to hide the toolbar there.
    mToolbar->toggleViewAction()->setVisible(false);
    for (const ItemSpec& spec : kItems) {
        const QString identifier = QString::fromUtf8(*spec.identifier);
        QString image = QString::fromUtf8(spec.image);
        // Icon names use hyphens, so "send mail" is looked up as "send-mail".
        image.replace(QLatin1Char(' '), QLatin1Char('-'));
        auto* item = new QAction(CompiledImageIcon(image), Localized(spec.label), mToolbar);
        item->setObjectName(identifier);
        item->setToolTip(Localized(spec.tooltip));
        item->setProperty("paletteLabel", Localized(spec.label));
        if (identifier == QLatin1String(kSendMessageToolbarItem)) {
            connect(item, &QAction::triggered, this, [this] {
                if (mMessageController) mMessageController->sendMessage();
            });
        } else if (identifier == QLatin1String(kSaveMessageToolbarItem)) {
            connect(item, &QAction::triggered, this, &MessageWindowController::saveMessage);
        } else if (identifier == QLatin1String(kAddFileToolbarItem)) {
            connect(item, &QAction::triggered, this, [this] {
                if (mMessageController) mMessageController->attachFiles();
            });
        } else if (identifier == QLatin1String(kAddFolderToolbarItem)) {
            connect(item, &QAction::triggered, this, [this] {
                if (mMessageController) mMessageController->attachFolders();
            });
        } else if (identifier == QLatin1String(kRemoveAttachmentToolbarItem)) {
            connect(item, &QAction::triggered, this, &MessageWindowController::removeAttachments);
        }
        // Kept by identifier so that validateToolbarItems can enable or disable each action later.
        mToolbarItems.insert(identifier, item);
        mToolbar->addAction(item);
    }
    mWindow->addToolBar(Qt::TopToolBarArea, mToolbar);
    // The standard Save command.
    auto* save = new QAction(mWindow);
    save->setShortcut(QKeySequence::Save);
    save->setShortcutContext(Qt::WindowShortcut);
    connect(save, &QAction::triggered, this, &MessageWindowController::saveDocument);
    // The action has no button, and its shortcut works only once it is added to a widget. It is
    // not in mToolbarItems, so validation never disables it and it stays active when the Save
    // Draft button is grey.
    mWindow->addAction(save);
    // Del in the attachment list takes out the selected attachments; it never reaches another window.
    if (QTableView* list = mMessageController ? mMessageController->attachmentsTableView() : nullptr) {
        auto* remove = new QAction(list);
        remove->setShortcut(QKeySequence::Delete);
        remove->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        connect(remove, &QAction::triggered, this, &MessageWindowController::removeAttachments);
        list->addAction(remove);
    }
}

QStringList MessageWindowController::toolbarDefaultItemIdentifiers() const {
    QStringList ids;
    for (const ItemSpec& spec : kItems) ids << QString::fromUtf8(*spec.identifier);
    return ids;
}

QStringList MessageWindowController::toolbarAllowedItemIdentifiers() const { return toolbarDefaultItemIdentifiers(); }

// Saving needs unsaved changes and removing needs a selected attachment. Every other identifier,
// even an unknown one, counts as enabled.
bool MessageWindowController::validateToolbarItem(const QString& identifier) const {
    if (identifier == QLatin1String(kSaveMessageToolbarItem)) return mMessageController && mMessageController->isDirty();
    if (identifier == QLatin1String(kRemoveAttachmentToolbarItem)) {
        return mMessageController && !mMessageController->selectedAttachmentPaths().isEmpty();
    }
    return true;
}

// Does nothing for a window without a toolbar, since the map is then empty.
void MessageWindowController::validateToolbarItems() {
    for (auto it = mToolbarItems.cbegin(); it != mToolbarItems.cend(); ++it) it.value()->setEnabled(validateToolbarItem(it.key()));
}

// --- Commands ------------------------------------------------------------------------------------------------

bool MessageWindowController::saveMessage() { return mMessageController && mMessageController->saveMessage(); }

void MessageWindowController::removeAttachments() {
    if (mMessageController) mMessageController->removeAttachments();
}

void MessageWindowController::saveDocument() { (void)saveMessage(); }

// --- Closing --------------------------------------------------------------------------------------------------

bool MessageWindowController::windowShouldClose() {
    if (!mMessageController || !mMessageController->isDirty()) return true;
    // The question is already on screen; a second close request is refused without asking again.
    if (mAskingToSave) return false;
    mAskingToSave = true;
    const QString title = Localized("Save Changes");
    const QString message = Localized("Would you like to save your changes to this message before closing?");
    if (gSaveChangesPresenter) {
        const int code = gSaveChangesPresenter(title, message);
        // Answered from the event loop, after this method has returned false and the current close
        // event has been refused. Answering at once could call close() on the window from inside
        // its own close event. With this as the context, the call is dropped if the controller is
        // deleted first.
        QTimer::singleShot(0, this, [this, code] { saveChangesSheetDidEnd(code); });
        return false;
    }
    auto* box = new QMessageBox(mWindow);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Question);
    box->setTextFormat(Qt::PlainText);
    box->setWindowTitle(title);
    box->setText(title);
    box->setInformativeText(message);
    FitMessageBoxToTitle(box);
    QPushButton* save = box->addButton(Localized("Save"), QMessageBox::AcceptRole);
    box->addButton(Localized("Don't Save"), QMessageBox::DestructiveRole);
    box->setDefaultButton(save);
    // Blocks only this message window. show() returns at once, so the answer arrives later through
    // finished.
    box->setWindowModality(Qt::WindowModal);
    connect(box, &QMessageBox::finished, this, [this, box, save](int) {
        // Only a clicked "Don't Save" may discard the changes; a box that ends any other way keeps them.
        QAbstractButton* clicked = box->clickedButton();
        saveChangesSheetDidEnd(clicked == save ? 1 : clicked ? 0 : -1);
    });
    box->show();
    return false;
}

void MessageWindowController::saveChangesSheetDidEnd(int returnCode) {
    // Cleared before the answer is handled, so that a window which stays open can ask again at its
    // next close.
    mAskingToSave = false;
    // A draft that could not be written keeps its window: closing it now would lose the changes.
    if (returnCode < 0 || (returnCode == 1 && !saveMessage())) {
        emit closeWasCancelled();
        return;
    }
    closeWindow();
}

void MessageWindowController::closeWindow() {
    if (!mWindow) return;
    // close() sends the close event before it returns, and eventFilter reads this flag to skip the
    // question. It is reset afterwards, so later closes by the user ask as usual.
    mClosingWithoutAsking = true;
    mWindow->close();
    mClosingWithoutAsking = false;
}

void MessageWindowController::windowWillClose() {
    // The window is hidden, not destroyed, by closing, so more close events can follow; the
    // notification is still posted only once in this controller's life.
    if (mWillCloseSent) return;
    mWillCloseSent = true;
    NotificationHub::defaultHub().post(kMessageWindowWillCloseNotification, this);
}

void MessageWindowController::messageViewDidSend(const QObject* sender) {
    // Ignores a send reported by another window's message controller.
    if (sender == mMessageController) closeWindow();
}

// Sees the window's events before the window does. A refused close is ignored and swallowed by
// returning true; an accepted one is announced first, then returned as false so that the window
// carries it out.
bool MessageWindowController::eventFilter(QObject* watched, QEvent* event) {
    if (watched != mWindow) return QObject::eventFilter(watched, event);
    if (event->type() == QEvent::Close) {
        if (!mClosingWithoutAsking && !windowShouldClose()) {
            event->ignore();
            return true;
        }
        windowWillClose();
        return false;
    }
    if (MainWindowController::filterFileDragEvent(event, mAcceptsDrops, this,
                                                  [this](const QStringList& paths) { concludeDragOperation(paths); }))
        return true;
    return QObject::eventFilter(watched, event);
}

// --- Drops ------------------------------------------------------------------------------------------------------

QStringList MessageWindowController::pathnamesFromMimeData(const QMimeData* data) {
    return MainWindowController::pathnamesFromMimeData(data);
}

// Adds dropped paths to the job held by the message controller. The two alerts are independent: a
// drop that fails and also sets found shows the error first and then the warning.
void MessageWindowController::concludeDragOperation(const QStringList& paths) {
    if (!mMessageController || paths.isEmpty()) return;
    JobRef job = mMessageController->messageJob();
    if (!job) return;
    bool found = false;
    if (!job->addAttachmentsWithFullPaths(paths, &found)) {
        displayErrorAlert(QStringLiteral("Attachment error: %1").arg(job->jobError()));
    }
    if (found) displayWarningAlert(Localized(kResourceForkWarning));
}

// Differs from displayWarningAlert only in its title; both use the Caution level.
void MessageWindowController::displayErrorAlert(const QString& message) {
    MainWindowController::showAlert(MainWindowController::AlertLevel::Caution, Localized("Error"), message);
}

void MessageWindowController::displayWarningAlert(const QString& message) {
    MainWindowController::showAlert(MainWindowController::AlertLevel::Caution, Localized("Warning"), message);
}
