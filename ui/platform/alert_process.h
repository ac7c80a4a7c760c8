// Alerts from the engine's threads, shown by a small process of the application's own.
//
// An engine thread may hold jobsMutex while it alerts, and the window thread may be waiting for that
// lock; so the alert must never need the window thread. The sink starts the same executable as
// "quarrybox --alert [--ask]" (posix_spawn, no shell) and hands it the header and the text on its
// standard input, never on its command line, which every local user can read (/proc/PID/cmdline).
// notify and ask wait for it and read the answer from its exit status: 1 for OK, 0 for Cancel; tell
// leaves it up and has it reaped when it ends.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <QString>

#include "alert_sink.h"

class AlertProcessSink final : public AlertSink {
public:
    // executable: the program to start (the application itself).
    explicit AlertProcessSink(std::string executable);
    void notify(const char* header, const char* message) override;
    bool ask(const char* header, const char* message) override;
    // At most kToldAtOnce of these alerts are up at a time; later ones wait in a queue (of at most
    // kToldWaiting, beyond which they go to the run-time log) and come up as earlier ones are dismissed.
    void tell(const char* header, const char* message) override;

    static constexpr int kToldAtOnce = 8;
    static constexpr size_t kToldWaiting = 64;

    // Starts the alert process and waits for it: its exit status (1 OK, 0 Cancel), or -1 when it could
    // not be started or did not end normally.
    int run(const char* header, const char* message, bool question) const;

    struct Told;

private:
    std::string mExecutable;
    // Shared with the threads that reap told alerts, which may outlive the sink.
    std::shared_ptr<Told> mTold;
};

// True when argv asks for the alert process ("--alert" as the first argument).
bool IsAlertProcessCommand(int argc, char** argv);
// The alert process's body (needs a QApplication): reads the header and the text from input (as the sink
// writes them), shows the alert ("--ask" as the second argument: with "Cancel") and returns the exit
// status. Nothing else of argv is looked at.
int RunAlertProcess(int argc, char** argv, int input = 0);
// Shows one alert and returns 1 for OK, 0 for Cancel.
int ShowAlertBox(const QString& header, const QString& text, bool question);
