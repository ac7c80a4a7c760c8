// libFuzzer target over the control server's reply path: the frame reader (fed from memory), the
// line reader, and the key/number parsing every reply handler uses.
// Arbitrary bytes are read as a frame; the same bytes are also framed properly and read back, so the
// inflated text reaches the line parsing and must come back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "ctrl_frame.h"
#include "ctrl_request.h"

namespace {

struct MemStream {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

int MemRead(void* ctx, void* buf, int n)
{
    auto* s = static_cast<MemStream*>(ctx);
    if (n < 0) return -1;
    size_t want = static_cast<size_t>(n);
    size_t left = s->size - s->pos;
    if (want > left) want = left;
    memcpy(buf, s->data + s->pos, want);
    s->pos += want;
    return static_cast<int>(want);
}

// The keys the reply handlers look for, and a few capacities around the fields they fill.
const CtrlParam kKeys[] = {PARA_UID,       PARA_TIME_STAMP,   PARA_DATA_ROUTER_IP, PARA_DATA_ROUTER_PORT,
                           PARA_BEGIN_TIME, PARA_EXPIRE_TIME, PARA_JOB_ID,         PARA_ENCRYPT_KEY,
                           PARA_NEW_ACCT,  PARA_ENCRYPT_ALG,  PARA_QUOTA,          PARA_N_MAIL};
const size_t kCaps[] = {1, 2, 17, 33, 257, kCtrlLineBufSize};

void ParseLines(CtrlReply* reply)
{
    char value[kCtrlLineBufSize];
    int lines = 0;
    while (const char* line = reply->NextLine()) {
        size_t len = strlen(line);
        // A line fills the buffer at most: kCtrlLineBufSize - 1 characters, its line end included.
        if (len == 0 || len > static_cast<size_t>(kCtrlLineBufSize - 1) || line[len - 1] != '\n') abort();
        if (++lines == 1) (void)CtrlParseInt(line);  // the code line
        for (CtrlParam k : kKeys) {
            bool has = CtrlLineHasKey(line, paraName[k]);
            for (size_t cap : kCaps) {
                memset(value, 'Z', sizeof value);
                int r = CtrlLineValue(line, paraName[k], value, cap);
                if ((r != 0) != has) abort();
                if (r != 0 && memchr(value, '\0', cap) == nullptr) abort();  // always terminated
                if (r == 1) {
                    (void)CtrlParseInt(value);
                    (void)CtrlParseNumber(value);
                }
            }
        }
        (void)CtrlParseNumber(line);
    }
    if (reply->pos < 0 || reply->pos > reply->length) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto reply = std::make_unique<CtrlReply>();

    // The raw bytes as a frame off the wire.
    MemStream in{data, size, 0};
    int len = kCtrlFrameMaxData;
    if (ReadCtrlFrame(MemRead, &in, reply->text, &len) == 0) {
        if (len < 0 || len > kCtrlFrameMaxData || reply->text[len] != '\0') abort();
        reply->length = len;
        reply->pos = 0;
        ParseLines(reply.get());
    }
    // A small text capacity must never be exceeded.
    in.pos = 0;
    char small[65];
    memset(small, 'Q', sizeof small);
    len = 32;
    if (ReadCtrlFrame(MemRead, &in, small, &len) == 0 && (len > 32 || small[len] != '\0')) abort();

    // The bytes as a reply text: framed as the server frames it, read back, then parsed line by line.
    if (size > 0 && size <= static_cast<size_t>(kCtrlFrameMaxData)) {
        static unsigned char zipped[kCtrlFrameMaxData];
        static unsigned char frame[8 + kCtrlFrameMaxData];
        int zlen = CompressCtrlText(reinterpret_cast<const char*>(data), static_cast<int>(size), zipped,
                                    kCtrlFrameMaxData);
        if (zlen > 0) {
            int flen = BuildCtrlFrame(zipped, zlen, frame, sizeof frame);
            if (flen != 8 + zlen) abort();
            MemStream f{frame, static_cast<size_t>(flen), 0};
            len = kCtrlFrameMaxData;
            if (ReadCtrlFrame(MemRead, &f, reply->text, &len) != 0) abort();
            if (len != static_cast<int>(size) || memcmp(reply->text, data, size) != 0) abort();
            reply->length = len;
            reply->pos = 0;
            ParseLines(reply.get());
        }
    }

    // The line reader on its own, with capacities down to the smallest.
    std::unique_ptr<char[]> text(new char[size + 1]);
    memcpy(text.get(), data, size);
    text[size] = '\0';
    char line[kCtrlLineBufSize];
    for (int max : {1, 2, 3, 8, kCtrlLineBufSize}) {
        size_t at = 0;
        while (at < size) {
            memset(line, 'Y', sizeof line);
            char* got = GetLineFromTextBuf(text.get() + at, line, max);
            if (!got) break;
            size_t n = strnlen(got, static_cast<size_t>(max));
            if (n == 0 || n > static_cast<size_t>(max - 2) + 1 || got[n] != '\0' || got[n - 1] != '\n') abort();
            at += n;
        }
    }
    return 0;
}
