// Alerts to the user, callable from any thread (engine, workers, main thread).
//
// The process has one installable sink. The desktop application installs one that hands each alert to a
// separate process and waits for the answer; tests install a recording sink. Without a sink the default
// one writes the alert to the run-time log at level 30 and AskGui answers with the configured default.
// A sink never calls into a window thread.
//
// The texts a sink gets carry no control or bidirectional characters other than the line feeds of the
// program's own texts (they are escaped on the way in, kxshown.h); callers still escape and bound each
// outside text they put into an alert, whose line breaks would otherwise pass.
#pragma once

struct AlertSink {
    // Shows header and message (UTF-8) with one "OK" button and returns when the user dismissed it.
    virtual void notify(const char* header, const char* message) = 0;
    // The same with a second button "Cancel"; true for OK, false for Cancel.
    virtual bool ask(const char* header, const char* message) = 0;
    // Shows header and message with one "OK" button and returns at once, the alert still up. A sink whose
    // notify waits for the user overrides it; for the others it is notify.
    virtual void tell(const char* header, const char* message);
    virtual ~AlertSink();
};

// Installs sink (nullptr restores the default). Thread-safe: waits until alerts already running on the
// previous sink have returned, so the caller may destroy that sink afterwards. Never call it from inside
// a sink's notify/ask. The sink is not owned.
void SetAlertSink(AlertSink* sink);

// The answer the default sink gives to AskGui: 1 (OK) or 0 (Cancel). Without a call, the setting
// "AlertDefaultAnswer" (kxsettings.h; env QUARRYBOX_AlertDefaultAnswer) decides, and it defaults to 1.
// A negative value drops the explicit answer and goes back to the setting.
void SetAlertDefaultAnswer(int answer);

// Shows message under header with an "OK" button; blocks until dismissed; returns 0. flag is ignored
// (callers pass 1). Null texts are shown as empty.
int NotifyGui(const char* message, const char* header, int flag = 1);

// Shows message under header with an "OK" button and returns at once, without waiting for the user:
// for what the program tells once about work that goes on waiting (a transfer that keeps trying, a
// message that waits for its sender), which must not hold a worker, a job slot or jobsMutex while the
// alert is up. Returns 0.
int TellGui(const char* message, const char* header);

// Shows message under header with "OK" and "Cancel"; blocks until answered; 1 for OK, 0 for Cancel.
int AskGui(const char* message, const char* header, int flag = 1);
