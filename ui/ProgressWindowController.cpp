#include "ProgressWindowController.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QProgressBar>
#include <QWidget>
#include <cstdio>

#include "NotificationHub.h"
#include "layout_loader.h"

namespace {
ProgressWindowController* gSharedInstance = nullptr;
}

ProgressWindowController* ProgressWindowController::sharedInstance() {
    if (!gSharedInstance)
        std::fprintf(stderr,
                     "ProgressWindowController was asked for shared instance before nib file loaded. This "
                     "should not happen.\n");
    return gSharedInstance;
}

ProgressWindowController* ProgressWindowController::initWithWindow(QWidget* window) {
    if (gSharedInstance) {
        std::fprintf(stderr, "Progress window is a singleton! Shouldn't be instantiated more than once.\n");
        delete window;
        return gSharedInstance;
    }
    if (!window) window = LoadLayoutNamed(QStringLiteral("ProgressWindow"));
    // Lives for the rest of the process, like the window it drives.
    gSharedInstance = new ProgressWindowController(window);
    return gSharedInstance;
}

ProgressWindowController::ProgressWindowController(QWidget* window) : mWindow(window) {
    if (!mWindow) return;
    oProgressBar = LayoutOutlet<QProgressBar>(mWindow, "oProgressBar");
    if (oProgressBar) oProgressBar->setRange(0, 100);
    if (auto* cancel = LayoutOutlet<QAbstractButton>(mWindow, "cancelButton"))
        connect(cancel, &QAbstractButton::clicked, this, &ProgressWindowController::cancelButtonClicked);
    // Closing the window from its title bar means the same as Cancel.
    mWindow->setWindowFlag(Qt::WindowCloseButtonHint, false);
    mWindow->installEventFilter(this);
}

ProgressWindowController* ProgressWindowController::instanceIfMade() { return gSharedInstance; }

bool ProgressWindowController::isAnyOperationRunning() { return gSharedInstance && gSharedInstance->mOperationRunning; }

bool ProgressWindowController::eventFilter(QObject* watched, QEvent* event) {
    // A dialog hides itself on Escape or a close request, which would cancel nothing and lift the
    // modality while the operation goes on (the user could then start another). Both mean Cancel here.
    if (watched == mWindow && mOperationRunning) {
        if (event->type() == QEvent::Close) {
            event->ignore();
            cancelButtonClicked();
            return true;
        }
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            event->accept();
            cancelButtonClicked();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void ProgressWindowController::showWindow() { MakeKeyAndOrderFront(mWindow); }

void ProgressWindowController::close() {
    if (mWindow) mWindow->hide();
}

void ProgressWindowController::setProgressPercent(int percent) {
    if (!oProgressBar) return;
    // A bar ignores values outside its range; a value past the end shows it full instead.
    const int v = percent < oProgressBar->minimum() ? oProgressBar->minimum()
                  : percent > oProgressBar->maximum() ? oProgressBar->maximum()
                                                       : percent;
    oProgressBar->setValue(v);
}

int ProgressWindowController::progressPercent() const { return oProgressBar ? oProgressBar->value() : 0; }

void ProgressWindowController::cancelButtonClicked() {
    NotificationHub::defaultHub().post(QString::fromLatin1(kUserCanceledProgressDialogNote), this);
    emit userCanceledProgressDialog();
}

bool ProgressWindowController::runOperation(const std::function<bool(void (*)(void*, int), void*)>& operation,
                                            const std::function<void()>& onCancel) {
    setProgressPercent(0);
    mOperationRunning = true;
    showWindow();
    setModalSessionID(BeginModalSessionForWindow(mWindow));
    bool ok = false;
    {
        // The cancel notification, not the button, is what counts: whoever posts it for this window.
        ScopedObserver cancel(QString::fromLatin1(kUserCanceledProgressDialogNote), this, [&onCancel](const Notification&) {
            if (onCancel) onCancel();
        });
        ok = operation ? operation(&MyFilePackingProgressFunction, this) : false;
    }
    EndModalSession(modalSessionID());
    setModalSessionID(nullptr);
    mOperationRunning = false;
    close();
    emit operationFinished();
    return ok;
}

void MyFilePackingProgressFunction(void* userObject, int percent) {
    auto* p = static_cast<ProgressWindowController*>(userObject);
    if (!p) return;
    p->setProgressPercent(percent);
    RunModalSession(p->modalSessionID());
}
