// Outgoing registration through the real control-server request against the test service.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine.h"
#include "engine_fixture.h"
#include "hqsock.h"
#include "jobfiles.h"
#include "jobstru.h"
#include "peer.h"
#include "test_util.h"

namespace {

using enginetest::gOpenedUrls;
using enginetest::RecordOpenedUrl;
// Does no work on a job it is handed, so a scan that starts a worker for the registered message
// sends nothing further to the service.
void IdleWorker(JobStru*) {}

TEST(RegistrationWithService, RefusalsAlertThenTheMessageIsRegisteredOnce) {
    TestPeer peer;
    ASSERT_TRUE(peer.Start());
    peer.PointClientAtPeer();
    HQSockInit(nullptr, nullptr);
    std::string uid = peer.CreateAccount("a@x.test", "pw");
    ASSERT_FALSE(uid.empty());

    std::string root = MakeTestDir("qb_reg_");
    ASSERT_FALSE(root.empty());
    ASSERT_EQ(ClientSetKXRootDir(root.c_str()), 0);
    ClientAccountEntry e[] = {{"a@x.test", "a@x.test/PC", "pw", uid.c_str()}};
    ClientSetUserAccountEntries(e, 1);
    CheckKXDirectories(userAccts[0]);
    EngineSetWorkerFunction(IdleWorker);
    RecordingAlertSink sink;
    SetAlertSink(&sink);
    KXSetURLOpener(RecordOpenedUrl);

    std::string outgoing = root + "/a@x.test/Outgoing";
    std::string q = outgoing + "/Q9";
    // The message is queued as a folder named after its local id, Q9, with an info file inside.
    // The scans below find it there.
    mkdir(q.c_str(), 0755);
    JobStru* job = NewJobStru();
    snprintf(job->jobId, kJobIdSize, "Q9");
    snprintf(job->senderAcct, kJobTextSize, "a@x.test/PC");
    job->nReceivers = 1;
    snprintf(job->receiverAcct[0], kJobTextSize, "b@x.test/PC");
    job->fileSize = 3;
    snprintf(job->checksum, kJobTextSize, "42");
    ASSERT_EQ(SaveJobInfoFile(job, (q + "/info").c_str()), 0);
    DeleteJobStru(&job);

    // One refusal with -1050 is queued, then two with -1070. Each scan of Outgoing makes one
    // SendFile request, so the three scans use up all three.
    ASSERT_TRUE(peer.Refuse("SendFile", -1050, 1));
    ASSERT_TRUE(peer.Refuse("SendFile", -1070, 2));
    for (int i = 0; i < 3; ++i) CheckFolderForNewJobs(userAccts[0], "Outgoing");
    // Three refusals leave one alert and one opened page, so a repeated refusal does not repeat
    // its notice.
    ASSERT_EQ(sink.alerts.size(), 1u);
    EXPECT_EQ(sink.alerts[0].header, "Server Message");
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
    EXPECT_EQ(sink.alerts[0].message.rfind("The account a@x.test is being used on another machine.", 0), 0u);
    ASSERT_EQ(gOpenedUrls.size(), 1u);
    EXPECT_NE(gOpenedUrls[0].find("/out-of-quota.htm?account=a%40x.test"), std::string::npos);
    EXPECT_TRUE(PathExists(q));

    // No refusal is left, so this fourth scan is accepted and the folder goes from Q9 to the id
    // the service assigned.
    CheckFolderForNewJobs(userAccts[0], "Outgoing");
    PeerJson jobs = peer.Jobs();
    ASSERT_EQ(jobs.size(), 1u);
    std::string id = jobs[size_t(0)]["id"].AsString();
    EXPECT_FALSE(PathExists(q));
    EXPECT_TRUE(PathExists(outgoing + "/" + id + "/info"));
    // The message now carries a service id. Another scan must keep it in memory without sending
    // SendFile again, which the request count of 4 below confirms.
    CheckFolderForNewJobs(userAccts[0], "Outgoing");
    EXPECT_NE(FindMemoryJobById("a@x.test", id.c_str()), nullptr);

    std::vector<PeerRequest> sends = peer.Requests("SendFile");
    ASSERT_EQ(sends.size(), 4u);   // three refused, one accepted, none after
    EXPECT_EQ(sends.back().Value("ReceiverAcct"), "b@x.test/PC");
    EXPECT_EQ(sends.back().Value("EncryptAlg"), "1");

    SetAlertSink(nullptr);
    RemoveTestTree(root);
}

}  // namespace
