// The mailbox outline on the left of the main window: the shared Drafts folder first, then one entry per
// account with its four folders beneath it. Only folders can be selected; accounts the user collapsed
// stay collapsed for the run, every other account is expanded after each reload. Tells the main window
// by notification when the selected folder (kMailboxListSelectionChangedNote) or the data
// (kMailboxDataChangedNote) changed. Main thread only.
#pragma once

#include <memory>
#include <vector>

#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QRectF>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QTreeView>

#include "NotificationHub.h"

class MailFolder;
class UserAccount;
class QTreeView;
class MailboxOutlineModel;

// A text cell with a small image 3 points in from its left edge; the text begins where the image ends.
class ImageAndTextCell : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // Where a row's image comes from (the outline's controller); none draws rows without images.
    void setImageSource(std::function<QPixmap(const QModelIndex&)> source) { mImageSource = std::move(source); }

    const QPixmap& image() const { return mImage; }
    void setImage(const QPixmap& image);
    // The image's frame inside a cell frame; empty without an image.
    QRectF imageFrameForCellFrame(const QRectF& cellFrame) const;
    // What is left of a cell frame for the text.
    QRectF textFrameForCellFrame(const QRectF& cellFrame) const;
    // The size the plain text cell needs, widened by the image and its margin.
    QSizeF cellSize(const QSizeF& textCellSize) const;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;

private:
    QPixmap mImage;
    std::function<QPixmap(const QModelIndex&)> mImageSource;
};

class MailboxListController : public QObject {
    Q_OBJECT
public:
    using AccountRef = std::shared_ptr<UserAccount>;
    using FolderRef = std::shared_ptr<MailFolder>;

    explicit MailboxListController(QObject* parent = nullptr);
    ~MailboxListController() override;

    // Connects the outline (the main window's) and shows the folders: installs the cell, fetches the
    // Drafts folder, runs availableAccountsChanged and starts observing kAvailableAccountsChangedNote.
    void awakeFromNib(QTreeView* outline);
    QTreeView* outlineView() const { return oMailboxOutlineView.data(); }

    void availableAccountsChanged();
    void setCachedAccounts(std::vector<AccountRef> accounts);
    void setCachedDraftsFolder(FolderRef folder);
    const std::vector<AccountRef>& cachedAccounts() const { return mCachedAccounts; }
    const FolderRef& cachedDraftsFolder() const { return mCachedDraftsFolder; }
    const QStringList& userCollapsedItems() const { return mUserCollapsedItems; }

    // The folder of the selected row; none when nothing is selected.
    FolderRef selectedMailFolder() const;
    void reloadDataPreservingSelection();
    // Reads the accounts and the Drafts folder again, then reloads keeping the selected row.
    void refreshFolders();
    void reloadDataForFolder(const FolderRef& folder);

    // The outline's data: an item is a MailFolder, a UserAccount, or none for the root.
    int numberOfChildrenOfItem(const QObject* item) const;
    QObject* childOfItem(int index, const QObject* item) const;
    bool isItemExpandable(const QObject* item) const;
    QString objectValueForItem(QObject* item) const;
    bool shouldSelectItem(const QObject* item) const;
    // The 16 x 16 icon of a folder item's directory; none for other items.
    QPixmap imageForItem(const QObject* item) const;

    void outlineViewSelectionDidChange();
    void outlineViewItemDidExpand(QObject* item);
    void outlineViewItemDidCollapse(QObject* item);
    void expandAllExpandableItems();

    // Rows as the outline shows them (expanded children included), for the row-index rules.
    int numberOfRows() const;
    QObject* itemAtRow(int row) const;
    int selectedRow() const;
    void selectRow(int row);

private:
    void reloadKeepingRow(const std::function<void()>& replaceData);
    void post(const char* name);

    QPointer<QTreeView> oMailboxOutlineView;  // the main window's; it may go first at exit
    std::vector<AccountRef> mCachedAccounts;
    FolderRef mCachedDraftsFolder;
    QStringList mUserCollapsedItems;

    MailboxOutlineModel* mModel = nullptr;
    ImageAndTextCell* mCell = nullptr;
    ScopedObserver mAccountsObserver;
    friend class MailboxOutlineModel;
};
