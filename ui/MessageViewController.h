// The controller of one message view: sender, recipients, subject, text and attachments of one message,
// loaded from a layout of its own. The compose layout ("MessageViewOutgoing") edits a draft, checks it
// and sends it under the progress window; the read layout ("MessageViewIncoming") shows a message, saves
// its attachments into a folder and adds its sender to the address book. Main thread only.
#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class JobWrapper;
struct ItemInTheWay;
class AttachmentsTableModel;
class QAbstractButton;
class QComboBox;
class QLineEdit;
class QTableView;
class QTextEdit;
class QWidget;

class MessageViewController : public QObject {
    Q_OBJECT
public:
    using JobRef = std::shared_ptr<JobWrapper>;

    // A controller over the named layout; none (with a console line) when the layout cannot be loaded.
    static MessageViewController* initWithNibNamed(const QString& layoutName);
    // The compose layout "MessageViewOutgoing" (the names are crossed on purpose: the message goes out).
    static MessageViewController* initWithIncomingInterface();
    // The read layout "MessageViewIncoming".
    static MessageViewController* initWithOutgoingInterface();
    static MessageViewController* init();
    ~MessageViewController() override;

    QWidget* messageView() const { return oCompleteView; }
    JobRef messageJob() const { return mJob; }
    void setMessageJob(JobRef job);
    void populateUIWithValuesFromJob();
    void setMessageEditable(bool editable);
    void copyUIValuesToJob();

    // --- Validation and sending ------------------------------------------------------------------------------
    bool isValidSenderEmail(const QString& sender) const;
    // The first failing check's text (empty when all pass) and, when all pass, the warning (may be empty).
    struct Validation {
        QString error;
        QString warning;
    };
    Validation checkValues(const QString& sender, const QString& recipients, const QString& subject) const;
    bool validateUIValues();
    void sendMessage();
    void sendWithoutValidating();
    void sendWarningAlertDismissed(int returnCode);
    void fatalAlertDismissed();
    // False (with an error alert) when the draft could not be written; it then stays dirty.
    bool saveMessage();

    // --- Attachments --------------------------------------------------------------------------------------------
    void updateAttachmentView();
    bool isAttachmentsPaneShown() const;
    void attachFiles();
    void attachFolders();
    void attachmentPickerClosed(int returnCode, const QStringList& paths);
    QStringList selectedAttachmentPaths() const;
    void removeAttachments();
    void attachmentsChanged();
    // Opens the attachment with the desktop's opener, unless it is not safe to open (an alert says why).
    void handleAttachmentDoubleClick(int clickedRow);
    // False for what the opener might run rather than show: a program, script or desktop launcher (by
    // execute permission, name or content), a link, or anything that is neither a plain file nor a folder.
    static bool isSafeToOpen(const QString& path);

    // --- Change tracking, recipients ----------------------------------------------------------------------------
    void controlTextDidChange(QObject* control);
    void textDidChange();
    bool isDirty() const { return mIsDirty; }
    void setDirty(bool dirty);
    void accountsChanged();
    void showAddressBookPanel();
    void addRecipientAddresses(const QStringList* addresses);
    // Completes the address being typed in editor from the address book (nothing in the views calls it).
    void doEmailCompletionForEditor(QLineEdit* editor);
    void setLastCompletionTypedString(const QString& typed) { mLastCompletionTypedString = typed; }

    // --- Reading side -------------------------------------------------------------------------------------------
    void saveSelectedAttachments();
    // Asks once before saving into a folder where items stand at attachments' names (Replace / Cancel),
    // saying which are replaced and which stay (and so which attachments are not saved); true when
    // nothing is in the way or the user chose Replace.
    bool confirmReplacing(const std::vector<ItemInTheWay>& items);
    // The question for names that are all replaced; mergesFolders: one of them is a folder, which saving
    // fills rather than empties.
    static QString replaceQuestionText(const QStringList& names, bool mergesFolders = false);
    // The question for items, each replaced, filled or kept.
    static QString replaceQuestionText(const std::vector<ItemInTheWay>& items);
    void progressPanelDidCancel();
    void addSelectedMailSenderToAddressBook();
    bool canSaveAttachments() const;
    bool canSaveSenderAddress() const;
    void displayErrorAlert(const QString& message);
    void displayWarningAlert(const QString& message);

    // The folder the attachments are saved into: an application-modal folder panel unless a test installs
    // a chooser; an empty text means the panel was cancelled.
    using FolderChooser = QString (*)();
    static void setFolderChooser(FolderChooser chooser);
    // How an attachment or address-book entry is opened (a test installs a recorder); none restores the
    // desktop's opener. True when the file or address was handed to a program that shows it. It runs off
    // the window thread, since an opener may wait seconds for the desktop's verdict.
    using FileOpener = bool (*)(const QString& pathOrUrl);
    static void setFileOpener(FileOpener opener);

    // Widgets, for the window controller and the tests.
    QComboBox* senderComboBox() const { return oSenderComboBox; }
    QLineEdit* recipientsTextField() const { return oRecipientsTextField; }
    QLineEdit* subjectTextField() const { return oSubjectTextField; }
    QLineEdit* senderTextField() const { return oSenderTextField; }
    QTextEdit* messageTextView() const { return oMessageTextView; }
    QTableView* attachmentsTableView() const { return oAttachmentsTableView; }
    QAbstractButton* extractButton() const { return oExtractButton; }
    QAbstractButton* replyButton() const { return oReplyButton; }
    QAbstractButton* forwardButton() const { return oForwardButton; }
    QWidget* window() const;

signals:
    // The dirty flag or the attachment selection changed (the window's toolbar follows).
    void stateChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit MessageViewController(QWidget* root);
    void awakeFromNib();
    void connectButtons();
    void reloadSenderItems();
    void runAttachmentPicker(bool folders);

    JobRef mJob;
    bool mAttachmentsPaneHidden = false;   // the pane is out of the view
    bool mIsDirty = false;
    QWidget* mTopLevel = nullptr;          // the loaded layout (owned)
    QString mLastCompletionTypedString;
    QWidget* oCompleteView = nullptr;
    QWidget* oAttachmentsView = nullptr;
    QTableView* oAttachmentsTableView = nullptr;
    QTextEdit* oMessageTextView = nullptr;
    QLineEdit* oRecipientsTextField = nullptr;
    QLineEdit* oSubjectTextField = nullptr;
    QAbstractButton* oExtractButton = nullptr;
    QAbstractButton* oReplyButton = nullptr;
    QAbstractButton* oForwardButton = nullptr;
    QLineEdit* oSenderTextField = nullptr;
    QComboBox* oSenderComboBox = nullptr;
    QAbstractButton* oAddRecipientsButton = nullptr;

    AttachmentsTableModel* mAttachmentsModel = nullptr;
    quint64 mAttachmentsObserver = 0;
    quint64 mAccountsObserver = 0;
    bool mPopulating = false;
};
