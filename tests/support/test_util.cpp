/*
 * Implements the helpers the tests share: scratch folders, waits on file clocks, a loop-mounted
 * ext4 image, whole-file reads and writes, loopback sockets and alert sinks. MakeTestDir builds on
 * TestTempBase, and RemoveTestTree takes such a folder away again. The sinks guard their lists
 * with a mutex because alerts may come from other threads, and HeldAlertSink also parks its
 * callers on a condition variable until release is called.
 */
#include "test_util.h"

#include "kxos.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

std::string TestTempBase()
{
    // TMPDIR may be unset or name a folder that is not there: then the test runner's own folder for
    // this program (so what a test leaves behind is seen and charged to it), else /tmp.
    for (const char* name : {"TMPDIR", "QB_TEST_TMP"}) {
        const char* base = getenv(name);
        // Unset, empty and relative values fall through to the next name; a relative base would
        // point elsewhere once the working directory changes.
        if (!base || *base != '/') continue;
        struct stat st;
        if (stat(base, &st) == 0 && S_ISDIR(st.st_mode) && access(base, W_OK | X_OK) == 0) return base;
    }
    return "/tmp";
}

bool WaitForCoarseClockToPass()
{
    struct timespec start, now;
    clock_gettime(CLOCK_REALTIME, &start);
    for (int i = 0; i < 2000; ++i) {
        usleep(1000);
        clock_gettime(CLOCK_REALTIME_COARSE, &now);
        // The coarse clock moves in ticks and lags the precise one, so it must read strictly
        // later. With 4 ms ticks and a start of 5.0032 s, a reading of 5.0000 waits on and 5.0040
        // ends the loop.
        if (now.tv_sec > start.tv_sec || (now.tv_sec == start.tv_sec && now.tv_nsec > start.tv_nsec)) return true;
    }
    return false;
}

bool WaitForFileTimesToSettle(const std::string& dir)
{
    const std::string probe = dir + "/.clock-probe";
    // The probe is written after the files of interest and in the same folder, so its stamp is no
    // earlier than theirs and has that file system's precision.
    WriteFileText(probe, "x");
    struct stat st;
    const bool stamped = lstat(probe.c_str(), &st) == 0;
    unlink(probe.c_str());
    if (!stamped) return false;
    // 400 sleeps of 10 ms allow about four seconds, more than the two that whole-second times can
    // need.
    for (int i = 0; i < 400; ++i) {
        if (KXTimeClearlyBefore(st.st_ctim, KXFileClockNow())) return true;
        usleep(10000);
    }
    return false;
}

WholeSecondMount::WholeSecondMount(const std::string& under)
    : image_(under + "/whole-seconds.img"), mnt_(under + "/mnt")
{
    if (mkdir(mnt_.c_str(), 0755) != 0) {
        why_ = "cannot make " + mnt_;
        return;
    }
    // Inodes of 128 bytes have no room for nanoseconds, which is what gives whole-second times.
    // The path stands in single quotes for the shell, so it must not contain one itself.
    const std::string make =
        "truncate -s 8M '" + image_ + "' && mkfs.ext4 -q -F -I 128 '" + image_ + "' >/dev/null 2>&1";
    if (system(make.c_str()) != 0) {
        why_ = "no ext4 image could be made (mkfs.ext4 -I 128)";
        return;
    }
    if (system(("mount -o loop '" + image_ + "' '" + mnt_ + "' 2>/dev/null").c_str()) != 0) {
        why_ = "the ext4 image could not be loop-mounted (this needs root and a loop device)";
        return;
    }
    mounted_ = true;
    struct stat st;
    // Nonzero nanoseconds on the fresh root show fine times; the mount is then undone here and
    // mounted_ cleared, so the destructor does not unmount again.
    if (stat(mnt_.c_str(), &st) != 0 || st.st_ctim.tv_nsec != 0) {
        why_ = "the image does not keep whole seconds";
        mounted_ = false;
        if (system(("umount '" + mnt_ + "'").c_str()) != 0) ADD_FAILURE() << "umount " << mnt_;
    }
}

WholeSecondMount::~WholeSecondMount()
{
    // Unmounting comes first, since a busy mount point cannot be removed. The results of the two
    // removals are ignored, as the constructor may have stopped before making either.
    if (mounted_ && system(("umount '" + mnt_ + "'").c_str()) != 0) ADD_FAILURE() << "umount " << mnt_;
    unlink(image_.c_str());
    rmdir(mnt_.c_str());
}

std::string MakeTestDir(const char* prefix)
{
    std::string tmpl = TestTempBase() + "/" + prefix + "XXXXXX";
    // mkdtemp replaces the six X in place, so tmpl ends up holding the real name.
    if (!mkdtemp(tmpl.data())) return "";
    return tmpl;
}

void RemoveTestTree(const std::string& dir)
{
    if (dir.empty() || dir == "/") return;
    // Code under test may have made a folder of this tree the working directory (the client root is
    // entered when accounts load); a process left in a removed folder cannot start child processes
    // that ask for their working directory, so it moves out first.
    std::error_code cwdError, treeError, ec;
    std::filesystem::path cwd = std::filesystem::current_path(cwdError);
    std::filesystem::path tree = std::filesystem::weakly_canonical(dir, treeError);
    bool leave = cwdError.operator bool();
    if (!leave && !treeError) {
        // For the tree /tmp/a, a working directory of /tmp/a/b gives "b" and /tmp/a itself gives
        // ".", so both leave; /tmp/x gives "../x" and stays.
        std::filesystem::path rel = cwd.lexically_relative(tree);
        leave = !rel.empty() && *rel.begin() != "..";
    }
    if (leave && chdir("/") != 0) perror("RemoveTestTree: chdir /");
    std::filesystem::remove_all(dir, ec);
}

bool PathExists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string ReadFileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<unsigned char> ReadFileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFileText(const std::string& path, const std::string& text)
{
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller goes on.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void WriteFileBytes(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

sockaddr_in LoopbackAddress(int port)
{
    sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(static_cast<uint16_t>(port));
    return sin;
}

int ClosedLoopbackPort()
{
    // The socket stays bound, never listening, for the rest of the program: a port released at once
    // could be taken by whatever else runs on the machine meanwhile, and then something would answer.
    static std::mutex mutex;
    static std::vector<int> held;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a = LoopbackAddress(0);
    socklen_t len = sizeof a;
    // Port 0 lets the kernel choose a free port, and getsockname then reads the choice back into
    // a.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return 0;
    }
    std::lock_guard<std::mutex> lock(mutex);
    held.push_back(fd);
    return ntohs(a.sin_port);
}

void RecordingAlertSink::notify(const char* header, const char* message)
{
    std::lock_guard<std::mutex> lock(mu);
    alerts.push_back({header, message});
}

bool RecordingAlertSink::ask(const char* header, const char* message)
{
    notify(header, message);
    return answer;
}

void HeldAlertSink::notify(const char*, const char*) {
    std::unique_lock<std::mutex> lock(mu);
    ++waiting_;
    // The wait gives up mu, so tell, told and waiting still work while callers are held. A call
    // made after release finds the flag set and returns at once.
    released_.wait(lock, [this] { return isReleased_; });
}

bool HeldAlertSink::ask(const char* header, const char* message) {
    notify(header, message);
    return false;
}

void HeldAlertSink::tell(const char* header, const char* message) {
    std::lock_guard<std::mutex> lock(mu);
    told_.push_back({header, message});
}

void HeldAlertSink::release() {
    std::lock_guard<std::mutex> lock(mu);
    // Nothing sets this back, so a released sink cannot hold alerts again.
    isReleased_ = true;
    released_.notify_all();
}

std::vector<RecordedAlert> HeldAlertSink::told() {
    std::lock_guard<std::mutex> lock(mu);
    return told_;
}

int HeldAlertSink::waiting() {
    std::lock_guard<std::mutex> lock(mu);
    return waiting_;
}

bool HeldAlertSink::endsWhileHeld(const std::function<void()>& work) {
    std::atomic<bool> ended{false};
    std::thread runner([&] {
        work();
        ended = true;
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ended && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The result is taken before release, because held work also ends after it and would look as
    // if it had never waited. Joining before release would hang on such work.
    const bool endedInTime = ended.load();
    release();
    runner.join();
    return endedInTime;
}

bool MakeOld(const std::string& path) {
    struct timespec times[2];
    // Both access and modification times go back 3600 seconds; the change time cannot be set this
    // way and becomes the present.
    times[0].tv_sec = times[1].tv_sec = time(nullptr) - 3600;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

std::vector<std::string> TemporariesIn(const std::string& folder) {
    std::vector<std::string> out;
    // A folder that cannot be opened gives an empty list, just like one without temporaries; names
    // come in directory order, unsorted.
    if (DIR* d = opendir(folder.c_str())) {
        while (struct dirent* e = readdir(d))
            if (KXIsTemporaryFileName(e->d_name)) out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}
