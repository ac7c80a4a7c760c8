// Modal runs, modal sessions, sheets and alert sheets for the windows, on top of Qt Widgets.
//
// - A modal run (RunModalForWindow / StopModal) shows a window application-modal and blocks in a nested
//   event loop until StopModal gives the result code.
// - A modal session (Begin/Run/EndModalSession) lets long work on the main thread keep one window
//   responsive: each RunModalSession handles the events waiting at that moment, and only the session's
//   window takes input.
// - A sheet is a dialog shown window-modal on a parent window; EndSheet hands its result code to the
//   callback given at BeginSheet, which decides whether the sheet is hidden.
// - An alert sheet is a window-modal message box with one "OK" button (shown as it stands); its text is
//   plain text, never markup.
// Main thread only. Result codes follow the buttons' "tag" property: 1 is OK, anything else cancels.
#pragma once

#include <functional>

#include <QPointer>
#include <QString>

class QMessageBox;
class QObject;
class QWidget;

// The "tag" property of a button (0 when it has none).
int ButtonTag(const QObject* button);

// Runs window application-modal until StopModal; returns the code. The window is shown, raised and
// activated first and stays shown afterwards (callers hide it when they mean to).
int RunModalForWindow(QWidget* window);
// Ends the innermost modal run with code; nothing when none runs.
void StopModal(int code);
// True while a modal run is in progress.
bool IsInModalRun();

struct ModalSession {
    QPointer<QWidget> window;
};
// Shows window application-modal and returns its session (owned by the caller until EndModalSession).
ModalSession* BeginModalSessionForWindow(QWidget* window);
// Handles the events waiting now (redraws, clicks on the session's window); returns at once. None: nothing.
void RunModalSession(ModalSession* session);
// Ends the session (the window keeps its visibility; the caller closes it) and frees it.
void EndModalSession(ModalSession* session);

// Shows sheet window-modal on parentWindow; didEnd gets the code EndSheet passes. A sheet already shown
// is raised and keeps its first callback.
void BeginSheet(QWidget* sheet, QWidget* parentWindow, std::function<void(int code)> didEnd);
// Ends the sheet: its callback runs with code (once). The callback orders the sheet out.
void EndSheet(QWidget* sheet, int code);
// True while sheet is begun and not yet ended.
bool IsSheetOpen(const QWidget* sheet);

enum class AlertStyle { Informational, Critical };
// Shows an alert sheet on parentWindow (application-wide when none) and returns at once; didEnd (may be
// empty) runs after the user dismissed it. Returns the box (owned by Qt; deleted after dismissal).
QMessageBox* ShowAlertSheet(QWidget* parentWindow, AlertStyle style, const QString& title,
                            const QString& message, std::function<void()> didEnd = {});

// Shows the box's texts (set before this call) as plain text, informative text included: texts that
// carry what a server or a file said must never be read as markup or links.
void MakeMessageBoxPlainText(QMessageBox* box);

// Makes the box wide enough that a window manager can show its whole title beside the title bar's
// buttons (a box sized to short texts would cut "About Quarrybox" to "Ab...ox"). Call once its title is set.
void FitMessageBoxToTitle(QMessageBox* box);

// The icon an alert with this header shows: a question mark for a question, a warning sign for a header
// that names an error, a warning or a failure, the information sign for every other one.
int AlertIconForHeader(const QString& header, bool question);   // a QMessageBox::Icon
// The same for a whole alert: a message that tells of a problem (something failed, could not be done,
// expired, arrived damaged, was refused) shows the warning sign whatever its header, since the engine's
// problem notices come under neutral headers such as "Client Message" or "Information".
int AlertIconFor(const QString& header, const QString& message, bool question);   // a QMessageBox::Icon

// Asks before something the user cannot undo (replacing files, deleting mail): a warning box in front of
// parentWindow (application-wide when none) with the confirming button and "Cancel", which is the
// default and what Escape or closing the box choose. True only for the confirming button. Blocks in a
// nested event loop until answered.
bool AskConfirmation(QWidget* parentWindow, const QString& header, const QString& message,
                     const QString& confirmButton);

// Makes window visible, frontmost and the key window.
void MakeKeyAndOrderFront(QWidget* window);
