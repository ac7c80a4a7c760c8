// The one modal progress window for packing, unpacking and saving attachments on the main thread.
//
// Protocol of a caller (the message views):
//   ProgressWindowController* p = ProgressWindowController::sharedInstance();
//   p->setProgressPercent(0); p->showWindow();
//   p->setModalSessionID(BeginModalSessionForWindow(p->window()));
//   observe kUserCanceledProgressDialogNote from p;
//   ... the operation, with MyFilePackingProgressFunction and p as its user object ...
//   stop observing; EndModalSession(p->modalSessionID()); p->setModalSessionID(nullptr); p->close();
// or simply p->runOperation(...), which does exactly that around a callable.
#pragma once

#include <functional>

#include <QObject>

#include "modal.h"

class QProgressBar;
class QWidget;

class ProgressWindowController : public QObject {
    Q_OBJECT
public:
    // The one instance; none (with a console line) before start-up made it.
    static ProgressWindowController* sharedInstance();
    // Start-up's instance, with window (from the layout "ProgressWindow" when none). A second call
    // writes a console line, drops window and answers the first instance.
    static ProgressWindowController* initWithWindow(QWidget* window = nullptr);

    QWidget* window() const { return mWindow; }
    QProgressBar* progressBar() const { return oProgressBar; }
    void showWindow();
    void close();

    // The bar shows percent; values past the bar's range show it full or empty.
    void setProgressPercent(int percent);
    int progressPercent() const;

    ModalSession* modalSessionID() const { return mModalSessionID; }
    void setModalSessionID(ModalSession* session) { mModalSessionID = session; }

    // Runs operation(MyFilePackingProgressFunction, this) under the modal window; onCancel runs for
    // each click on Cancel meanwhile, and for each Escape or close request, which leave the window up and
    // modal until the operation ends. Returns what operation returned.
    bool runOperation(const std::function<bool(void (*)(void*, int), void*)>& operation,
                      const std::function<void()>& onCancel);

    // True while runOperation runs (the window's events are handled at each progress call then).
    bool isOperationRunning() const { return mOperationRunning; }
    // The same for the start-up instance, without a console line when there is none.
    static bool isAnyOperationRunning();
    // The start-up instance, or none, without a console line.
    static ProgressWindowController* instanceIfMade();

public slots:
    // Posts kUserCanceledProgressDialogNote with the controller as object.
    void cancelButtonClicked();

signals:
    void userCanceledProgressDialog();
    // runOperation has ended and the window is down; work held back meanwhile may run now.
    void operationFinished();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit ProgressWindowController(QWidget* window);

    QProgressBar* oProgressBar = nullptr;
    ModalSession* mModalSessionID = nullptr;
    QWidget* mWindow = nullptr;
    bool mOperationRunning = false;
};

// The progress function of the packing and unpacking code: moves the bar of the controller given as
// user object and runs its modal session once, which is when a click on Cancel arrives.
void MyFilePackingProgressFunction(void* userObject, int percent);
