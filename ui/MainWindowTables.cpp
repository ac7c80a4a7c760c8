// The main window's three message tables: which one is shown, their rows and columns, the sort order,
// the refresh paths (engine counter, transfer timer, notifications), the read-only preview and the
// message windows opened from the tables.
#include "MainWindowController.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMainWindow>
#include <QStackedWidget>
#include <QTableView>
#include <QTimer>

#include <algorithm>

#include "ClientDirWrapper.h"
#include "JobWrapper.h"
#include "MailFolder.h"
#include "MailboxListController.h"
#include "MessageViewController.h"
#include "MessageWindowController.h"
#include "ProgressWindowController.h"
#include "UserAccount.h"
#include "client_globals.h"
#include "localization.h"

// The data source of one table: rows and cells come from the controller, so all three tables show the
// same display-order array through their own columns.
class DetailsTableModel : public QAbstractTableModel {
public:
    DetailsTableModel(MainWindowController* controller, QTableView* table)
        : QAbstractTableModel(controller), mController(controller), mTable(table) {
        mIdentifiers = table->property("columnIdentifiers").toStringList();
        mTitles = table->property("columnTitles").toStringList();
    }
    int rowCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : mController->numberOfRowsInTableView(mTable);
    }
    int columnCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : int(mIdentifiers.size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.column() >= mIdentifiers.size()) return {};
        if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
            return mController->tableViewObjectValue(mTable, mIdentifiers.at(index.column()), index.row());
        }
        if (role == Qt::FontRole) {
            return mController->rowIsBold(index.row()) ? mController->mBoldTableFont : mController->mStandardTableFont;
        }
        if (role == MainWindowController::kSortRole) {
            const QList<MainWindowController::JobRef>& jobs = mController->sortedJobsForSelectedMailbox();
            if (index.row() >= jobs.size()) return {};
            return MainWindowController::columnSortValue(*jobs.at(index.row()), mIdentifiers.at(index.column()));
        }
        return {};
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0) return {};
        if (section < mTitles.size()) return Localized(mTitles.at(section));
        if (section < mIdentifiers.size()) return mIdentifiers.at(section);
        return {};
    }
    QString identifierAt(int section) const {
        return section >= 0 && section < mIdentifiers.size() ? mIdentifiers.at(section) : QString();
    }
    // Same number of rows: the cells are redrawn in place (the once-a-second refresh of a transfer
    // folder keeps the scroll position); otherwise the rows are rebuilt.
    void reload() {
        const int rows = rowCount();
        if (rows == mShownRows && rows > 0 && !mIdentifiers.isEmpty()) {
            emit dataChanged(index(0, 0), index(rows - 1, int(mIdentifiers.size()) - 1));
            return;
        }
        beginResetModel();
        mShownRows = rows;
        endResetModel();
    }

private:
    int mShownRows = -1;
    MainWindowController* mController;
    QTableView* mTable;
    QStringList mIdentifiers;
    QStringList mTitles;
};

namespace {

int CompareTexts(const QString& a, const QString& b) {
    // Plain character order: case matters and digits are not read as numbers.
    const int c = QString::compare(a, b, Qt::CaseSensitive);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool IsSizeColumn(const QString& id) {
    return id == QLatin1String("ProcessedSizeColumn") || id == QLatin1String("TotalSizeColumn");
}

// What a selection is kept by across a refresh or a re-sort: rows move when messages come and go. Two
// messages never share it, so the row kept is the message picked and no other.
QString JobKey(const MainWindowController::JobRef& job) { return job ? job->messageKey() : QString(); }

}  // namespace

void MainWindowController::connectTable(QTableView* table) {
    auto* model = new DetailsTableModel(this, table);
    mTableModels.insert(table, model);
    table->setModel(model);
    table->setSortingEnabled(false);
    table->horizontalHeader()->setSortIndicatorShown(false);
    table->horizontalHeader()->setSectionsClickable(true);
    table->horizontalHeader()->setStretchLastSection(true);
    table->horizontalHeader()->setDefaultSectionSize(200);
    table->verticalHeader()->setVisible(false);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    connect(table->horizontalHeader(), &QHeaderView::sectionClicked, this,
            [this, table, model](int section) { tableViewDidClickTableColumn(table, model->identifierAt(section)); });
    connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this, table] {
        if (!mReloading) tableViewSelectionDidChange(table);
    });
    // The transfer table has no double action: messages in transfer never open a window.
    if (table != oTransferDetailsTable) {
        connect(table, &QAbstractItemView::doubleClicked, this,
                [this, table](const QModelIndex& index) { handleDetailsTableDoubleClick(table, index.row()); });
    }
}

void MainWindowController::selectDetailsTab(const QString& identifier, QTableView* table) {
    if (oDetailsTab) {
        if (QWidget* page = oDetailsTab->findChild<QWidget*>(identifier)) oDetailsTab->setCurrentWidget(page);
    }
    mCurrentDetailsTable = table;
}

QString MainWindowController::currentDetailsTabIdentifier() const {
    return oDetailsTab && oDetailsTab->currentWidget() ? oDetailsTab->currentWidget()->objectName() : QString();
}

QString MainWindowController::mailboxCountText() const {
    return oMailboxCountTextField ? oMailboxCountTextField->text() : QString();
}

MessageWindowController* MainWindowController::messageWindowForKey(const QString& messageKey) const {
    return mMessageWindows.value(messageKey, nullptr);
}

// --- Refresh paths ---------------------------------------------------------------------------------------------

void MainWindowController::checkForClientUpdateFlag() {
    // A packing or unpacking pass runs the event loop at each progress call: a refresh from inside it
    // would rebuild the tables under the operation. The counter keeps its value until the pass ends.
    if (ProgressWindowController::isAnyOperationRunning()) return;
    // One exchange: an increase that lands during the refresh is seen on the next tick, never lost.
    if (gMsgNumChanged.exchange(0) > 0) updateAllMailFolders();
}

void MainWindowController::updateTransferStatus() {
    if (!oMailboxListController || ProgressWindowController::isAnyOperationRunning()) return;
    auto folder = oMailboxListController->selectedMailFolder();
    if (folder && folder->isTransferFolder()) reloadDetailsTable();
}

namespace {

// The folders the outline shows and the ones the account list now describes: same accounts (e-mail and
// identifier, in order) with the same folders, and Drafts present in both or in neither.
bool SameFolderSet(const std::vector<MailboxListController::AccountRef>& shown,
                   const std::vector<std::shared_ptr<UserAccount>>& listed, const MailFolder* shownDrafts,
                   const MailFolder* listedDrafts) {
    if (shown.size() != listed.size() || !shownDrafts != !listedDrafts) return false;
    auto sameFolder = [](const MailFolder& a, const MailFolder& b) {
        return a.folderName() == b.folderName() && a.folderType() == b.folderType() &&
               a.accountName() == b.accountName();
    };
    if (shownDrafts && !sameFolder(*shownDrafts, *listedDrafts)) return false;
    for (size_t i = 0; i < shown.size(); ++i) {
        const UserAccount& a = *shown[i];
        const UserAccount& b = *listed[i];
        if (a.accountEmail() != b.accountEmail() || a.accountID() != b.accountID()) return false;
        const auto& fa = a.accountFolders();
        const auto& fb = b.accountFolders();
        if (fa.size() != fb.size()) return false;
        for (size_t k = 0; k < fa.size(); ++k)
            if (!sameFolder(*fa[k], *fb[k])) return false;
    }
    return true;
}

}  // namespace

void MainWindowController::updateAllMailFolders() {
    if (!oMailboxListController) return;
    // The folders stay the objects they are and each reads again only what changed on disk, so a
    // refresh never holds a second copy of a folder and costs little when one message moved. A change of
    // the accounts or their folders still rebuilds the whole outline.
    const auto listed = ClientDirWrapper::sharedInstance()->userAccounts();
    const auto listedDrafts = MailFolder::sharedDraftsFolder();
    const auto& shown = oMailboxListController->cachedAccounts();
    const auto& shownDrafts = oMailboxListController->cachedDraftsFolder();
    if (!SameFolderSet(shown, listed, shownDrafts.get(), listedDrafts.get())) {
        oMailboxListController->refreshFolders();
    } else {
        bool changed = false;
        if (shownDrafts && shownDrafts->refresh()) changed = true;
        for (const auto& account : shown)
            for (const auto& folder : account->accountFolders())
                if (folder->refresh()) changed = true;
        if (changed) oMailboxListController->reloadDataPreservingSelection();
    }
    updateMessageCountString();
}

void MainWindowController::jobWasSaved() { updateAllMailFolders(); }

void MainWindowController::mailboxDataChanged() {
    reloadDetailsTable();
    updateMessageCountString();
}

void MainWindowController::mailboxSelectionChanged() {
    auto folder = oMailboxListController ? oMailboxListController->selectedMailFolder() : nullptr;
    if (folder && folder->isTransferFolder()) {
        selectDetailsTab(QStringLiteral("TransferStatusView"), oTransferDetailsTable);
    } else if (folder && folder->isIncomingFolder()) {
        selectDetailsTab(QStringLiteral("IncomingItemsView"), oIncomingDetailsTable);
    } else {
        selectDetailsTab(QStringLiteral("OutgoingItemsView"), oOutgoingDetailsTable);
    }
    // Another folder starts without a selected row, so no message of it is shown (and marked read)
    // that the user did not pick; a refresh of the same folder keeps the row.
    const QString folderKey = folder ? folder->accountName() + QLatin1Char('/') + folder->folderType() : QString();
    const bool otherFolder = folderKey != mSelectedFolderKey;
    mSelectedFolderKey = folderKey;
    if (otherFolder && mCurrentDetailsTable && mCurrentDetailsTable->selectionModel()) {
        mReloading = true;
        mCurrentDetailsTable->selectionModel()->clearSelection();
        mReloading = false;
    }
    reloadDetailsTable();
    syncMessageViewWithSelectedJob();
    updateMessageCountString();
}

void MainWindowController::reloadDetailsTable() {
    QTableView* table = mCurrentDetailsTable;
    DetailsTableModel* model = table ? mTableModels.value(table, nullptr) : nullptr;
    // A reload keeps the selected message, wherever the new order puts it: a message that arrives or goes
    // shifts the rows, and the row number would then point at a message the user never picked (which
    // the preview would show and mark read).
    const QString selectedKey = model ? JobKey(tableViewSelectedJob(table)) : QString();
    const QModelIndexList before = model && table->selectionModel() ? table->selectionModel()->selectedRows() : QModelIndexList();
    const int rowBefore = before.isEmpty() ? -1 : before.first().row();
    setSortedJobsForSelectedMailbox({}, false);
    if (!model) return;
    mReloading = true;
    model->reload();
    int row = -1;
    if (!selectedKey.isEmpty()) {
        const QList<JobRef>& jobs = sortedJobsForSelectedMailbox();
        for (int i = 0; i < jobs.size(); ++i) {
            if (JobKey(jobs.at(i)) == selectedKey) {
                row = i;
                break;
            }
        }
    }
    if (row >= 0) {
        table->selectionModel()->select(model->index(row, 0),
                                        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        // A picked message that moved stays in sight wherever the new order put it; one that kept its
        // row leaves the view where the user scrolled it (the transfer folder reloads every second).
        if (row != rowBefore) table->scrollTo(model->index(row, 0));
    } else {
        table->selectionModel()->clearSelection();
    }
    mReloading = false;
    // The picked message is gone: the preview lets go of it instead of showing another one.
    if (!selectedKey.isEmpty() && row < 0) tableViewSelectionDidChange(table);
}

void MainWindowController::updateMessageCountString() {
    int total = 0;
    int unread = 0;
    if (oMailboxListController) {
        if (auto folder = oMailboxListController->selectedMailFolder()) {
            total = folder->totalMessageCount();
            unread = folder->unreadMessageCount();
        }
    }
    QString text = total == 1 ? Localized("1 Message") : Localized("%d Messages").replace(QLatin1String("%d"), QString::number(total));
    if (unread > 0) text += Localized(", %d Unread").replace(QLatin1String("%d"), QString::number(unread));
    if (oMailboxCountTextField) oMailboxCountTextField->setText(text);
}

// --- Display order -------------------------------------------------------------------------------------------

const QList<MainWindowController::JobRef>& MainWindowController::sortedJobsForSelectedMailbox() {
    if (!mSortedJobsHeld && mNibDidLoad) {
        QList<JobRef> jobs;
        if (oMailboxListController) {
            if (auto folder = oMailboxListController->selectedMailFolder()) {
                for (const auto& job : folder->jobWrappers()) {
                    if (job) jobs.append(job);
                }
            }
        }
        // Each message's sort value is worked out once, not at every comparison: a big folder makes
        // hundreds of thousands of them.
        const QString id = messageSortingIdentifier();
        std::vector<SortEntry> keyed;
        keyed.reserve(size_t(jobs.size()));
        for (const JobRef& job : std::as_const(jobs)) {
            keyed.push_back(SortEntryFor(*job, id));
            keyed.back().job = job;
        }
        const bool reversed = isMessageSortingReversed();
        std::stable_sort(keyed.begin(), keyed.end(), [reversed](const SortEntry& a, const SortEntry& b) {
            const int c = CompareSortEntries(a, b);
            return (reversed ? -c : c) < 0;
        });
        for (qsizetype i = 0; i < jobs.size(); ++i) jobs[i] = std::move(keyed[size_t(i)].job);
        const bool any = !jobs.isEmpty();
        setSortedJobsForSelectedMailbox(std::move(jobs), any);
    }
    return mSortedJobsForSelectedMailbox;
}

void MainWindowController::setSortedJobsForSelectedMailbox(QList<JobRef> jobs, bool held) {
    mSortedJobsForSelectedMailbox = std::move(jobs);
    mSortedJobsHeld = held;
}

void MainWindowController::setMessageSortingIdentifier(const QString& identifier) {
    if (identifier == mMessageSortingIdentifier) {
        mIsMessageSortingReversed = !mIsMessageSortingReversed;
    } else {
        mMessageSortingIdentifier = identifier;
    }
}

QString MainWindowController::columnValue(const JobWrapper& job, const QString& id) {
    if (id == QLatin1String("ToColumn")) return job.recipientsDescription();
    if (id == QLatin1String("FromColumn")) return job.senderEmail();
    if (id == QLatin1String("DateColumn")) return QLocale().toString(job.lastModifiedDate(), QLocale::ShortFormat);
    if (id == QLatin1String("SubjectColumn")) return job.messageSubject();
    if (id == QLatin1String("ProcessedSizeColumn")) return job.processedSizeDescription();
    if (id == QLatin1String("TotalSizeColumn")) return job.totalSizeDescription();
    return QStringLiteral("Unknown Column");
}

qint64 MainWindowController::sizeTextValue(const QString& text) {
    // The size texts are digits grouped by commas; anything else ("???" while the engine holds no record
    // of the message) is no size and sorts before every size.
    qint64 value = 0;
    bool digits = false;
    for (const QChar c : text) {
        if (c == QLatin1Char(',')) continue;
        if (c < QLatin1Char('0') || c > QLatin1Char('9') || value > (qint64(1) << 40)) return -1;
        value = value * 10 + (c.unicode() - '0');
        digits = true;
    }
    return digits ? value : -1;
}

QVariant MainWindowController::columnSortValue(const JobWrapper& job, const QString& id) {
    if (id == QLatin1String("DateColumn")) return job.lastModifiedDate();
    if (IsSizeColumn(id)) return sizeTextValue(columnValue(job, id));
    if (id == QLatin1String("ToColumn") || id == QLatin1String("FromColumn") || id == QLatin1String("SubjectColumn"))
        return columnValue(job, id);
    return {};
}

MainWindowController::SortEntry MainWindowController::SortEntryFor(const JobWrapper& job, const QString& id) {
    SortEntry e;
    if (id == QLatin1String("DateColumn")) {
        e.kind = SortEntry::Number;
        e.number = job.lastModifiedMSecsSinceEpoch();
    } else if (IsSizeColumn(id)) {
        e.kind = SortEntry::Number;
        e.number = sizeTextValue(columnValue(job, id));
    } else if (id == QLatin1String("ToColumn") || id == QLatin1String("FromColumn") ||
               id == QLatin1String("SubjectColumn")) {
        e.kind = SortEntry::Text;
        e.text = columnValue(job, id);
    }
    return e;
}

int MainWindowController::CompareSortEntries(const SortEntry& a, const SortEntry& b) {
    if (a.kind == SortEntry::Number) return a.number < b.number ? -1 : (b.number < a.number ? 1 : 0);
    if (a.kind == SortEntry::Text) return CompareTexts(a.text, b.text);
    return 0;
}

int MainWindowController::SortMessages(const JobWrapper& a, const JobWrapper& b, const MainWindowController& controller) {
    const QString id = controller.messageSortingIdentifier();
    const int result = CompareSortEntries(SortEntryFor(a, id), SortEntryFor(b, id));
    return controller.isMessageSortingReversed() ? -result : result;
}

void MainWindowController::tableViewDidClickTableColumn(QTableView* table, const QString& columnIdentifier) {
    Q_UNUSED(table);
    setMessageSortingIdentifier(columnIdentifier);
    // The reload keeps the selected message selected in its new row.
    reloadDetailsTable();
}

// --- Rows --------------------------------------------------------------------------------------------------------

int MainWindowController::numberOfRowsInTableView(QTableView* table) {
    Q_UNUSED(table);
    return int(sortedJobsForSelectedMailbox().size());
}

QString MainWindowController::tableViewObjectValue(QTableView* table, const QString& columnIdentifier, int row) {
    Q_UNUSED(table);
    const QList<JobRef>& jobs = sortedJobsForSelectedMailbox();
    if (row < 0 || row >= jobs.size()) return QString();
    return columnValue(*jobs.at(row), columnIdentifier);
}

bool MainWindowController::rowIsBold(int row) {
    const QList<JobRef>& jobs = sortedJobsForSelectedMailbox();
    return row >= 0 && row < jobs.size() && !jobs.at(row)->isMarkedAsRead();
}

MainWindowController::JobRef MainWindowController::tableViewSelectedJob(QTableView* table) {
    if (!table || !mNibDidLoad || !table->selectionModel()) return nullptr;
    const QModelIndexList rows = table->selectionModel()->selectedRows();
    if (rows.isEmpty()) return nullptr;
    const int row = rows.first().row();
    const QList<JobRef>& jobs = sortedJobsForSelectedMailbox();
    if (row < 0 || row >= jobs.size()) return nullptr;
    return jobs.at(row);
}

void MainWindowController::tableViewSelectionDidChange(QTableView* table) {
    if (table != mCurrentDetailsTable) return;
    syncMessageViewWithSelectedJob();
}

void MainWindowController::syncMessageViewWithSelectedJob() {
    JobRef job = tableViewSelectedJob(mCurrentDetailsTable);
    if (mMessageController) mMessageController->setMessageJob(job);
    if (job && !job->isMarkedAsRead()) {
        job->markAsRead();
        if (job->isMarkedAsRead()) {
            reloadDetailsTable();
            if (oMailboxListController) oMailboxListController->reloadDataForFolder(oMailboxListController->selectedMailFolder());
        }
    }
    validateMenus();
}

// --- Message windows -------------------------------------------------------------------------------------------

void MainWindowController::createOrOpenMessageWindowForJob(const JobRef& job) {
    if (!job) return;
    const QString key = job->messageKey();
    if (MessageWindowController* open = mMessageWindows.value(key, nullptr)) {
        open->showWindow();
        return;
    }
    MessageWindowController* controller = MessageWindowController::windowControllerForJob(job);
    if (!controller) return;
    connect(controller, &MessageWindowController::closeWasCancelled, this, [this] { mQuitPending = false; });
    controller->showWindow();
    mMessageWindows.insert(key, controller);
}

void MainWindowController::messageWindowWillClose(MessageWindowController* closing) {
    if (!closing) return;
    // Found by the window itself, not by its message: a message sent from its window has moved to
    // another folder by the time the window closes.
    const auto it = std::find(mMessageWindows.begin(), mMessageWindows.end(), closing);
    if (it == mMessageWindows.end()) return;
    mMessageWindows.erase(it);
    // Kept alive until the close event has been handled.
    closing->deleteLater();
    // A quit that waited for this window's answer carries on once the close is over.
    if (mQuitPending) {
        QTimer::singleShot(0, this, [this] {
            if (mQuitPending) (void)terminate();
        });
    }
}

void MainWindowController::handleDetailsTableDoubleClick(QTableView* table, int clickedRow) {
    if (clickedRow < 0) return;
    JobRef job = tableViewSelectedJob(table);
    if (job && !job->isTransferring()) createOrOpenMessageWindowForJob(job);
}

MessageViewController* MainWindowController::userFocusedMessageViewController() {
    QWidget* key = QApplication::activeWindow();
    if (mWindow && key == mWindow.get()) return mMessageController;
    for (MessageWindowController* w : std::as_const(mMessageWindows)) {
        if (w && w->isWindowLoaded() && w->window() == key) return w->messageController();
    }
    return nullptr;
}

MainWindowController::JobRef MainWindowController::userFocusedJob() {
    MessageViewController* view = userFocusedMessageViewController();
    return view ? view->messageJob() : nullptr;
}

void MainWindowController::replyToSelectedMessage() {
    if (JobRef job = userFocusedJob()) createOrOpenMessageWindowForJob(JobRef(job->replyingJob()));
}

void MainWindowController::forwardSelectedMessage() {
    if (JobRef job = userFocusedJob()) createOrOpenMessageWindowForJob(JobRef(job->forwardingJob()));
}

void MainWindowController::createOutgoingMessageWithAttachments(const QStringList& paths) {
    JobRef job(JobWrapper::emptyOutgoingJob());
    if (!job) return;
    bool foundResourceForks = false;
    if (!job->addAttachmentsWithFullPaths(paths, &foundResourceForks)) {
        displayErrorAlert(QStringLiteral("Attachment error: %1").arg(job->jobError()));
        // Files that were refused one by one leave the others attached: the message opens with them.
        if (job->attachmentCount() == 0) {
            job->deleteJobFromDisk();
            return;
        }
    }
    if (foundResourceForks) {
        displayWarningAlert(Localized(
            "At least one of the attached files contains Mac OS resource fork data. Resource fork data will not be "
            "included in the packaged Quarrybox archive. To preserve resource fork data, please create a ZIP or "
            "StuffIt archive and send that archive instead."));
    }
    createOrOpenMessageWindowForJob(job);
}
