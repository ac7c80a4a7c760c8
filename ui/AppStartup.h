// The application's entry point: one instance per session, the machine identifier, the client root
// directory, the engine's configuration before any other thread exists, the run-time log, the alert
// process for the engine's threads, the windows' controllers and the main loop.
#pragma once

#include <QString>
#include <QStringList>

class MainWindowController;
class SingleInstance;

// The whole start-up; returns the process's exit status when the start ends before the main loop. After
// the main loop (every quit: the menu's, the last window's, the session's end, SIGTERM) it does not
// return: EndProcessAfterQuit ends the process.
int QuarryboxMain(int argc, char** argv);

// Ends the process with status once the application has quit: the engine is told to stop, the log and
// the standard streams are written, and no static destructor or atexit handler runs, for the engine's
// threads may still use what they would destroy. Does not return.
[[noreturn]] void EndProcessAfterQuit(int status);

// Why a later start ends without running, when the instance it found did not take its request: in
// the session (rootInUse empty) or on the client root rootInUse. withFiles: it was started with files,
// which the text then says were not handed over.
QString NotHandedOverText(const QString& rootInUse, bool withFiles);

// The console line of a second instance.
extern const char* const kSecondInstanceMessage;

// The machine identifier of the user default QuarryboxMachineID, made and stored on the first start
// (an empty stored value counts as missing). Empty only when it can be neither read nor made.
QString EnsureMachineId();

// Creates the client root directory (mode 0700, missing parents with the default mode) unless it exists;
// an existing one is used unchanged. False when it neither exists nor could be made.
bool PrepareClientRootDirectory(const QString& path);

// True when root is longer than a client root may be (kMaxClientRootBytes): the paths of its messages
// would not fit the engine's.
bool ClientRootTooDeep(const QString& root);

// Steps 3 to 7 of the start-up: machine identifier, root directory, account list and log, handed to the
// model and the engine. root: the client root directory to use. This process takes the root's lock
// first (kept for its life), so that no second one runs an engine on it. False when the root is too deep
// (ClientRootTooDeep; nothing is made then), the root directory neither exists nor could be made, or another
// process holds it (then *rootInUse, when given, is set):
// nothing is handed on then, and the application must not run. Only where the root's file system offers
// no locks does the start go on unlocked, and the log says so; where the lock file cannot be used (a
// link, a folder or a FIFO at its name, or it cannot be opened) it stops (then *lockFileRefused, when
// given, is set, and *lockFileError receives the errno: EINVAL for what is not a plain file).
bool ConfigureClient(const QString& root, bool* rootInUse = nullptr, bool* lockFileRefused = nullptr,
                     int* lockFileError = nullptr);

// Why the start stops on a root whose lock file at lockPath cannot be used (err as from ConfigureClient).
QString LockFileRefusalText(const QString& lockPath, int err);

// The root's lock file (quarrybox.lock in root).
QString ClientRootLockPath(const QString& root);

// The window layouts the application needs that cannot be loaded (empty when all can).
QStringList UnloadableStartupLayouts();

// Says on the console, and in an alert where windows can be shown, why the application cannot start.
void ReportStartFailure(const QString& what);

// The start's arguments with each file named relative to the folder the program was started from
// (`quarrybox notes.txt`) made absolute against startFolder, so that it is attached as named, also when it
// is handed to an instance that runs elsewhere. The program's name, absolute paths and options stay as
// they are; empty arguments are left out.
QStringList StartArguments(const QStringList& arguments, const QString& startFolder);

// A later start's request reaches the main window: it comes to the front, and the paths it was started
// with become one new message, as at the first start (only full paths count).
void ConnectSingleInstance(SingleInstance& instance, MainWindowController& main);

// Makes the file named by the StartedFile setting, which tells a script waiting for this window that it
// is up: only a new file (mode 0600), never over one that stands nor through a symbolic link, so the
// setting cannot be used to change a file. False when nothing was made.
bool MakeStartedFile(const QString& path);
