// Alerts from the engine's threads, shown by a small process of the application's own.
//
// An engine thread may hold jobsMutex while it alerts, and the window thread may be waiting for that
// lock; so the alert must never need the window thread. The sink starts the same executable as
// "quarrybox --alert HEADER TEXT [--ask]" (posix_spawn, no shell, texts as separate arguments), waits for
// it and reads the answer from its exit status: 1 for OK, 0 for Cancel.
#pragma once

#include <string>

#include "alert_sink.h"

class AlertProcessSink final : public AlertSink {
public:
    // executable: the program to start (the application itself).
    explicit AlertProcessSink(std::string executable);
    void notify(const char* header, const char* message) override;
    bool ask(const char* header, const char* message) override;

    // Starts the alert process and waits for it: its exit status (1 OK, 0 Cancel), or -1 when it could
    // not be started or did not end normally.
    int run(const char* header, const char* message, bool question) const;

private:
    std::string mExecutable;
};

// True when argv asks for the alert process ("--alert" as the first argument).
bool IsAlertProcessCommand(int argc, char** argv);
// The alert process's body (needs a QApplication): shows the alert and returns the exit status.
int RunAlertProcess(int argc, char** argv);
