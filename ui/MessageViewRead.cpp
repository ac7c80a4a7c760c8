// The reading side of the message view: saving all attachments into a folder under the progress window,
// the sender of a received message into the address book, the two menu questions and the two alerts.
#include "MessageViewController.h"

#include <sys/stat.h>

#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QUrl>

#include "AddressController.h"
#include "JobWrapper.h"
#include "MainWindowController.h"
#include "NotificationHub.h"
#include "ProgressWindowController.h"
#include "address_book.h"
#include "localization.h"
#include "modal.h"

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

// Kinds of file the desktop's opener may run instead of showing: programs, scripts, launchers and
// packages that install or start something.
const char* const kRunnableTypes[] = {
    "application/x-executable", "application/x-desktop", "application/x-sharedlib", "application/x-shellscript",
    "application/x-pie-executable", "application/x-ms-dos-executable", "application/x-msdownload",
    "application/x-msi", "application/x-java-archive", "application/vnd.appimage",
    "application/x-iso9660-appimage", "application/vnd.flatpak.ref", "application/vnd.flatpak",
    "application/x-deb", "application/vnd.debian.binary-package", "application/x-rpm", "application/x-perl",
    "text/x-python", "text/x-python3", "application/x-ruby", "application/javascript",
};

}  // namespace

bool MessageViewController::isSafeToOpen(const QString& path) {
    const QByteArray native = QFile::encodeName(path);
    struct stat st{};
    // A link could lead anywhere, a device or a pipe is no document: only plain files and folders open.
    if (native.isEmpty() || lstat(native.constData(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) return true;
    if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return false;
    const QString name = QFileInfo(path).fileName();
    if (name.endsWith(QLatin1String(".desktop"), Qt::CaseInsensitive)) return false;
    // By name and by content: a launcher or script renamed to look like a document is still found.
    const QMimeDatabase types;
    for (const QMimeType& type : {types.mimeTypeForFile(path, QMimeDatabase::MatchDefault),
                                  types.mimeTypeForFile(path, QMimeDatabase::MatchExtension),
                                  types.mimeTypeForFile(path, QMimeDatabase::MatchContent)}) {
        for (const char* runnable : kRunnableTypes) {
            if (type.inherits(QString::fromLatin1(runnable))) return false;
        }
    }
    return true;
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
                                .replace(QLatin1String("%@"), QFileInfo(path).fileName()));
        return;
    }
    // Opened as a local file, never as an address: the name comes from a received message.
    const bool opened = gFileOpener ? gFileOpener(path) : QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    if (!opened)
        displayErrorAlert(Localized("\"%@\" could not be opened: no program to show it was found. Save the "
                                    "attachments and open them from their folder.")
                              .replace(QLatin1String("%@"), QFileInfo(path).fileName()));
}

void MessageViewController::saveSelectedAttachments() {
    const QString folder = gFolderChooser ? gFolderChooser() : ChooseFolderInPanel();
    if (folder.isEmpty()) return;
    JobRef job = mJob;
    bool ok = false;
    if (job) {
        ProgressWindowController* p = ProgressWindowController::sharedInstance();
        ok = p ? p->runOperation([&job, &folder](ProgressFunction progress, void* user) {
                     return job->extractAttachmentsToPath(folder, progress, user);
                 }, [this] { progressPanelDidCancel(); })
               : job->extractAttachmentsToPath(folder, nullptr, nullptr);
    }
    if (ok) {
        MainWindowController::showAlert(MainWindowController::AlertLevel::Note, Localized("Save Succeeded"),
                                        Localized("The attachments were successfully extracted to the chosen folder."));
    } else {
        MainWindowController::showAlert(
            MainWindowController::AlertLevel::Caution, Localized("Save Error"),
            Localized("Sorry, unpacking process failed. The reason could be out of disk space, extremely long file "
                      "name or international characters in file name. Please make sure there's enough disk space, "
                      "and then try saving attachments again."));
    }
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
            displayErrorAlert(Localized("The address book could not be saved."));
        }
        person = added;
    }
    const QString url = QStringLiteral("addressbook://%1?edit").arg(person->uniqueId);
    const bool opened = gFileOpener ? gFileOpener(url) : (book && book->openAddressBookURL(url));
    if (!opened) displayErrorAlert(Localized("The address book could not be opened to show the sender's address."));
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
