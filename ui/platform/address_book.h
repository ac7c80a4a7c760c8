// The system address book as the application sees it: people with names and e-mail values, kept in one
// vCard file (default $XDG_DATA_HOME/Quarrybox Contacts/contacts.vcf, or the setting AddressBookFile).
// Searches by exact e-mail value and by case-sensitive prefix, adding a person, and change
// notifications, both for changes made here and for the file changed by another program. Cards the
// application did not write are kept byte for byte when it adds a person. Main thread only.
#pragma once

#include <functional>

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

class QFileSystemWatcher;

struct ABPerson {
    QString uniqueId;          // the card's UID (made when a person is added without one)
    QString firstName;
    QString lastName;
    QStringList emails;        // the person's e-mail values, in the card's order
    QStringList emailLabels;   // one label per value (may be empty)
    bool operator==(const ABPerson& o) const { return uniqueId == o.uniqueId; }
};

class AddressBook : public QObject {
    Q_OBJECT
public:
    explicit AddressBook(QString filePath, QObject* parent = nullptr);

    // The shared address book (the default file); tests may install their own (not owned).
    static AddressBook* shared();
    static void setShared(AddressBook* book);
    static QString defaultFilePath();

    QString filePath() const { return mPath; }

    // All people, in the file's order (re-read when the file changed on disk).
    QList<ABPerson> people();
    // People with an e-mail value equal to email / beginning with prefix (both case-sensitive).
    QList<ABPerson> peopleWithEmail(const QString& email);
    QList<ABPerson> peopleWithEmailPrefix(const QString& prefix);

    // Adds person (a unique id is made when it has none) and saves the file. False when the file could
    // not be written, when a plain file is there that cannot be read as a book (larger than the reader
    // takes, or unreadable), or when the book would grow larger than the reader takes; the book and its file are
    // then unchanged and saveError() says why.
    bool addPerson(ABPerson& person);
    QString saveError() const { return mSaveError; }

    // Opens an "addressbook://..." address: there is no address-book application to hand it to, so the
    // folder holding the vCard file is opened in the file manager (the folder is made when missing).
    // False for any other address. The desktop's opener gives its verdict off the window thread, later:
    // done (may be empty) gets it on the window thread, unless this book is gone by then.
    bool openAddressBookURL(const QString& url, std::function<void(bool opened)> done = {});
    // Tests see the addresses instead of a file manager opening (none restores the file manager).
    void setURLHandler(std::function<bool(const QString& url)> handler) { mURLHandler = std::move(handler); }

    // Parses vCard text into people; cards without a name or e-mail still count.
    static QList<ABPerson> parseVCards(const QByteArray& text);
    static QByteArray formatVCard(const ABPerson& person);

signals:
    void databaseChanged();            // changed through this object
    void databaseChangedExternally();  // the file was changed by someone else

private:
    // True when the book read differs from the one before (its file or its content).
    bool reloadIfStale();
    void readFile(qint64 stamp);
    void watch();

    QString mPath;
    QList<ABPerson> mPeople;
    QByteArray mRaw;
    qint64 mStamp = -2;  // the file version mPeople reflects; -1 = no file, -2 = not read yet
    bool mSettled = false;  // its times lay clearly before the read: an unchanged stamp is the same file
    bool mUnread = false;  // a plain file is there, but it could not be read as a book
    QString mSaveError;
    QFileSystemWatcher* mWatcher = nullptr;
    std::function<bool(const QString&)> mURLHandler;
};
