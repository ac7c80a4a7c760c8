// The reading side of the message view: saving all attachments into a folder under the progress window,
// the sender of a received message into the address book, the two menu questions and the two alerts.
#include "MessageViewController.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QPointer>
#include <QUrl>

#include "AddressController.h"
#include "JobWrapper.h"
#include "MainWindowController.h"
#include "NotificationHub.h"
#include "ProgressWindowController.h"
#include "address_book.h"
#include "background_task.h"
#include "url_opener.h"
#include "localization.h"
#include "modal.h"
#include "ModelText.h"

namespace {

MessageViewController::FolderChooser gFolderChooser = nullptr;
MessageViewController::FileOpener gFileOpener = nullptr;

QString ChooseFolderInPanel() {
    QFileDialog panel(nullptr, Localized("Choose a folder to save the attachments in:"), QDir::homePath());
    panel.setFileMode(QFileDialog::Directory);
    panel.setOption(QFileDialog::ShowDirsOnly, true);
    panel.setLabelText(QFileDialog::Accept, Localized("Choose"));
    panel.setWindowModality(Qt::ApplicationModal);
    if (panel.exec() != QDialog::Accepted) return QString();
    const QStringList chosen = panel.selectedFiles();
    return chosen.isEmpty() ? QString() : chosen.first();
}

// Kinds of file the desktop's opener may run or install instead of showing: programs, scripts,
// launchers, shortcuts, and packages or extensions that install something. A type that inherits one of
// them (a shell script is an application/x-executable) is refused with it.
const char* const kRunnableTypes[] = {
    "application/x-executable", "application/x-desktop", "application/x-sharedlib", "application/x-shellscript",
    "application/x-pie-executable", "application/x-ms-dos-executable", "application/x-msdownload",
    "application/x-msdos-program", "application/x-msi", "application/x-ms-shortcut", "application/x-bat",
    "application/x-java-archive", "application/x-java", "application/x-java-jnlp-file",
    "application/vnd.android.package-archive", "application/vnd.appimage", "application/x-iso9660-appimage",
    "application/vnd.flatpak.ref", "application/vnd.flatpak", "application/vnd.flatpak.repo", "application/vnd.snap",
    "application/x-deb", "application/vnd.debian.binary-package", "application/x-rpm", "application/x-xpinstall",
    "application/x-chrome-extension", "application/vnd.openofficeorg.extension", "application/x-mswinurl",
    "text/x-ms-regedit", "application/x-perl", "text/x-python", "text/x-python3", "application/x-python-bytecode",
    "application/x-ruby", "application/javascript", "application/x-php", "text/tcl", "text/x-tcl", "text/vbscript",
    "text/x-lua", "application/x-csh", "application/x-awk",
};

// The same kinds by their names' endings, for the desktops whose type tables do not know them or call
// them plain text (a .ps1 or .bat is text to the type table, a program to the handler behind it).
const char* const kRunnableSuffixes[] = {
    // launchers, shortcuts and installer descriptions
    "desktop", "directory", "jnlp", "url", "lnk", "pif", "scf", "reg", "inf", "application", "appref-ms", "xbap",
    "flatpakref", "flatpakrepo", "kdelnk", "webloc", "website",
    // programs and libraries
    "exe", "com", "scr", "cpl", "msc", "dll", "so", "ko", "bin", "run", "elf", "out", "appimage", "app",
    // packages and extensions that install something
    "deb", "udeb", "rpm", "snap", "flatpak", "apk", "aab", "xapk", "msi", "msp", "msix", "msixbundle", "appx",
    "appxbundle", "cab", "pkg", "mpkg", "dmg", "jar", "war", "ear", "class", "xpi", "crx", "vsix", "oxt", "nupkg",
    "whl", "egg", "gadget", "theme", "themepack", "deskthemepack",
    // scripts
    "sh", "bash", "zsh", "ksh", "csh", "tcsh", "fish", "command", "tool", "py", "pyw", "pyc", "pyo", "pyz", "pyzw",
    "pl", "pm", "cgi", "rb", "php", "phtml", "php3", "php4", "php5", "phar", "tcl", "tk", "lua", "awk", "js", "jse",
    "mjs", "cjs", "vbs", "vbe", "vb", "wsf", "wsh", "ws", "hta", "sct", "ps1", "psm1", "psd1", "ps1xml", "psc1",
    "msh", "msh1", "msh2", "mshxml", "bat", "cmd", "btm", "scpt", "applescript", "workflow", "action", "ahk",
};

// Marks at the start of a file (after a byte-order mark and blanks) that only runnable or installable
// kinds carry.
struct Mark {
    const char* bytes;
    int size;
};
const Mark kRunnableMarks[] = {
    {"#!", 2}, {"\x7f" "ELF", 4}, {"MZ", 2}, {"\xed\xab\xee\xdb", 4} /* package */, {"!<arch>\ndebian", 14},
    {"Cr24", 4} /* browser extension */, {"hsqs", 4} /* snap */, {"[Desktop Entry]", 15}, {"[Flatpak Ref]", 13},
    {"[Flatpak Repo]", 14}, {"[InternetShortcut]", 18}, {"[Shell]", 7}, {"REGEDIT", 7},
    {"Windows Registry Editor", 23}, {"<?php", 5}, {"\xca\xfe\xba\xbe", 4} /* class */, {"dex\n", 4},
    {"L\0\0\0\x01\x14\x02\0", 8} /* shortcut */, {"@echo", 5}, {"@ECHO", 5},
};

// Entries whose presence makes a zip file a program or an installable package rather than a document.
bool IsInstallerEntry(const QByteArray& name) {
    static const char* const kEntries[] = {
        "META-INF/MANIFEST.MF", "AndroidManifest.xml", "classes.dex", "install.rdf", "manifest.json",
        "extension.vsixmanifest", "description.xml", "AppxManifest.xml",
    };
    for (const char* entry : kEntries)
        if (name == entry) return true;
    return name.endsWith(".class") || name.endsWith(".jnlp");
}

// True when fd is a zip file whose central directory names an installer's entry. Bounded reads only.
bool ZipHoldsInstaller(int fd, off_t size) {
    constexpr off_t kEndRecord = 22, kMaxComment = 65535, kMaxDirectory = 8 * 1024 * 1024;
    if (size < kEndRecord) return false;
    const off_t tailSize = std::min<off_t>(size, kEndRecord + kMaxComment);
    QByteArray tail(int(tailSize), '\0');
    if (pread(fd, tail.data(), size_t(tailSize), size - tailSize) != tailSize) return false;
    const int end = tail.lastIndexOf(QByteArray("PK\x05\x06", 4));
    if (end < 0 || end + kEndRecord > tailSize) return false;
    auto u16 = [](const char* p) { return quint32(quint8(p[0])) | quint32(quint8(p[1])) << 8; };
    auto u32 = [&](const char* p) { return u16(p) | u16(p + 2) << 16; };
    const char* record = tail.constData() + end;
    const quint32 dirSize = u32(record + 12), dirOffset = u32(record + 16);
    if (dirSize == 0 || dirSize > kMaxDirectory || off_t(dirOffset) + off_t(dirSize) > size) return false;
    QByteArray dir(int(dirSize), '\0');
    if (pread(fd, dir.data(), dirSize, off_t(dirOffset)) != off_t(dirSize)) return false;
    for (quint32 at = 0; at + 46 <= dirSize;) {
        const char* entry = dir.constData() + at;
        if (u32(entry) != 0x02014b50) return false;
        const quint32 nameSize = u16(entry + 28), extraSize = u16(entry + 30), commentSize = u16(entry + 32);
        if (at + 46 + nameSize > dirSize) return false;
        if (IsInstallerEntry(QByteArray(entry + 46, int(nameSize)))) return true;
        at += 46 + nameSize + extraSize + commentSize;
    }
    return false;
}

// What the file's own bytes say: false when they carry a runnable kind's mark or make an installer, and
// when they cannot be read.
bool ContentIsSafe(const QByteArray& native, off_t size) {
    const int fd = open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    char head[4096];
    const ssize_t got = pread(fd, head, sizeof head, 0);
    bool safe = got >= 0;
    if (safe) {
        QByteArray start(head, int(got));
        if (start.startsWith("\xef\xbb\xbf")) start.remove(0, 3);
        int blanks = 0;
        while (blanks < start.size() && (start[blanks] == ' ' || start[blanks] == '\t' || start[blanks] == '\r' ||
                                         start[blanks] == '\n'))
            ++blanks;
        start.remove(0, blanks);
        for (const Mark& mark : kRunnableMarks)
            if (start.startsWith(QByteArray(mark.bytes, mark.size))) safe = false;
        if (start.startsWith("<?xml") && start.contains("<jnlp")) safe = false;
        if (safe && start.startsWith("PK\x03\x04")) safe = !ZipHoldsInstaller(fd, size);
    }
    close(fd);
    return safe;
}

}  // namespace

bool MessageViewController::isSafeToOpen(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    struct stat st{};
    // A link could lead anywhere, a device or a pipe is no document: only plain files and folders open.
    if (native.isEmpty() || lstat(native.constData(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) return true;
    if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return false;
    // By name, by type and by content: a launcher or script renamed to look like a document is still found.
    const QString name = QFileInfo(path).fileName();
    for (const char* suffix : kRunnableSuffixes) {
        if (name.endsWith(QLatin1Char('.') + QLatin1String(suffix), Qt::CaseInsensitive)) return false;
    }
    const QMimeDatabase types;
    for (const QMimeType& type : {types.mimeTypeForFile(path, QMimeDatabase::MatchDefault),
                                  types.mimeTypeForFile(path, QMimeDatabase::MatchExtension),
                                  types.mimeTypeForFile(path, QMimeDatabase::MatchContent)}) {
        for (const char* runnable : kRunnableTypes) {
            if (type.inherits(QString::fromLatin1(runnable))) return false;
        }
    }
    return ContentIsSafe(native, st.st_size);
}

void MessageViewController::setFolderChooser(FolderChooser chooser) { gFolderChooser = chooser; }
void MessageViewController::setFileOpener(FileOpener opener) { gFileOpener = opener; }

void MessageViewController::handleAttachmentDoubleClick(int clickedRow) {
    if (clickedRow < 0 || !mJob || clickedRow >= mJob->attachmentCount()) return;
    const QString path = mJob->attachmentPathAtIndex(clickedRow);
    if (path.isEmpty()) return;
    if (!isSafeToOpen(path)) {
        displayWarningAlert(Localized("\"%@\" was not opened: it is a program, a script or a desktop launcher, "
                                      "which could run commands on this computer. Save the attachments and look at "
                                      "them first if you trust the sender.")
                                .replace(QLatin1String("%@"), model_text::ShownText(QFileInfo(path).fileName())));
        return;
    }
    // Opened as a local file by its absolute path, never as an address: the name comes from a received
    // message. The opener waits seconds for the desktop's verdict, so not on the window thread; only its
    // verdict tells whether a program took the file (starting the opener says nothing).
    const FileOpener opener = gFileOpener;
    const QString absolute = QFileInfo(path).absoluteFilePath();
    RunInBackground<bool>(
        this,
        [opener, absolute] {
            return opener ? opener(absolute) : KXOpenLocalFile(QFile::encodeName(absolute).constData()) == 0;
        },
        [this, name = QFileInfo(path).fileName()](bool opened) {
            if (!opened)
                displayErrorAlert(Localized("\"%@\" could not be opened: no program to show it was found. Save "
                                            "the attachments and open them from their folder.")
                                      .replace(QLatin1String("%@"), model_text::ShownText(name)));
        });
}

void MessageViewController::saveSelectedAttachments() {
    const QString path = gFolderChooser ? gFolderChooser() : ChooseFolderInPanel();
    if (path.isEmpty()) return;
    // Opened now, once: the question below and every write go through this descriptor, so nothing put at
    // the path while the user reads the question is looked at or written to.
    const ChosenFolder folder(path);
    JobRef job = mJob;
    bool ok = false;
    // Nothing of the user's is replaced without asking: once, naming what is in the way.
    if (job && !confirmReplacing(job->attachmentsInTheWay(folder))) return;
    if (job) {
        ProgressWindowController* p = ProgressWindowController::sharedInstance();
        ok = p ? p->runOperation([&job, &folder](ProgressFunction progress, void* user) {
                     return job->extractAttachmentsToFolder(folder, progress, user);
                 }, [this] { progressPanelDidCancel(); })
               : job->extractAttachmentsToFolder(folder, nullptr, nullptr);
    }
    if (ok) {
        MainWindowController::showAlert(MainWindowController::AlertLevel::Note, Localized("Save Succeeded"),
                                        Localized("The attachments were successfully extracted to the chosen folder."));
    } else {
        // The writer knows why it stopped (a link in the way, a refused name, a full disk): say that, and
        // whether anything was saved at all.
        const QString reason = job ? job->jobError() : QString();
        MainWindowController::showAlert(
            MainWindowController::AlertLevel::Caution, Localized("Save Error"),
            reason.isEmpty() ? Localized("Sorry, the attachments could not be saved: there is no message to save them from.")
            : job->itemsWrittenByLastExtraction() == 0
                ? Localized("Sorry, none of the attachments could be saved to the chosen folder: %1").arg(reason)
                : Localized("Sorry, not all attachments could be saved to the chosen folder: %1").arg(reason));
    }
}

namespace {
constexpr int kNamesShown = 5;

// At most kNamesShown names in quotes, each followed by its suffix, then how many more there are.
QString NameList(const QStringList& names, const QStringList& suffixes = {}) {
    QStringList shown;
    for (int i = 0; i < names.size() && i < kNamesShown; ++i)
        shown << QStringLiteral("\"%1\"").arg(model_text::ShownText(names[i])) + (i < suffixes.size() ? suffixes[i] : QString());
    QString list = shown.join(QStringLiteral(", "));
    if (names.size() > kNamesShown) list += Localized(" and %1 more").arg(names.size() - kNamesShown);
    return list;
}

QString KindText(ItemInTheWay::Kind kind) {
    switch (kind) {
    case ItemInTheWay::Kind::File: return Localized("a file");
    case ItemInTheWay::Kind::Folder: return Localized("a folder");
    case ItemInTheWay::Kind::Link: return Localized("a symbolic link");
    case ItemInTheWay::Kind::Fifo: return Localized("a FIFO");
    case ItemInTheWay::Kind::Socket: return Localized("a socket");
    case ItemInTheWay::Kind::Device: return Localized("a device");
    case ItemInTheWay::Kind::Other: break;
    }
    return Localized("an item of an unknown kind");
}
}  // namespace

QString MessageViewController::replaceQuestionText(const QStringList& names, bool mergesFolders) {
    const QString list = NameList(names);
    // A folder in the way is written into, not emptied first, and what stands inside it is replaced by the
    // same rule as at the top: the question must not promise more.
    if (mergesFolders)
        return (names.size() == 1
                    ? Localized("The chosen folder already holds an item named %1. Saving the attachments replaces "
                                "the items of the same names in it; whatever else it holds stays.")
                    : Localized("The chosen folder already holds items named %1. Saving the attachments replaces "
                                "them; inside a folder among them, only the items of the same names are replaced "
                                "and whatever else it holds stays."))
                   .arg(list) +
               QLatin1Char(' ') +
               Localized("Inside a folder, only a file takes a file's place and only a folder is filled: anything "
                         "else in the way stays, and what would go there is not saved.");
    return (names.size() == 1
                ? Localized("The chosen folder already holds an item named %1. Saving the attachments replaces it.")
                : Localized("The chosen folder already holds items named %1. Saving the attachments replaces them."))
        .arg(list);
}

QString MessageViewController::replaceQuestionText(const std::vector<ItemInTheWay>& items) {
    QStringList replaced, kept, keptKinds;
    QString firstKeptKind;
    bool mergesFolders = false;
    for (const ItemInTheWay& item : items) {
        if (item.outcome == ItemInTheWay::Outcome::Keep) {
            if (kept.isEmpty()) firstKeptKind = KindText(item.standing);
            kept << item.name;
            keptKinds << QStringLiteral(" (%1)").arg(KindText(item.standing));
            continue;
        }
        replaced << item.name;
        if (item.outcome == ItemInTheWay::Outcome::Fill) mergesFolders = true;
    }
    QStringList sentences;
    if (!replaced.isEmpty()) sentences << replaceQuestionText(replaced, mergesFolders);
    // Only a file takes a file's place and only a real folder is filled: anything else in the way stays,
    // and the question says so rather than promising a replacement the save then refuses.
    if (kept.size() == 1)
        sentences << Localized("The item named %1 is %2 and is not replaced, so the attachment of that name is not "
                               "saved.")
                         .arg(NameList(kept), firstKeptKind);
    else if (!kept.isEmpty())
        sentences << Localized("The items named %1 are not replaced, so the attachments of those names are not saved.")
                         .arg(NameList(kept, keptKinds));
    return sentences.join(QLatin1Char(' '));
}

bool MessageViewController::confirmReplacing(const std::vector<ItemInTheWay>& items) {
    if (items.empty()) return true;
    QWidget* parent = window();
    if (!parent || !parent->isVisible()) parent = QApplication::activeWindow();
    return AskConfirmation(parent, Localized("Replace Existing Items?"), replaceQuestionText(items),
                           Localized("Replace"));
}

void MessageViewController::progressPanelDidCancel() {
    if (mJob) mJob->cancelFilePackingOperation();
}

void MessageViewController::addSelectedMailSenderToAddressBook() {
    if (!mJob || !mJob->isInboundMessage()) return;
    const QString sender = mJob->senderEmail();
    if (sender.isEmpty()) return;
    AddressController* addresses = AddressController::sharedInstance();
    AddressBook* book = addresses && addresses->addressBook() ? addresses->addressBook() : AddressBook::shared();
    std::optional<ABPerson> person;
    if (addresses) person = addresses->firstPersonWithEmail(sender);
    else if (book) {
        const QList<ABPerson> found = book->peopleWithEmail(sender);
        if (!found.isEmpty()) person = found.first();
    }
    if (!person) {
        ABPerson added;
        added.emails = {sender};
        added.emailLabels = {QStringLiteral("Quarrybox")};
        if (book && !book->addPerson(added)) {
            displayErrorAlert(Localized("The address book could not be saved: %1.").arg(book->saveError()));
        }
        person = added;
    }
    const QString url = QStringLiteral("addressbook://%1?edit").arg(person->uniqueId);
    QPointer<MessageViewController> self(this);
    auto report = [self](bool opened) {
        if (!opened && self)
            self->displayErrorAlert(Localized("The address book could not be opened to show the sender's address."));
    };
    if (const FileOpener opener = gFileOpener) {
        RunInBackground<bool>(this, [opener, url] { return opener(url); }, report);
    } else if (!book || !book->openAddressBookURL(url, report)) {
        report(false);
    }
}

bool MessageViewController::canSaveAttachments() const { return mJob && mJob->attachmentCount() > 0; }

bool MessageViewController::canSaveSenderAddress() const {
    return mJob && mJob->isInboundMessage() && !mJob->senderEmail().isEmpty();
}

void MessageViewController::displayErrorAlert(const QString& message) {
    MainWindowController::showAlert(MainWindowController::AlertLevel::Caution, Localized("Error"), message);
}

void MessageViewController::displayWarningAlert(const QString& message) {
    MainWindowController::showAlert(MainWindowController::AlertLevel::Caution, Localized("Warning"), message);
}
