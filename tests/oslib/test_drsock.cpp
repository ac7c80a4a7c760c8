// Plain sockets: bounded waits, whole-count loops, wire integers, connects.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "drsock.h"
#include "kxresult.h"
#include "test_util.h"
#include "tls_server.h"

namespace {

class DRSockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // One second keeps the time-out cases short; TearDown puts back 30 because the variable is
        // shared with the other tests.
        gNetworkTimeout = 1;
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    }
    void TearDown() override
    {
        for (int fd : fds_) {
            if (fd >= 0) close(fd);
        }
        gNetworkTimeout = 30;
    }
    // Marks the descriptor as closed so that TearDown doesn't close the same number again.
    void ClosePeer()
    {
        close(fds_[1]);
        fds_[1] = -1;
    }
    int fds_[2] = {-1, -1};
};

TEST_F(DRSockTest, ReadFromSilentPeerGivesUpAfterTimeout)
{
    char b[4];
    // Preset to a different value, so ETIMEDOUT below can only have been set by the read itself.
    errno = EAGAIN;
    EXPECT_EQ(DRSockRead(fds_[0], b, sizeof b), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(DRSockReadNBytes(fds_[0], b, sizeof b), -1);
}

TEST_F(DRSockTest, ReadNBytesReturnsCountSoFarWhenPeerCloses)
{
    ASSERT_EQ(write(fds_[1], "abcdef", 6), 6);
    ClosePeer();
    char b[10];
    // Ten bytes are asked for and six arrive before end of stream: the loop reports the partial
    // count, whereas a time-out with nothing read gives -1.
    EXPECT_EQ(DRSockReadNBytes(fds_[0], b, 10), 6);
    EXPECT_EQ(memcmp(b, "abcdef", 6), 0);
}

TEST_F(DRSockTest, LongsAreBigEndianAndShortReadLeavesValue)
{
    // Most significant byte first: 0x00000102 is 1 * 256 + 2 = 258.
    const unsigned char wire[] = {0x00, 0x00, 0x01, 0x02};
    ASSERT_EQ(write(fds_[1], wire, 4), 4);
    uint32_t v = 7;
    EXPECT_EQ(DRSockReadLong(fds_[0], &v), 4);
    EXPECT_EQ(v, 258u);

    EXPECT_EQ(DRSockWriteLong(fds_[1], 0x01020304u), 4);
    unsigned char got[4];
    ASSERT_EQ(read(fds_[0], got, 4), 4);
    EXPECT_EQ(got[0], 1);
    EXPECT_EQ(got[3], 4);

    ASSERT_EQ(write(fds_[1], wire, 2), 2);
    ClosePeer();
    // Only two of the four bytes arrive, so the call returns 2 and the preset 7 must survive;
    // callers have to check for 4 before using the value.
    v = 7;
    EXPECT_EQ(DRSockReadLong(fds_[0], &v), 2);
    EXPECT_EQ(v, 7u);
}

TEST_F(DRSockTest, SendToClosedPeerFailsWithoutEndingProcess)
{
    ClosePeer();
    std::vector<char> buf(65536, 'x');
    // Writing to a closed stream socket raises SIGPIPE by default, which would end the test
    // program; the send must report -1 instead.
    EXPECT_EQ(DRSockSendNBytes(fds_[0], buf.data(), static_cast<int>(buf.size())), -1);
}

TEST_F(DRSockTest, SendNBytesMovesEverything)
{
    std::vector<char> buf(100000);
    // Multiplying by 7 modulo 256 runs through all 256 byte values before repeating, so lost or
    // shifted blocks show up in the comparison.
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>(i * 7);
    std::vector<char> got(buf.size());
    // The reader runs in its own thread because 100000 bytes may exceed what the socket buffers
    // hold, and the sender would then wait for space until it timed out.
    std::thread reader([&] { EXPECT_EQ(DRSockReadNBytes(fds_[1], got.data(), static_cast<int>(got.size())),
                                       static_cast<int>(got.size())); });
    EXPECT_EQ(DRSockNiceSendNBytes(fds_[0], buf.data(), static_cast<int>(buf.size())),
              static_cast<int>(buf.size()));
    reader.join();
    EXPECT_EQ(got, buf);
}

TEST_F(DRSockTest, GetLineKeepsLineFeedAndRefusesOverlongLine)
{
    ASSERT_EQ(write(fds_[1], "hi\nlonger line\n", 15), 15);
    char line[8];
    // The limit of 7 leaves room in the 8-byte array for the terminating zero. "hi\n" fits with
    // its line feed, while "longer line\n" has 12 characters and is refused rather than cut.
    ASSERT_NE(DRSockGetLine(fds_[0], line, 7), nullptr);
    EXPECT_STREQ(line, "hi\n");
    EXPECT_EQ(DRSockGetLine(fds_[0], line, 7), nullptr);
    EXPECT_EQ(DRSockGetLine(fds_[0], line, 0), nullptr);
}

TEST(DRSockAddr, GetIPAddrRefusesSmallBuffer)
{
    // Seventeen bytes are too few for this call, and the fill character shows that a refused
    // buffer is left untouched.
    char text[17];
    memset(text, 'z', sizeof text);
    EXPECT_EQ(DRSockGetIPAddr(text, sizeof text), KX_ERROR_UNKNOWN_ERROR);
    EXPECT_EQ(text[0], 'z');
    EXPECT_EQ(DRSockGetIPAddr(nullptr, 64), KX_ERROR_UNKNOWN_ERROR);
}

TEST(DRSockAddr, HostLookupIsNumericAndNamed)
{
    struct in_addr a {};
    ASSERT_EQ(DRSockGetHostByName("127.0.0.1", &a), 0);
    EXPECT_EQ(a.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(DRSockGetHostByName("", &a), -1);
    EXPECT_EQ(DRSockGetHostByName(nullptr, &a), -1);
}

TEST(MakeSocketToTest, ConnectsToListenerAndFailsOnClosedPort)
{
    gNetworkTimeout = 1;
    int port = 0;
    int lfd = TlsListenLoopback(4, &port);
    ASSERT_GE(lfd, 0);
    int fd = MakeSocketTo("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    char peer[16];
    EXPECT_STREQ(DRSockGetPeerAddr(fd, peer), "127.0.0.1");
    // The descriptor is back in blocking mode after the bounded connect.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);
    close(lfd);
    // The same port is used again after the listener is closed, so the connect is refused at once
    // instead of running into the time-out.
    EXPECT_EQ(MakeSocketTo("127.0.0.1", port), -1);   // nothing listens any more
    EXPECT_EQ(MakeSocketTo("127.0.0.1", 0), -1);
    EXPECT_EQ(MakeSocketTo("", 80), -1);
    gNetworkTimeout = 30;
}

TEST(MakeSocketToTest, ConnectToFullBacklogGivesUpAfterTimeout)
{
    gNetworkTimeout = 1;
    int port = 0;
    int lfd = TlsListenLoopback(0, &port);
    ASSERT_GE(lfd, 0);
    // Fill the accept queue so that further handshakes get no answer.
    std::vector<int> fillers;
    sockaddr_in sin = LoopbackAddress(port);
    for (int i = 0; i < 4; ++i) {
        // Non-blocking sockets let these connects return immediately, even once the queue is full.
        // They stay open until after the check so that the queue remains occupied.
        int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        connect(f, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
        fillers.push_back(f);
    }
    // Gives the kernel time to finish the handshakes that still fit into the queue before the
    // bounded connect is tried.
    usleep(100 * 1000);
    EXPECT_EQ(MakeSocketTo("127.0.0.1", port), -1);
    for (int f : fillers) close(f);
    close(lfd);
    gNetworkTimeout = 30;
}

}  // namespace
