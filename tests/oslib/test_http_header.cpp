// The HTTP reply-header reader: flags, early and late status verdicts, the body left in the socket.
#include <ostream>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "drsock.h"
#include "kxresult.h"

namespace {

// For replies with a positive expected result, Run appends the body that the reader must leave
// alone.
struct HeaderCase {
    const char* name;
    std::string reply;   // what the peer sends (then the body "BODY")
    bool closeAfter;     // the peer closes after sending
    int expected;
};
// Test names carry the case name only, so they stay the same from run to run.
[[maybe_unused]] void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

class HttpHeaderTest : public ::testing::TestWithParam<HeaderCase> {
protected:
    // The second part comes from a thread that a busy machine may run late: the reader must wait for it
    // rather than end at its time-out.
    void SetUp() override { gNetworkTimeout = 30; }
    void TearDown() override { gNetworkTimeout = 30; }

    // Sends the reply in two parts (the second from a thread, after the reader started), returns the
    // reader's result and what stayed in the socket.
    int Run(const HeaderCase& c, size_t split, std::string* rest)
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        std::string all = c.reply + (c.expected > 0 ? "BODY" : "");
        // A split beyond the end means that everything is sent at once and the thread has nothing
        // left to write.
        split = std::min(split, all.size());
        EXPECT_EQ(write(fds[1], all.data(), split), static_cast<ssize_t>(split));
        std::thread writer([&] {
            usleep(20 * 1000);
            // An early verdict can make the reader close its end before the second part goes out;
            // the flag turns the resulting SIGPIPE into an ignored error.
            if (split < all.size()) (void)!send(fds[1], all.data() + split, all.size() - split, MSG_NOSIGNAL);
            // Ends the stream in one direction only, so the reader sees end of file while this
            // descriptor stays valid for the final close.
            if (c.closeAfter) shutdown(fds[1], SHUT_WR);
        });
        int r = ParseHttpHeader(fds[0]);
        // Joined before the socket is examined: the body may be in the second part, and the
        // non-blocking recv below would miss it if it hadn't been sent yet.
        writer.join();
        // Ownership depends on the result: after success the caller still has to close the socket,
        // after failure the reader has already done so.
        if (r > 0) {
            EXPECT_TRUE(IsOpen(fds[0]));
            char buf[64];
            ssize_t n = recv(fds[0], buf, sizeof buf, MSG_DONTWAIT);
            rest->assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
            close(fds[0]);
        } else {
            EXPECT_FALSE(IsOpen(fds[0])) << "the reader closes the socket on failure";
        }
        close(fds[1]);
        return r;
    }
};

TEST_P(HttpHeaderTest, WholeAndSplit)
{
    const HeaderCase& c = GetParam();
    // For the 19-byte "Ok11" reply the splits are 19, 9, 17 and 1. At 17 the last line end arrives
    // together with the body, which catches a reader that takes more than the header.
    for (size_t split : {c.reply.size(), c.reply.size() / 2, c.reply.size() - 2, size_t{1}}) {
        std::string rest;
        EXPECT_EQ(Run(c, split, &rest), c.expected) << "split at " << split;
        if (c.expected > 0) {
            EXPECT_EQ(rest, "BODY") << "the body must stay in the socket";
        }
    }
}

// Positive results are flags: 1 for a complete header, 8 for a closing connection, 4 for HTTP/1.0,
// which also implies closing. So 9 is 1 + 8 and 13 is 1 + 4 + 8; "Http10Close" stays 13 because
// flags are set, not added. "ViaHttp10" shows that the version counts in a later line too. A 503
// is final at the end of its own line, while bare line feeds don't complete a header.
const HeaderCase kCases[] = {
    {"Ok11", "HTTP/1.1 200 OK\r\n\r\n", false, 1},
    {"Close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", false, 9},
    {"CloseAnyCase", "HTTP/1.1 200 OK\r\nconnection: Close\r\n\r\n", false, 9},
    {"Http10", "HTTP/1.0 200 OK\r\n\r\n", false, 13},
    {"Http10Close", "HTTP/1.0 200 Connection established\r\nConnection: close\r\n\r\n", false, 13},
    {"ViaHttp10", "HTTP/1.1 200 OK\r\nVia: HTTP/1.0 proxy\r\n\r\n", false, 13},
    {"NoStatusLine", "X-Thing: here\r\n\r\n", false, 1},
    {"Status503AtLineEnd", "HTTP/1.1 503 Service Unavailable\r\n", false, KX_ERROR_HTTP_NOT_SUPPORTED},
    {"Status501", "HTTP/1.0 501 Not Implemented\r\nServer: x\r\n\r\n", false, KX_ERROR_HTTP_NOT_SUPPORTED},
    {"Status407", "HTTP/1.1 407 Proxy Authentication Required\r\nX: y\r\n\r\n", false, KX_ERROR_HTTP_STATUS},
    {"LowerCase404", "http/1.1 404 Not Found\r\n\r\n", false, KX_ERROR_HTTP_STATUS},
    {"ShortStatus", "HTTP/1.1 20\r\n\r\n", false, KX_ERROR_HTTP_STATUS},
    {"BareLineFeedsThenClose", "HTTP/1.1 200 OK\nServer: x\n\n", true, KX_ERROR_UNKNOWN_ERROR},
    {"ClosedMidHeader", "HTTP/1.1 200 OK\r\nServ", true, KX_ERROR_UNKNOWN_ERROR},
};

INSTANTIATE_TEST_SUITE_P(Replies, HttpHeaderTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Counterpart of "Status503AtLineEnd": the same kind of lone status line, but with 407, gives no
// verdict yet.
TEST(HttpHeaderLimits, OtherStatusIsJudgedOnlyWhenHeaderIsComplete)
{
    gNetworkTimeout = 1;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const char line[] = "HTTP/1.1 407 Proxy Authentication Required\r\n";
    ASSERT_EQ(write(fds[1], line, sizeof line - 1), static_cast<ssize_t>(sizeof line - 1));
    // Without the empty line the reader waits for more and ends at the time-out.
    EXPECT_EQ(ParseHttpHeader(fds[0]), KX_ERROR_UNKNOWN_ERROR);
    close(fds[1]);
    gNetworkTimeout = 30;
}

TEST(HttpHeaderLimits, HeaderFillingTheBufferIsRefused)
{
    gNetworkTimeout = 1;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::string big = "HTTP/1.1 200 OK\r\nX: " + std::string(9000, 'a');
    // Sends 9020 bytes, 20 of prefix and 9000 of filler, with no empty line. A thread does it so
    // that a full socket buffer can't block the test before the reader starts.
    std::thread writer([&] { (void)!send(fds[1], big.data(), big.size(), MSG_NOSIGNAL); });
    EXPECT_EQ(ParseHttpHeader(fds[0]), KX_ERROR_UNKNOWN_ERROR);
    writer.join();
    close(fds[1]);
    gNetworkTimeout = 30;
}

}  // namespace
