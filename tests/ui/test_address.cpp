// The address picker and the vCard address book beneath it.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QMessageBox>
#include <QTableView>
#include <QTimer>
#include <cstdlib>

#include "AddressController.h"
#include "address_book.h"
#include "ui_test_util.h"

namespace {

QString MakeTempDir() { return ui_test::MakeTempDir("qb-ui-address-"); }

// Runs during static initialisation, so the environment is registered before RUN_ALL_TESTS and is
// set up ahead of any SetUpTestSuite. GoogleTest takes ownership of the pointer, so it must not be
// deleted here.
const auto* gEnv = ::testing::AddGlobalTestEnvironment(new ui_test::AppEnvironment("qb-ui-address-env-"));

// Cards as other programs write them: folded lines, groups, escapes, a card without names.
const char kCards[] =
    "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:u-bob\r\nN:Zeller;bob;;;\r\nEMAIL;TYPE=work:bob@work.example\r\n"
    "item1.EMAIL;TYPE=INTERNET:bob@home.exa\r\n mple\r\nX-CUSTOM:keep me\r\nEND:VCARD\r\n"
    "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:u-anna\r\nN:Adams;Anna;;;\r\nEMAIL:anna@example.org\r\nEND:VCARD\r\n"
    "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:u-last\r\nN:O\\;Brien;;;;\r\nEMAIL:zz@example.org\r\nEND:VCARD\r\n"
    "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:u-none\r\nN:;;;;\r\nEND:VCARD\r\n"
    "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:u-carl\r\nN:Young;Carl;;;\r\nEMAIL:Carl@Example.org\r\n"
    "EMAIL:carl@example.org\r\nEND:VCARD\r\n";

// One book and one controller serve the whole suite, so whatever a test changes carries over to
// the next. SetUp puts back the file, the sort order and the URL log. It leaves the table
// selection and openerWorks alone: select() clears the former itself, and a test that changes the
// latter has to restore it.
class AddressPicker : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        path = MakeTempDir() + "/book/contacts.vcf";
        book = new AddressBook(path);
        // Stands in for the desktop's URL opener. The URL is logged before the result is returned,
        // so a refused one shows up in opened too. The lambda needs no capture because both
        // members are static.
        book->setURLHandler([](const QString& url) {
            opened << url;
            return openerWorks;
        });
        controller = AddressController::initWithWindow(nullptr, book);
    }
    // WriteOnly truncates, so a card added by an earlier test is gone and each test starts from
    // the five in kCards. The folder has to be made first, as QFile::open creates none, and the
    // file closed before the controller is told of the change, or a reload could read unflushed
    // content.
    void SetUp() override {
        QFile f(path);
        QDir().mkpath(QFileInfo(path).absolutePath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(kCards);
        f.close();
        controller->setMessageSortingIdentifier("Name");
        controller->setIsMessageSortingReversed(false);
        controller->addressesWereModified();
        opened.clear();
    }
    QStringList names() {
        QStringList n;
        for (int i = 0; i < controller->numberOfRowsInTableView(); ++i) n << controller->fullNameAtIndex(i);
        return n;
    }
    // Rows are positions in the current sort order, not in the file. The Select flag adds to what
    // is already selected, hence the clearing first, and the Rows flag widens the index in column
    // 0 to its full row.
    void select(const QList<int>& rows) {
        QTableView* t = controller->addressTable();
        t->clearSelection();
        for (int r : rows)
            t->selectionModel()->select(t->model()->index(r, 0),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    static inline QString path;
    static inline AddressBook* book = nullptr;
    static inline AddressController* controller = nullptr;
    static inline QStringList opened;
    static inline bool openerWorks = true;
};

TEST_F(AddressPicker, ReadsCardsAsOtherProgramsWriteThem) {
    const QList<ABPerson> people = book->people();
    ASSERT_EQ(people.size(), 5);
    EXPECT_EQ(people[0].firstName, QString("bob"));
    EXPECT_EQ(people[0].emails, (QStringList{"bob@work.example", "bob@home.example"}));
    EXPECT_EQ(people[0].emailLabels.value(0), QString("work"));
    EXPECT_EQ(people[2].lastName, QString("O;Brien"));
    EXPECT_TRUE(people[3].emails.isEmpty());
}

TEST_F(AddressPicker, SortsByNameIgnoringCaseAndTogglesOnColumnClicks) {
    // A case-sensitive sort would put "bob Zeller" last. The card without names sorts by its
    // placeholder text, between "Carl Young" and "O;Brien".
    EXPECT_EQ(names(), (QStringList{"Anna Adams", "bob Zeller", "Carl Young", "No Name", "O;Brien"}));
    controller->tableViewDidClickTableColumn("Name");
    EXPECT_TRUE(controller->isMessageSortingReversed());
    EXPECT_EQ(names().first(), QString("O;Brien"));
    controller->tableViewDidClickTableColumn("Name");
    EXPECT_EQ(names().first(), QString("Anna Adams"));
    controller->tableViewDidClickTableColumn("Name");
    controller->tableViewDidClickTableColumn("Address");  // keeps the descending direction
    EXPECT_EQ(controller->messageSortingIdentifier(), QString("Address"));
    EXPECT_TRUE(controller->isMessageSortingReversed());
    EXPECT_EQ(controller->addressAtIndex(0), QString("zz@example.org"));
    EXPECT_EQ(controller->tableViewObjectValue("Address", 0), QString("zz@example.org"));
    EXPECT_EQ(controller->tableViewObjectValue("Name", 0), QString("O;Brien"));
}

TEST_F(AddressPicker, ColumnClickKeepsTheSelectedPeopleSelected) {
    select({0, 2});  // Anna, Carl
    controller->tableViewDidClickTableColumn("Name");  // descending: Carl and Anna move
    EXPECT_EQ(controller->selectedEmailAddresses(), (QStringList{"Carl@Example.org", "anna@example.org"}));
}

TEST_F(AddressPicker, PickingReturnsAddressesOfPeopleWhoHaveOne) {
    struct Case { const char* how; bool cancel; } cases[] = {{"add button", false}, {"double click", false},
                                                             {"cancel", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        // Queued before the panel opens, since the call below returns only once the panel is done;
        // the timer then fires in the panel's own event loop. The captured c outlives it for the
        // same reason.
        QTimer::singleShot(0, [&] {
            select({1, 3});  // bob, the person without an address
            EXPECT_TRUE(controller->addButton()->isEnabled());
            if (c.cancel)
                controller->window()->findChild<QAbstractButton*>("oCancelButton")->click();
            else if (std::string(c.how) == "double click")
                controller->handleAddressDoubleAction(1);
            else
                controller->addButton()->click();
        });
        std::optional<QStringList> picked = controller->selectAddressesInModalPanel();
        if (c.cancel) {
            EXPECT_FALSE(picked.has_value());
        } else {
            ASSERT_TRUE(picked.has_value());
            // Two rows were selected but one address comes back: bob gives only the first of his
            // two, and the person without any adds no empty entry.
            EXPECT_EQ(*picked, QStringList{"bob@work.example"});
        }
        EXPECT_FALSE(controller->window()->isVisible());
    }
}

TEST_F(AddressPicker, LookupsAreCaseSensitiveAndUseTheMatchingValue) {
    struct Case { const char* prefix; const char* found; } cases[] = {
        {"bob@h", "bob@home.example"}, {"carl@", "carl@example.org"}, {"CARL", ""}, {"nobody", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        EXPECT_EQ(controller->knownEmailAddressWithPrefix(c.prefix), QString(c.found));
    }
    ASSERT_TRUE(controller->firstPersonWithEmail("anna@example.org").has_value());
    EXPECT_EQ(controller->firstPersonWithEmail("anna@example.org")->uniqueId, QString("u-anna"));
    EXPECT_FALSE(controller->firstPersonWithEmail("ANNA@example.org").has_value());
}

TEST_F(AddressPicker, AddingAPersonKeepsOtherCardsAndReloads) {
    ABPerson p;
    p.emails << "new@example.org";
    p.emailLabels << "Quarrybox";
    ASSERT_TRUE(book->addPerson(p));
    // addPerson writes the new id back into the caller's object.
    EXPECT_FALSE(p.uniqueId.isEmpty());
    EXPECT_EQ(controller->numberOfRowsInTableView(), 6);  // the change notification dropped the cache
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    // The old cards must survive byte for byte, including the fold and the X-CUSTOM line that
    // ABPerson isn't seen to carry, so the new card has to come after them.
    EXPECT_TRUE(text.startsWith(kCards));
    // A second book on the same path has to read the file, so this checks what was saved rather
    // than what the first book holds in memory.
    AddressBook again(path);
    ASSERT_EQ(again.peopleWithEmail("new@example.org").size(), 1);
    EXPECT_EQ(again.peopleWithEmail("new@example.org")[0].emailLabels, QStringList{"Quarrybox"});
}

TEST_F(AddressPicker, OpensTheBookOnOnePersonOnly) {
    select({0});
    controller->openAddressBook();
    select({0, 1});
    controller->openAddressBook();
    EXPECT_EQ(opened, (QStringList{"addressbook://u-anna?edit", "addressbook://"}));
    // The handler would return true here, so the refusal has to come from the book's own check of
    // the URL.
    EXPECT_FALSE(book->openAddressBookURL("file:///etc"));
}

// The book is shown by another program; when none took it the user hears so, once per click.
TEST_F(AddressPicker, ABookNoProgramTookIsReported) {
    struct Case {
        bool works;
        QList<int> rows;
        int alerts;
    } cases[] = {{false, {0}, 1}, {false, {0, 1}, 1}, {true, {0}, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rows.size());
        openerWorks = c.works;
        select(c.rows);
        controller->openAddressBook();
        QCoreApplication::processEvents();
        int shown = 0;
        for (QMessageBox* b : controller->window()->findChildren<QMessageBox*>()) {
            // A box dismissed in an earlier case may still be a child of the window, so only
            // visible ones count.
            if (!b->isVisible()) continue;
            ++shown;
            EXPECT_TRUE(b->informativeText().contains("could not be opened") || b->text().contains("could not be opened"))
                << b->text().toStdString() << " / " << b->informativeText().toStdString();
            // Closes the alert so that it isn't counted again in the next case.
            b->buttons().first()->click();
        }
        QCoreApplication::processEvents();
        EXPECT_EQ(shown, c.alerts);
    }
    // SetUp doesn't reset this flag, so it must be true again for the next test, whichever case
    // stands last in the table.
    openerWorks = true;
}

TEST(PersonNames, FullNameRules) {
    struct Case { const char* first; const char* last; const char* full; } cases[] = {
        {"Ann", "Lee", "Ann Lee"}, {"", "Lee", "Lee"}, {"Ann", "", "Ann"}, {"", "", "No Name"}};
    for (const auto& c : cases) {
        ABPerson p;
        p.firstName = c.first;
        p.lastName = c.last;
        EXPECT_EQ(ABFullName(p), QString(c.full));
    }
    // isNull is stricter than isEmpty: a person without addresses gives a null string, not merely
    // an empty one.
    EXPECT_TRUE(ABFirstEmailAddress(ABPerson()).isNull());
}

}  // namespace
