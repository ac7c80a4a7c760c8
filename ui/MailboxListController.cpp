/*
 * Shows the mail folders as a tree: the drafts folder first, when there is one, then the accounts
 * with their folders below them. The controller caches accounts and folders and answers questions
 * about items; the outline model turns Qt's indexes into such questions, and the cell paints a
 * folder's icon before its name. Indexes carry raw pointers to the cached objects, so once the
 * model is in use the caches are replaced only between beginReset and endReset. A reset loses
 * expansion and selection, which the reload methods then restore, the selection by its visible
 * row. Other parts learn of changes through posted notifications.
 */
#include "MailboxListController.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QStyle>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QPainter>
#include <QTreeView>
#include <cmath>
#include <cstdio>

#include "ClientDirWrapper.h"
#include "MailFolder.h"
#include "UserAccount.h"

namespace {
constexpr double kImageMargin = 3.0;
constexpr int kIconSize = 16;
}  // namespace

// Presents the controller's items to the tree view; every answer comes from the controller.
class MailboxOutlineModel final : public QAbstractItemModel {
public:
    explicit MailboxOutlineModel(MailboxListController* c) : QAbstractItemModel(c), mC(c) {}

    QModelIndex index(int row, int column, const QModelIndex& parent) const override {
        if (column != 0) return {};
        // childOfItem answers null for a row out of range, which becomes an invalid index here.
        QObject* item = mC->childOfItem(row, itemFor(parent));
        return item ? createIndex(row, 0, item) : QModelIndex();
    }
    QModelIndex parent(const QModelIndex& child) const override {
        // Accounts fail this cast and are top-level items. A folder found in no account, such as
        // the drafts folder, ends below with an invalid index too, which Qt reads as top level.
        auto* folder = qobject_cast<MailFolder*>(itemFor(child));
        if (!folder) return {};
        for (size_t i = 0; i < mC->mCachedAccounts.size(); ++i) {
            // The account's row must match childOfItem: with a drafts folder at row 0, account 0
            // is at row 1; without one it is at row 0.
            UserAccount* a = mC->mCachedAccounts[i].get();
            for (const auto& f : a->accountFolders())
                if (f.get() == folder) return createIndex(int(i) + (mC->mCachedDraftsFolder ? 1 : 0), 0, a);
        }
        return {};
    }
    int rowCount(const QModelIndex& parent) const override {
        if (parent.isValid() && parent.column() != 0) return 0;
        return mC->numberOfChildrenOfItem(itemFor(parent));
    }
    int columnCount(const QModelIndex&) const override { return 1; }
    bool hasChildren(const QModelIndex& parent) const override {
        // An account counts as expandable by its type, so it reports children even while it has no
        // folders and rowCount answers 0.
        return !parent.isValid() || mC->isItemExpandable(itemFor(parent));
    }
    QVariant data(const QModelIndex& index, int role) const override {
        // Only the text is given out here; icons do not come through the decoration role but
        // through the cell's image source.
        if (!index.isValid() || role != Qt::DisplayRole) return {};
        return mC->objectValueForItem(itemFor(index));
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        if (!index.isValid()) return Qt::NoItemFlags;
        // Accounts stay enabled though they cannot be selected, so that the user can still open
        // and close them.
        Qt::ItemFlags f = Qt::ItemIsEnabled;
        if (mC->shouldSelectItem(itemFor(index))) f |= Qt::ItemIsSelectable;
        return f;
    }
    static QObject* itemFor(const QModelIndex& i) {
        // An invalid index is the invisible root and gives null, which the controller's item
        // methods take to mean the top level. A valid index is usable only while the caches keep
        // its object alive.
        return i.isValid() ? static_cast<QObject*>(i.internalPointer()) : nullptr;
    }
    // Qt's reset methods are protected; these two open them to the controller, which must call
    // them in pairs.
    void beginReset() { beginResetModel(); }
    void endReset() { endResetModel(); }

private:
    MailboxListController* mC;
};

// ---- ImageAndTextCell ---------------------------------------------------------------------------------------

void ImageAndTextCell::setImage(const QPixmap& image) {
    if (image.cacheKey() == mImage.cacheKey()) return;
    mImage = image;
}

QRectF ImageAndTextCell::imageFrameForCellFrame(const QRectF& f) const {
    if (mImage.isNull()) return {};
    const QSizeF s = mImage.deviceIndependentSize();
    // Rounding up keeps the image on a whole pixel: a 16-high image in a 21-high cell gets the
    // offset ceil(2.5) = 3. An image higher than the cell gets a negative offset or none.
    return QRectF(f.x() + kImageMargin, f.y() + std::ceil((f.height() - s.height()) / 2), s.width(), s.height());
}

QRectF ImageAndTextCell::textFrameForCellFrame(const QRectF& f) const {
    // The text starts where the image ends: a 16-wide image takes 3 + 16 = 19, which leaves 81 of
    // a cell 100 wide. Without an image only the margin of 3 is taken, and a cell narrower than
    // the slice gives width 0, not a negative one.
    const double slice = (mImage.isNull() ? 0.0 : mImage.deviceIndependentSize().width()) + kImageMargin;
    return QRectF(f.x() + slice, f.y(), std::max(0.0, f.width() - slice), f.height());
}

QSizeF ImageAndTextCell::cellSize(const QSizeF& textCellSize) const {
    // Adds the same slice that textFrameForCellFrame takes away, so the text keeps its full width.
    const double w = mImage.isNull() ? 0.0 : mImage.deviceIndependentSize().width();
    return QSizeF(textCellSize.width() + w + kImageMargin, textCellSize.height());
}

void ImageAndTextCell::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // One cell object serves all rows and Qt's paint is const, so the row's image has to be put
    // into the shared member before anything is measured or drawn.
    auto* self = const_cast<ImageAndTextCell*>(this);
    self->setImage(mImageSource ? mImageSource(index) : QPixmap());
    if (mImage.isNull()) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    QStyleOptionViewItem opt(option);
    // Fills the copy with the row's text and state; the option handed in carries only what the
    // view knows.
    initStyleOption(&opt, index);
    const QWidget* widget = opt.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    // The selection or background runs under the image slice too; only the text moves right.
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, widget);
    const QRectF cell(option.rect);
    const QSizeF s = mImage.deviceIndependentSize();
    const QPointF origin(cell.x() + kImageMargin, cell.y() + std::ceil((cell.height() - s.height()) / 2));
    painter->drawPixmap(origin, mImage);
    QStyleOptionViewItem textOption(opt);
    textOption.rect = textFrameForCellFrame(cell).toRect();
    style->drawControl(QStyle::CE_ItemViewItem, &textOption, painter, widget);
}

QSize ImageAndTextCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    auto* self = const_cast<ImageAndTextCell*>(this);
    // The width depends on this row's icon, so the image left by the previous row must be replaced
    // first.
    self->setImage(mImageSource ? mImageSource(index) : QPixmap());
    return cellSize(QStyledItemDelegate::sizeHint(option, index)).toSize();
}

void ImageAndTextCell::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                            const QModelIndex& index) const {
    QStyleOptionViewItem o(option);
    o.rect = textFrameForCellFrame(QRectF(option.rect)).toRect();
    QStyledItemDelegate::updateEditorGeometry(editor, o, index);
}

// ---- MailboxListController ----------------------------------------------------------------------------------

MailboxListController::MailboxListController(QObject* parent) : QObject(parent) {
    mModel = new MailboxOutlineModel(this);
    // No view is attached yet, so the caches can be filled without a reset.
    mCachedAccounts = ClientDirWrapper::sharedInstance()->userAccounts();
    mCachedDraftsFolder = MailFolder::sharedDraftsFolder();
}

MailboxListController::~MailboxListController() {
    // The model is a child of this object and is deleted after this body, so a view still showing
    // it has to let go of it first. A view that was given another model is left alone.
    if (oMailboxOutlineView && oMailboxOutlineView->model() == mModel) oMailboxOutlineView->setModel(nullptr);
}

void MailboxListController::awakeFromNib(QTreeView* outline) {
    oMailboxOutlineView = outline;
    if (oMailboxOutlineView) {
        mCell = new ImageAndTextCell(this);
        mCell->setImageSource([this](const QModelIndex& i) { return imageForItem(MailboxOutlineModel::itemFor(i)); });
        oMailboxOutlineView->setModel(mModel);
        oMailboxOutlineView->setItemDelegateForColumn(0, mCell);
        oMailboxOutlineView->setSelectionMode(QAbstractItemView::SingleSelection);
        oMailboxOutlineView->setHeaderHidden(true);
        // Must follow setModel, which gives the view a new selection model; a connection made
        // earlier would listen to the old one.
        connect(oMailboxOutlineView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                &MailboxListController::outlineViewSelectionDidChange);
        connect(oMailboxOutlineView, &QTreeView::expanded, this,
                [this](const QModelIndex& i) { outlineViewItemDidExpand(MailboxOutlineModel::itemFor(i)); });
        connect(oMailboxOutlineView, &QTreeView::collapsed, this,
                [this](const QModelIndex& i) { outlineViewItemDidCollapse(MailboxOutlineModel::itemFor(i)); });
    }
    mModel->beginReset();
    mCachedDraftsFolder = MailFolder::sharedDraftsFolder();
    mModel->endReset();
    // The first fill is done directly; the observer set up next repeats it whenever the accounts
    // change.
    availableAccountsChanged();
    mAccountsObserver = ScopedObserver(QString::fromLatin1(kAvailableAccountsChangedNote), nullptr,
                                       [this](const Notification&) { availableAccountsChanged(); });
}

void MailboxListController::availableAccountsChanged() {
    mModel->beginReset();
    mCachedAccounts = ClientDirWrapper::sharedInstance()->userAccounts();
    mModel->endReset();
    expandAllExpandableItems();
    // A reset clears the selection without Qt's selectionChanged signal, so listeners have to be
    // told here.
    post(kMailboxListSelectionChangedNote);
}

// Swaps the data only: expansion, selection and notifications are left to the caller.
void MailboxListController::setCachedAccounts(std::vector<AccountRef> accounts) {
    mModel->beginReset();
    mCachedAccounts = std::move(accounts);
    mModel->endReset();
}

void MailboxListController::setCachedDraftsFolder(FolderRef folder) {
    mModel->beginReset();
    mCachedDraftsFolder = std::move(folder);
    mModel->endReset();
}

MailboxListController::FolderRef MailboxListController::selectedMailFolder() const {
    const int row = selectedRow();
    if (row < 0) return nullptr;
    // The view knows only a raw pointer. It is compared with the cached folders to find the shared
    // reference, so the caller gets a folder it can hold on to. An account or an empty selection
    // gives null.
    const QObject* item = itemAtRow(row);
    if (mCachedDraftsFolder && item == mCachedDraftsFolder.get()) return mCachedDraftsFolder;
    for (const auto& a : mCachedAccounts)
        for (const auto& f : a->accountFolders())
            if (f.get() == item) return f;
    return nullptr;
}

void MailboxListController::reloadKeepingRow(const std::function<void()>& replaceData) {
    // Read before the reset, which clears it. The position is kept, not the folder: with row 4
    // selected and one row removed above it, the folder that was at row 5 is selected afterwards.
    const int row = selectedRow();
    // The view's indexes point at the objects about to be replaced, so the reset brackets the swap.
    mModel->beginReset();
    if (replaceData) replaceData();
    mModel->endReset();
    // Must come before the row is looked up, because rows count visible items and the reset has
    // closed the accounts. With row 4 and only 3 rows left, nothing is selected.
    expandAllExpandableItems();
    if (row >= 0 && row < numberOfRows()) selectRow(row);
    post(kMailboxDataChangedNote);
}

// With no replacement function the cached objects stay, and the view merely asks for everything
// again.
void MailboxListController::reloadDataPreservingSelection() { reloadKeepingRow(nullptr); }

void MailboxListController::refreshFolders() {
    // Runs between the two halves of the reset, so both caches change while the view holds no
    // usable index.
    reloadKeepingRow([this] {
        mCachedAccounts = ClientDirWrapper::sharedInstance()->userAccounts();
        mCachedDraftsFolder = MailFolder::sharedDraftsFolder();
    });
}

void MailboxListController::reloadDataForFolder(const FolderRef&) { reloadDataPreservingSelection(); }

int MailboxListController::numberOfChildrenOfItem(const QObject* item) const {
    // Has to agree with childOfItem: a drafts folder and two accounts make 3 rows, and without the
    // drafts folder 2.
    if (!item) return int(mCachedAccounts.size()) + (mCachedDraftsFolder ? 1 : 0);
    if (auto* a = qobject_cast<const UserAccount*>(item)) return int(a->accountFolders().size());
    return 0;
}

QObject* MailboxListController::childOfItem(int index, const QObject* item) const {
    if (index < 0) return nullptr;
    if (!item) {
        // Row 0 belongs to the drafts folder, so the later rows move down by one: row 2 is account
        // 1. Without a drafts folder the row is the account's index.
        if (mCachedDraftsFolder) {
            if (index == 0) return mCachedDraftsFolder.get();
            --index;
        }
        return index < int(mCachedAccounts.size()) ? mCachedAccounts[size_t(index)].get() : nullptr;
    }
    if (auto* a = qobject_cast<const UserAccount*>(item))
        return index < int(a->accountFolders().size()) ? a->accountFolders()[size_t(index)].get() : nullptr;
    return nullptr;
}

bool MailboxListController::isItemExpandable(const QObject* item) const {
    return qobject_cast<const UserAccount*>(item) != nullptr;
}

QString MailboxListController::objectValueForItem(QObject* item) const {
    if (auto* f = qobject_cast<MailFolder*>(item)) return f->userVisibleName();
    if (auto* a = qobject_cast<UserAccount*>(item)) return a->userVisibleName();
    return {};
}

bool MailboxListController::shouldSelectItem(const QObject* item) const {
    return qobject_cast<const MailFolder*>(item) != nullptr;
}

QPixmap MailboxListController::imageForItem(const QObject* item) const {
    auto* f = qobject_cast<const MailFolder*>(item);
    if (!f) return {};
    // Made on first use and kept, since an icon is asked for each time a row is measured or
    // painted.
    static QFileIconProvider provider;
    const QString path = f->folderPath();
    // A folder without a path gets the general folder icon, as does one whose path yields no icon.
    // Accounts left earlier with a null pixmap, which makes the cell paint plain text.
    QIcon icon = path.isEmpty() ? provider.icon(QFileIconProvider::Folder) : provider.icon(QFileInfo(path));
    if (icon.isNull()) icon = provider.icon(QFileIconProvider::Folder);
    return icon.pixmap(kIconSize, kIconSize);
}

void MailboxListController::outlineViewSelectionDidChange() {
    if (selectedMailFolder())
        post(kMailboxListSelectionChangedNote);
    else
        std::fprintf(stderr, "ERROR: Mailbox view allowed selection of item not a mail folder!\n");
}

// Closed accounts are remembered by visible name, because a refresh may replace the objects while
// the name stays. Accounts with the same name therefore share this state.
static QString ItemName(QObject* item) {
    if (auto* a = qobject_cast<UserAccount*>(item)) return a->userVisibleName();
    if (auto* f = qobject_cast<MailFolder*>(item)) return f->userVisibleName();
    return {};
}

// Runs for expansions made by the code too. removeAll matters because a name may have been
// appended more than once.
void MailboxListController::outlineViewItemDidExpand(QObject* item) { mUserCollapsedItems.removeAll(ItemName(item)); }

void MailboxListController::outlineViewItemDidCollapse(QObject* item) { mUserCollapsedItems.append(ItemName(item)); }

void MailboxListController::expandAllExpandableItems() {
    if (!oMailboxOutlineView) return;
    // Collected first and expanded afterwards: opening an account adds visible rows, which would
    // shift the numbering during the walk.
    std::vector<QObject*> toExpand;
    for (int row = 0; row < numberOfRows(); ++row) {
        QObject* item = itemAtRow(row);
        if (isItemExpandable(item) && !mUserCollapsedItems.contains(ItemName(item))) toExpand.push_back(item);
    }
    for (QObject* item : toExpand) {
        // expand needs an index, so the item is looked up again among the top-level rows, the only
        // place where accounts occur.
        for (int r = 0; r < mModel->rowCount(QModelIndex()); ++r) {
            const QModelIndex i = mModel->index(r, 0, QModelIndex());
            if (MailboxOutlineModel::itemFor(i) == item) oMailboxOutlineView->expand(i);
        }
    }
}

// Visible rows in order: walk the view's flattened order (children of expanded items included).
static QModelIndex IndexAtRow(const QTreeView* view, const QAbstractItemModel* model, int row) {
    if (!view || row < 0) return {};
    QModelIndex i = model->index(0, 0, QModelIndex());
    // indexBelow steps over the children of closed items. With drafts, account A holding two
    // folders, and account B, row 4 is B while A is open, but B is row 2 once A is closed. A row
    // past the end gives an invalid index.
    for (int r = 0; i.isValid() && r < row; ++r) i = view->indexBelow(i);
    return i;
}

int MailboxListController::numberOfRows() const {
    // Without a view nothing is expanded, so only top-level items count; itemAtRow answers on the
    // same basis.
    if (!oMailboxOutlineView) return numberOfChildrenOfItem(nullptr);
    int n = 0;
    for (QModelIndex i = mModel->index(0, 0, QModelIndex()); i.isValid(); i = oMailboxOutlineView->indexBelow(i)) ++n;
    return n;
}

QObject* MailboxListController::itemAtRow(int row) const {
    if (!oMailboxOutlineView) return childOfItem(row, nullptr);
    return MailboxOutlineModel::itemFor(IndexAtRow(oMailboxOutlineView.data(), mModel, row));
}

int MailboxListController::selectedRow() const {
    if (!oMailboxOutlineView || !oMailboxOutlineView->selectionModel()) return -1;
    // Single selection is set on the view, so the first index is the only one. A selected folder
    // inside a closed account has no visible row, and the result is then -1.
    const QModelIndexList sel = oMailboxOutlineView->selectionModel()->selectedIndexes();
    if (sel.isEmpty()) return -1;
    int n = 0;
    for (QModelIndex i = mModel->index(0, 0, QModelIndex()); i.isValid(); i = oMailboxOutlineView->indexBelow(i), ++n)
        if (i == sel.first()) return n;
    return -1;
}

void MailboxListController::selectRow(int row) {
    if (!oMailboxOutlineView) return;
    const QModelIndex i = IndexAtRow(oMailboxOutlineView.data(), mModel, row);
    if (!i.isValid()) return;
    // Asking for an account's row clears the selection instead of keeping the old folder selected.
    if (!(mModel->flags(i) & Qt::ItemIsSelectable)) {
        oMailboxOutlineView->selectionModel()->clearSelection();
        return;
    }
    // The selection changes here, once; the current index then follows with NoUpdate, so keyboard
    // movement starts from this row without touching the selection again.
    oMailboxOutlineView->selectionModel()->select(i, QItemSelectionModel::ClearAndSelect);
    oMailboxOutlineView->selectionModel()->setCurrentIndex(i, QItemSelectionModel::NoUpdate);
}

void MailboxListController::post(const char* name) {
    // The controller passes itself as the sender, so that listeners can tell whose list changed.
    NotificationHub::defaultHub().post(QString::fromLatin1(name), this);
}
