#include "alert_sink.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "kxlog.h"
#include "kxsettings.h"
#include "kxshown.h"

AlertSink::~AlertSink() = default;

void AlertSink::tell(const char* header, const char* message) { notify(header, message); }

namespace {

// Log lines carry their own line end; an alert text may end in one already.
std::string OneLine(const char* text) {
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

std::atomic<int> explicitAnswer{-1};

int DefaultAnswer() {
    int a = explicitAnswer.load();
    if (a >= 0) return a;
    return KXSettingGetInt("AlertDefaultAnswer", 1) != 0 ? 1 : 0;
}

// Without a window: the alert goes to the run-time log and a question takes the configured answer.
struct LogAlertSink final : AlertSink {
    void notify(const char* header, const char* message) override {
        DBG(30, "Alert [%s]: %s\n", OneLine(header).c_str(), OneLine(message).c_str());
    }
    bool ask(const char* header, const char* message) override {
        int answer = DefaultAnswer();
        DBG(30, "Question [%s]: %s -> %s\n", OneLine(header).c_str(), OneLine(message).c_str(),
            answer ? "OK" : "Cancel");
        return answer != 0;
    }
};

LogAlertSink defaultSink;

// Alerts in flight hold the shared side, so replacing a sink waits for them to finish with it.
std::shared_mutex sinkMutex;
AlertSink* currentSink = nullptr;

}  // namespace

void SetAlertSink(AlertSink* sink) {
    std::unique_lock lock(sinkMutex);
    currentSink = sink;
}

void SetAlertDefaultAnswer(int answer) { explicitAnswer.store(answer < 0 ? -1 : (answer != 0 ? 1 : 0)); }

namespace {

// What reaches a sink: an outside text that a caller put in unescaped can still break the alert's lines,
// but never hide or turn around the program's words around it.
struct ShownAlert {
    std::string header, message;
    ShownAlert(const char* h, const char* m) : header(KXShownLines(h ? h : "")), message(KXShownLines(m ? m : "")) {}
};

}  // namespace

int NotifyGui(const char* message, const char* header, int) {
    const ShownAlert shown(header, message);
    std::shared_lock lock(sinkMutex);
    AlertSink* sink = currentSink ? currentSink : &defaultSink;
    sink->notify(shown.header.c_str(), shown.message.c_str());
    return 0;
}

int TellGui(const char* message, const char* header) {
    const ShownAlert shown(header, message);
    std::shared_lock lock(sinkMutex);
    AlertSink* sink = currentSink ? currentSink : &defaultSink;
    sink->tell(shown.header.c_str(), shown.message.c_str());
    return 0;
}

int AskGui(const char* message, const char* header, int) {
    const ShownAlert shown(header, message);
    std::shared_lock lock(sinkMutex);
    AlertSink* sink = currentSink ? currentSink : &defaultSink;
    return sink->ask(shown.header.c_str(), shown.message.c_str()) ? 1 : 0;
}
