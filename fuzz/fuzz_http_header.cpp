// libFuzzer target over what a web server or proxy sends back: the HTTP reply-header reader, through a
// real socket (the bytes written into a socket pair whose write side is then shut) and from memory in
// pieces of varying size, and the version file's key look-ups on the same bytes as a body.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "drsock.h"
#include "jobfiles.h"
#include "netcheck.h"

namespace {

struct MemStream {
    const uint8_t* data;
    size_t size;
    size_t pos;
    size_t chunk;
};

int MemRead(void* ctx, char* buf, int n)
{
    auto* s = static_cast<MemStream*>(ctx);
    if (n <= 0) return -1;
    size_t want = static_cast<size_t>(n);
    if (want > s->chunk) want = s->chunk;
    size_t left = s->size - s->pos;
    if (want > left) want = left;
    memcpy(buf, s->data + s->pos, want);
    s->pos += want;
    return static_cast<int>(want);
}

bool FlagsSound(int r)
{
    if (r < 0) return r == -640 || r == -630 || r == -10;
    return (r & HTTP_HDR_OK) != 0 && (r & ~(HTTP_HDR_OK | HTTP_HDR_HTTP10 | HTTP_HDR_CLOSE)) == 0;
}

void ThroughSocket(const uint8_t* data, size_t size)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) abort();
    int buf = 1 << 20;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    size_t done = 0;
    while (done < size) {
        ssize_t w = write(sv[0], data + done, size - done);
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    shutdown(sv[0], SHUT_WR);
    int r = ParseHttpHeader(sv[1]);  // closes sv[1] on failure
    if (!FlagsSound(r)) abort();
    if (r >= 0) close(sv[1]);
    close(sv[0]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    gNetworkTimeout.store(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ThroughSocket(data, size);

    // From memory, one byte at a time up to whole reads, with and without judging the status.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{1} << 20}) {
        for (bool judge : {true, false}) {
            MemStream s{data, size, 0, chunk};
            int r = ReadHttpReplyHeader(MemRead, &s, judge);
            if (!FlagsSound(r) || (!judge && (r == -640 || r == -630))) abort();
        }
    }

    // The same bytes as the version file's body.
    std::unique_ptr<char[]> body(new char[size + 1]);
    memcpy(body.get(), data, size);
    body[size] = '\0';
    for (const char* key : {kNewestVersionNumberKey, kNewestVersionURLKey, kMinimumVersionNumberKey,
                            kMinimumVersionURLKey}) {
        char value[256];
        for (int i = 0; i < 3; ++i) {
            memset(value, 'V', sizeof value);
            if (!GetKeywordValue(body.get(), key, value, KV_TYPE_STRING, sizeof value)) break;
            if (memchr(value, '\0', sizeof value) == nullptr) abort();
            (void)VersionNumberValue(value);
        }
    }
    return 0;
}
