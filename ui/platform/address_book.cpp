#include "address_book.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QStandardPaths>
#include <QUrl>
#include <QUuid>
#include <sys/stat.h>

#include "kxos.h"
#include "background_task.h"
#include "kxsettings.h"
#include "url_opener.h"

namespace {

constexpr qint64 kMaxBookBytes = 32 * 1024 * 1024;
AddressBook* gShared = nullptr;

// What identifies one version of the file: replacing it (a new inode) or rewriting it in place (times,
// size) change the value; the change time also moves when a writer sets the modification time back. -1
// when there is no file. *st (may be null) gets the status.
qint64 FileStamp(const QString& path, struct stat* st = nullptr) {
    struct stat own{};
    if (!st) st = &own;
    if (stat(QFile::encodeName(path).constData(), st) != 0) return -1;
    quint64 h = quint64(st->st_ino) * 1000003u;
    h ^= quint64(st->st_mtim.tv_sec) * 1000000007u + quint64(st->st_mtim.tv_nsec);
    h ^= (quint64(st->st_ctim.tv_sec) * 998244353u + quint64(st->st_ctim.tv_nsec)) << 7;
    h ^= quint64(st->st_size) << 17;
    return qint64(h & 0x7fffffffffffffffull);
}

// Works in one pass, so an escaped backslash cannot start a second escape: \\n becomes a backslash
// and an n, not a line break. A single backslash at the very end is kept.
QString Unescape(const QString& v) {
    QString out;
    out.reserve(v.size());
    for (int i = 0; i < v.size(); ++i) {
        QChar c = v[i];
        if (c == QLatin1Char('\\') && i + 1 < v.size()) {
            QChar n = v[++i];
            out += (n == QLatin1Char('n') || n == QLatin1Char('N')) ? QChar(QLatin1Char('\n')) : n;
        } else {
            out += c;
        }
    }
    return out;
}

// Undone by Unescape, except that carriage returns are dropped. A raw line break would end the
// property line, so it is written as \n; a;b becomes a\;b.
QString Escape(const QString& v) {
    QString out;
    for (QChar c : v) {
        if (c == QLatin1Char('\\') || c == QLatin1Char(';') || c == QLatin1Char(','))
            out += QLatin1Char('\\'), out += c;
        else if (c == QLatin1Char('\n'))
            out += QStringLiteral("\\n");
        else if (c != QLatin1Char('\r'))
            out += c;
    }
    return out;
}

// Parameter values cannot carry the characters that delimit them.
QString ParamSafe(QString v) {
    // The characters are removed, not escaped, so a label can come back changed: "home:1" is
    // stored as "home1".
    for (QChar c : {QLatin1Char(';'), QLatin1Char(':'), QLatin1Char(','), QLatin1Char('"'), QLatin1Char('\\'),
                    QLatin1Char('\n'), QLatin1Char('\r')})
        v.remove(c);
    return v;
}

// Splits at unescaped separators.
QStringList SplitUnescaped(const QString& v, QChar sep) {
    // Escapes stay in the parts, and the caller unescapes each part afterwards: a\;b;c gives a\;b
    // and c. Unescaping first would make both semicolons look like separators. Empty input gives
    // one empty part.
    QStringList parts;
    QString cur;
    for (int i = 0; i < v.size(); ++i) {
        if (v[i] == QLatin1Char('\\') && i + 1 < v.size()) {
            cur += v[i];
            cur += v[++i];
        } else if (v[i] == sep) {
            parts << cur;
            cur.clear();
        } else {
            cur += v[i];
        }
    }
    parts << cur;
    return parts;
}

// The first parameter that yields a label wins. INTERNET and PREF say nothing about the label and
// are skipped, so TYPE=INTERNET,HOME gives "home", and TYPE=INTERNET followed by X-LABEL gives the
// X-LABEL text with its case kept. A parameter without "=" is read as a type.
QString LabelFromParams(const QStringList& params) {
    for (const QString& p : params) {
        const int eq = p.indexOf(QLatin1Char('='));
        const QString name = (eq < 0 ? QString() : p.left(eq)).toUpper();
        const QString value = eq < 0 ? p : p.mid(eq + 1);
        if (name == QLatin1String("X-LABEL")) return Unescape(value);
        if (name == QLatin1String("TYPE") || eq < 0) {
            for (const QString& t : value.split(QLatin1Char(',')))
                if (t.compare(QLatin1String("INTERNET"), Qt::CaseInsensitive) != 0 &&
                    t.compare(QLatin1String("PREF"), Qt::CaseInsensitive) != 0)
                    return t.toLower();
        }
    }
    return {};
}

}  // namespace

AddressBook::AddressBook(QString filePath, QObject* parent) : QObject(parent), mPath(std::move(filePath)) {
    watch();
}

AddressBook* AddressBook::shared() {
    if (!gShared) gShared = new AddressBook(defaultFilePath());
    return gShared;
}

// The previous book is not deleted. Setting null makes shared() create the default book again on
// its next call.
void AddressBook::setShared(AddressBook* book) { gShared = book; }

QString AddressBook::defaultFilePath() {
    const std::string configured = KXSettingGet("AddressBookFile", "");
    if (!configured.empty() && configured[0] == '/') return QString::fromStdString(configured);
    QString data = QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME"));
    if (data.isEmpty() || !data.startsWith(QLatin1Char('/'))) {
        // The client root's home: under a relative HOME the book would follow the folder the program was
        // started from, and a start from another one would show none of the contacts.
        bool found = false;
        const std::string home = KXUserHomeDir(&found);
        data = (found ? QFile::decodeName(QByteArray::fromStdString(home)) : QDir::homePath()) +
               QStringLiteral("/.local/share");
    }
    return data + QStringLiteral("/Quarrybox Contacts/contacts.vcf");
}

void AddressBook::watch() {
    if (!mWatcher) {
        mWatcher = new QFileSystemWatcher(this);
        auto changed = [this] {
            const bool reread = reloadIfStale();
            watch();  // an editor that replaces the file drops the old watch
            if (reread) emit databaseChangedExternally();
        };
        connect(mWatcher, &QFileSystemWatcher::fileChanged, this, changed);
        connect(mWatcher, &QFileSystemWatcher::directoryChanged, this, changed);
    }
    const QString dir = QFileInfo(mPath).absolutePath();
    if (QFileInfo::exists(dir) && !mWatcher->directories().contains(dir)) mWatcher->addPath(dir);
    if (QFileInfo::exists(mPath) && !mWatcher->files().contains(mPath)) mWatcher->addPath(mPath);
}

bool AddressBook::reloadIfStale() {
    // Taken before the file is looked at: a file time not clearly before it may belong to a change made
    // after this read that got the same time (a rewrite of the same size within the file system's
    // granule, an inode number freed by one replacement and taken by the next).
    const struct timespec reading = KXFileClockNow();
    struct stat st{};
    const qint64 stamp = FileStamp(mPath, &st);
    if (stamp == mStamp && mSettled) return false;
    const qint64 before = mStamp;
    const QByteArray raw = mRaw;
    const bool unread = mUnread;
    readFile(stamp);
    mSettled = stamp == -1 || KXTimeClearlyBefore(st.st_ctim, reading);
    return stamp != before || mRaw != raw || mUnread != unread;
}

void AddressBook::readFile(qint64 stamp) {
    mStamp = stamp;
    mPeople.clear();
    mRaw.clear();
    // Only a regular file, read without following a link or waiting on a FIFO, and never more than the
    // bound even when it grows while read; anything else reads as an empty book.
    std::string raw;
    mUnread = false;
    if (stamp == -1 ||
        KXReadRegularFile(QFile::encodeName(mPath).constData(), size_t(kMaxBookBytes), &raw) != 0) {
        // A link or FIFO planted at the name is replaced by a save (what it leads to is never touched);
        // a plain file that could not be read is the user's book and is kept.
        struct stat st{};
        mUnread = stamp != -1 && lstat(QFile::encodeName(mPath).constData(), &st) == 0 && S_ISREG(st.st_mode);
        return;
    }
    mRaw = QByteArray(raw.data(), qsizetype(raw.size()));
    mPeople = parseVCards(mRaw);
}

QList<ABPerson> AddressBook::people() {
    reloadIfStale();
    return mPeople;
}

// Compares whole addresses, case included.
QList<ABPerson> AddressBook::peopleWithEmail(const QString& email) {
    QList<ABPerson> found;
    for (const ABPerson& p : people())
        if (p.emails.contains(email)) found << p;
    return found;
}

// Case counts here too. An empty prefix matches everyone with at least one address.
QList<ABPerson> AddressBook::peopleWithEmailPrefix(const QString& prefix) {
    QList<ABPerson> found;
    for (const ABPerson& p : people())
        for (const QString& e : p.emails)
            if (e.startsWith(prefix, Qt::CaseSensitive)) {
                found << p;
                // Lists a person once even if several addresses match.
                break;
            }
    return found;
}

bool AddressBook::addPerson(ABPerson& person) {
    reloadIfStale();
    if (person.uniqueId.isEmpty()) person.uniqueId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    mSaveError.clear();
    // A file that reads as an empty book is still someone's: saving would replace it with one card.
    if (mUnread) {
        mSaveError = QStringLiteral("the file %1 cannot be read as an address book (it is larger than 32 MiB "
                                    "or unreadable), so it is left as it is")
                         .arg(mPath);
        return false;
    }
    QByteArray text = mRaw;
    if (!text.isEmpty() && !text.endsWith('\n')) text += "\r\n";
    text += formatVCard(person);
    // Never written larger than it is read back: the next read would show an empty book.
    if (text.size() > kMaxBookBytes) {
        mSaveError = QStringLiteral("the address book would grow past 32 MiB, more than it can read back");
        return false;
    }
    QDir().mkpath(QFileInfo(mPath).absolutePath());
    // A whole new file renamed into place: a link or hard link at the name is replaced, never written
    // through, and a cut-short save leaves the old book.
    if (KXWriteFileAtomic(QFile::encodeName(mPath).constData(), text.constData(), size_t(text.size()), 0600,
                          KX_WRITE_SYNC_DIR) != 0) {
        mSaveError = QStringLiteral("the file %1 could not be written").arg(mPath);
        return false;
    }
    mRaw = text;
    mPeople << person;
    mStamp = FileStamp(mPath);
    // Written just now: another writer's change in the same granule would keep these times.
    mSettled = false;
    watch();
    emit databaseChanged();
    return true;
}

bool AddressBook::openAddressBookURL(const QString& url, std::function<void(bool)> done) {
    if (!url.startsWith(QLatin1String("addressbook://"))) return false;
    if (mURLHandler) {
        const bool opened = mURLHandler(url);
        if (done) done(opened);
        return opened;
    }
    const QString dir = QFileInfo(mPath).absolutePath();
    QDir().mkpath(dir);
    RunInBackground<bool>(
        this, [native = QFile::encodeName(dir)] { return KXOpenLocalFile(native.constData()) == 0; },
        [done = std::move(done)](bool opened) {
            if (done) done(opened);
        });
    return true;
}

QList<ABPerson> AddressBook::parseVCards(const QByteArray& raw) {
    // Unfold continuation lines (a line starting with a blank or tab continues the previous one).
    QStringList lines;
    for (const QByteArray& l : raw.split('\n')) {
        QString line = QString::fromUtf8(l);
        if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
        if (!lines.isEmpty() && (line.startsWith(QLatin1Char(' ')) || line.startsWith(QLatin1Char('\t'))))
            lines.last() += line.mid(1);
        else
            lines << line;
    }
    QList<ABPerson> people;
    ABPerson cur;
    bool inCard = false;
    QString formatted;
    for (const QString& line : lines) {
        const int colon = line.indexOf(QLatin1Char(':'));
        if (colon < 0) continue;
        // For item1.EMAIL;TYPE=HOME:x the name becomes EMAIL, head keeps TYPE=HOME, and value is
        // x.
        QStringList head = line.left(colon).split(QLatin1Char(';'));
        QString name = head.takeFirst().toUpper();
        const int dot = name.indexOf(QLatin1Char('.'));  // group prefix "item1.EMAIL"
        if (dot >= 0) name = name.mid(dot + 1);
        const QString value = line.mid(colon + 1);
        if (name == QLatin1String("BEGIN") && value.trimmed().compare(QLatin1String("VCARD"), Qt::CaseInsensitive) == 0) {
            // A BEGIN inside an open card discards what was collected; only a card that reaches
            // END is added.
            cur = ABPerson();
            formatted.clear();
            inCard = true;
        } else if (!inCard) {
            continue;
        } else if (name == QLatin1String("END")) {
            if (cur.firstName.isEmpty() && cur.lastName.isEmpty() && !formatted.isEmpty()) {
                cur.firstName = formatted;  // a card with only a display name
            }
            // The fallback id is the card's position, "card-3" for the third, so it can shift when
            // cards before it are removed.
            if (cur.uniqueId.isEmpty()) cur.uniqueId = QStringLiteral("card-%1").arg(people.size() + 1);
            people << cur;
            inCard = false;
        } else if (name == QLatin1String("N")) {
            const QStringList parts = SplitUnescaped(value, QLatin1Char(';'));
            cur.lastName = Unescape(parts.value(0)).trimmed();
            cur.firstName = Unescape(parts.value(1)).trimmed();
        } else if (name == QLatin1String("FN")) {
            formatted = Unescape(value).trimmed();
        } else if (name == QLatin1String("EMAIL")) {
            const QString email = Unescape(value).trimmed();
            if (!email.isEmpty()) {
                cur.emails << email;
                // Added even when empty, so that emails and emailLabels keep matching indexes.
                cur.emailLabels << LabelFromParams(head);
            }
        } else if (name == QLatin1String("UID")) {
            cur.uniqueId = Unescape(value).trimmed();
        }
    }
    return people;
}

QByteArray AddressBook::formatVCard(const ABPerson& p) {
    QString s = QStringLiteral("BEGIN:VCARD\r\nVERSION:3.0\r\n");
    s += QStringLiteral("UID:%1\r\n").arg(Escape(p.uniqueId));
    // Last name first, the order in which parseVCards reads the parts; the three remaining parts
    // stay empty.
    s += QStringLiteral("N:%1;%2;;;\r\n").arg(Escape(p.lastName), Escape(p.firstName));
    const QString full = (p.firstName + QLatin1Char(' ') + p.lastName).trimmed();
    s += QStringLiteral("FN:%1\r\n").arg(Escape(full));
    for (int i = 0; i < p.emails.size(); ++i) {
        // value() gives an empty label when the label list is shorter than the address list.
        const QString label = p.emailLabels.value(i);
        if (label.isEmpty())
            s += QStringLiteral("EMAIL;TYPE=INTERNET:%1\r\n").arg(Escape(p.emails[i]));
        else
            s += QStringLiteral("EMAIL;TYPE=INTERNET;X-LABEL=%1:%2\r\n")
                     .arg(ParamSafe(label), Escape(p.emails[i]));
    }
    s += QStringLiteral("END:VCARD\r\n");
    return s.toUtf8();
}
