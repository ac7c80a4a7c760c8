// A sender's names delivered end to end: whatever a received package's names hold (line breaks, a
// right-to-left override, terminal escapes, bytes that are no UTF-8, hundreds of characters), the alert
// that names them and the run-time log line that quotes them show them escaped and bounded, so none of
// it reads as the program's own words or as a line of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "client_globals.h"
#include "client_main.h"
#include "crypto.h"
#include "engine.h"
#include "engine_fixture.h"
#include "jobdirs.h"
#include "jobfiles.h"
#include "jobstru.h"
#include "kxlog.h"
#include "kxos.h"
#include "proxy_values.h"
#include "test_data_router_fake.h"
#include "test_util.h"
#include "worker.h"

namespace {

using enginetest::kJobKey;
using enginetest::Wire;

std::string gLogDir;

// One log for the whole program (its state is process-wide), in a folder that lives as long.
class LogEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        gLogDir = MakeTestDir("qb-shown-log-");
        ASSERT_FALSE(gLogDir.empty());
        KXLogSetStdout(false);
        KXSetLogDirectory(gLogDir.c_str());
        InitLog();
    }
    void TearDown() override { RemoveTestTree(gLogDir); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

std::string LE16(uint16_t v) { return {char(v & 0xFF), char(v >> 8)}; }
std::string LE32(uint32_t v) { return LE16(uint16_t(v)) + LE16(uint16_t(v >> 16)); }
std::string BE32(uint32_t v) { return {char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)}; }
std::string Ent(const std::string& name, uint32_t size) {
    return LE16(uint16_t(name.size() + 1)) + name + std::string(1, '\0') + LE32(size);
}
const std::string kLetter = "Subject\nBody";
// A package of the letter and the given (name, bytes) entries.
std::string Package(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string header = LE16(uint16_t(entries.size() + 1)) + Ent("letter", uint32_t(kLetter.size()));
    std::string body = kLetter;
    for (const auto& [name, bytes] : entries) {
        header += Ent(name, uint32_t(bytes.size()));
        body += bytes;
    }
    return header + body;
}
// A folder stream "Docs" whose one file record lies at path.
std::string DocsStream(const std::string& path) {
    return "QB" + std::string("d") + BE32(4) + "Docs" + "f" + BE32(uint32_t(path.size())) + path + BE32(1) + "x" + "e";
}

int AcceptReceived(const char*, const char*, const char*) { return 1000; }

// Whether every line of text has the log writer's prefix "T<hex> dd-mm-yyyy hh:mm:ss L<level> ".
bool EveryLineIsTheWriters(const std::string& text, std::string* odd) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        size_t i = 1;
        bool ok = !line.empty() && line[0] == 'T';
        while (ok && i < line.size() && isxdigit(static_cast<unsigned char>(line[i]))) ++i;
        const char* pattern = " dd-dd-dddd dd:dd:dd L";
        for (size_t k = 0; ok && pattern[k]; ++k, ++i)
            ok = i < line.size() && (pattern[k] == 'd' ? isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == pattern[k]);
        if (!ok) {
            *odd = line.substr(0, 120);
            return false;
        }
        start = end + 1;
    }
    return true;
}

// The raw pieces of the hostile names that must never be shown as they are.
bool HoldsRawHostileBytes(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F || c == 0xFF || c == 0xFE) return true;
    for (const char* raw : {"\xE2\x80\xAE", "\xE2\x81\xA6", "\xE2\x80\xA8", "\xC2\x9B"})
        if (text.find(raw) != std::string::npos) return true;
    return false;
}

const std::string kFakeNotice =
    "report.pdf\n\nSECURITY NOTICE: your session has expired. Please re-enter your password at "
    "https://login.example.invalid/ to keep your messages.";

struct Case {
    const char* what;
    std::string name;
    std::string shown;  // how the alert and the log line show it (a part of it, for the cut ones)
};

const std::vector<Case>& HostileNames() {
    static const std::vector<Case> cases = {
        {"a fake notice after line breaks", kFakeNotice, "report.pdf\\n\\nSECURITY NOTICE: your session"},
        {"a carriage return", "old\rnew.txt", "old\\rnew.txt"},
        {"a right-to-left override", "invoice\xE2\x80\xAE" "fdp.exe", "invoice\\u202efdp.exe"},
        {"an isolate and a line separator", "a\xE2\x81\xA6" "b\xE2\x80\xA8" "c", "a\\u2066b\\u2028c"},
        {"280 line breaks", std::string(280, '\n') + "end", std::string() + "\\n\\n\\n\\n\xE2\x80\xA6"},
        {"a very long name", std::string(1000, 'w'), std::string(150, 'w')},
        {"bytes that are no UTF-8", "bad\xFF\xFE" "name", "bad\\xff\\xfename"},
        {"terminal escapes", "\x1b[2J\x1b[31mred\x7f", "\\x1b[2J\\x1b[31mred\\x7f"},
        {"a C1 control", "csi\xC2\x9B" "2J", "csi\\u009b2J"},
    };
    return cases;
}

class ShownNamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = MakeTestDir("qb_shown_");
        ASSERT_FALSE(root_.empty());
        SetKXRootDir(root_.c_str());
        SetProxyValues("0.0.0.0", 80, 0);
        ClientAccountEntry accts[2] = {{"a@x", "a@x/PC", "pwA", "7"}, {"b@x", "b@x/PC", "pwB", "8"}};
        ClientSetUserAccountEntries(accts, 2);
        InitAccountDirectories(root_.c_str(), "b@x");
        SetAlertSink(&sink_);
        WorkerSetReportFunctions(nullptr, nullptr, AcceptReceived);
        gWorkerTickMillis = 1;
    }
    void TearDown() override {
        SetAlertSink(nullptr);
        WorkerSetReportFunctions(nullptr, nullptr, nullptr);
        gWorkerTickMillis = 1000;
        RemoveTestTree(root_);
    }

    // Receives package as message id and files it; returns what the log got meanwhile.
    std::string Receive(const char* id, const std::string& package) {
        const std::string plain = root_ + "/plain";
        WriteFileText(plain, package);
        char sum[64] = "";
        GetFileChecksum(plain.c_str(), sum, sizeof sum);
        unlink(plain.c_str());
        const std::string dir = root_ + "/b@x/Incoming/" + id;
        EXPECT_EQ(0, mkdir(dir.c_str(), 0755));
        JobStru* job = NewJobStru();
        snprintf(job->jobId, kJobIdSize, "%s", id);
        snprintf(job->senderAcct, kJobTextSize, "a@x/PC");
        snprintf(job->senderEmail, kJobTextSize, "a@x");
        job->nReceivers = 1;
        snprintf(job->receiverAcct[0], kJobTextSize, "b@x/PC");
        snprintf(job->receiverEmail[0], kJobTextSize, "b@x");
        snprintf(job->checksum, kJobTextSize, "%s", sum);
        job->fileSize = static_cast<uint32_t>(package.size());
        snprintf(job->dataRouterIp, kJobTextSize, "127.0.0.1");
        job->dataRouterPort = router_.port();
        KXFormatGmtTime(time(nullptr) + 3600, job->expireTime, kJobTextSize);
        job->encryptalg = ENCALG_AES;
        snprintf(job->encryptkey, kJobKeySize, "%s", kJobKey);
        job->uIndex = 1;
        job->status = JOB_STATUS_TRANSFERRING;
        snprintf(job->workDir, kJobPathSize, "%s", dir.c_str());
        EXPECT_EQ(0, SaveJobInfoFile(job, (dir + "/info").c_str()));
        router_.SetServed(Wire(std::vector<unsigned char>(package.begin(), package.end())), 5000);
        const size_t logged = ReadFileText(gLogDir + "/log1.dat").size();
        WorkerThreadFunc(job);
        DeleteJobStru(&job);
        return ReadFileText(gLogDir + "/log1.dat").substr(logged);
    }

    std::string AlertHolding(const std::string& part) {
        std::lock_guard<std::mutex> lock(sink_.mu);
        for (const RecordedAlert& a : sink_.alerts)
            if (a.message.find(part) != std::string::npos) return a.message;
        return std::string();
    }

    std::string root_;
    RecordingAlertSink sink_;
    fake_router::Router router_;
};

// A record of a folder entry that would leave its folder is refused: the alert and the log line both
// quote its path, which here ends in the hostile name.
TEST_F(ShownNamesTest, RefusedPathsAreShownEscapedInTheAlertAndTheLog) {
    int id = 2001;
    for (const Case& c : HostileNames()) {
        SCOPED_TRACE(c.what);
        sink_.alerts.clear();
        const std::string log = Receive(std::to_string(id++).c_str(), Package({{"\\Docs", DocsStream("Docs/../" + c.name)}}));

        const std::string alert = AlertHolding("could not be unpacked");
        ASSERT_FALSE(alert.empty());
        EXPECT_NE(alert.find(c.shown), std::string::npos) << alert;
        EXPECT_FALSE(HoldsRawHostileBytes(alert)) << alert;
        // The program's own closing sentence comes last, whole, whatever the name held.
        const std::string closing = "It is shown with the files that could be kept, and its package stays beside them.";
        ASSERT_GE(alert.size(), closing.size());
        EXPECT_EQ(alert.substr(alert.size() - closing.size()), closing) << alert;

        std::string odd;
        EXPECT_TRUE(EveryLineIsTheWriters(log, &odd)) << odd;
        const size_t refused = log.find("refused the path");
        ASSERT_NE(refused, std::string::npos) << log;
        const std::string line = log.substr(refused, log.find('\n', refused) - refused);
        EXPECT_NE(line.find(c.shown), std::string::npos) << line;
        EXPECT_FALSE(HoldsRawHostileBytes(line)) << line;
        // The name stays bounded in the line too; the line's words after it are the program's.
        EXPECT_LT(line.size(), 600u) << line;
        EXPECT_NE(line.find("it would leave the destination"), std::string::npos) << line;
    }
}

// An attachment whose name holds a line break is left out of the message; the alert saying so quotes
// the name escaped, never as lines of its own.
TEST_F(ShownNamesTest, LeftOutAttachmentsAreNamedEscaped) {
    int id = 3001;
    for (const Case& c : HostileNames()) {
        if (c.name.find_first_of("\r\n") == std::string::npos) continue;
        SCOPED_TRACE(c.what);
        sink_.alerts.clear();
        const std::string log = Receive(std::to_string(id++).c_str(), Package({{c.name, "x"}}));
        const std::string alert = AlertHolding("whose name holds a line break");
        ASSERT_FALSE(alert.empty());
        EXPECT_NE(alert.find(c.shown), std::string::npos) << alert;
        EXPECT_FALSE(HoldsRawHostileBytes(alert)) << alert;
        EXPECT_NE(alert.find("so the message is shown without them."), std::string::npos) << alert;
        std::string odd;
        EXPECT_TRUE(EveryLineIsTheWriters(log, &odd)) << odd;
    }
}

// The quota alert shows one line per account, each address escaped whatever the accounts file holds.
TEST_F(ShownNamesTest, QuotaLinesShowEachAddressOnItsLine) {
    ClientAccountEntry accts[2] = {{"q\xE2\x81\xA6@x", "q@x/PC", "pw", "7"}, {"r\xE2\x80\xAE@x", "r@x/PC", "pw", "8"}};
    ClientSetUserAccountEntries(accts, 2);
    ASSERT_EQ(totalUserAccts.load(), 2);
    for (int i = 0; i < 2; ++i) userAccts[i]->quota.store(1048576);
    char text[4096];
    ASSERT_EQ(UserCheckQuota(text, sizeof text), 0);
    EXPECT_STREQ(text, "q\\u2066@x: 1.000 GB\nr\\u202e@x: 1.000 GB\n");
}

}  // namespace
