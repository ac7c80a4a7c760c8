#include "modal.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QFontMetrics>
#include <QGridLayout>
#include <QSpacerItem>
#include <QHash>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVariant>
#include <QWidget>
#include <algorithm>
#include <vector>

namespace {

constexpr int kMinimumAlertWidth = 380;
constexpr int kTitleBarDecorations = 180;

std::vector<QEventLoop*>& ModalLoops() {
    static std::vector<QEventLoop*> loops;
    return loops;
}

struct SheetState {
    std::function<void(int)> didEnd;
};

// An entry's presence is what makes a sheet count as open, whether or not it is visible.
QHash<const QWidget*, SheetState>& Sheets() {
    static QHash<const QWidget*, SheetState> sheets;
    return sheets;
}

}  // namespace

int ButtonTag(const QObject* button) {
    if (!button) return 0;
    bool ok = false;
    // A button without the property, or with one that is not a number, gives 0, the same as a tag
    // of 0.
    int tag = button->property("tag").toInt(&ok);
    return ok ? tag : 0;
}

void MakeKeyAndOrderFront(QWidget* window) {
    if (!window) return;
    window->show();
    window->raise();
    window->activateWindow();
    // Sheets and alert sheets stay in front of the window they are attached to.
    for (QWidget* child : window->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (child->isWindow() && child->isVisible() && child->windowModality() == Qt::WindowModal) {
            // Done after the window itself was raised, which could otherwise leave it covering its
            // own sheets.
            child->raise();
            child->activateWindow();
        }
}

namespace {
// A sheet comes down from the top of its window, centred.
void PlaceSheet(QWidget* sheet, QWidget* parentWindow) {
    if (!parentWindow || !parentWindow->isVisible()) return;
    // The size must be settled before centring. A sheet 400 wide over a window at x 100 and 800
    // wide goes to 100 + (800 - 400) / 2 = 300.
    sheet->resize(sheet->size().expandedTo(sheet->sizeHint()));
    const QRect p = parentWindow->frameGeometry();
    sheet->move(p.x() + (p.width() - sheet->width()) / 2, p.y() + 24);
}
}  // namespace

int RunModalForWindow(QWidget* window) {
    if (!window) return 0;
    const Qt::WindowModality before = window->windowModality();
    const bool wasVisible = window->isVisible();
    if (wasVisible) window->hide();  // modality only takes effect when a window is shown
    window->setWindowModality(Qt::ApplicationModal);
    MakeKeyAndOrderFront(window);
    QEventLoop loop;
    ModalLoops().push_back(&loop);
    // The loop is not tied to the window: something handled while it runs has to call StopModal,
    // whose code becomes the result.
    int code = loop.exec(QEventLoop::DialogExec);
    ModalLoops().pop_back();
    // A window still visible after the run is shown again with its earlier modality; one hidden
    // during the run stays hidden.
    const bool visible = window->isVisible();
    if (visible) window->hide();
    window->setWindowModality(before);
    if (visible) window->show();
    return code;
}

void StopModal(int code) {
    if (ModalLoops().empty()) return;
    // This only asks the loop to return; RunModalForWindow takes it off the stack afterwards. A
    // second call before that reaches the same loop, not the one outside it.
    ModalLoops().back()->exit(code);
}

bool IsInModalRun() { return !ModalLoops().empty(); }

ModalSession* BeginModalSessionForWindow(QWidget* window) {
    auto* s = new ModalSession{window};
    if (window) {
        if (window->isVisible()) window->hide();
        window->setWindowModality(Qt::ApplicationModal);
        MakeKeyAndOrderFront(window);
    }
    // One pass over the pending events lets the window appear before the caller starts its work.
    RunModalSession(s);
    return s;
}

void RunModalSession(ModalSession* session) {
    if (!session) return;
    // Handles what is pending and returns, so the caller must keep calling this during its work
    // for the window to respond.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void EndModalSession(ModalSession* session) {
    if (!session) return;
    if (QWidget* w = session->window) {
        const bool visible = w->isVisible();
        if (visible) w->hide();
        // Unlike RunModalForWindow, this does not restore an earlier modality: the window always
        // ends up non-modal. The session is deleted below and must not be used again.
        w->setWindowModality(Qt::NonModal);
        if (visible) w->show();
    }
    delete session;
}

void BeginSheet(QWidget* sheet, QWidget* parentWindow, std::function<void(int)> didEnd) {
    if (!sheet) return;
    auto& sheets = Sheets();
    // Beginning a sheet that is already open only brings it forward; the first callback stays and
    // the new one is dropped.
    if (sheets.contains(sheet)) {
        MakeKeyAndOrderFront(sheet);
        return;
    }
    sheets.insert(sheet, SheetState{std::move(didEnd)});
    // A sheet destroyed while open loses its entry without its callback running, so a later widget
    // at the same address is not taken for an open sheet.
    QObject::connect(sheet, &QObject::destroyed, [sheet] { Sheets().remove(sheet); });
    // Window modality blocks only the sheet's ancestors and their relatives, so the sheet must be
    // a child of the window it covers, yet remain a window itself.
    if (parentWindow && sheet->parentWidget() != parentWindow) sheet->setParent(parentWindow, Qt::Dialog);
    sheet->setWindowModality(parentWindow ? Qt::WindowModal : Qt::ApplicationModal);
    PlaceSheet(sheet, parentWindow);
    MakeKeyAndOrderFront(sheet);
}

void EndSheet(QWidget* sheet, int code) {
    auto& sheets = Sheets();
    auto it = sheets.find(sheet);
    if (it == sheets.end()) return;
    // The callback is moved out and the entry erased before the call, so it may begin the same
    // sheet again or delete it. A repeated EndSheet finds nothing and does nothing. Hiding the
    // sheet is left to the callback or the caller.
    std::function<void(int)> didEnd = std::move(it->didEnd);
    sheets.erase(it);
    if (didEnd) didEnd(code);
}

bool IsSheetOpen(const QWidget* sheet) { return Sheets().contains(sheet); }

void FitMessageBoxToTitle(QMessageBox* box) {
    if (!box) return;
    auto* grid = qobject_cast<QGridLayout*>(box->layout());
    if (!grid) return;
    // Title bars use a bold face of about the application's size; the rest is room for the window's
    // buttons and icon. A spacer across the box is the one width a message box keeps when it lays out.
    QFont titleFont = box->font();
    titleFont.setBold(true);
    const int titleWidth = QFontMetrics(titleFont).horizontalAdvance(box->windowTitle());
    // A title 150 pixels wide gives 330, so the minimum of 380 applies; one of 300 gives 480.
    const int width = std::max(kMinimumAlertWidth, titleWidth + kTitleBarDecorations);
    auto* spacer = new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Minimum);
    grid->addItem(spacer, grid->rowCount(), 0, 1, grid->columnCount());
}

int AlertIconForHeader(const QString& header, bool question) {
    if (question) return QMessageBox::Question;
    // Matches parts of words in any case, so "Download failed" gets the warning icon through
    // "fail".
    for (const char* word : {"error", "warning", "fail", "sorry", "problem"}) {
        if (header.contains(QLatin1String(word), Qt::CaseInsensitive)) return QMessageBox::Warning;
    }
    return QMessageBox::Information;
}

int AlertIconFor(const QString& header, const QString& message, bool question) {
    const int byHeader = AlertIconForHeader(header, question);
    if (byHeader != QMessageBox::Information) return byHeader;
    static const char* const kProblemWords[] = {
        "problem", "error", "fail", "sorry", "could not", "cannot", "can't", "can not", "not activated",
        "expired", "damaged", "did not arrive", "refused", "not allowed", "exceeded", "over your limit",
        "used on another machine", "busy on another machine", "does not check", "not kept", "lost",
    };
    for (const char* words : kProblemWords)
        if (message.contains(QLatin1String(words), Qt::CaseInsensitive)) return QMessageBox::Warning;
    return QMessageBox::Information;
}

// Call this after setting the informative text, because the box creates that label only then and
// the loop below reaches only existing labels.
void MakeMessageBoxPlainText(QMessageBox* box) {
    if (!box) return;
    box->setTextFormat(Qt::PlainText);
    // The box leaves its informative label on automatic detection; set every label of it.
    for (QLabel* label : box->findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
}

bool AskConfirmation(QWidget* parentWindow, const QString& header, const QString& message,
                     const QString& confirmButton) {
    QMessageBox box(parentWindow);
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(header);
    box.setText(header);
    box.setInformativeText(message);
    MakeMessageBoxPlainText(&box);
    FitMessageBoxToTitle(&box);
    QPushButton* confirm = box.addButton(confirmButton, QMessageBox::DestructiveRole);
    QPushButton* cancel = box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.setWindowModality(parentWindow ? Qt::WindowModal : Qt::ApplicationModal);
    box.exec();
    return box.clickedButton() == confirm;
}

QMessageBox* ShowAlertSheet(QWidget* parentWindow, AlertStyle style, const QString& title,
                            const QString& message, std::function<void()> didEnd) {
    auto* box = new QMessageBox(parentWindow);
    // The box deletes itself when closed, so the returned pointer is good only until then.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(style == AlertStyle::Critical ? QMessageBox::Critical : QMessageBox::Information);
    box->setWindowTitle(title);
    box->setText(title);
    box->setInformativeText(message);
    MakeMessageBoxPlainText(box);
    FitMessageBoxToTitle(box);
    box->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box->setWindowModality(parentWindow ? Qt::WindowModal : Qt::ApplicationModal);
    // Fires however the box is dismissed, by the button or by the Escape key.
    QObject::connect(box, &QMessageBox::finished, box, [didEnd = std::move(didEnd)](int) {
        if (didEnd) didEnd();
    });
    box->show();
    // Placed after showing, because a message box works out its size when it is shown and centring
    // depends on that width.
    PlaceSheet(box, parentWindow);
    return box;
}
