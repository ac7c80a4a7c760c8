// The address picker: a window listing the people of the address book (columns "Name" and "Address"),
// run application-modal by the compose view, which adds the chosen addresses to the recipients; and the
// two address-book lookups of the message views (completion by prefix, the person with an address).
// One instance, made at start-up. Main thread only.
#pragma once

#include <functional>
#include <optional>

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include "address_book.h"

class QAbstractButton;
class QTableView;
class QWidget;
class AddressTableModel;

// A person's name as the picker shows it: first and last name, the one that exists, or "No Name".
QString ABFullName(const ABPerson& person);
// The person's first e-mail value (in the person's order) that begins with prefix (case-sensitive);
// null when none does.
QString ABFirstEmailAddressWithPrefix(const ABPerson& person, const QString& prefix);
// The person's first e-mail value; null when the person has none.
QString ABFirstEmailAddress(const ABPerson& person);

class AddressController;
// Orders two people by the controller's sort column and direction: <0, 0, >0.
int SortPeople(const ABPerson& a, const ABPerson& b, const AddressController& controller);

extern const char* const kUserSelectedAddresses;

class AddressController : public QObject {
    Q_OBJECT
public:
    // The one instance; none (with a console line) before start-up made it.
    static AddressController* sharedInstance();
    // Start-up's instance over window (the layout "AddressPicker" when none) and book (the shared address
    // book when none; not owned). Later calls drop window and answer the first instance.
    static AddressController* initWithWindow(QWidget* window = nullptr, AddressBook* book = nullptr);

    QWidget* window() const { return mWindow; }
    QTableView* addressTable() const { return oAddressTable; }
    QAbstractButton* addButton() const { return oAddButton; }
    AddressBook* addressBook() const { return mBook; }

    const QList<ABPerson>& cachedAddresses();
    QString fullNameAtIndex(int index);
    QString addressAtIndex(int index);
    QList<ABPerson> selectedPeople();
    QStringList selectedEmailAddresses();

    // Runs the picker; the chosen addresses, or none when the user cancelled.
    std::optional<QStringList> selectAddressesInModalPanel();
    // The buttons' action: ends the modal run with the sender's tag and hides the window.
    void stopModalSheet(QObject* sender);
    // Kept for a sheet form of the picker: on code 1 hands the addresses to the completion target and
    // posts kUserSelectedAddresses; always forgets the target and hides the window.
    void sheetDidEnd(int code);
    void setCompletionTarget(std::function<void(const QStringList&)> target) { mCompletionTarget = std::move(target); }

    void openAddressBook();
    void addressesWereModified();
    void handleAddressDoubleAction(int clickedRow);

    int numberOfRowsInTableView();
    QString tableViewObjectValue(const QString& columnIdentifier, int row);
    void tableViewSelectionDidChange();

    QString messageSortingIdentifier() const { return mMessageSortingIdentifier; }
    // The same identifier again toggles the direction; another one keeps the direction.
    void setMessageSortingIdentifier(const QString& identifier);
    bool isMessageSortingReversed() const { return mIsMessageSortingReversed; }
    void setIsMessageSortingReversed(bool reversed) { mIsMessageSortingReversed = reversed; }
    void tableViewDidClickTableColumn(const QString& columnIdentifier);

    // The first e-mail value with that prefix of the first person found; null when none.
    QString knownEmailAddressWithPrefix(const QString& prefix);
    // The first person with exactly that e-mail value.
    std::optional<ABPerson> firstPersonWithEmail(const QString& email);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    AddressController(QWidget* window, AddressBook* book);
    void awakeFromNib();
    void reloadTable();
    void selectRows(const QList<int>& rows);

    std::function<void(const QStringList&)> mCompletionTarget;
    QString mMessageSortingIdentifier;
    bool mIsMessageSortingReversed = false;
    std::optional<QList<ABPerson>> mCachedAddresses;
    QAbstractButton* oAddButton = nullptr;
    QTableView* oAddressTable = nullptr;

    QWidget* mWindow = nullptr;
    AddressBook* mBook = nullptr;
    AddressTableModel* mModel = nullptr;
};
