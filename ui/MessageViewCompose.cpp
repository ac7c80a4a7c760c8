// The message view's creation, its fields, the checks before sending, the send under the progress
// window, the attachments pane and the recipients from the address picker.
#include "MessageViewController.h"

#include <QAbstractButton>
#include <QAbstractTableModel>
#include <QComboBox>
#include <QEvent>
#include <QFileDialog>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QTextEdit>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>

#include "AddressController.h"
#include "ClientDirWrapper.h"
#include "JobWrapper.h"
#include "ModelText.h"
#include "jobdirs.h"
#include "jobfiles.h"
#include "MainWindowController.h"
#include "NotificationHub.h"
#include "ProgressWindowController.h"
#include "accounts.h"
#include "client_main.h"
#include "helpers.h"
#include "layout_loader.h"
#include "localization.h"
#include "modal.h"

// Rows of the attachments table: one per attachment of the shown message.
class AttachmentsTableModel : public QAbstractTableModel {
public:
    // The controller is both QObject parent and data source. Columns come from two dynamic
    // properties on the table, so a layout can choose their order and headings. Without
    // "columnIdentifiers" the model falls back to name and size.
    AttachmentsTableModel(MessageViewController* controller, QTableView* table)
        : QAbstractTableModel(controller), mController(controller) {
        mIdentifiers = table->property("columnIdentifiers").toStringList();
        mTitles = table->property("columnTitles").toStringList();
        if (mIdentifiers.isEmpty()) mIdentifiers = {QStringLiteral("AttachmentName"), QStringLiteral("AttachmentSize")};
    }
    // Nothing is cached: the count is asked of the shown job on each call, so the model follows
    // the controller to another message. The view learns of a change only through reload(). A
    // valid parent gives 0 because the table is flat, with no children under a row.
    int rowCount(const QModelIndex& parent = QModelIndex()) const override {
        if (parent.isValid()) return 0;
        auto job = mController->messageJob();
        return job ? job->attachmentCount() : 0;
    }
    int columnCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : int(mIdentifiers.size());
    }
    // The row is checked against the job's present count, since the view may still ask for a row
    // it knew before attachments were removed. An unknown column identifier gives an empty cell.
    QVariant data(const QModelIndex& index, int role) const override {
        if (role != Qt::DisplayRole || !index.isValid() || index.column() >= mIdentifiers.size()) return {};
        auto job = mController->messageJob();
        if (!job || index.row() >= job->attachmentCount()) return {};
        const QString& id = mIdentifiers.at(index.column());
        if (id == QLatin1String("AttachmentName")) return job->attachmentNameAtIndex(index.row());
        if (id == QLatin1String("AttachmentSize")) {
            char text[64] = {};
            PrintFriendlyFileSize(job->attachmentSizeAtIndex(index.row()), text, sizeof text);
            return QString::fromUtf8(text);
        }
        return {};
    }
    // Titles may be fewer than identifiers. With identifiers {AttachmentName, AttachmentSize} and
    // one title, section 0 shows the localized title and section 1 the bare identifier
    // "AttachmentSize".
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0) return {};
        if (section < mTitles.size()) return Localized(mTitles.at(section));
        return section < mIdentifiers.size() ? QVariant(mIdentifiers.at(section)) : QVariant();
    }
    // A full reset, because the job reports that its attachments changed but not which rows. The
    // view drops its selection and current row with it.
    void reload() {
        beginResetModel();
        endResetModel();
    }

private:
    MessageViewController* mController;
    // The column identifiers in display order; data() picks the value by this name, not by column
    // number.
    QStringList mIdentifiers;
    QStringList mTitles;
};

namespace {

// The service takes at most this many recipients for one message.
constexpr int kMaxRecipients = 10;

// Keeps a text change made inside the change handler from running the handler again.
bool dontRecurse = false;

const char* const kResourceForkWarning =
    "At least one of the attached files contains Mac OS resource fork data. Resource fork data will not be "
    "included in the packaged Quarrybox archive. To preserve resource fork data, please create a ZIP or "
    "StuffIt archive and send that archive instead.";

QString TrimBlanksAndTabs(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (begin < end && blank(text.at(begin))) ++begin;
    while (end > begin && blank(text.at(end - 1))) --end;
    return text.mid(begin, end - begin);
}

// A window-modal question with "OK" (default, code 1) and "Cancel" (code 0); returns at once.
void ShowQuestionSheet(QWidget* parent, const QString& title, const QString& message, std::function<void(int)> didEnd) {
    // The box outlives this function and deletes itself when closed, so the caller gets its answer
    // only through didEnd.
    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    // The texts can hold what a user typed; as plain text, markup in them is shown and not
    // interpreted.
    box->setTextFormat(Qt::PlainText);
    box->setWindowTitle(title);
    box->setText(title);
    box->setInformativeText(message);
    MakeMessageBoxPlainText(box);
    FitMessageBoxToTitle(box);
    QPushButton* ok = box->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box->setDefaultButton(ok);
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    // The pressed button decides, not the dialog's result number. Closing the box with Escape does
    // not count as OK, so it arrives as 0. didEnd is moved into the connection and lives as long
    // as the box.
    QObject::connect(box, &QMessageBox::finished, box, [box, ok, didEnd = std::move(didEnd)](int) {
        if (didEnd) didEnd(box->clickedButton() == ok ? 1 : 0);
    });
    box->show();
}

// The search goes by object name and type together: a widget with the right name but another class
// also gives null. Hence the null checks before each use of an o... field.
template <typename T>
T* Outlet(QWidget* root, const char* name) {
    // Every layout connects only what it has; a missing one is not a fault here.
    return root ? root->findChild<T*>(QString::fromLatin1(name)) : nullptr;
}

}  // namespace

// --- Creation ----------------------------------------------------------------------------------------------------

MessageViewController* MessageViewController::initWithNibNamed(const QString& layoutName) {
    // A layout that doesn't exist and one that fails to load end the same way, with a line on
    // stderr and a null result that callers have to expect. On success awakeFromNib has already
    // run, so the controller comes back with its signals connected.
    QWidget* root = LayoutExists(layoutName) ? LoadLayoutNamed(layoutName) : nullptr;
    if (!root) {
        std::fprintf(stderr, "Can't locate MessageView nib file.\n");
        return nullptr;
    }
    auto* controller = new MessageViewController(root);
    controller->awakeFromNib();
    return controller;
}

MessageViewController* MessageViewController::initWithIncomingInterface() {
    return initWithNibNamed(QStringLiteral("MessageViewOutgoing"));
}

MessageViewController* MessageViewController::initWithOutgoingInterface() {
    return initWithNibNamed(QStringLiteral("MessageViewIncoming"));
}

MessageViewController* MessageViewController::init() { return initWithOutgoingInterface(); }

// Only looks the widgets up; models, signals and observers follow in awakeFromNib. The controller
// takes the root over and deletes it in its destructor.
MessageViewController::MessageViewController(QWidget* root) : mTopLevel(root) {
    oCompleteView = root;
    oAttachmentsView = Outlet<QWidget>(root, "oAttachmentsView");
    oAttachmentsTableView = Outlet<QTableView>(root, "oAttachmentsTableView");
    oMessageTextView = Outlet<QTextEdit>(root, "oMessageTextView");
    oRecipientsTextField = Outlet<QLineEdit>(root, "oRecipientsTextField");
    oSubjectTextField = Outlet<QLineEdit>(root, "oSubjectTextField");
    oExtractButton = Outlet<QAbstractButton>(root, "oExtractButton");
    oReplyButton = Outlet<QAbstractButton>(root, "oReplyButton");
    oForwardButton = Outlet<QAbstractButton>(root, "oForwardButton");
    oSenderTextField = Outlet<QLineEdit>(root, "oSenderTextField");
    oSenderComboBox = Outlet<QComboBox>(root, "oSenderComboBox");
    oAddRecipientsButton = Outlet<QAbstractButton>(root, "oAddRecipientsButton");
}

// The order matters. Observers go first, because their handlers hold a bare pointer to this
// controller. Then the table lets go of its model, which reads the job through the controller, and
// only after that are the job and the view released.
MessageViewController::~MessageViewController() {
    auto& hub = NotificationHub::defaultHub();
    // An id of 0 means that no observer is registered, as for the attachments when no message is
    // shown.
    for (quint64 id : {mAttachmentsObserver, mAccountsObserver}) {
        if (id) hub.removeObserver(id);
    }
    if (oAttachmentsTableView) oAttachmentsTableView->setModel(nullptr);
    mJob.reset();
    // The view may sit in a window or box of another controller; deleting it takes it out of there.
    if (mTopLevel) {
        mTopLevel->removeEventFilter(this);
        delete mTopLevel;
    }
}

void MessageViewController::awakeFromNib() {
    if (oMessageTextView) oMessageTextView->installEventFilter(this);
    mAccountsObserver = NotificationHub::defaultHub().addObserver(
        kAvailableAccountsChangedNote, nullptr, [this](const Notification&) { accountsChanged(); });

    if (oAttachmentsTableView) {
        mAttachmentsModel = new AttachmentsTableModel(this, oAttachmentsTableView);
        // The model has to be set before the lines below: setSectionResizeMode needs column 0 to
        // exist, and setModel gives the view a new selection model, so a connection made earlier
        // would watch the old one.
        oAttachmentsTableView->setModel(mAttachmentsModel);
        oAttachmentsTableView->verticalHeader()->setVisible(false);
        oAttachmentsTableView->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
        oAttachmentsTableView->horizontalHeader()->setStretchLastSection(false);
        oAttachmentsTableView->horizontalHeader()->setDefaultSectionSize(120);
        connect(oAttachmentsTableView, &QAbstractItemView::doubleClicked, this,
                [this](const QModelIndex& index) { handleAttachmentDoubleClick(index.row()); });
        // A selection change is passed on as stateChanged, so that whoever listens can renew what
        // depends on the selected attachments.
        connect(oAttachmentsTableView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                &MessageViewController::stateChanged);
    }
    updateAttachmentView();

    // None of the fields takes drops: files dropped on a message window go to the window.
    for (QWidget* field : std::initializer_list<QWidget*>{oMessageTextView, oRecipientsTextField, oSubjectTextField,
                                                          oSenderComboBox, oSenderTextField}) {
        if (field) field->setAcceptDrops(false);
    }
    // The line edit inside an editable combo box is a widget of its own and takes drops by itself,
    // so switching them off on the combo box isn't enough.
    if (oSenderComboBox && oSenderComboBox->lineEdit()) oSenderComboBox->lineEdit()->setAcceptDrops(false);

    for (QLineEdit* field : {oRecipientsTextField, oSubjectTextField}) {
        if (!field) continue;
        // textEdited comes only from the user's editing, not from setText, so filling these two
        // fields needs no guard. Code that changes them with setText must mark the message dirty
        // itself, as addRecipientAddresses does.
        connect(field, &QLineEdit::textEdited, this, [this, field] { controlTextDidChange(field); });
    }
    if (oSenderComboBox) {
        // editTextChanged fires for changes by code as well, so mPopulating has to hold it back
        // while the list or the fields are being filled. Choosing an account from the list also
        // arrives here and counts as an edit.
        connect(oSenderComboBox, &QComboBox::editTextChanged, this, [this] {
            if (!mPopulating) controlTextDidChange(oSenderComboBox);
        });
    }
    if (oMessageTextView) {
        // Like the combo box, the text view reports setPlainText as a change; without the
        // mPopulating check, merely showing a message would mark it as changed.
        connect(oMessageTextView, &QTextEdit::textChanged, this, [this] {
            if (!mPopulating) textDidChange();
        });
    }
    reloadSenderItems();
    connectButtons();
    // Without a message there is nothing to answer.
    if (oReplyButton) oReplyButton->setEnabled(false);
    if (oForwardButton) oForwardButton->setEnabled(false);
}

// The slots for adding recipients and saving attachments belong to this controller; the two answer
// buttons do nothing when there is no main window controller.
void MessageViewController::connectButtons() {
    if (oAddRecipientsButton) connect(oAddRecipientsButton, &QAbstractButton::clicked, this, &MessageViewController::showAddressBookPanel);
    if (oExtractButton) connect(oExtractButton, &QAbstractButton::clicked, this, &MessageViewController::saveSelectedAttachments);
    // Reply and forward go to the application, which acts on the focused message.
    if (oReplyButton) {
        connect(oReplyButton, &QAbstractButton::clicked, this, [] {
            if (auto* app = MainWindowController::sharedInstance()) app->replyToSelectedMessage();
        });
    }
    if (oForwardButton) {
        connect(oForwardButton, &QAbstractButton::clicked, this, [] {
            if (auto* app = MainWindowController::sharedInstance()) app->forwardSelectedMessage();
        });
    }
}

QWidget* MessageViewController::window() const { return oCompleteView ? oCompleteView->window() : nullptr; }

// Only reports a visible text view that was squeezed to height 0; the event goes on to its normal
// handling.
bool MessageViewController::eventFilter(QObject* watched, QEvent* event) {
    if (watched == oMessageTextView && event->type() == QEvent::Resize && oMessageTextView->height() == 0 &&
        oMessageTextView->isVisible()) {
        std::fprintf(stderr, "Text view went to zero!\n");
    }
    return QObject::eventFilter(watched, event);
}

// --- Showing a message ---------------------------------------------------------------------------------------

void MessageViewController::setMessageJob(JobRef job) {
    auto& hub = NotificationHub::defaultHub();
    // Must happen before mJob is replaced: the observer is tied to the old job's address, and
    // releasing that job could free the address for another one.
    if (mAttachmentsObserver) hub.removeObserver(mAttachmentsObserver);
    mAttachmentsObserver = 0;
    mJob = std::move(job);
    // Only a finished message can be answered: one still being written or still on its way leaves
    // both buttons off.
    const bool canAnswer = mJob && !mJob->isEditable() && !mJob->isTransferring();
    if (oReplyButton) oReplyButton->setEnabled(canAnswer);
    if (oForwardButton) oForwardButton->setEnabled(canAnswer);
    populateUIWithValuesFromJob();
    updateAttachmentView();
    if (mJob) {
        mAttachmentsObserver = hub.addObserver(kJobAttachmentsChangedNote, mJob.get(),
                                               [this](const Notification&) { attachmentsChanged(); });
    }
    emit stateChanged();
}

// --- Senders ----------------------------------------------------------------------------------------------------

namespace {
// The listed account with this e-mail, or none.
const AccountInfo* ListedSender(const QString& email) {
    AccountList* list = ClientDirWrapper::sharedInstance()->accounts();
    for (int i = 0; list && i < list->count && i < kMaxAccounts; ++i) {
        const AccountInfo* a = list->accounts[i];
        if (a && a->email && email == QString::fromUtf8(a->email)) return a;
    }
    return nullptr;
}
// An account the engine left out at start for want of its password: a message from it would only wait.
bool IsNotConnected(const AccountInfo* a) { return a && a->account && ClientIsAccountLeftOut(a->account) == 1; }
// The leading blank is part of the mark. SenderShown adds and SenderAddress removes this same
// string, so both have to go on using this one function.
QString NotConnectedMark() { return QLatin1Char(' ') + Localized("SenderNotConnectedMark"); }
// The sender list shows such an account with a mark; the message takes the address alone.
QString SenderShown(const QString& email) {
    return IsNotConnected(ListedSender(email)) ? email + NotConnectedMark() : email;
}
// Undoes SenderShown: an address followed by the mark comes back as the address alone, and text
// without the mark comes back unchanged. Text read from the combo box goes through here before it
// is compared or stored.
QString SenderAddress(const QString& shown) {
    const QString mark = NotConnectedMark();
    return shown.endsWith(mark) ? shown.left(shown.size() - mark.size()) : shown;
}
}  // namespace

// Copies the job into the fields; copyUIValuesToJob goes the other way. Without a job the fields
// are emptied.
void MessageViewController::populateUIWithValuesFromJob() {
    QString sender, recipients, subject, text;
    if (mJob) {
        sender = mJob->senderEmail();
        if (sender.isEmpty()) {
            // The first account the engine serves; the first listed one when it serves none.
            AccountList* list = ClientDirWrapper::sharedInstance()->accounts();
            // With accounts A (not connected) and B (connected), A is taken first as the fallback,
            // then B replaces it and ends the loop. If neither is connected, A stays. The default
            // is only shown here; the job gets it when the fields are copied back.
            for (int i = 0; list && i < list->count && i < kMaxAccounts; ++i) {
                const AccountInfo* a = list->accounts[i];
                if (!a || !a->email) continue;
                if (sender.isEmpty()) sender = QString::fromUtf8(a->email);
                if (!IsNotConnected(a)) {
                    sender = QString::fromUtf8(a->email);
                    break;
                }
            }
        }
        recipients = mJob->recipientsDescription();
        subject = mJob->messageSubject();
        text = mJob->messageText();
    }
    // Filling the fields is not an edit.
    mPopulating = true;
    if (oSenderTextField) oSenderTextField->setText(sender);
    if (oSenderComboBox) oSenderComboBox->setEditText(SenderShown(sender));
    if (oRecipientsTextField) oRecipientsTextField->setText(recipients);
    if (oSubjectTextField) oSubjectTextField->setText(subject);
    if (oMessageTextView) oMessageTextView->setPlainText(text);
    mPopulating = false;
}

void MessageViewController::setMessageEditable(bool editable) {
    if (oMessageTextView) {
        oMessageTextView->setReadOnly(!editable);
        // Has to follow setReadOnly, which sets interaction flags of its own. In the other order a
        // read-only message would lose selection by keyboard.
        oMessageTextView->setTextInteractionFlags(editable ? Qt::TextEditorInteraction : Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    }
    if (oRecipientsTextField) oRecipientsTextField->setReadOnly(!editable);
    // A combo box has no read-only state, so it is disabled as a whole.
    if (oSenderComboBox) oSenderComboBox->setEnabled(editable);
    if (oSubjectTextField) oSubjectTextField->setReadOnly(!editable);
    if (oAddRecipientsButton) oAddRecipientsButton->setEnabled(editable);
}

// A field that the layout lacks leaves the job's value alone. The sender is read from the combo
// box only, without the mark; the plain sender field is for display.
void MessageViewController::copyUIValuesToJob() {
    if (!mJob) return;
    if (oSenderComboBox) mJob->setSenderEmail(SenderAddress(oSenderComboBox->currentText()));
    if (oRecipientsTextField) mJob->setRecipientEmails(oRecipientsTextField->text());
    if (oSubjectTextField) mJob->setMessageSubject(oSubjectTextField->text());
    if (oMessageTextView) mJob->setMessageText(oMessageTextView->toPlainText());
}

// --- Validation ------------------------------------------------------------------------------------------------

namespace {
// An address is one word: a blank, line break, tab or other control or format character inside it could
// only break the request it goes into or name somebody else.
bool HoldsBlankOrControl(const QString& address) {
    // The blanks and tabs at the ends are already cut when this is called, so what it finds stands
    // inside the address or is of another kind, such as a line break or a no-break space at the
    // end.
    for (const QChar c : address)
        if (c.isSpace() || c.category() == QChar::Other_Control || c.category() == QChar::Other_Format) return true;
    return false;
}
}  // namespace

// No list means no valid sender. The match is exact, while the check against sending to oneself in
// checkValues ignores case.
bool MessageViewController::isValidSenderEmail(const QString& sender) const {
    AccountList* list = ClientDirWrapper::sharedInstance()->accounts();
    if (!list) return false;
    for (int i = 0; i < list->count && i < kMaxAccounts; ++i) {
        if (list->accounts[i] && list->accounts[i]->email && sender == QString::fromUtf8(list->accounts[i]->email)) return true;
    }
    return false;
}

// Checks the values without touching the fields or the job. The first error found ends the check,
// so a result holds an error or a warning but never both. The sender is checked before the
// recipients, because the last recipient check compares with it.
MessageViewController::Validation MessageViewController::checkValues(const QString& shownSender,
                                                                     const QString& recipients,
                                                                     const QString& subject) const {
    Validation result;
    const QString sender = SenderAddress(shownSender);
    if (!isValidSenderEmail(sender)) {
        result.error = Localized("Please choose a valid sender email from the list of registered accounts.");
        return result;
    }
    if (IsNotConnected(ListedSender(sender))) {
        // Filled by plain replacement: the address is the user's text, never a format.
        result.error = Localized("SenderNotConnectedText").replace(QLatin1String("%@"), sender);
        return result;
    }
    if (recipients.isEmpty()) {
        result.error = Localized("You must enter an address in the \"To:\" field before sending.");
        return result;
    }
    // Split where the message splits them when it takes the addresses (',' and ';'), so that what is
    // checked here is what is sent.
    QString separated = recipients;
    separated.replace(QLatin1Char(';'), QLatin1Char(','));
    const QStringList pieces = separated.split(QLatin1Char(','));
    // A part that is no address is named first: in "ten addresses," the fault is the empty part after
    // the last comma, not the count.
    for (const QString& piece : pieces) {
        const QString address = TrimBlanksAndTabs(piece);
        if (!IsValidEmailAddress(address.toUtf8().constData()) || HoldsBlankOrControl(address)) {
            QString text = Localized("Invalid recipient address: \"%@\", should be something like");
            // Filled by plain replacement: the address is the user's text, never a format.
            text.replace(QLatin1String("%@"), address);
            result.error = text + QStringLiteral(" 'someone@example.com', please try again!");
            return result;
        }
        // The message keeps each address with "/PC" after it in a record of kJobTextSize bytes; a longer
        // one would be cut into somebody else's.
        if (size_t(address.toUtf8().size()) + 3 >= kJobTextSize) {
            QString text = Localized("The recipient address \"%@\" is too long: an address can have at most 253 bytes.");
            text.replace(QLatin1String("%@"), address);
            result.error = text;
            return result;
        }
    }
    // Counts parts, not different people: the same address given twice counts twice. The number 10
    // is also written out in the message, so a change of kMaxRecipients needs a change of that
    // text.
    if (pieces.size() > kMaxRecipients) {
        result.error = Localized("A Quarrybox can go to at most 10 recipients at once. Please remove some of the "
                                 "addresses in the \"To:\" field, or send the files in more than one message.");
        return result;
    }
    for (const QString& piece : pieces) {
        // Whole addresses: "xalice@example.com" is somebody else, "Alice@Example.com" is the sender.
        if (QString::compare(TrimBlanksAndTabs(piece), sender, Qt::CaseInsensitive) == 0) {
            result.error = Localized("Sorry, you can't send a Quarrybox to yourself. Please enter another recipient.");
            return result;
        }
    }
    // The only finding the user may override. It comes last, so the question is asked only when
    // nothing else stands in the way.
    if (subject.isEmpty()) {
        result.warning = Localized("You haven't entered a subject. Press OK to continue sending anyway, or Cancel to abort.");
    }
    return result;
}

// True means send now. False means that an alert was put up, and this covers the warning too:
// there, the send goes on later from the answer to the question, not from the caller.
bool MessageViewController::validateUIValues() {
    // Nothing of a message whose text is over the letter's limit could be sent or kept, so it is
    // refused here, before the message is saved or packed.
    if (oMessageTextView) {
        const QByteArray subject = (oSubjectTextField ? oSubjectTextField->text() : QString()).toUtf8();
        const QByteArray body = oMessageTextView->toPlainText().toUtf8();
        if (!JobLetterFits(subject.constData(), body.constData())) {
            // The alert is answered later, when this controller may already be gone, so its
            // handler holds a guarded pointer and not this.
            QPointer<MessageViewController> self(this);
            ShowAlertSheet(window(), AlertStyle::Critical, Localized("Send Error"),
                           Localized("The message text is too long: a message can hold at most 16 MiB of text. "
                                     "Please shorten it, or send the text as an attached file."),
                           [self] {
                               if (self) self->fatalAlertDismissed();
                           });
            return false;
        }
    }
    const Validation v = checkValues(oSenderComboBox ? oSenderComboBox->currentText() : QString(),
                                     oRecipientsTextField ? oRecipientsTextField->text() : QString(),
                                     oSubjectTextField ? oSubjectTextField->text() : QString());
    QPointer<MessageViewController> self(this);
    if (!v.error.isEmpty()) {
        ShowAlertSheet(window(), AlertStyle::Critical, Localized("Send Error"), v.error, [self] {
            if (self) self->fatalAlertDismissed();
        });
        return false;
    }
    if (!v.warning.isEmpty()) {
        // With OK, sendWarningAlertDismissed sends without a second check; otherwise the same
        // question would come up again each time.
        ShowQuestionSheet(window(), Localized("Send Warning"), v.warning, [self](int code) {
            if (self) self->sendWarningAlertDismissed(code);
        });
        return false;
    }
    return true;
}

// --- Sending ----------------------------------------------------------------------------------------------------

void MessageViewController::sendMessage() {
    if (mJob && validateUIValues()) sendWithoutValidating();
}

void MessageViewController::sendWarningAlertDismissed(int returnCode) {
    // Both pointers are taken before the send, since afterwards even calling window() could touch
    // a deleted controller.
    QPointer<QWidget> win(window());
    QPointer<MessageViewController> self(this);
    if (returnCode == 1) sendWithoutValidating();
    // After a successful send the window has closed (and this controller may be gone).
    if (self && win && win->isVisible()) MakeKeyAndOrderFront(win);
}

void MessageViewController::fatalAlertDismissed() {
    if (QWidget* win = window()) MakeKeyAndOrderFront(win);
}

// Sends what the fields hold now, so it relies on validation having gone before. The order is:
// copy the fields, run the job, then report cancelling, failure or success.
void MessageViewController::sendWithoutValidating() {
    if (!mJob) return;
    copyUIValuesToJob();
    JobRef job = mJob;   // the send must finish even when the view lets go of its message meanwhile
    ProgressWindowController* p = ProgressWindowController::sharedInstance();
    // The operation takes job by reference and its result is used right here, so runOperation has
    // to finish before it returns. Without a progress window the job is sent directly, with no
    // progress shown and no way to cancel.
    const bool ok = p ? p->runOperation([&job](ProgressFunction progress, void* user) {
                            return job->sendJobNotifyingProgressFunction(progress, user);
                        }, [this] { progressPanelDidCancel(); })
                      : job->sendJobNotifyingProgressFunction(nullptr, nullptr);
    // Has to come before the general failure branch, since a cancelled send also returns false and
    // would otherwise be shown as an error.
    if (!ok && job->wasPackingCancelled()) {
        // The user's own choice is no error: a note says what became of the message.
        MainWindowController::showAlert(MainWindowController::AlertLevel::Note, Localized("Sending Cancelled"),
                                        job->jobLocation() == JOB_LOC_DRAFTS
                                            ? Localized("Nothing was sent; the message is kept in Drafts.")
                                            : Localized("Nothing was sent."));
        return;
    }
    if (!ok) {
        QString text = Localized("Send error: %@").replace(QLatin1String("%@"), job->jobError());
        // A failed send leaves the message where it was saved before packing: the user is told where.
        if (job->jobLocation() == JOB_LOC_DRAFTS)
            text += QLatin1Char(' ') + Localized("Nothing was sent; the message is kept in Drafts.");
        displayErrorAlert(text);
        return;
    }
    // Kept as the last step: observers may close the window and delete this controller while the
    // note is being posted, so nothing may use its members afterwards.
    NotificationHub::defaultHub().post(kMessageViewDidSendJob, this);
}

// Saves without validation, so a message with no recipient or an unknown sender can be kept. The
// fields are copied into the job even if writing then fails.
bool MessageViewController::saveMessage() {
    if (!mJob) return false;
    copyUIValuesToJob();
    if (!mJob->saveJobToDisk()) {
        // The changes stay marked as unsaved, so closing the window still asks instead of losing them.
        displayErrorAlert(mJob->jobError().isEmpty() ? Localized("Failed to save job info file for job.")
                                                     : mJob->jobError());
        return false;
    }
    setDirty(false);
    return true;
}

// --- Attachments pane -------------------------------------------------------------------------------------------

void MessageViewController::updateAttachmentView() {
    const int n = mJob ? mJob->attachmentCount() : 0;
    if (n == 0 && !mAttachmentsPaneHidden) {
        // The text takes the pane's place.
        if (oAttachmentsView) oAttachmentsView->setVisible(false);
        mAttachmentsPaneHidden = true;
    } else if (n > 0) {
        if (mAttachmentsPaneHidden) {
            if (oAttachmentsView) oAttachmentsView->setVisible(true);
            mAttachmentsPaneHidden = false;
        }
        if (mAttachmentsModel) mAttachmentsModel->reload();
    }
    if (n == 0 && mAttachmentsModel) mAttachmentsModel->reload();
    // Saving attachments is offered only for received messages that have some.
    if (oExtractButton) oExtractButton->setEnabled(mJob && mJob->isInboundMessage() && n > 0);
}

bool MessageViewController::isAttachmentsPaneShown() const { return !mAttachmentsPaneHidden; }

// Returns at once; the choice arrives in attachmentPickerClosed. In folder mode one directory can
// be chosen, in file mode several files.
void MessageViewController::runAttachmentPicker(bool folders) {
    auto* panel = new QFileDialog(window(), folders ? Localized("Add Folder") : Localized("Add File"), QDir::homePath());
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setFileMode(folders ? QFileDialog::Directory : QFileDialog::ExistingFiles);
    if (folders) panel->setOption(QFileDialog::ShowDirsOnly, true);
    panel->setWindowModality(Qt::WindowModal);
    QPointer<MessageViewController> self(this);
    // The panel is the context of the connection and is still alive when finished runs, so its
    // selection can be read there. Self is guarded because the view may go away first.
    connect(panel, &QFileDialog::finished, panel, [self, panel](int result) {
        if (self) self->attachmentPickerClosed(result == QDialog::Accepted ? 1 : 0, panel->selectedFiles());
    });
    panel->open();
}

void MessageViewController::attachFiles() { runAttachmentPicker(false); }
void MessageViewController::attachFolders() { runAttachmentPicker(true); }

// The pane is not updated here: that is left to attachmentsChanged, which runs when the job
// announces the change. The resource fork warning doesn't depend on the result, so it can follow
// an error alert.
void MessageViewController::attachmentPickerClosed(int returnCode, const QStringList& paths) {
    if (returnCode != 1 || paths.isEmpty() || !mJob) return;
    bool found = false;
    if (!mJob->addAttachmentsWithFullPaths(paths, &found)) {
        displayErrorAlert(QStringLiteral("Attachment error: %1").arg(mJob->jobError()));
    }
    if (found) displayWarningAlert(Localized(kResourceForkWarning));
}

// Gives the names as the job holds them, one for each row selected across all its columns. Rows
// beyond the job's present count are passed over, and without a job or table the list is empty.
QStringList MessageViewController::selectedAttachmentPaths() const {
    QStringList paths;
    if (!mJob || !oAttachmentsTableView || !oAttachmentsTableView->selectionModel()) return paths;
    for (const QModelIndex& index : oAttachmentsTableView->selectionModel()->selectedRows()) {
        if (index.row() < mJob->attachmentCount()) paths.append(mJob->attachmentNameAtIndex(index.row()));
    }
    return paths;
}

void MessageViewController::removeAttachments() {
    if (mJob && !mJob->removeAttachmentsWithFullPaths(selectedAttachmentPaths()))
        displayErrorAlert(QStringLiteral("Attachment error: %1").arg(mJob->jobError()));
    // Cleared whether or not the removal worked, so that the selection doesn't stay on a row
    // number that now belongs to another attachment.
    if (oAttachmentsTableView) oAttachmentsTableView->clearSelection();
}

// Runs only for notes from the shown job. Showing a message calls updateAttachmentView directly
// instead, so that alone doesn't mark it as changed.
void MessageViewController::attachmentsChanged() {
    updateAttachmentView();
    setDirty(true);
}

// --- Change tracking ------------------------------------------------------------------------------------------

void MessageViewController::setDirty(bool dirty) {
    const bool changed = mIsDirty != dirty;
    mIsDirty = dirty;
    if (changed) emit stateChanged();
}

void MessageViewController::controlTextDidChange(QObject* control) {
    // The flag is shared by all message views, not kept per controller. It has to be up before
    // setDirty, because listeners to stateChanged run inside that call and may change text again.
    if (dontRecurse) return;
    const bool before = dontRecurse;
    dontRecurse = true;
    setDirty(true);
    if (control && control == oSubjectTextField) {
        // The title is the subject as the message will keep it: one line, no tabs or control characters.
        if (QWidget* win = window(); win && win != oCompleteView)
            win->setWindowTitle(model_text::OneLine(oSubjectTextField->text()));
    }
    dontRecurse = before;
}

void MessageViewController::textDidChange() { setDirty(true); }

// Rebuilds the list at start and whenever the accounts change, and keeps what the user had
// entered.
void MessageViewController::reloadSenderItems() {
    if (!oSenderComboBox) return;
    // Fetched first: the first load announces the list, which brings us back here.
    AccountList* list = ClientDirWrapper::sharedInstance()->accounts();
    // Read before clear(), which empties the edit field, and reduced to the bare address.
    // SenderShown then decides afresh about the mark, so an account that has since been connected
    // loses it.
    const QString current = SenderAddress(oSenderComboBox->currentText());
    // The flag is not counted: a nested call would clear it on its way out and leave the rest of
    // this one unguarded. Nothing between here and the reset may lead back into this method.
    mPopulating = true;
    oSenderComboBox->clear();
    const int count = list ? std::min<int>(list->count, kMaxAccounts) : 0;
    for (int i = 0; i < count; ++i) {
        if (list->accounts[i] && list->accounts[i]->email)
            oSenderComboBox->addItem(SenderShown(QString::fromUtf8(list->accounts[i]->email)));
    }
    // Room for the whole list without scrolling; the 1 keeps the value positive when there are no
    // accounts.
    oSenderComboBox->setMaxVisibleItems(std::max(1, count));
    oSenderComboBox->setEditText(current.isEmpty() ? current : SenderShown(current));
    mPopulating = false;
}

void MessageViewController::accountsChanged() { reloadSenderItems(); }

// --- Recipients -------------------------------------------------------------------------------------------------

void MessageViewController::showAddressBookPanel() {
    AddressController* picker = AddressController::sharedInstance();
    if (!picker) return;
    // The call waits for the picker to close. No value means that nothing was chosen, and it is
    // passed on as null, which leaves the field alone just as an empty list does.
    const std::optional<QStringList> chosen = picker->selectAddressesInModalPanel();
    addRecipientAddresses(chosen ? &*chosen : nullptr);
}

void MessageViewController::addRecipientAddresses(const QStringList* addresses) {
    const QString joined = addresses ? addresses->join(QStringLiteral(", ")) : QString();
    if (joined.isEmpty() || !oRecipientsTextField) return;
    const QString old = oRecipientsTextField->text();
    oRecipientsTextField->setText(old.isEmpty() ? joined : old + QStringLiteral(", ") + joined);
    setDirty(true);
}

void MessageViewController::doEmailCompletionForEditor(QLineEdit* editor) {
    if (!editor) return;
    int location = editor->hasSelectedText() ? editor->selectionStart() : editor->cursorPosition();
    int length = editor->hasSelectedText() ? int(editor->selectedText().size()) : 0;
    QString typed = editor->text().left(location);
    bool comma = false;
    // A comma counts only when the text before the cursor is longer than the remembered one, so
    // deleting back to a comma doesn't accept anything. The comma is then taken out of the search
    // text and into the stretch to be replaced.
    if (mLastCompletionTypedString.size() < typed.size() && location > 0 && typed.at(location - 1) == QLatin1Char(',')) {
        comma = true;
        location -= 1;
        length += 1;
        typed = editor->text().left(location);
    }
    std::fprintf(stderr, "Matching user string %s\n", typed.toUtf8().constData());
    AddressController* book = AddressController::sharedInstance();
    const QString match = book ? book->knownEmailAddressWithPrefix(typed) : QString();
    const QString rest = match.isNull() ? QString() : match.mid(typed.size());
    if (comma) {
        if (!match.isNull()) {
            QString text = editor->text();
            text.replace(location, length, rest + QStringLiteral(", "));
            editor->setText(text);
            editor->setCursorPosition(int(location + rest.size() + 2));
            setLastCompletionTypedString(QString());
        }
        return;
    }
    if (!match.isNull()) {
        editor->insert(rest);
        // Selected from the old cursor position, so the part the user typed stays outside the
        // selection and survives the next key.
        editor->setSelection(location, int(rest.size()));
    }
    // Remembered even without a match, so that the next call can still see whether the text has
    // grown.
    setLastCompletionTypedString(typed);
}

// The class is declared in MessageViewController.h, which has no source of the same name.
#include "moc_MessageViewController.cpp"
