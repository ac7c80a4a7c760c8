/*
 * Shows the people of an address book in a two-column table and hands the e-mail addresses picked
 * there back to the caller of a modal run. The table model holds no rows; it reads one sorted list
 * that the controller builds on first use and keeps. A change in the book or a click on a column
 * header drops that list first and then resets the model, so the next read fetches and sorts
 * again. Row numbers therefore mean something only until the next such drop. The two lookups by
 * e-mail go straight to the book and need neither window nor table.
 */
#include "AddressController.h"

#include <QAbstractButton>
#include <QAbstractTableModel>
#include <QEvent>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPointer>
#include <QTableView>
#include <QWidget>
#include <algorithm>
#include <cstdio>

#include "NotificationHub.h"
#include "layout_loader.h"
#include "localization.h"
#include "modal.h"
#include "table_selection.h"

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be visible in this file only.
const char* const kUserSelectedAddresses = "kUserSelectedAddresses";

namespace {
AddressController* gSharedInstance = nullptr;
// These two strings name the columns, select the sort key and serve as the lookup keys for the
// header titles. Comparisons use them untranslated; only headerData localizes them.
const QString kNameColumn = QStringLiteral("Name");
const QString kAddressColumn = QStringLiteral("Address");
}  // namespace

// The table's rows are the controller's sorted people; it asks the controller on every call.
class AddressTableModel final : public QAbstractTableModel {
public:
    // The controller is also the QObject parent, so the model is deleted with it and mController
    // stays valid for the model's whole life.
    explicit AddressTableModel(AddressController* c) : QAbstractTableModel(c), mController(c) {}
    static QString identifier(int column) { return column == 0 ? kNameColumn : kAddressColumn; }
    int rowCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : mController->numberOfRowsInTableView();
    }
    int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : 2; }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || role != Qt::DisplayRole) return {};
        return mController->tableViewObjectValue(identifier(index.column()), index.row());
    }
    QVariant headerData(int section, Qt::Orientation o, int role) const override {
        if (o != Qt::Horizontal || role != Qt::DisplayRole) return {};
        return Localized(identifier(section));
    }
    // There is no data to swap between the two calls. They make the view ask for rows and cells
    // again, and they clear its selection.
    void reset() {
        beginResetModel();
        endResetModel();
    }

private:
    AddressController* mController;
};

QString ABFullName(const ABPerson& p) {
    if (!p.firstName.isEmpty() && !p.lastName.isEmpty()) return p.firstName + QLatin1Char(' ') + p.lastName;
    if (!p.firstName.isEmpty()) return p.firstName;
    if (!p.lastName.isEmpty()) return p.lastName;
    // This placeholder is sorted like a real name, so a person without names lands among the N
    // entries, after "Nina" and before "Oscar".
    return QStringLiteral("No Name");
}

QString ABFirstEmailAddressWithPrefix(const ABPerson& p, const QString& prefix) {
    for (const QString& e : p.emails)
        if (e.startsWith(prefix, Qt::CaseSensitive)) return e;
    return {};
}

QString ABFirstEmailAddress(const ABPerson& p) { return p.emails.isEmpty() ? QString() : p.emails.first(); }

int SortPeople(const ABPerson& a, const ABPerson& b, const AddressController& c) {
    int r = 0;
    // An identifier that is neither column leaves r at 0, and the stable sort then keeps the
    // book's own order.
    if (c.messageSortingIdentifier() == kNameColumn)
        r = ABFullName(a).compare(ABFullName(b), Qt::CaseInsensitive);
    else if (c.messageSortingIdentifier() == kAddressColumn)
        r = ABFirstEmailAddress(a).compare(ABFirstEmailAddress(b), Qt::CaseInsensitive);
    // Reduced to -1, 0 or 1 before the sign is turned. Ties stay 0 in both directions, so equal
    // people keep the book's order even when the sort is reversed.
    r = r < 0 ? -1 : (r > 0 ? 1 : 0);
    return c.isMessageSortingReversed() ? -r : r;
}

AddressController* AddressController::sharedInstance() {
    if (!gSharedInstance)
        std::fprintf(stderr, "AddressController singleton must be instantiated in MainMenu nib file!\n");
    return gSharedInstance;
}

AddressController* AddressController::initWithWindow(QWidget* window, AddressBook* book) {
    // A later call ignores its book as well and deletes the window passed in, so the caller must
    // not use that pointer afterwards.
    if (gSharedInstance) {
        delete window;
        return gSharedInstance;
    }
    if (!window) window = LoadLayoutNamed(QStringLiteral("AddressPicker"));
    gSharedInstance = new AddressController(window, book ? book : AddressBook::shared());
    gSharedInstance->awakeFromNib();
    return gSharedInstance;
}

AddressController::AddressController(QWidget* window, AddressBook* book)
    : mMessageSortingIdentifier(kNameColumn), mWindow(window), mBook(book) {
    connect(mBook, &AddressBook::databaseChanged, this, &AddressController::addressesWereModified);
    connect(mBook, &AddressBook::databaseChangedExternally, this, &AddressController::addressesWereModified);
}

void AddressController::awakeFromNib() {
    // Without a window the instance still answers the e-mail lookups, and
    // selectAddressesInModalPanel returns nullopt.
    if (!mWindow) return;
    oAddButton = LayoutOutlet<QAbstractButton>(mWindow, "oAddButton");
    oAddressTable = LayoutOutlet<QTableView>(mWindow, "oAddressTable");
    mModel = new AddressTableModel(this);
    for (const char* name : {"oAddButton", "oCancelButton"})
        if (auto* b = LayoutOutlet<QAbstractButton>(mWindow, name))
            connect(b, &QAbstractButton::clicked, this, [this, b] { stopModalSheet(b); });
    if (auto* open = LayoutOutlet<QAbstractButton>(mWindow, "oOpenAddressBookButton"))
        connect(open, &QAbstractButton::clicked, this, &AddressController::openAddressBook);
    if (oAddressTable) {
        oAddressTable->setModel(mModel);
        oAddressTable->horizontalHeader()->setSectionsClickable(true);
        oAddressTable->horizontalHeader()->setSortIndicatorShown(true);
        // Matches the initial state, sorted by name and not reversed.
        oAddressTable->horizontalHeader()->setSortIndicator(0, Qt::AscendingOrder);
        connect(oAddressTable->horizontalHeader(), &QHeaderView::sectionClicked, this,
                [this](int section) { tableViewDidClickTableColumn(AddressTableModel::identifier(section)); });
        connect(oAddressTable, &QAbstractItemView::doubleClicked, this,
                [this](const QModelIndex& index) { handleAddressDoubleAction(index.isValid() ? index.row() : -1); });
        // Must follow setModel, which gives the view a new selection model; a connection made
        // earlier would watch the old one.
        connect(oAddressTable->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                &AddressController::tableViewSelectionDidChange);
    }
    // The window's close box cancels like the cancel button.
    mWindow->installEventFilter(this);
}

bool AddressController::eventFilter(QObject* watched, QEvent* event) {
    // Code 0 makes selectAddressesInModalPanel return nullopt. The event is passed on, so the
    // window still closes.
    if (watched == mWindow && event->type() == QEvent::Close && IsInModalRun()) StopModal(0);
    return QObject::eventFilter(watched, event);
}

// The reference points into the cache and dies when the cache is reset, so do not hold it across
// addressesWereModified or a header click. An empty book is cached too: an empty list still counts
// as built.
const QList<ABPerson>& AddressController::cachedAddresses() {
    if (!mCachedAddresses) {
        QList<ABPerson> people = mBook ? mBook->people() : QList<ABPerson>();
        std::stable_sort(people.begin(), people.end(),
                         [this](const ABPerson& a, const ABPerson& b) { return SortPeople(a, b, *this) < 0; });
        mCachedAddresses = std::move(people);
    }
    return *mCachedAddresses;
}

QString AddressController::fullNameAtIndex(int index) {
    const auto& people = cachedAddresses();
    return index >= 0 && index < people.size() ? ABFullName(people[index]) : QString();
}

QString AddressController::addressAtIndex(int index) {
    const auto& people = cachedAddresses();
    return index >= 0 && index < people.size() ? ABFirstEmailAddress(people[index]) : QString();
}

QList<ABPerson> AddressController::selectedPeople() {
    QList<ABPerson> out;
    const auto& people = cachedAddresses();
    for (int r : SelectedRows(oAddressTable))
        if (r < people.size()) out << people[r];
    return out;
}

QStringList AddressController::selectedEmailAddresses() {
    QStringList out;
    for (int r : SelectedRows(oAddressTable)) {
        const QString a = addressAtIndex(r);
        // People without an address are left out, so the result can be shorter than the selection,
        // or empty.
        if (!a.isEmpty()) out << a;
    }
    return out;
}

std::optional<QStringList> AddressController::selectAddressesInModalPanel() {
    if (!mWindow) return std::nullopt;
    if (oAddressTable) oAddressTable->clearSelection();
    // Called directly because clearing an already empty selection emits no signal, and the Add
    // button must start disabled on each run.
    tableViewSelectionDidChange();
    const int code = RunModalForWindow(mWindow);
    mWindow->hide();
    // The selection is read after the window is hidden, which leaves it intact. An empty list here
    // means the run ended with code 1 but no selected person had an address; nullopt stands for
    // any other code.
    if (code == 1) return selectedEmailAddresses();
    return std::nullopt;
}

void AddressController::stopModalSheet(QObject* sender) {
    StopModal(ButtonTag(sender));
    if (mWindow) mWindow->hide();
}

void AddressController::sheetDidEnd(int code) {
    if (code == 1) {
        const QStringList chosen = selectedEmailAddresses();
        if (mCompletionTarget) mCompletionTarget(chosen);
        NotificationHub::defaultHub().post(QString::fromLatin1(kUserSelectedAddresses), this,
                                           QVariantMap{{QStringLiteral("addresses"), chosen}});
    }
    // Dropped whatever the code was, so a target cannot receive the addresses of a later sheet.
    mCompletionTarget = nullptr;
    if (mWindow) mWindow->hide();
}

void AddressController::openAddressBook() {
    if (!mBook) return;
    const QList<ABPerson> chosen = selectedPeople();
    // Exactly one selected person is opened for editing by unique id; with none or several
    // selected, the book is just opened.
    const QString url = chosen.size() == 1 ? QStringLiteral("addressbook://%1?edit").arg(chosen.first().uniqueId)
                                           : QStringLiteral("addressbook://");
    // Only the opener's verdict tells whether a program shows the book; without one the user would click
    // and see nothing happen.
    QPointer<AddressController> self(this);
    // The guarded pointer turns null if the controller is destroyed before the report runs, and
    // then no alert is shown.
    auto report = [self](bool opened) {
        if (!opened && self)
            ShowAlertSheet(self->mWindow, AlertStyle::Critical, Localized("Address Book"),
                           Localized("The address book could not be opened: no program to show it was found."));
    };
    (void)mBook->openAddressBookURL(url, report);
}

void AddressController::addressesWereModified() {
    // The cache goes first, since the model reset makes the view read the rows again and it would
    // otherwise get the old list.
    mCachedAddresses.reset();
    reloadTable();
}

void AddressController::handleAddressDoubleAction(int clickedRow) {
    // The row only tells a real row from -1. The click takes the same path as the Add button, so
    // the whole selection is added, and a disabled button does nothing.
    if (clickedRow >= 0 && oAddButton) oAddButton->click();
}

int AddressController::numberOfRowsInTableView() { return int(cachedAddresses().size()); }

QString AddressController::tableViewObjectValue(const QString& columnIdentifier, int row) {
    return columnIdentifier == kNameColumn ? fullNameAtIndex(row) : addressAtIndex(row);
}

void AddressController::tableViewSelectionDidChange() {
    if (oAddButton) oAddButton->setEnabled(!SelectedRows(oAddressTable).isEmpty());
}

// Changes only the sort state; the cached order stays until the cache is reset. From Name
// ascending, Name gives Name descending, then Address gives Address descending, and Address again
// gives Address ascending.
void AddressController::setMessageSortingIdentifier(const QString& identifier) {
    if (identifier == mMessageSortingIdentifier)
        mIsMessageSortingReversed = !mIsMessageSortingReversed;
    else
        mMessageSortingIdentifier = identifier;
}

void AddressController::tableViewDidClickTableColumn(const QString& columnIdentifier) {
    // Noted as addresses before the sort changes, because row numbers do not survive it. With rows
    // a, b, c and a and c selected, reversing gives c, b, a, and the loop finds rows 2 and 0.
    const QStringList noted = selectedEmailAddresses();
    setMessageSortingIdentifier(columnIdentifier);
    mCachedAddresses.reset();
    reloadTable();
    QList<int> rows;
    const auto& people = cachedAddresses();
    for (const QString& a : noted)
        for (int i = 0; i < people.size(); ++i)
            if (ABFirstEmailAddress(people[i]) == a) {
                rows << i;
                break;
            }
    selectRows(rows);
}

// Callers reset the cache beforehand; this only makes the view read again.
void AddressController::reloadTable() {
    if (mModel) mModel->reset();
    if (oAddressTable) {
        const int column = mMessageSortingIdentifier == kAddressColumn ? 1 : 0;
        // Set from the controller's state, since the direction carries over to a newly clicked
        // column, which the header does not know.
        oAddressTable->horizontalHeader()->setSortIndicator(
            column, mIsMessageSortingReversed ? Qt::DescendingOrder : Qt::AscendingOrder);
    }
    // A model reset clears the selection without emitting selectionChanged, so the Add button has
    // to be updated here.
    tableViewSelectionDidChange();
}

void AddressController::selectRows(const QList<int>& rows) {
    if (!oAddressTable || !mModel) return;
    QItemSelection sel;
    for (int r : rows) sel.select(mModel->index(r, 0), mModel->index(r, 1));
    // ClearAndSelect replaces the old selection, so an empty list of rows deselects everything.
    oAddressTable->selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect);
    tableViewSelectionDidChange();
}

QString AddressController::knownEmailAddressWithPrefix(const QString& prefix) {
    if (!mBook) return {};
    const QList<ABPerson> found = mBook->peopleWithEmailPrefix(prefix);
    if (found.isEmpty()) return {};
    // Only the first person found is examined. The match may be a later address of that person, so
    // the prefix is tested again instead of taking the first address.
    return ABFirstEmailAddressWithPrefix(found.first(), prefix);
}

std::optional<ABPerson> AddressController::firstPersonWithEmail(const QString& email) {
    if (!mBook) return std::nullopt;
    const QList<ABPerson> found = mBook->peopleWithEmail(email);
    if (found.isEmpty()) return std::nullopt;
    return found.first();
}
