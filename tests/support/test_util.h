// Helpers the tests of every layer share: temporary trees, whole-file reads and writes, loopback
// addresses and an alert sink that records what it is shown.
#pragma once

#include <sys/resource.h>

#include <netinet/in.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "alert_sink.h"

// Lowers a resource limit for one scope and puts it back.
class ScopedLimit {
public:
    ScopedLimit(int resource, rlim_t soft) : resource_(resource) {
        ok_ = getrlimit(resource_, &saved_) == 0;
        struct rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        ok_ = ok_ && setrlimit(resource_, &lowered) == 0;
    }
    ~ScopedLimit() {
        if (ok_) setrlimit(resource_, &saved_);
    }
    bool ok() const { return ok_; }

private:
    int resource_;
    struct rlimit saved_ {};
    bool ok_ = false;
};

// TMPDIR when it names a folder this process may write in, else /tmp: a TMPDIR left pointing at a
// missing folder must not fail tests that have nothing to do with it. Before /tmp comes QB_TEST_TMP,
// the folder scripts/run-each-test.sh gives each program so that what it leaves behind is seen.
std::string TestTempBase();
// A fresh directory under TestTempBase() named prefix plus six random characters; empty on failure.
std::string MakeTestDir(const char* prefix);
// Waits (a few milliseconds, two seconds at most) until the coarse clock that stamps file times reads
// later than the precise clock did at the call, so every file time made before it lies in the past.
// False when it never did.
bool WaitForCoarseClockToPass();
// Waits until the times of every file made so far in dir's file system lie clearly before the clock's
// readings (KXTimeClearlyBefore), so that what was left untouched since counts as settled: a tick of the
// coarse clock where the file system keeps fine times, two seconds where it keeps whole ones (as ext4
// with small inodes, ext3 and FAT do). False when the clock did not get there.
bool WaitForFileTimesToSettle(const std::string& dir);

// A small file system that keeps file times in whole seconds (ext4 with 128-byte inodes, as made below
// 512 MB and by a converted ext3), loop-mounted at under/mnt while the object lives. mounted() is false
// (why() says why) where it cannot be made or mounted: that needs mkfs.ext4, root and a loop device.
class WholeSecondMount {
public:
    explicit WholeSecondMount(const std::string& under);
    ~WholeSecondMount();
    WholeSecondMount(const WholeSecondMount&) = delete;
    WholeSecondMount& operator=(const WholeSecondMount&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& path() const { return mnt_; }
    const std::string& why() const { return why_; }

private:
    std::string image_, mnt_, why_;
    bool mounted_ = false;
};
// Removes a tree a test made (no shell; symbolic links are not followed); nothing for "" or "/".
// When the working directory lies inside the tree (or is gone already), it becomes "/" first.
void RemoveTestTree(const std::string& dir);

// True when anything stands at path: a link counts as itself and is never followed.
bool PathExists(const std::string& path);
// The whole file; empty when it cannot be read.
std::string ReadFileText(const std::string& path);
std::vector<unsigned char> ReadFileBytes(const std::string& path);
// Creates or replaces the file with exactly these bytes.
void WriteFileText(const std::string& path, const std::string& text);
void WriteFileBytes(const std::string& path, const std::vector<unsigned char>& bytes);

// Sets the file's modification time (never through a link) an hour back: what a writer killed long ago
// left, rather than one a live writer has only just made. False when it cannot be set.
bool MakeOld(const std::string& path);
// The names in folder that carry the mark of a writer's temporary file (KXIsTemporaryFileName).
std::vector<std::string> TemporariesIn(const std::string& folder);

// 127.0.0.1 and port, ready for connect or bind.
sockaddr_in LoopbackAddress(int port);
// A loopback port that nothing listens on: bound by this program and kept, so that nothing else can
// take it, but never listened on. 0 when none could be had.
int ClosedLoopbackPort();

struct RecordedAlert {
    std::string header, message;
    bool operator==(const RecordedAlert& o) const { return header == o.header && message == o.message; }
};

// Records every alert; questions are recorded too and answered with `answer`.
class RecordingAlertSink : public AlertSink {
public:
    void notify(const char* header, const char* message) override;
    bool ask(const char* header, const char* message) override;

    std::mutex mu;
    std::vector<RecordedAlert> alerts;
    bool answer = true;
};

// An alert nobody dismisses: notify and ask wait until release(); tell records at once, as the
// application's sink shows such an alert and returns.
class HeldAlertSink : public AlertSink {
public:
    void notify(const char* header, const char* message) override;
    bool ask(const char* header, const char* message) override;
    void tell(const char* header, const char* message) override;
    void release();
    std::vector<RecordedAlert> told();
    int waiting();   // notify and ask calls that wait now or waited
    // Runs work on a thread of its own while nobody dismisses an alert: true when it ended within 60 s
    // all the same. The alert is released afterwards either way, and the thread joined.
    bool endsWhileHeld(const std::function<void()>& work);

private:
    std::mutex mu;
    std::condition_variable released_;
    bool isReleased_ = false;
    int waiting_ = 0;
    std::vector<RecordedAlert> told_;
};
