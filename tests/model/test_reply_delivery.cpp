// A reply to a letter written with CR LF line ends goes all the way through the real engine and the test
// service: its subject stays one line, its text is cut for the report at a character boundary, and it is
// delivered.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "JobWrapper.h"
#include "ModelText.h"
#include "engine_runner.h"
#include "jobdirs.h"
#include "jobfiles.h"
#include "jobstru.h"
#include "model_test_util.h"
#include "peer.h"
#include "worker.h"

using namespace model_test;
using engine_runner::EngineProcess;
using engine_runner::RunnerPath;
using engine_runner::WaitFor;

namespace {

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (struct dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
    return out;
}

// A message as it arrived in the account's InBox, its letter given byte for byte.
void PlaceReceived(const std::string& root, const std::string& id, const std::string& letter) {
    const std::string dir = root + "/b@x.test/Inbox/" + id;
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    JobStru* job = NewJobStru();
    snprintf(job->jobId, kJobIdSize, "%s", id.c_str());
    snprintf(job->senderAcct, kJobTextSize, "a@x.test/PC");
    snprintf(job->senderEmail, kJobTextSize, "a@x.test");
    job->nReceivers = 1;
    snprintf(job->receiverAcct[0], kJobTextSize, "b@x.test/PC");
    snprintf(job->receiverEmail[0], kJobTextSize, "b@x.test");
    job->uIndex = 1;
    job->status = JOB_STATUS_REPORTED;
    ASSERT_EQ(SaveJobInfoFile(job, (dir + "/info").c_str()), 0);
    DeleteJobStru(&job);
    WriteAll(dir + "/letter", letter);
}

class ReplyDelivery : public RootFixture {};

TEST_F(ReplyDelivery, ReplyToCrLfLetterWithLongMultiByteSubjectIsDelivered) {
    ASSERT_FALSE(RunnerPath().empty()) << "qb_engine_runner not built";
    TestPeer peer;
    ASSERT_TRUE(peer.Start());
    peer.PointClientAtPeer();
    setenv("QUARRYBOX_PollInterval", "1", 1);
    setenv("QUARRYBOX_WorkerTickMillis", "50", 1);
    const std::string uidA = peer.CreateAccount("a@x.test", "pw-a"), uidB = peer.CreateAccount("b@x.test", "pw-b");
    ASSERT_FALSE(uidA.empty());
    ASSERT_FALSE(uidB.empty());
    const std::string ra = base + "/A";
    ASSERT_EQ(mkdir(ra.c_str(), 0755), 0);
    WriteAll(base + "/A.accounts", "a@x.test\ta@x.test/PC\tpw-a\t" + uidA + "\n");
    WriteAll(base + "/B.accounts", "b@x.test\tb@x.test/PC\tpw-b\t" + uidB + "\n");
    ASSERT_EQ(InitAccountDirectories(root.c_str(), "b@x.test"), 0);

    // Both letters have CR LF line ends and a text whose quoted form passes the report's 2000 bytes
    // with a three-byte character across the limit.
    const std::string text = "xy" + Repeat("\xe2\x82\xac", 1000) + "\r\nsecond line\r\n";
    struct Case {
        const char* id;
        std::string subject;
    } cases[] = {
        {"5001", "Plans for the trip"},
        {"5002", Repeat("\xc3\xa9", 300)},  // 300 two-byte characters
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        PlaceReceived(root, c.id, c.subject + "\r\n" + text);
        auto received = JobWrapper::jobWrapperWithJobDirectoryForEmail(QStringLiteral("b@x.test"), 0, Q(c.id));
        ASSERT_NE(received, nullptr);
        auto reply = received->replyingJob();
        const std::string subject = S(reply->messageSubject());
        EXPECT_EQ(subject.find_first_of("\r\n"), std::string::npos) << subject;
        EXPECT_EQ(subject.rfind("RE: ", 0), 0u) << subject;
        ASSERT_TRUE(reply->sendJobNotifyingProgressFunction(nullptr, nullptr)) << S(reply->jobError());
    }

    // What the worker will report: the letters as the engine reads them back. Their texts are longer
    // than the report carries, and a character straddles the limit (so a cut by bytes would split it).
    const std::string outgoing = root + "/b@x.test/Outgoing";
    std::vector<std::string> queued = Entries(outgoing);
    ASSERT_EQ(queued.size(), 2u);
    for (const std::string& q : queued) {
        JobStru* j = NewJobStru();
        ASSERT_EQ(GetJobLetterFromFile((outgoing + "/" + q + "/letter").c_str(), j), 0);
        ASSERT_GT(strlen(j->msg), 2000u);
        EXPECT_EQ(static_cast<unsigned char>(j->msg[2000]) & 0xC0, 0x80) << q;
        DeleteJobStru(&j);
    }

    EngineProcess a, b;
    ASSERT_TRUE(b.Start({"--root", root, "--accounts", base + "/B.accounts"}));
    ASSERT_TRUE(a.Start({"--root", ra, "--accounts", base + "/A.accounts"}));
    ASSERT_TRUE(peer.WaitForRequests("FileUploaded", 2, engine_runner::kEngineWaitMs));
    std::vector<std::string> ids;
    ASSERT_TRUE(WaitFor([&] {
        ids = Entries(ra + "/a@x.test/Inbox");
        if (ids.size() != 2) return false;
        for (const std::string& id : ids)
            if (!Exists(ra + "/a@x.test/Inbox/" + id + "/letter") || Exists(ra + "/a@x.test/Inbox/" + id + "/data"))
                return false;
        return true;
    }, engine_runner::kEngineWaitMs));
    ASSERT_TRUE(WaitFor([&] { return Entries(root + "/b@x.test/Sent").size() == 2; }, engine_runner::kEngineWaitMs));
    EXPECT_EQ(a.Stop(), 0);
    EXPECT_EQ(b.Stop(), 0);

    std::vector<PeerRequest> reports = peer.Requests("FileUploaded");
    ASSERT_EQ(reports.size(), 2u);
    std::vector<std::string> subjects;
    for (const PeerRequest& r : reports) {
        // One request line, then exactly UID, Password, JobId, UserSubject and UserMsg.
        EXPECT_EQ(std::count(r.raw.begin(), r.raw.end(), '\n'), 6) << r.raw;
        EXPECT_EQ(r.code, 1000);
        const std::string subject = r.Value("UserSubject"), msg = r.Value("UserMsg");
        EXPECT_EQ(subject.find('\r'), std::string::npos);
        EXPECT_TRUE(model_text::IsValidUtf8(subject.data(), subject.size())) << subject;
        EXPECT_TRUE(model_text::IsValidUtf8(msg.data(), msg.size()));
        // The escaped CRs and LFs are two bytes each; the text itself was cut just below 2000 bytes.
        EXPECT_GT(msg.size(), 1997u);
        subjects.push_back(subject);
    }
    std::sort(subjects.begin(), subjects.end());
    // The long subject keeps what the letter's first line holds (512 bytes) without half a character.
    const std::vector<std::string> expected = {"RE: Plans for the trip", "RE: " + Repeat("\xc3\xa9", 254)};
    EXPECT_EQ(subjects, expected);
    const PeerJson jobs = peer.Jobs();
    for (const PeerJson& j : jobs.Items()) EXPECT_TRUE(j["uploaded"].AsBool());

    const std::vector<std::string> errors = engine_runner::ErrorLogLines(base);
    EXPECT_TRUE(errors.empty()) << errors.front();
    peer.Stop();
}

}  // namespace
