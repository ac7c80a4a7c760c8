// The mailbox outline: rows, selection, collapsed accounts, reloads, and the image cell.
#include <gtest/gtest.h>

#include <QApplication>
#include <QItemSelectionModel>
#include <QPixmap>
#include <QTreeView>
#include <cstdlib>

#include "ClientDirWrapper.h"
#include "MailFolder.h"
#include "MailboxListController.h"
#include "NotificationHub.h"
#include "UserAccount.h"
#include "accounts.h"
#include "ui_test_util.h"

namespace {

QString MakeTempDir() { return ui_test::MakeTempDir("qb-ui-mailbox-"); }

const auto* gEnv = ::testing::AddGlobalTestEnvironment(new ui_test::AppEnvironment("qb-ui-mailbox-env-"));

// Each test gets a client directory of its own, and with it an empty account list. The view
// belongs to the fixture, so it outlives the controller that a test holds in a local variable.
class MailboxOutline : public ::testing::Test {
protected:
    void SetUp() override {
        ClientDirWrapper::sharedInstance()->setRootDirectoryPath(MakeTempDir());
        ASSERT_NE(list(), nullptr);
        selections = data = 0;
        // The observers count notes through this. They are declared after the counters and so are
        // destroyed before them.
        o1 = ScopedObserver(kMailboxListSelectionChangedNote, nullptr, [this](const Notification&) { ++selections; });
        o2 = ScopedObserver(kMailboxDataChangedNote, nullptr, [this](const Notification&) { ++data; });
    }
    AccountList* list() { return ClientDirWrapper::sharedInstance()->accounts(); }
    void addAccount(const char* email) {
        ASSERT_EQ(appendAccount(list(), (std::string(email) + "/PC").c_str(), email, "pw", "1"), 0);
    }
    void removeAccount(const char* email) { ASSERT_EQ(removeAccountByEmail(list(), email), 0); }
    // Changing the account list and announcing the change are separate steps. Tests that edit the
    // list after make() post this note, or call refreshFolders(), before they look at the rows.
    void accountsChanged() { NotificationHub::defaultHub().post(kAvailableAccountsChangedNote, nullptr); }
    std::unique_ptr<MailboxListController> make() {
        auto c = std::make_unique<MailboxListController>();
        c->awakeFromNib(&view);
        return c;
    }
    QString nameAtRow(MailboxListController& c, int row) { return c.objectValueForItem(c.itemAtRow(row)); }

    QTreeView view;
    int selections = 0, data = 0;
    ScopedObserver o1, o2;
};

TEST_F(MailboxOutline, WithoutAccountsOnlyDrafts) {
    auto c = make();
    EXPECT_EQ(c->numberOfRows(), 1);
    EXPECT_EQ(nameAtRow(*c, 0), QString("Drafts"));
    EXPECT_EQ(selections, 1);  // every accounts change reports the selection
}

TEST_F(MailboxOutline, AccountsExpandAndOnlyFoldersSelect) {
    addAccount("a@example.org");
    addAccount("b@example.org");
    auto c = make();
    EXPECT_EQ(c->numberOfChildrenOfItem(nullptr), 3);
    // Accounts start expanded: one row for Drafts and five for each of the two accounts, its own
    // and four folders, make 11.
    ASSERT_EQ(c->numberOfRows(), 11);
    const QStringList expected{"Drafts", "a@example.org", "InBox", "Sent", "Receiving", "Sending", "b@example.org"};
    for (int r = 0; r < expected.size(); ++r) EXPECT_EQ(nameAtRow(*c, r), expected[r]) << r;
    EXPECT_FALSE(c->shouldSelectItem(c->itemAtRow(1)));
    EXPECT_TRUE(c->isItemExpandable(c->itemAtRow(1)));
    EXPECT_FALSE(c->isItemExpandable(c->itemAtRow(2)));

    const int before = selections;
    c->selectRow(1);  // an account row
    EXPECT_EQ(c->selectedRow(), -1);
    EXPECT_EQ(c->selectedMailFolder(), nullptr);
    c->selectRow(3);
    ASSERT_NE(c->selectedMailFolder(), nullptr);
    EXPECT_EQ(c->selectedMailFolder()->folderType(), QString("Sent"));
    EXPECT_EQ(c->selectedMailFolder()->accountName(), QString("a@example.org"));
    // The refused account row posted no note, so the two selectRow() calls add one.
    EXPECT_EQ(selections, before + 1);
}

TEST_F(MailboxOutline, CollapsedAccountStaysCollapsedAcrossAccountChanges) {
    addAccount("a@example.org");
    addAccount("b@example.org");
    auto c = make();
    // Top-level row 1 is the first account, as Drafts is row 0. Collapsing it hides four folders,
    // which takes the 11 rows to 7.
    view.collapse(view.model()->index(1, 0));
    EXPECT_EQ(c->userCollapsedItems(), QStringList{"a@example.org"});
    EXPECT_EQ(c->numberOfRows(), 7);
    addAccount("c@example.org");
    accountsChanged();
    // Drafts, three account rows and four folders each for b and c: the new account arrives
    // expanded while a stays closed.
    EXPECT_EQ(c->numberOfRows(), 1 + 3 + 4 + 4);
    EXPECT_FALSE(view.isExpanded(view.model()->index(1, 0)));
    removeAccount("b@example.org");
    accountsChanged();
    EXPECT_EQ(c->numberOfRows(), 1 + 2 + 4);
    view.expand(view.model()->index(1, 0));
    EXPECT_TRUE(c->userCollapsedItems().isEmpty());
}

TEST_F(MailboxOutline, RefreshKeepsTheSelectedRowIndex) {
    addAccount("a@example.org");
    addAccount("b@example.org");
    auto c = make();
    // Rows 1 to 5 belong to a, row 6 is b itself and rows 7 to 10 are its folders, so row 8 lies
    // under b.
    c->selectRow(8);  // b's InBox
    const int before = data;
    c->refreshFolders();
    EXPECT_EQ(c->selectedRow(), 8);
    EXPECT_EQ(c->selectedMailFolder()->accountName(), QString("b@example.org"));
    EXPECT_EQ(data, before + 1);

    // The row index decides: with the first account gone, row 8 no longer exists.
    removeAccount("a@example.org");
    c->refreshFolders();
    // Removing a takes five rows away, which leaves rows 0 to 5. The selection is dropped rather
    // than moved to the nearest row.
    EXPECT_EQ(c->numberOfRows(), 6);
    EXPECT_EQ(c->selectedRow(), -1);
    EXPECT_EQ(c->selectedMailFolder(), nullptr);
    EXPECT_EQ(data, before + 2);
}

// A margin of 3 is kept on the left even without an image, so a width of 50 becomes 53. A 16 wide
// image adds its width: 50 + 16 + 3 = 69.
TEST(ImageAndTextCell, FramesMakeRoomForTheImage) {
    ImageAndTextCell cell;
    EXPECT_EQ(cell.cellSize(QSizeF(50, 18)), QSizeF(53, 18));
    EXPECT_EQ(cell.imageFrameForCellFrame(QRectF(0, 0, 100, 20)), QRectF());
    EXPECT_EQ(cell.textFrameForCellFrame(QRectF(10, 0, 100, 20)), QRectF(13, 0, 97, 20));
    QPixmap image(16, 16);
    image.fill(Qt::red);
    cell.setImage(image);
    EXPECT_EQ(cell.cellSize(QSizeF(50, 18)), QSizeF(69, 18));
    // The image is centred in the height with the half rounded up: (21 - 16) / 2 = 2.5 becomes 3,
    // so y is 5 + 3 = 8.
    EXPECT_EQ(cell.imageFrameForCellFrame(QRectF(10, 5, 100, 21)), QRectF(13, 8, 16, 16));
    // The text gives up 19 on the left, from 10 to 29, and loses the same from its width, 100 to
    // 81, so its right edge stays at 110.
    EXPECT_EQ(cell.textFrameForCellFrame(QRectF(10, 0, 100, 20)), QRectF(29, 0, 81, 20));
}

}  // namespace
