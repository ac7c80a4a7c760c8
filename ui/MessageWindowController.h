// The window of one message: a draft gets the compose view, a toolbar of compose commands and takes
// dropped files as attachments; any other message gets the read view. Asks before closing a changed
// draft, closes itself after a successful send and posts kMessageWindowWillCloseNotification when it
// closes. Main thread only.
#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class JobWrapper;
class MessageViewController;
class QAction;
class QMainWindow;
class QMimeData;
class QToolBar;
class QWidget;

extern const char* const kMessageWindowToolbarID;        // "Quarrybox Message Toolbar"
extern const char* const kSendMessageToolbarItem;        // "Send Message"
extern const char* const kSaveMessageToolbarItem;        // "Save Message"
extern const char* const kAddFileToolbarItem;            // "Add File"
extern const char* const kAddFolderToolbarItem;          // "Add Folder"
extern const char* const kRemoveAttachmentToolbarItem;   // "Remove Attachment"

class MessageWindowController : public QObject {
    Q_OBJECT
public:
    using JobRef = std::shared_ptr<JobWrapper>;

    // A new controller for the message; the caller owns it. The window works on a copy of the message,
    // never on the object given: its edits stay in the window until they are saved.
    static MessageWindowController* windowControllerForJob(const JobRef& job);
    explicit MessageWindowController(const JobRef& job);
    ~MessageWindowController() override;

    // Loads the window on first use, then shows it frontmost.
    void showWindow();
    QMainWindow* window();
    bool isWindowLoaded() const { return mWindow != nullptr; }
    MessageViewController* messageController() const { return mMessageController; }
    JobRef job() const { return mJob; }

    void setupToolbar();
    QStringList toolbarDefaultItemIdentifiers() const;
    QStringList toolbarAllowedItemIdentifiers() const;
    bool validateToolbarItem(const QString& identifier) const;
    void validateToolbarItems();
    QAction* toolbarItem(const QString& identifier) const { return mToolbarItems.value(identifier, nullptr); }
    QToolBar* toolbar() const { return mToolbar; }

    bool saveMessage();
    void removeAttachments();
    void saveDocument();
    // True when the window may close now; with unsaved changes it asks first and answers false.
    bool windowShouldClose();
    // 1 "Save", 0 (or any other non-negative code) "Don't Save"; a negative code is no answer at all:
    // the draft stays open, as it does when the save fails, and closeWasCancelled is emitted.
    void saveChangesSheetDidEnd(int returnCode);
    void windowWillClose();
    void messageViewDidSend(const QObject* sender);
    // Closes the window without asking (after the sheet or a send).
    void closeWindow();

    static QStringList pathnamesFromMimeData(const QMimeData* data);
    bool acceptsDrops() const { return mAcceptsDrops; }
    void concludeDragOperation(const QStringList& paths);

    void displayErrorAlert(const QString& message);
    void displayWarningAlert(const QString& message);

    // What the "Save Changes" question is answered with in tests (1 Save, 0 Don't Save, -1 no answer);
    // none shows it.
    using SaveChangesPresenter = int (*)(const QString& title, const QString& message);
    static void setSaveChangesPresenter(SaveChangesPresenter presenter);

signals:
    // The window asked to close stays open after all (the question went unanswered or the save failed);
    // a quit waiting for it must stop.
    void closeWasCancelled();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void awakeFromNib();

    MessageViewController* mMessageController = nullptr;   // owned
    JobRef mJob;
    QMainWindow* mWindow = nullptr;   // owned
    QToolBar* mToolbar = nullptr;
    QHash<QString, QAction*> mToolbarItems;
    quint64 mSendObserver = 0;
    bool mAcceptsDrops = false;
    bool mClosingWithoutAsking = false;
    bool mAskingToSave = false;
    bool mWillCloseSent = false;
};
