#include "alert_sink.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "kxlog.h"
#include "kxsettings.h"

AlertSink::~AlertSink() = default;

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

int NotifyGui(const char* message, const char* header, int) {
    std::shared_lock lock(sinkMutex);
    AlertSink* sink = currentSink ? currentSink : &defaultSink;
    sink->notify(header ? header : "", message ? message : "");
    return 0;
}

int AskGui(const char* message, const char* header, int) {
    std::shared_lock lock(sinkMutex);
    AlertSink* sink = currentSink ? currentSink : &defaultSink;
    return sink->ask(header ? header : "", message ? message : "") ? 1 : 0;
}
