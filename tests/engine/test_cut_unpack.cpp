// A received message whose filing or unpacking was cut off (the engine killed while it moved the message
// into the Inbox, after that, mid-way through its files, or before its package was removed) is finished
// at the next engine start: its files come out whole, byte for byte as an uncut unpacking gives them, and
// its package goes. A package kept on purpose beside refused entries stays; one that did not arrive whole
// is removed and nothing of it is unpacked.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "client_globals.h"
#include "client_main.h"
#include "crypto.h"
#include "engine_runner.h"
#include "folder_scan.h"
#include "jobfiles.h"
#include "kxos.h"
#include "jobstru.h"
#include "package.h"
#include "test_util.h"
#include "user_acct.h"
#include "worker.h"

namespace {

using engine_runner::EngineProcess;
using engine_runner::RunnerPath;
using engine_runner::WaitFor;

// Every entry below dir by relative path: "d" for a folder, "f" and the bytes for a file, "?" else.
void Walk(const std::string& dir, const std::string& rel, std::map<std::string, std::string>* out) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name, r = rel + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            (*out)[r] = "d";
            Walk(path, r, out);
        } else {
            (*out)[r] = S_ISREG(st.st_mode) ? "f" + ReadFileText(path) : "?";
        }
    }
    closedir(d);
}
std::map<std::string, std::string> Tree(const std::string& dir) {
    std::map<std::string, std::string> t;
    Walk(dir, "", &t);
    return t;
}

void CopyTree(const std::string& from, const std::string& to) {
    mkdir(to.c_str(), 0755);
    for (const auto& [rel, what] : Tree(from)) {
        if (what == "d") mkdir((to + rel).c_str(), 0755);
        else WriteFileText(to + rel, what.substr(1));
    }
}

// The child that unpacks stops at half of the package and waits there to be killed.
int gHalfWay = -1;
void StopHalfWay(void*, int percent) {
    if (percent < 50) return;
    if (write(gHalfWay, "h", 1) != 1) _exit(3);
    for (;;) pause();
}

class CutUnpackTest : public ::testing::Test {
protected:
    std::string base, root, inbox, package, reference, checksum;
    std::vector<std::string> env;

    void SetUp() override {
        ASSERT_FALSE(RunnerPath().empty()) << "qb_engine_runner not built";
        base = MakeTestDir("qb_cutunpack_");
        ASSERT_FALSE(base.empty());
        root = base + "/root";
        inbox = root + "/a@x/Inbox";
        for (const std::string& d : {root, root + "/a@x", inbox, root + "/a@x/Incoming", root + "/a@x/Outgoing",
                                     root + "/a@x/Sent"})
            ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
        WriteFileText(root + "/kxaccounts.info", "a@x\ta@x/PC\tpw\t7\n");
        const std::string closed = "127.0.0.1:" + std::to_string(ClosedLoopbackPort());
        env = {"QUARRYBOX_ControlServerHost=127.0.0.1", "QUARRYBOX_ControlServerPort=" + std::to_string(ClosedLoopbackPort()),
               "QUARRYBOX_WebHost=127.0.0.1", "QUARRYBOX_WebPort=" + std::to_string(ClosedLoopbackPort()),
               "QUARRYBOX_ProbeHosts=" + closed, "QUARRYBOX_EchoHost2=127.0.0.1"};

        // A letter, a folder of many small files in several levels, one large file and a small one.
        const std::string src = base + "/src";
        ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
        WriteFileText(src + "/letter", "Subject: files\n\nhere they are\n");
        uint32_t treeBytes = 0;
        for (const char* d : {"/tree", "/tree/a", "/tree/a/b", "/tree/c"}) mkdir((src + d).c_str(), 0755);
        std::mt19937 gen(22);
        for (int i = 0; i < 300; ++i) {
            std::string bytes(100 + gen() % 2000, '\0');
            for (char& ch : bytes) ch = static_cast<char>(gen());
            static const char* const kDirs[] = {"/tree", "/tree/a", "/tree/a/b", "/tree/c"};
            WriteFileText(src + kDirs[i % 4] + "/f" + std::to_string(i), bytes);
            treeBytes += static_cast<uint32_t>(bytes.size());
        }
        std::string big(8 << 20, '\0');
        for (char& ch : big) ch = static_cast<char>(gen());
        WriteFileText(src + "/big.bin", big);
        WriteFileText(src + "/small.txt", "the last one\n");
        const std::string paths[] = {src + "/letter", src + "/tree", src + "/big.bin", src + "/small.txt"};
        const char* p[4] = {paths[0].c_str(), paths[1].c_str(), paths[2].c_str(), paths[3].c_str()};
        uint32_t sizes[4] = {30, treeBytes, static_cast<uint32_t>(big.size()), 13};
        package = base + "/package";
        ASSERT_GT(PackFiles(package.c_str(), 4, p, sizes, nullptr, nullptr, nullptr), 0) << GetPackageErrorText();
        char sum[kJobTextSize] = "";
        ASSERT_EQ(GetFileChecksum(package.c_str(), sum), 0);
        checksum = sum;
        reference = base + "/reference";
        ASSERT_EQ(ExtractPackedFiles(reference.c_str(), package.c_str(), nullptr, nullptr), 0);
        ASSERT_GT(Tree(reference).size(), 300u);
    }
    void TearDown() override { RemoveTestTree(base); }

    // A message filed into the Inbox with its package, as a download's end leaves it before unpacking.
    std::string FileMessage(const char* id, int status, const std::string& data) {
        const std::string dir = inbox + "/" + id;
        EXPECT_EQ(mkdir(dir.c_str(), 0755), 0);
        JobStru* job = NewJobStru();
        snprintf(job->jobId, kJobIdSize, "%s", id);
        snprintf(job->senderAcct, kJobTextSize, "b@x/PC");
        job->nReceivers = 1;
        snprintf(job->receiverAcct[0], kJobTextSize, "a@x/PC");
        job->status = status;
        job->fileSize = static_cast<uint32_t>(ReadFileText(package).size());
        snprintf(job->checksum, kJobTextSize, "%s", checksum.c_str());
        EXPECT_EQ(SaveJobInfoFile(job, (dir + "/info").c_str()), 0);
        DeleteJobStru(&job);
        WriteFileText(dir + "/letter", "Subject: files\n\nhere they are\n");
        WriteFileText(dir + "/data", data);
        return dir;
    }

    // Unpacks dir's package in a child process that is killed half-way through.
    void KillUnpackingHalfWay(const std::string& dir) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            gHalfWay = fds[1];
            mkdir((dir + "/files").c_str(), 0755);
            ExtractPackedFiles((dir + "/files").c_str(), (dir + "/data").c_str(), StopHalfWay, nullptr);
            _exit(2);   // it never gets here: the whole package came out before half of it did
        }
        close(fds[1]);
        char c = 0;
        EXPECT_EQ(read(fds[0], &c, 1), 1);
        close(fds[0]);
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status));
    }
};

TEST_F(CutUnpackTest, TheNextStartFinishesAMessageCutOffWhileItWasUnpacked) {
    const std::string whole = ReadFileText(package);
    std::string damaged = whole;
    damaged[damaged.size() / 2] ^= 0x55;
    enum Setup { kKilled, kCrafted, kUnpackedNotRemoved, kNotUnpacked, kFilingCut, kKeptOnPurpose, kExpired, kDamaged };
    struct Case {
        const char* what;
        const char* id;
        Setup setup;
        bool unpacked;   // expected: files/ as an uncut unpacking makes it, the package gone
    } cases[] = {
        {"killed half-way through its files", "501", kKilled, true},
        {"a cut run's leftovers: some files, one short, one stray", "502", kCrafted, true},
        {"unpacked whole, package not yet removed", "503", kUnpackedNotRemoved, true},
        {"filed, not yet unpacked", "504", kNotUnpacked, true},
        {"filing cut off: info in the Inbox, letter and package still in Incoming", "508", kFilingCut, true},
        {"package kept beside refused entries", "505", kKeptOnPurpose, false},
        {"expired with part of its package", "506", kExpired, false},
        {"damaged: not its checksum", "507", kDamaged, false},
    };
    std::map<std::string, std::map<std::string, std::string>> before;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int status = c.setup == kExpired ? JOB_STATUS_EXPIRED : JOB_STATUS_REPORTED;
        const std::string data = c.setup == kExpired ? whole.substr(0, whole.size() / 2)
                                 : c.setup == kDamaged ? damaged : whole;
        const std::string dir = FileMessage(c.id, status, data);
        switch (c.setup) {
            case kKilled:
                KillUnpackingHalfWay(dir);
                ASSERT_FALSE(PathExists(dir + "/files/small.txt"));
                ASSERT_TRUE(PathExists(dir + "/files/tree"));
                break;
            case kCrafted:
                CopyTree(reference, dir + "/files");
                WriteFileText(dir + "/files/big.bin", whole.substr(0, 1000));
                unlink((dir + "/files/small.txt").c_str());
                WriteFileText(dir + "/files/tree/a/stray", "not the sender's");
                break;
            case kUnpackedNotRemoved: CopyTree(reference, dir + "/files"); break;
            case kFilingCut: {
                const std::string left = root + "/a@x/Incoming/" + c.id;
                ASSERT_EQ(mkdir(left.c_str(), 0755), 0);
                for (const char* f : {"/letter", "/data"}) ASSERT_EQ(rename((dir + f).c_str(), (left + f).c_str()), 0);
                break;
            }
            case kKeptOnPurpose:
                CopyTree(reference, dir + "/files");
                unlink((dir + "/files/big.bin").c_str());
                WriteFileText(dir + "/" + kPackageKeptMark, "");
                break;
            default: break;
        }
        before[c.id] = Tree(dir);
    }

    EngineProcess engine;
    ASSERT_TRUE(engine.Start({"--root", root}, env));
    auto finished = [&] {
        for (const Case& c : cases)
            if (c.setup != kKeptOnPurpose && PathExists(inbox + "/" + c.id + "/data")) return false;
        return true;
    };
    EXPECT_TRUE(WaitFor(finished, engine_runner::kEngineWaitMs));
    EXPECT_EQ(engine.Stop(), 0);

    const std::string log = ReadFileText(root + "/log1.dat");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = inbox + "/" + c.id;
        if (c.unpacked) {
            EXPECT_EQ(Tree(dir + "/files"), Tree(reference));
            EXPECT_FALSE(PathExists(dir + "/data"));
            EXPECT_NE(log.find("message [" + dir + "] was cut off while it was unpacked"), std::string::npos) << log;
        } else if (c.setup == kKeptOnPurpose) {
            EXPECT_EQ(Tree(dir), before[c.id]);
        } else {
            EXPECT_FALSE(PathExists(dir + "/data"));
            EXPECT_FALSE(PathExists(dir + "/files"));
            EXPECT_NE(log.find("message [" + dir + "] did not arrive whole"), std::string::npos) << log;
        }
        EXPECT_FALSE(PathExists(root + "/a@x/Incoming/" + c.id));
        // The message itself is untouched.
        EXPECT_TRUE(PathExists(dir + "/info"));
        EXPECT_EQ(ReadFileText(dir + "/letter"), "Subject: files\n\nhere they are\n");
    }
}

// A package in the format's own layout, entry by entry: (name, bytes), the letter first.
std::string RawPackage(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string out;
    auto le16 = [&](uint32_t v) { out += {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; };
    le16(static_cast<uint32_t>(entries.size()));
    for (const auto& [name, bytes] : entries) {
        le16(static_cast<uint32_t>(name.size() + 1));
        out += name;
        out += '\0';
        const uint32_t n = static_cast<uint32_t>(bytes.size());
        out += {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff), static_cast<char>((n >> 16) & 0xff),
                static_cast<char>(n >> 24)};
    }
    for (const auto& entry : entries) out += entry.second;
    return out;
}

// A folder stream holding one folder and, inside it, one file.
std::string FolderStream(const std::string& folder, const std::string& file, const std::string& bytes) {
    std::string out = "QB";
    auto be32 = [&](uint32_t v) {
        out += {static_cast<char>(v >> 24), static_cast<char>((v >> 16) & 0xff), static_cast<char>((v >> 8) & 0xff),
                static_cast<char>(v & 0xff)};
    };
    out += 'd';
    be32(static_cast<uint32_t>(folder.size()));
    out += folder;
    const std::string path = folder + "\\" + file;
    out += 'f';
    be32(static_cast<uint32_t>(path.size()));
    out += path;
    be32(static_cast<uint32_t>(bytes.size()));
    out += bytes;
    out += 'e';
    return out;
}

// A delete the engine or the Accounts window makes first renames the tree under the removal mark; a kill
// before it is gone leaves it so, with nobody holding its lock. The next start finishes every such tree
// wherever the program makes them: a message's old files folder that a re-unpacking was taking away
// (whether the message still waits to be unpacked or an earlier start unpacked it already) and an account
// folder in the client root. A tree another remover still holds stays, and so does anything that only
// looks like one.
TEST(CutRemoval, TheNextStartFinishesEveryDeleteCutShort) {
    ASSERT_FALSE(RunnerPath().empty()) << "qb_engine_runner not built";
    const std::string base = MakeTestDir("qb_cutrm_");
    ASSERT_FALSE(base.empty());
    const std::string root = base + "/root", inbox = root + "/a@x/Inbox";
    for (const char* d : {"", "/a@x", "/a@x/Inbox", "/a@x/Incoming", "/a@x/Outgoing", "/a@x/Sent"})
        ASSERT_EQ(mkdir((root + d).c_str(), 0700), 0);
    WriteFileText(root + "/kxaccounts.info", "a@x\ta@x/PC\tpw\t7\n");
    const std::string package = RawPackage({{"letter", "L"}, {"good.txt", "g"}});
    auto fileMessage = [&](const char* id, bool withPackage) {
        const std::string dir = inbox + "/" + id;
        EXPECT_EQ(mkdir(dir.c_str(), 0755), 0);
        JobStru* job = NewJobStru();
        snprintf(job->jobId, kJobIdSize, "%s", id);
        snprintf(job->senderAcct, kJobTextSize, "b@x/PC");
        job->status = JOB_STATUS_REPORTED;
        EXPECT_EQ(SaveJobInfoFile(job, (dir + "/info").c_str()), 0);
        DeleteJobStru(&job);
        WriteFileText(dir + "/letter", "L");
        if (withPackage) WriteFileText(dir + "/data", package);
        return dir;
    };
    // What a removal killed part-way leaves: some of the tree, under the mark, unlocked.
    auto leftover = [](const std::string& at) {
        for (const char* d : {"", "/tree", "/tree/deeper"}) EXPECT_EQ(KXMkDirParents((at + d).c_str(), 0755), 0);
        for (int i = 0; i < 20; ++i) WriteFileText(at + "/tree/deeper/f" + std::to_string(i), std::string(1000, 'x'));
    };
    const std::string mark = KX_REMOVAL_PREFIX;
    const std::string waiting = fileMessage("801", true), unpacked = fileMessage("802", false);
    ASSERT_EQ(KXMkDirParents((unpacked + "/files").c_str(), 0755), 0);
    WriteFileText(unpacked + "/files/good.txt", "g");
    struct Case {
        const char* what;
        std::string path;
        bool held;   // its remover still runs
        bool gone;
    } cases[] = {
        {"old files of a message that waits to be unpacked", waiting + "/" + mark + "Files001", false, true},
        {"old files of a message an earlier start unpacked", unpacked + "/" + mark + "Files002", false, true},
        {"an account folder in the client root", root + "/" + mark + "Acct0001", false, true},
        {"held by its remover, in a message", unpacked + "/" + mark + "Held0001", true, false},
        {"held by its remover, in the root", root + "/" + mark + "Held0002", true, false},
        {"the user's own, without the mark's tag", unpacked + "/" + mark + "short", false, false},
        {"the user's own, without the mark's control character", root + "/.kxrmAcct0001", false, false},
    };
    std::vector<int> locks;
    for (const Case& c : cases) {
        leftover(c.path);
        if (!c.held) continue;
        const int fd = open(c.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(flock(fd, LOCK_EX), 0);
        locks.push_back(fd);
    }
    const std::string closed = "127.0.0.1:" + std::to_string(ClosedLoopbackPort());
    const std::vector<std::string> env = {
        "QUARRYBOX_ControlServerHost=127.0.0.1", "QUARRYBOX_ControlServerPort=" + std::to_string(ClosedLoopbackPort()),
        "QUARRYBOX_WebHost=127.0.0.1", "QUARRYBOX_WebPort=" + std::to_string(ClosedLoopbackPort()),
        "QUARRYBOX_ProbeHosts=" + closed, "QUARRYBOX_EchoHost2=127.0.0.1"};
    EngineProcess engine;
    ASSERT_TRUE(engine.Start({"--root", root}, env));
    // The client root is swept last of the start's repairs.
    auto finished = [&] {
        for (const Case& c : cases)
            if (c.gone && PathExists(c.path)) return false;
        return !PathExists(waiting + "/data");
    };
    EXPECT_TRUE(WaitFor(finished, engine_runner::kEngineWaitMs));
    EXPECT_EQ(engine.Stop(), 0);
    for (int fd : locks) close(fd);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PathExists(c.path + "/tree/deeper/f19"), !c.gone);
    }
    for (const std::string& dir : {waiting, unpacked}) {
        SCOPED_TRACE(dir);
        EXPECT_EQ(ReadFileText(dir + "/files/good.txt"), "g");
        EXPECT_FALSE(PathExists(dir + "/data"));
        EXPECT_EQ(ReadFileText(dir + "/letter"), "L");
    }
    RemoveTestTree(base);
}

// The other side of a kept package: the worker's own unpacking leaves the mark only where entries were
// refused, so the next start leaves that message alone; a disk that failed leaves no mark, and the next
// start, with room again, unpacks it whole. An entry the attachment list leaves out (a line end in its
// name) is not unpacked either, and it keeps no package: the message is done at once.
TEST(KeptPackage, OnlyRefusedEntriesKeepThePackageForGood) {
    const std::string root = MakeTestDir("qb_keptpkg_");
    ASSERT_FALSE(root.empty());
    ASSERT_EQ(ClientSetKXRootDir(root.c_str()), 0);
    ClientAccountEntry accts[] = {{"a@x", "a@x/PC", "pw", "7"}};
    ClientSetUserAccountEntries(accts, 1);
    for (const char* d : {"/a@x", "/a@x/Inbox", "/a@x/Incoming"}) ASSERT_EQ(mkdir((root + d).c_str(), 0700), 0);
    const std::string big(256 << 10, 'b');
    using Files = std::map<std::string, std::string>;
    struct Case {
        const char* what;
        const char* id;
        std::string package;
        rlim_t fileSizeLimit;   // stands in for a full disk (0: none)
        bool kept;              // the package is still there after the worker
        bool marked;
        const char* told;       // the one alert's words (every case is told once)
        Files files;            // after the worker, where known (a full disk leaves an unknown part)
        Files finished;         // after the next start
    } cases[] = {
        {"an entry refused", "1001", RawPackage({{"letter", "L"}, {"../evil", "e"}, {"good.txt", "g"}}), 0, true,
         true, "could not be unpacked", {{"/good.txt", "fg"}}, {{"/good.txt", "fg"}}},
        {"the disk failed", "1002", RawPackage({{"letter", "L"}, {"big.bin", big}, {"small.txt", "s"}}), 64 << 10,
         true, false, "next start", {}, {{"/big.bin", "f" + big}, {"/small.txt", "fs"}}},
        {"names with line ends", "1003",
         RawPackage({{"letter", "L"},
                     {"line\nfeed.txt", "n"},
                     {"good.txt", "g"},
                     {"carriage\rreturn", "r"},
                     {"\\od\nd", FolderStream("od\nd", "in.txt", "i")},
                     {"\\dir", FolderStream("dir", "in.txt", "d")}}),
         0, false, false, "line break", {{"/good.txt", "fg"}, {"/dir", "d"}, {"/dir/in.txt", "fd"}},
         {{"/good.txt", "fg"}, {"/dir", "d"}, {"/dir/in.txt", "fd"}}},
    };
    RecordingAlertSink sink;
    SetAlertSink(&sink);
    signal(SIGXFSZ, SIG_IGN);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sink.alerts.clear();
        const std::string incoming = root + "/a@x/Incoming/" + c.id, filed = root + "/a@x/Inbox/" + c.id;
        ASSERT_EQ(mkdir(incoming.c_str(), 0755), 0);
        JobStru* job = NewJobStru();
        snprintf(job->jobId, kJobIdSize, "%s", c.id);
        snprintf(job->senderAcct, kJobTextSize, "b@x/PC");
        job->nReceivers = 1;
        snprintf(job->receiverAcct[0], kJobTextSize, "a@x/PC");
        job->uIndex = 1;
        job->status = JOB_STATUS_REPORTED;
        snprintf(job->workDir, kJobPathSize, "%s", incoming.c_str());
        ASSERT_EQ(SaveJobInfoFile(job, (incoming + "/info").c_str()), 0);
        WriteFileText(incoming + "/data", c.package);
        struct rlimit saved {};
        getrlimit(RLIMIT_FSIZE, &saved);
        if (c.fileSizeLimit) {
            struct rlimit limit = saved;
            limit.rlim_cur = c.fileSizeLimit;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        }
        WorkerThreadFunc(job);
        setrlimit(RLIMIT_FSIZE, &saved);
        DeleteJobStru(&job);
        ASSERT_EQ(sink.alerts.size(), 1u);
        EXPECT_NE(sink.alerts[0].message.find(c.id), std::string::npos) << sink.alerts[0].message;
        EXPECT_NE(sink.alerts[0].message.find(c.told), std::string::npos) << sink.alerts[0].message;
        sink.alerts.clear();

        if (c.kept) {
            EXPECT_EQ(ReadFileText(filed + "/data"), c.package);
        } else {
            EXPECT_FALSE(PathExists(filed + "/data"));
        }
        EXPECT_EQ(PathExists(filed + "/" + kPackageKeptMark), c.marked);
        if (!c.files.empty()) { EXPECT_EQ(Tree(filed + "/files"), c.files); }
        EXPECT_FALSE(PathExists(filed + "/evil"));
        const auto before = Tree(filed);
        EXPECT_EQ(FinishCutUnpacks(userAccts[0]), c.kept && !c.marked ? 1 : 0);
        if (c.kept && !c.marked) {
            EXPECT_FALSE(PathExists(filed + "/data"));
        } else {
            EXPECT_EQ(Tree(filed), before);
        }
        EXPECT_EQ(Tree(filed + "/files"), c.finished);
        EXPECT_TRUE(sink.alerts.empty());  // the start that finished it has nothing to tell
    }
    SetAlertSink(nullptr);
    signal(SIGXFSZ, SIG_DFL);
    if (chdir("/") != 0) ADD_FAILURE() << "chdir";
    RemoveTestTree(root);
}

// The re-unpacking at start replaces only what the message's own files folder holds: a link planted at
// that folder, or at the message's folder itself, is never followed, and what the user keeps where it
// points stays as it is.
TEST(CutUnpackLinks, ALinkIsNeverFollowed) {
    const std::string root = MakeTestDir("qb_cutlinks_");
    ASSERT_FALSE(root.empty());
    ASSERT_EQ(ClientSetKXRootDir(root.c_str()), 0);
    ClientAccountEntry accts[] = {{"a@x", "a@x/PC", "pw", "7"}};
    ClientSetUserAccountEntries(accts, 1);
    for (const char* d : {"/a@x", "/a@x/Inbox", "/mine", "/mine/keep", "/elsewhere"})
        ASSERT_EQ(mkdir((root + d).c_str(), 0700), 0);
    WriteFileText(root + "/mine/keep/report.txt", "the user's own");
    const std::string package = RawPackage({{"letter", "L"}, {"good.txt", "g"}});
    struct Case {
        const char* what;
        const char* id;
        bool linkAtFiles;   // else the message's folder is a link
    } cases[] = {{"a link at files", "701", true}, {"the message's folder a link", "702", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = root + "/a@x/Inbox/" + c.id;
        const std::string real = c.linkAtFiles ? dir : root + "/elsewhere/" + c.id;
        ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
        if (!c.linkAtFiles) {
            ASSERT_EQ(symlink(real.c_str(), dir.c_str()), 0);
        }
        JobStru* job = NewJobStru();
        snprintf(job->jobId, kJobIdSize, "%s", c.id);
        snprintf(job->senderAcct, kJobTextSize, "b@x/PC");
        job->status = JOB_STATUS_REPORTED;
        ASSERT_EQ(SaveJobInfoFile(job, (real + "/info").c_str()), 0);
        DeleteJobStru(&job);
        WriteFileText(real + "/data", package);
        ASSERT_EQ(symlink((root + "/mine/keep").c_str(), (real + "/files").c_str()), 0);
    }
    const auto mine = Tree(root + "/mine");
    EXPECT_EQ(FinishCutUnpacks(userAccts[0]), 1);
    EXPECT_EQ(Tree(root + "/mine"), mine);
    const std::string linked = root + "/a@x/Inbox/701";
    EXPECT_EQ(Tree(linked + "/files"), (std::map<std::string, std::string>{{"/good.txt", "fg"}}));
    EXPECT_FALSE(PathExists(linked + "/data"));
    EXPECT_EQ(ReadFileText(root + "/elsewhere/702/data"), package);
    if (chdir("/") != 0) ADD_FAILURE() << "chdir";
    RemoveTestTree(root);
}

// A link planted at the Inbox itself is never entered by the start: nothing behind it is unpacked,
// cleaned or removed.
TEST(CutUnpackLinks, ALinkAtTheInboxIsNeverEntered) {
    const std::string root = MakeTestDir("qb_cutinbox_");
    ASSERT_FALSE(root.empty());
    ASSERT_EQ(ClientSetKXRootDir(root.c_str()), 0);
    ClientAccountEntry accts[] = {{"a@x", "a@x/PC", "pw", "7"}};
    ClientSetUserAccountEntries(accts, 1);
    const std::string elsewhere = root + "/elsewhere", message = elsewhere + "/703";
    for (const std::string& d : {root + "/a@x", elsewhere, message, message + "/files"})
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), (root + "/a@x/Inbox").c_str()), 0);
    JobStru* job = NewJobStru();
    snprintf(job->jobId, kJobIdSize, "703");
    snprintf(job->senderAcct, kJobTextSize, "b@x/PC");
    job->status = JOB_STATUS_REPORTED;
    ASSERT_EQ(SaveJobInfoFile(job, (message + "/info").c_str()), 0);
    DeleteJobStru(&job);
    WriteFileText(message + "/data", RawPackage({{"letter", "L"}, {"good.txt", "g"}}));
    WriteFileText(message + "/files/mine.txt", "the user's own");
    const auto before = Tree(elsewhere);
    EXPECT_EQ(FinishCutUnpacks(userAccts[0]), 0);
    EXPECT_EQ(Tree(elsewhere), before);
    if (chdir("/") != 0) ADD_FAILURE() << "chdir";
    RemoveTestTree(root);
}

// A disk with no room left for another file (no free inode, or a full folder block) fails the creation of
// a file, not its writing: the start's unpacking stops there as for any failed write, leaves no mark of a
// package kept for good, and the next start, with room again, unpacks the message whole. The files folder
// is a small file system of its own here, so only it runs out of room.
TEST(KeptPackage, NoRoomForAnotherFileLeavesThePackageForTheNextStart) {
    const std::string root = MakeTestDir("qb_noroom_");
    ASSERT_FALSE(root.empty());
    ASSERT_EQ(ClientSetKXRootDir(root.c_str()), 0);
    ClientAccountEntry accts[] = {{"a@x", "a@x/PC", "pw", "7"}};
    ClientSetUserAccountEntries(accts, 1);
    const std::string filed = root + "/a@x/Inbox/1003", files = filed + "/files";
    ASSERT_EQ(KXMkDirParents(files.c_str(), 0755), 0);
    std::vector<std::pair<std::string, std::string>> entries = {{"letter", "L"}};
    std::map<std::string, std::string> whole;
    for (int i = 0; i < 12; ++i) {
        const std::string name = "f" + std::to_string(i) + ".txt", text = "text " + std::to_string(i);
        entries.push_back({name, text});
        whole["/" + name] = "f" + text;
    }
    const std::string package = RawPackage(entries);
    JobStru* job = NewJobStru();
    snprintf(job->jobId, kJobIdSize, "1003");
    snprintf(job->senderAcct, kJobTextSize, "b@x/PC");
    job->status = JOB_STATUS_REPORTED;
    ASSERT_EQ(SaveJobInfoFile(job, (filed + "/info").c_str()), 0);
    DeleteJobStru(&job);
    WriteFileText(filed + "/data", package);
    WriteFileText(files + "/f0.txt", "te");  // what a cut run left

    if (unshare(CLONE_NEWNS) == 0) mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    if (mount("tmpfs", files.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,nr_inodes=6,mode=0755") != 0) {
        RemoveTestTree(root);
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    }
    RecordingAlertSink sink;
    SetAlertSink(&sink);
    EXPECT_EQ(FinishCutUnpacks(userAccts[0]), 1);
    EXPECT_EQ(ReadFileText(filed + "/data"), package);
    EXPECT_FALSE(PathExists(filed + "/" + kPackageKeptMark));
    EXPECT_NE(Tree(files), whole);  // the room ran out: this run could not finish it
    ASSERT_EQ(umount2(files.c_str(), MNT_DETACH), 0);
    // The user hears which message is not whole yet, and that the next start tries again.
    ASSERT_EQ(sink.alerts.size(), 1u);
    EXPECT_NE(sink.alerts[0].message.find("1003"), std::string::npos) << sink.alerts[0].message;
    EXPECT_NE(sink.alerts[0].message.find("next start"), std::string::npos) << sink.alerts[0].message;
    sink.alerts.clear();

    EXPECT_EQ(FinishCutUnpacks(userAccts[0]), 1);
    EXPECT_FALSE(PathExists(filed + "/data"));
    EXPECT_EQ(Tree(files), whole);
    EXPECT_EQ(FinishCutUnpacks(userAccts[0]), 0);
    EXPECT_TRUE(sink.alerts.empty());
    SetAlertSink(nullptr);
    RemoveTestTree(root);
}

// A filing cut off leaves the letter and the package in Incoming; where the start cannot move them into
// the Inbox (here the message's Inbox folder is a file system of its own) they are the only copy: they
// stay, the user is told, and a start that can move them finishes the filing.
TEST(KeptPackage, FilingTheStartCannotFinishKeepsTheFilesInIncoming) {
    const std::string root = MakeTestDir("qb_cutfile_");
    ASSERT_FALSE(root.empty());
    ASSERT_EQ(ClientSetKXRootDir(root.c_str()), 0);
    ClientAccountEntry accts[] = {{"a@x", "a@x/PC", "pw", "7"}};
    ClientSetUserAccountEntries(accts, 1);
    const std::string incoming = root + "/a@x/Incoming/509", filed = root + "/a@x/Inbox/509";
    ASSERT_EQ(KXMkDirParents(incoming.c_str(), 0755), 0);
    ASSERT_EQ(KXMkDirParents(filed.c_str(), 0755), 0);
    const std::string package = RawPackage({{"letter", "L"}, {"a.txt", "whole a"}});
    WriteFileText(incoming + "/data", package);
    WriteFileText(incoming + "/letter", "L");
    if (unshare(CLONE_NEWNS) == 0) mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    if (mount("tmpfs", filed.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755") != 0) {
        RemoveTestTree(root);
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    }
    JobStru* job = NewJobStru();
    snprintf(job->jobId, kJobIdSize, "509");
    snprintf(job->senderAcct, kJobTextSize, "b@x/PC");
    job->status = JOB_STATUS_REPORTED;
    ASSERT_EQ(SaveJobInfoFile(job, (filed + "/info").c_str()), 0);
    RecordingAlertSink sink;
    SetAlertSink(&sink);
    FsckUserJobs(userAccts[0], "Incoming");
    EXPECT_EQ(ReadFileText(incoming + "/data"), package);
    ASSERT_EQ(sink.alerts.size(), 1u);
    EXPECT_NE(sink.alerts[0].message.find("509"), std::string::npos) << sink.alerts[0].message;
    EXPECT_NE(sink.alerts[0].message.find("next start"), std::string::npos) << sink.alerts[0].message;
    sink.alerts.clear();
    ASSERT_EQ(umount2(filed.c_str(), MNT_DETACH), 0);

    // A start where the move works: the info is written again into the real folder, as it stood.
    ASSERT_EQ(SaveJobInfoFile(job, (filed + "/info").c_str()), 0);
    DeleteJobStru(&job);
    FsckUserJobs(userAccts[0], "Incoming");
    EXPECT_FALSE(PathExists(incoming));
    EXPECT_EQ(ReadFileText(filed + "/data"), package);
    EXPECT_TRUE(sink.alerts.empty());
    SetAlertSink(nullptr);
    RemoveTestTree(root);
}

// A package the start cannot read through (here: unreadable to the process) may be whole or not; it is
// the message's only whole copy, so it stays, unmarked, and a start that can read it unpacks it.
TEST(KeptPackage, PackageThatCannotBeReadToCheckItStaysForTheNextStart) {
    const std::string root = MakeTestDir("qb_unread_");
    ASSERT_FALSE(root.empty());
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    ASSERT_EQ(ClientSetKXRootDir(root.c_str()), 0);
    ClientAccountEntry accts[] = {{"a@x", "a@x/PC", "pw", "7"}};
    ClientSetUserAccountEntries(accts, 1);
    const std::string filed = root + "/a@x/Inbox/1004";
    ASSERT_EQ(KXMkDirParents((filed + "/files").c_str(), 0755), 0);
    for (const std::string& d : {root + "/a@x", root + "/a@x/Inbox", filed, filed + "/files"})
        ASSERT_EQ(chmod(d.c_str(), 0777), 0);
    const std::string package = RawPackage({{"letter", "L"}, {"a.txt", "whole a"}});
    WriteFileText(filed + "/data", package);
    char sum[256] = "";
    ASSERT_EQ(GetFileChecksum((filed + "/data").c_str(), sum, sizeof sum), 0);
    JobStru* job = NewJobStru();
    snprintf(job->jobId, kJobIdSize, "1004");
    snprintf(job->senderAcct, kJobTextSize, "b@x/PC");
    snprintf(job->checksum, kJobTextSize, "%s", sum);
    job->status = JOB_STATUS_REPORTED;
    ASSERT_EQ(SaveJobInfoFile(job, (filed + "/info").c_str()), 0);
    DeleteJobStru(&job);
    ASSERT_EQ(chmod((filed + "/info").c_str(), 0644), 0);
    ASSERT_EQ(chmod((filed + "/data").c_str(), 0), 0);

    // A child without the power to read past a file's mode (an administrator's is dropped).
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        RecordingAlertSink sink;
        SetAlertSink(&sink);
        FinishCutUnpacks(userAccts[0]);
        SetAlertSink(nullptr);
        // The user hears which message is not whole yet (where the child can reach the Inbox at all: a
        // private temporary folder above the root keeps it out).
        const bool reached = access((root + "/a@x/Inbox").c_str(), R_OK | X_OK) == 0;
        const bool told = sink.alerts.size() == 1 && sink.alerts[0].message.find("1004") != std::string::npos;
        _exit(told || !reached ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(chmod((filed + "/data").c_str(), 0600), 0);
    EXPECT_EQ(ReadFileText(filed + "/data"), package);
    EXPECT_FALSE(PathExists(filed + "/" + kPackageKeptMark));

    EXPECT_EQ(FinishCutUnpacks(userAccts[0]), 1);
    EXPECT_FALSE(PathExists(filed + "/data"));
    EXPECT_EQ(ReadFileText(filed + "/files/a.txt"), "whole a");
    RemoveTestTree(root);
}

// A message whose delete was cut short is neither unpacked again nor kept: the start finishes its delete,
// while a tree another removal holds stays to it.
TEST(KeptPackage, StartFinishesADeleteCutShortInTheInbox) {
    const std::string root = MakeTestDir("qb_cutdel_");
    ASSERT_FALSE(root.empty());
    ASSERT_EQ(ClientSetKXRootDir(root.c_str()), 0);
    ClientAccountEntry accts[] = {{"a@x", "a@x/PC", "pw", "7"}};
    ClientSetUserAccountEntries(accts, 1);
    const std::string inbox = root + "/a@x/Inbox";
    const std::string dead = inbox + "/" + KX_REMOVAL_PREFIX + "Dead0001", held = inbox + "/" + KX_REMOVAL_PREFIX + "Held0001";
    for (const std::string& d : {dead, held}) {
        ASSERT_EQ(KXMkDirParents((d + "/files").c_str(), 0755), 0);
        JobStru* job = NewJobStru();
        snprintf(job->jobId, kJobIdSize, "1005");
        job->status = JOB_STATUS_REPORTED;
        ASSERT_EQ(SaveJobInfoFile(job, (d + "/info").c_str()), 0);
        DeleteJobStru(&job);
        WriteFileText(d + "/data", RawPackage({{"letter", "L"}, {"a.txt", "a"}}));
    }
    const int fd = open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    EXPECT_EQ(FinishCutUnpacks(userAccts[0]), 0);
    EXPECT_FALSE(PathExists(dead));
    EXPECT_TRUE(PathExists(held + "/data"));
    EXPECT_FALSE(PathExists(held + "/files/a.txt"));
    close(fd);
    RemoveTestTree(root);
}

}  // namespace
