// Every control-server request against the test service: the exact text it received, and how the
// client handles replies, refusals and broken frames.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crypto.h"
#include "hq_peer_fixture.h"
#include "jobstru.h"
#include "keepalive.h"
#include "kxresult.h"
#include "requests.h"
#include "test_util.h"
#include "user_acct.h"

namespace {

using hqtest::Secret;

// Calls the client's request functions and compares both ends: the raw text the peer recorded, and
// the return code and output arguments the caller sees. Where a table needs replies, its rows run
// in order: the peer is reset, a fault for its next reply may be armed, the function runs, and the
// results are held against the row. Output buffers and job fields start with recognisable old
// values, so a reply that must change nothing can be told from one that wrote. Accounts made
// before such a loop outlive the resets inside it.
class HqRequests : public hqtest::PeerSuite {};

std::string Escaped2000()
{
    // 1997 letters, then '%', CR, LF: 2000 characters; one more character follows and is cut.
    return std::string(1997, 'm') + "%\r\n";
}

// The rows share one account, one job and one poll record, so they cannot be reordered freely: the
// second KeepAlive row expects the state that the first one leaves in acct.
TEST_F(HqRequests, ExactRequestTextsTable)
{
    const std::string pw = Secret("req"), newPw = Secret("new");
    const std::string uid = peer_->CreateAccount("req@x.test", pw);
    ASSERT_FALSE(uid.empty());
    const std::string m = std::string(gMachineID);

    // Filled by position, so the values must follow the field order of UserProfile. An empty
    // string still goes out as a line with nothing after the key, as WorkPhone shows in the
    // expected text.
    UserProfile reg{"Ann", "Lee", pw.c_str(), "req2@x.test", "req2@x.test/PC", "", "", "", "M", "", "", "", "", "", ""};
    // The braces leave every other pointer null, and a null field is left out of the request
    // altogether. That is why the expected text has a single Account line and no empty ones.
    UserProfile onlyAccount{};
    onlyAccount.account = "solo@x.test/PC";

    JobStru* job = NewJobStru();
    job->fileSize = 3000;
    snprintf(job->checksum, kJobTextSize, "%s", "123456");
    job->nReceivers = 2;
    snprintf(job->receiverAcct[0], kJobTextSize, "%s", "b@x.test/PC");
    snprintf(job->receiverAcct[1], kJobTextSize, "%s", "c@x.test/PC");
    int newAcct = 0;

    USER_ACCT_INFO acct{};
    snprintf(acct.email, sizeof acct.email, "%s", "req@x.test");
    snprintf(acct.account, sizeof acct.account, "%s", "req@x.test/PC");
    // A set start adds the line "Start: 1" to the first poll. The next poll with the same record
    // must go out without it, so a poll that got through has to clear the flag.
    acct.start = 1;
    acct.quota = -1;

    // 1997 + 3 + 1 = 2001 characters, so the final Z is the one that must be cut.
    const std::string body2001 = Escaped2000() + "Z";
    // The cut comes before the escaping: the 2000 characters kept grow to 1997 + 6 = 2003, as '%',
    // CR and LF turn into "%%", "%r" and "%n". Escaping first and cutting at 2000 would end the
    // text inside the escapes.
    const std::string esc2000 = std::string(1997, 'm') + "%%%r%n";
    const std::string body2000 = std::string(2000, 'q');

    // These two lines are usually adjacent, but they are kept apart because the first KeepAlive
    // puts Start between them, and CancelJob puts Upload or Download there.
    const std::string U = "UID: " + uid + "\n", P = "Password: " + pw + "\n";
    struct Case {
        const char* name;
        std::function<int()> call;
        std::function<std::string()> expected;  // evaluated after the call (DiskSpace is measured then)
    };
    // The lambdas capture by reference, so they see the locals as they are when a row runs, not as
    // they were when the table was built. Whatever they use must outlive the loop.
    const Case cases[] = {
        {"Register", [&] { char b[256] = ""; return Register(&reg, b, sizeof b); },
         [&] {
             return "1.6 Register\nFirstName: Ann\nLastName: Lee\n" + P +
                    "EMAIL: req2@x.test\nAccount: req2@x.test/PC\nWorkPhone: \nHomePhone: \nCellPhone: \nGender: M\n"
                    "HomeAddr1: \nHomeAddr2: \nCity: \nState: \nZip: \nCountry: \n";
         }},
        {"Register, account only", [&] { char b[256] = ""; return Register(&onlyAccount, b, sizeof b); },
         [&] { return std::string("1.6 Register\nAccount: solo@x.test/PC\n"); }},
        {"UpdateProfile", [&] { return UpdateProfile(&onlyAccount, uid.c_str(), pw.c_str()); },
         [&] { return "1.6 UpdateProfile\n" + U + P + "Account: solo@x.test/PC\n"; }},
        {"KeepAlive, first", [&] { return KeepAlive(&acct, uid.c_str(), pw.c_str()); },
         [&] {
             return "1.6 KeepAlive\n" + U + "Start: 1\n" + P + "MachineID: " + m + "\nClientType: 2\nDiskSpace: " +
                    std::to_string(gDiskSpace.load()) + "\n";
         }},
        {"KeepAlive, later", [&] { return KeepAlive(&acct, uid.c_str(), pw.c_str()); },
         [&] {
             return "1.6 KeepAlive\n" + U + P + "MachineID: " + m + "\nClientType: 2\nDiskSpace: " +
                    std::to_string(gDiskSpace.load()) + "\n";
         }},
        {"SendFile", [&] { return SendFile(uid.c_str(), pw.c_str(), job, &newAcct); },
         [&] {
             // The receiver count comes first, then one ReceiverAcct line for each receiver in
             // array order. The table sets no algorithm on the job, yet EncryptAlg must still be
             // sent.
             return "1.6 SendFile\n" + U + P + "MachineID: " + m +
                    "\nFileSize: 3000\nChecksum: 123456\nEncryptAlg: 1\nnReceivers: 2\n"
                    "ReceiverAcct: b@x.test/PC\nReceiverAcct: c@x.test/PC\n";
         }},
        {"FileUploaded, 2001 characters cut then escaped",
         [&] { return FileUploaded(uid.c_str(), pw.c_str(), "42", "Hi there", body2001.c_str()); },
         [&] { return "1.6 FileUploaded\n" + U + P + "JobId: 42\nUserSubject: Hi there\nUserMsg: " + esc2000 + "\n"; }},
        // A subject is one line whatever its line ends; the body is cut at 2000 bytes, never inside a
        // character (a two- and a three-byte character straddling the limit are left out whole).
        {"FileUploaded, subject with CR LF, CR and LF",
         [&] { return FileUploaded(uid.c_str(), pw.c_str(), "42", "RE: Hi\r\nthere\rnow\nend\r", "b"); },
         [&] { return "1.6 FileUploaded\n" + U + P + "JobId: 42\nUserSubject: RE: Hi there now end \nUserMsg: b\n"; }},
        {"FileUploaded, two-byte character across the limit",
         [&] { return FileUploaded(uid.c_str(), pw.c_str(), "42", "s", (std::string(1999, 'a') + "\xc3\xa9").c_str()); },
         [&] { return "1.6 FileUploaded\n" + U + P + "JobId: 42\nUserSubject: s\nUserMsg: " + std::string(1999, 'a') + "\n"; }},
        {"FileUploaded, three-byte character across the limit",
         [&] {
             // 1998 + 3 + 1 = 2002 bytes, and byte 2000 is the second of the three-byte character.
             // The cut moves back to 1998, which drops the whole character and the '!' after it.
             return FileUploaded(uid.c_str(), pw.c_str(), "42", "s", (std::string(1998, 'a') + "\xe2\x82\xac!").c_str());
         },
         [&] { return "1.6 FileUploaded\n" + U + P + "JobId: 42\nUserSubject: s\nUserMsg: " + std::string(1998, 'a') + "\n"; }},
        {"FileUploaded, 2000 characters whole",
         [&] { return FileUploaded(uid.c_str(), pw.c_str(), "42", "", body2000.c_str()); },
         [&] { return "1.6 FileUploaded\n" + U + P + "JobId: 42\nUserSubject: \nUserMsg: " + body2000 + "\n"; }},
        {"CancelJob, upload", [&] { return CancelJob(uid.c_str(), pw.c_str(), "42", 1); },
         [&] { return "1.6 CancelJob\n" + U + "Upload: 1\n" + P + "JobId: 42\n"; }},
        {"CancelJob, download", [&] { return CancelJob(uid.c_str(), pw.c_str(), "42", 0); },
         [&] { return "1.6 CancelJob\n" + U + "Download: 1\n" + P + "JobId: 42\n"; }},
        {"FileReceived", [&] { return FileReceived(uid.c_str(), pw.c_str(), "42"); },
         [&] { return "1.6 FileReceived\n" + U + P + "JobId: 42\nMachineID: " + m + "\n"; }},
        {"DownloadAddressBook", [&] { return DownloadAddressBook(uid.c_str(), pw.c_str()); },
         [&] { return "1.6 DownloadAddressBook\n" + U + P; }},
        {"AddFriend", [&] { return AddFriend(uid.c_str(), pw.c_str(), "f@x/PC", "Fay", "Fox"); },
         [&] { return "1.6 AddFriend\n" + U + P + "Account: f@x/PC\nFirstName: Fay\nLastName: Fox\n"; }},
        {"UpdateFriend", [&] { return UpdateFriend(uid.c_str(), pw.c_str(), "f@x/PC", "Fay", "Fix"); },
         [&] { return "1.6 UpdateFriend\n" + U + P + "Account: f@x/PC\nFirstName: Fay\nLastName: Fix\n"; }},
        {"DeleteFriend", [&] { return DeleteFriend(uid.c_str(), pw.c_str(), "f@x/PC", "Fay", "Fix"); },
         [&] { return "1.6 DeleteFriend\n" + U + P + "Account: f@x/PC\nFirstName: Fay\nLastName: Fix\n"; }},
        // Last: it changes the password the rows above use.
        {"ChangePassword", [&] { return ChangePassword(uid.c_str(), pw.c_str(), newPw.c_str()); },
         [&] { return "1.6 ChangePassword\n" + U + P + "NewPassword: " + newPw + "\n"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reset also empties the peer's list of recorded requests, which the count of exactly
        // one below relies on.
        ASSERT_TRUE(peer_->Reset(true));
        int code = c.call();
        auto reqs = peer_->Requests();
        // This has to stop the test on failure, because the next lines index the first request.
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].raw, c.expected());
        // A row does not need a success: the peer may refuse the request, as long as the caller
        // gets the same code the peer recorded.
        EXPECT_EQ(code, reqs[0].code) << "the client must return the server's code unchanged";
    }
    // SendFile can leave a key in the job. It is handed over before the job is deleted, since the
    // text lives inside the job.
    if (job->encryptkey[0]) hqtest::Env()->NoteSecret(job->encryptkey);
    DeleteJobStru(&job);
}

// A request is a list of "Key: value" lines, so a raw CR or LF inside a value would start a line
// of its own. The city below would add a second UID line, and the receiver a second nReceivers
// line. The whole request must be refused before anything is sent.
TEST_F(HqRequests, LineBreakInAnyValueSendsNothing)
{
    const std::string pw = Secret("crlf");
    UserProfile bad{};
    bad.account = "a@x/PC";
    bad.city = "Town\nUID: 1";
    JobStru* job = NewJobStru();
    job->nReceivers = 1;
    snprintf(job->receiverAcct[0], kJobTextSize, "%s", "b@x/PC\r\nnReceivers: 9");
    int n = 0;
    char uidBuf[256] = "keep";
    USER_ACCT_INFO acct{};
    snprintf(acct.email, sizeof acct.email, "%s", "a@x");
    acct.start = 1;
    // Used by two rows, so that both ChangePassword and KeepAlive are shown to check the password.
    const std::string pwLf = pw + "\nStart: 1";
    const struct {
        const char* name;
        std::function<int()> call;
    } cases[] = {
        {"profile field", [&] { return Register(&bad, uidBuf, sizeof uidBuf); }},
        {"password", [&] { return ChangePassword("1", pwLf.c_str(), "x"); }},
        {"new password", [&] { return ChangePassword("1", pw.c_str(), "x\ry"); }},
        {"receiver", [&] { return SendFile("1", pw.c_str(), job, &n); }},
        {"job id", [&] { return CancelJob("1", pw.c_str(), "42\nUpload: 1", 0); }},
        {"poll password", [&] { return KeepAlive(&acct, "1", pwLf.c_str()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), KX_ERROR_INVALID_REQUEST_VALUE);
    }
    // A poll without a password would only be refused: it is not sent either.
    EXPECT_EQ(KeepAlive(&acct, "1", ""), KX_ERROR_UNKNOWN_ERROR);
    // Checked once for all the calls above, and before the FileUploaded call below, which is
    // allowed to reach the peer.
    EXPECT_TRUE(peer_->Requests().empty());
    EXPECT_STREQ(uidBuf, "keep");
    // A poll that was not sent must leave start set, or the next real poll would go out without
    // its Start line.
    EXPECT_EQ(acct.start.load(), 1);
    // The message body keeps its line breaks, escaped.
    EXPECT_NE(FileUploaded("1", pw.c_str(), "42", "s", "two\nlines"), KX_ERROR_INVALID_REQUEST_VALUE);
    DeleteJobStru(&job);
}

// A reply fault on the next control reply, as the service's admin API takes it.
std::string TextFault(const std::string& text)
{
    // PeerJsonQuote supplies the surrounding quotes as well as the escaping, so line ends in the
    // text survive the trip through JSON.
    return R"({"target":"control","kind":"text","text":)" + PeerJsonQuote(text) + "}";
}

// Three outcomes are kept apart. A broken frame gives KX_ERROR_NETWORK_RECEIVING, a success
// without a usable user id gives KX_ERROR_UNKNOWN_ERROR, and other codes are passed on as they
// came. The user id is written for 1000 and -1060, and the buffer is otherwise left alone.
TEST_F(HqRequests, RegisterAndFrameRepliesTable)
{
    const std::string pw = Secret("reg"), other = Secret("other");
    ASSERT_FALSE(peer_->CreateAccount("old@x.test", pw).empty());
    UserProfile fresh{};
    fresh.account = "new@x.test/PC";
    fresh.password = pw.c_str();
    UserProfile existing{};
    existing.account = "old@x.test/PC";
    existing.password = pw.c_str();
    // Copied from the existing profile so that the password is the one difference, which makes the
    // peer answer -1030 instead of -1060.
    UserProfile wrong = existing;
    wrong.password = other.c_str();

    struct Case {
        const char* name;
        const UserProfile* profile;
        std::string fault;  // admin fault body, "" none
        int code;
        const char* uid;    // expected buffer afterwards; "keep" = unchanged, "*" = any digits
    };
    // "X: " and 1019 letters make 1022 characters before the line end, the longest line the parser
    // reads past. One letter more, in long1023, ends the parse, so the UID line after it goes
    // unseen.
    const std::string long1022 = "X: " + std::string(1019, 'y') + "\n";
    const std::string long1023 = "X: " + std::string(1020, 'y') + "\n";
    const Case cases[] = {
        {"1000 fills the user id", &fresh, "", KX_SVR_RET_OK, "*"},
        {"-1060 fills the user id", &existing, "", KX_SVR_RET_ACCOUNT_EXISTS, "*"},
        {"-1030 leaves it", &wrong, "", KX_SVR_RET_PASSWD_ERR, "keep"},
        {"lower-case key", &fresh, TextFault("1000\nuid: 55\ntimestamp: t\n"), KX_SVR_RET_OK, "55"},
        {"later value wins", &fresh, TextFault("1000\nUID: 1\nUID: 2\n"), KX_SVR_RET_OK, "2"},
        {"1022-character line read past", &fresh, TextFault("1000\n" + long1022 + "UID: 56\n"), KX_SVR_RET_OK, "56"},
        // A success without a whole user id is no success: the account could never be polled.
        {"1023-character line ends the parse", &fresh, TextFault("1000\n" + long1023 + "UID: 57\n"),
         KX_ERROR_UNKNOWN_ERROR, "keep"},
        {"last line without line end", &fresh, TextFault("1000\nUID: 58"), KX_ERROR_UNKNOWN_ERROR, "keep"},
        {"no user id", &fresh, TextFault("1000\nTimeStamp: t\n"), KX_ERROR_UNKNOWN_ERROR, "keep"},
        {"empty user id", &fresh, TextFault("1000\nUID: \n"), KX_ERROR_UNKNOWN_ERROR, "keep"},
        {"user id longer than the buffer", &fresh, TextFault("1000\nUID: " + std::string(256, '7') + "\n"),
         KX_ERROR_UNKNOWN_ERROR, "keep"},
        {"255-character user id kept whole", &existing,
         TextFault("-1060\nUID: " + std::string(255, '8') + "\n"), KX_SVR_RET_ACCOUNT_EXISTS, "*"},
        {"first line without a number", &fresh, TextFault("OK\nUID: 59\n"), 0, "keep"},
        {"unknown code handed on", &fresh, TextFault("-4242\nUID: 60\n"), -4242, "keep"},
        {"frame length 0", &fresh, R"({"target":"control","kind":"len0"})", KX_ERROR_NETWORK_RECEIVING, "keep"},
        {"frame length 8193", &fresh, R"({"target":"control","kind":"len8193"})", KX_ERROR_NETWORK_RECEIVING, "keep"},
        {"checksum over the data only", &fresh, R"({"target":"control","kind":"checksum_data_only"})",
         KX_ERROR_NETWORK_RECEIVING, "keep"},
        {"short read", &fresh, R"({"target":"control","kind":"short"})", KX_ERROR_NETWORK_RECEIVING, "keep"},
        {"closed without reply", &fresh, R"({"target":"control","kind":"close"})", KX_ERROR_NETWORK_RECEIVING, "keep"},
        {"not zlib", &fresh, R"({"target":"control","kind":"bad_zlib"})", KX_ERROR_NETWORK_RECEIVING, "keep"},
        {"8192-byte frame accepted", &existing, R"({"target":"control","kind":"pad_compressed","size":8192})",
         KX_SVR_RET_ACCOUNT_EXISTS, "*"},
        {"8192-byte text accepted", &existing, R"({"target":"control","kind":"pad_text","size":8192})",
         KX_SVR_RET_ACCOUNT_EXISTS, "*"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(peer_->Reset(true));
        if (!c.fault.empty()) {
            ASSERT_TRUE(peer_->Fault(c.fault));
        }
        // Room for 255 digits and the terminator, which is why a 255-digit id is accepted in the
        // table and a 256-digit one is refused.
        char uid[256] = "keep";
        int code = Register(c.profile, uid, sizeof uid);
        EXPECT_EQ(code, c.code);
        if (std::string(c.uid) == "*") {
            // The digit check below would pass on an empty string, so the length is tested first.
            // An untouched "keep" fails the digit check.
            EXPECT_GT(strlen(uid), 0u);
            EXPECT_EQ(strspn(uid, "0123456789"), strlen(uid)) << uid;
        } else {
            EXPECT_STREQ(uid, c.uid);
        }
    }
}

// A reply is applied whole or not at all. In the last two rows a good value stands before the bad
// one, JobId 904 before the overlong address and the router "r" before "../9", yet the job keeps
// all its old values.
TEST_F(HqRequests, SendFileRepliesTable)
{
    const std::string pw = Secret("send");
    const std::string uid = peer_->CreateAccount("s@x.test", pw);
    ASSERT_FALSE(uid.empty());
    struct Expect {
        int code;
        const char* jobId;
        const char* router;
        int port;
        int newAcct;
    };
    struct Case {
        const char* name;
        std::string fault;
        Expect e;
    };
    const Case cases[] = {
        {"accepted", "", {KX_SVR_RET_OK, "*", "127.0.0.1", peer_->routerPort, 2}},
        {"lower-case keys, no newAcct",
         TextFault("1000\njobid: 901\ndatarouterip: r.test\ndatarouterport: 8080\nbegintime: b\nexpiretime: e\n"),
         {KX_SVR_RET_OK, "901", "r.test", 8080, 42}},
        {"asked algorithm kept", TextFault("1000\nJobId: 902\nEncryptAlg: 0\n"), {KX_SVR_RET_OK, "902", "old.router", 81, 42}},
        {"refused, job untouched", R"({"target":"control","kind":"text","text":"-1070\nJobId: 903\n"})",
         {KX_ERROR_OUT_OF_QUOTA, "Q1", "old.router", 81, 42}},
        {"overlong value refuses the reply", TextFault("1000\nJobId: 904\nDataRouterIP: " + std::string(300, 'h') + "\n"),
         {KX_ERROR_UNKNOWN_ERROR, "Q1", "old.router", 81, 42}},
        {"job id that is not digits refuses the reply", TextFault("1000\nDataRouterIP: r\nJobId: ../9\n"),
         {KX_ERROR_UNKNOWN_ERROR, "Q1", "old.router", 81, 42}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(peer_->Reset(true));
        if (!c.fault.empty()) {
            ASSERT_TRUE(peer_->Fault(c.fault));
        }
        // A new job for each row keeps one reply's values from passing for the next one's.
        JobStru* job = NewJobStru();
        // These old values show what a reply leaves alone: the 902 reply names no router, so the
        // job id changes while old.router and 81 stay.
        snprintf(job->jobId, kJobIdSize, "%s", "Q1");
        snprintf(job->dataRouterIp, kJobTextSize, "%s", "old.router");
        job->dataRouterPort = 81;
        job->nReceivers = 2;
        snprintf(job->receiverAcct[0], kJobTextSize, "%s", "s@x.test/PC");
        snprintf(job->receiverAcct[1], kJobTextSize, "%s", "nobody1@x.test/PC");
        // Stays 42 unless the reply carries a count of new accounts.
        int newAcct = 42;
        // The first receiver is normally the sender's own, existing account. Here it becomes a
        // second unknown one, so that the expected count is 2.
        if (std::string(c.name) == "accepted") {
            snprintf(job->receiverAcct[0], kJobTextSize, "%s", "nobody2@x.test/PC");
        }
        EXPECT_EQ(SendFile(uid.c_str(), pw.c_str(), job, &newAcct), c.e.code);
        // Holds for every row, including the one whose reply says EncryptAlg: 0: the reply does
        // not change the algorithm the client asked for.
        EXPECT_EQ(job->encryptalg, ENCALG_AES);
        if (std::string(c.e.jobId) == "*") {
            EXPECT_TRUE(IsValidJobId(job->jobId)) << job->jobId;
        } else {
            EXPECT_STREQ(job->jobId, c.e.jobId);
        }
        EXPECT_STREQ(job->dataRouterIp, c.e.router);
        EXPECT_EQ(job->dataRouterPort, c.e.port);
        EXPECT_EQ(newAcct, c.e.newAcct);
        // Limited to the peer's own reply, because the canned texts carry no key.
        if (c.e.code == KX_SVR_RET_OK && c.fault.empty()) {
            EXPECT_GT(strlen(job->encryptkey), 0u);
            EXPECT_GT(strlen(job->expireTime), 0u);
        }
        if (job->encryptkey[0]) hqtest::Env()->NoteSecret(job->encryptkey);
        DeleteJobStru(&job);
    }
}

TEST_F(HqRequests, NoServerGivesSocketError)
{
    // Copied into a string because setenv below may invalidate the pointer getenv returned. The
    // variable must already be set, as a string cannot be built from null.
    const std::string saved = getenv("QUARRYBOX_ControlServerPort");
    // A port that was free a moment ago: bind port 0, note it, close it.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = LoopbackAddress(0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    // Reads back the port the system chose for port 0. It is in network byte order, hence ntohs
    // below.
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    close(fd);
    // The new port takes effect only because the client looks the variable up when it makes the
    // call.
    setenv("QUARRYBOX_ControlServerPort", std::to_string(ntohs(sa.sin_port)).c_str(), 1);
    EXPECT_EQ(FileReceived("1", Secret("nosrv").c_str(), "42"), KX_ERROR_SOCKET);
    // Put back so that later tests in this process reach the peer again. The check above is an
    // EXPECT, so this line runs even when it fails.
    setenv("QUARRYBOX_ControlServerPort", saved.c_str(), 1);
}

}  // namespace
