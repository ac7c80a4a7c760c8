// Frames and reply lines of the control-server protocol, checked over in-memory byte streams.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto.h"
#include "ctrl_frame.h"
#include "ctrl_request.h"
#include "hq_test_util.h"
#include "kxresult.h"

namespace {

// Feeds hand-built frames and reply lines to the control protocol's reader and parsers, and checks
// the request text the client builds. A frame is a 4-byte checksum, a 4-byte length, both
// big-endian, and then zlib data; the checksum covers the length as well as the data. Frame builds
// such bytes independently of the library, with a length or checksum that can be wrong on purpose.
// ReadStream hands them out from a ByteStream, whose position shows how far the reader went before
// it decided.
struct ByteStream {
    std::vector<unsigned char> bytes;
    size_t pos = 0;
};

int ReadStream(void* ctx, void* buf, int n)
{
    // At the end of the bytes it returns fewer than asked for, then 0, as a connection closed by
    // the other side does.
    auto* s = static_cast<ByteStream*>(ctx);
    size_t left = s->bytes.size() - s->pos;
    size_t take = left < static_cast<size_t>(n) ? left : static_cast<size_t>(n);
    memcpy(buf, s->bytes.data() + s->pos, take);
    s->pos += take;
    return static_cast<int>(take);
}

void PutBE(std::vector<unsigned char>& v, uint32_t x)
{
    // The highest byte goes first: 8193, or 0x2001, becomes 00 00 20 01.
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<unsigned char>(x >> s));
}

std::vector<unsigned char> Zip(const std::string& text, int level = Z_DEFAULT_COMPRESSION)
{
    // compressBound gives the worst-case size; compress2 then puts the real length into len, and
    // the buffer is cut to it.
    std::vector<unsigned char> out(compressBound(text.size()));
    uLongf len = out.size();
    EXPECT_EQ(compress2(out.data(), &len, reinterpret_cast<const Bytef*>(text.data()), text.size(), level), Z_OK);
    out.resize(len);
    return out;
}

// DataOnly leaves the length field out of the sum. The reader has to refuse it, or a changed
// length would go unnoticed.
enum class Sum { Good, DataOnly };

// A frame around data with the length field as given and the checksum as chosen.
std::vector<unsigned char> Frame(const std::vector<unsigned char>& data, uint32_t lenField, Sum sum = Sum::Good)
{
    std::vector<unsigned char> body;
    PutBE(body, lenField);
    body.insert(body.end(), data.begin(), data.end());
    uint32_t cks = sum == Sum::Good ? GetDataCheckSum(body.data(), static_cast<int>(body.size()))
                                    : GetDataCheckSum(data.data(), static_cast<int>(data.size()));
    // The checksum is written first but computed last, over everything that follows it.
    std::vector<unsigned char> f;
    PutBE(f, cks);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

std::string Text(size_t n, char c = 'a')
{
    return std::string(n, c);
}

TEST(HqCtrlFrame, ReadCasesTable)
{
    const std::string small = "1000\nUID: 7\n";
    // 8181 text bytes stored without compression give exactly 8192 bytes of zlib data.
    const std::string stored = Text(8181, 'x');
    // Level 0 adds 11 bytes to the text: a 2-byte zlib header, 5 bytes for the stored block and a
    // 4-byte checksum, so 8181 becomes 8192.
    auto storedZip = Zip(stored, 0);
    ASSERT_EQ(storedZip.size(), 8192u);
    auto smallZip = Zip(small);
    auto half = Frame(smallZip, static_cast<uint32_t>(smallZip.size()));
    // The 8 header bytes stay whole and still announce the full length, but half of the data is
    // gone.
    half.resize(8 + smallZip.size() / 2);
    // Its length and checksum will be right, so the refusal has to come from inflating.
    std::vector<unsigned char> notZip(20, 0x55);

    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        int rc;
        std::string text;
        size_t maxConsumed;  // bytes the reader may take before deciding
    };
    // A length of 0 or 8193 must be refused from the 8 header bytes alone, before any data is
    // read. The limit of 8192 applies twice, to the compressed data and to the inflated text.
    const Case cases[] = {
        {"good", Frame(smallZip, static_cast<uint32_t>(smallZip.size())), 0, small, SIZE_MAX},
        {"length 0", Frame({}, 0), KX_ERROR_UNKNOWN_ERROR, "", 8},
        {"length 8193", Frame(std::vector<unsigned char>(8193, 1), 8193), KX_ERROR_UNKNOWN_ERROR, "", 8},
        {"checksum over data only", Frame(smallZip, static_cast<uint32_t>(smallZip.size()), Sum::DataOnly),
         KX_ERROR_UNKNOWN_ERROR, "", SIZE_MAX},
        {"short read", half, KX_ERROR_UNKNOWN_ERROR, "", SIZE_MAX},
        {"header cut", std::vector<unsigned char>{0, 0, 1}, KX_ERROR_UNKNOWN_ERROR, "", SIZE_MAX},
        {"8192 data bytes", Frame(storedZip, 8192), 0, stored, SIZE_MAX},
        {"inflates to 8192", Frame(Zip(Text(8192)), static_cast<uint32_t>(Zip(Text(8192)).size())), 0, Text(8192),
         SIZE_MAX},
        {"inflates past 8192", Frame(Zip(Text(8193)), static_cast<uint32_t>(Zip(Text(8193)).size())),
         KX_ERROR_UNKNOWN_ERROR, "", SIZE_MAX},
        {"not zlib", Frame(notZip, 20), KX_ERROR_UNKNOWN_ERROR, "", SIZE_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteStream s{c.bytes};
        char text[kCtrlTextBufSize];
        // The filler makes sure that the zero found after the text was written by the reader.
        memset(text, '#', sizeof text);
        // Goes in as the room for text and comes back as the text's length, without the
        // terminating zero.
        int len = kCtrlFrameMaxData;
        int rc = ReadCtrlFrame(ReadStream, &s, text, &len);
        EXPECT_EQ(rc, c.rc);
        EXPECT_LE(s.pos, c.maxConsumed);
        if (rc == 0) {
            EXPECT_EQ(len, static_cast<int>(c.text.size()));
            EXPECT_EQ(std::string(text, static_cast<size_t>(len)), c.text);
            EXPECT_EQ(text[len], '\0');
        }
    }
}

TEST(HqCtrlFrame, BuiltFrameReadsBack)
{
    auto zip = Zip("1.6 KeepAlive\nUID: 1\n");
    unsigned char frame[8 + kCtrlFrameMaxData];
    int n = BuildCtrlFrame(zip.data(), static_cast<int>(zip.size()), frame, sizeof frame);
    ASSERT_EQ(n, static_cast<int>(8 + zip.size()));
    // Comparing with the test's own Frame catches a layout that builder and reader might both have
    // wrong.
    EXPECT_EQ(std::vector<unsigned char>(frame, frame + n), Frame(zip, static_cast<uint32_t>(zip.size())));
    EXPECT_EQ(BuildCtrlFrame(zip.data(), 0, frame, sizeof frame), -1);
    std::vector<unsigned char> big(8193);
    EXPECT_EQ(BuildCtrlFrame(big.data(), 8193, frame, sizeof frame), -1);
}

TEST(HqCtrlFrame, LineReaderTable)
{
    struct Case {
        const char* name;
        std::string text;
        bool found;
        std::string line;
    };
    // 1022 characters, the line end and the terminating zero make 1024 bytes. One character more
    // gives null, not a shortened line.
    const Case cases[] = {
        {"first line", "1000\nQuota: 5\n", true, "1000\n"},
        {"1022 characters", Text(1022) + "\nnext\n", true, Text(1022) + "\n"},
        {"1023 characters", Text(1023) + "\nnext\n", false, ""},
        {"no line end", "1000", false, ""},
        {"empty", "", false, ""},
        {"cr kept", "a\r\n", true, "a\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char line[kCtrlLineBufSize];
        const char* got = GetLineFromTextBuf(c.text.c_str(), line, sizeof line);
        EXPECT_EQ(got != nullptr, c.found);
        if (got) {
            EXPECT_EQ(std::string(got), c.line);
        }
    }
}

TEST(HqCtrlFrame, KeyMatchAndNumbersTable)
{
    struct Case {
        const char* line;
        const char* key;
        int rc;
        const char* value;
    };
    // The key must start the line, in either case, and be followed by a colon and a space. The
    // value runs up to the line feed, so a carriage return stays in it.
    const Case cases[] = {
        {"UID: 17\n", "UID", 1, "17"},
        {"uid: 17\n", "UID", 1, "17"},
        {"dAtArOuTeRiP: h\n", "DataRouterIP", 1, "h"},
        {"UID: 17\r\n", "UID", 1, "17\r"},
        {"UID:17\n", "UID", 0, ""},
        {"UIDX: 17\n", "UID", 0, ""},
        {"XUID: 17\n", "UID", 0, ""},
        {"UID: \n", "UID", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        char value[16] = "unchanged";
        EXPECT_EQ(CtrlLineValue(c.line, c.key, value, sizeof value), c.rc);
        if (c.rc == 1) {
            EXPECT_STREQ(value, c.value);
        }
    }
    // Room for three characters and the zero: a value that does not fit gives -1, distinct from
    // the 0 of another key.
    char tiny[4];
    EXPECT_EQ(CtrlLineValue("UID: 12345\n", "UID", tiny, sizeof tiny), -1);

    // Parsing skips leading spaces, takes a sign and stops at the first non-digit. Text without
    // digits gives 0, and a number too large is held at INT32_MAX.
    EXPECT_EQ(CtrlParseInt("1000\n"), 1000);
    EXPECT_EQ(CtrlParseInt("  -1060 x\n"), -1060);
    EXPECT_EQ(CtrlParseInt("+12abc"), 12);
    EXPECT_EQ(CtrlParseInt("OK\n"), 0);
    EXPECT_EQ(CtrlParseInt("99999999999999999999999"), INT32_MAX);
}

TEST(HqCtrlRequestText, RefusesLineBreaksAndOverflow)
{
    CtrlRequest ok(CMD_CHANGE_PASSWORD);
    ok.AddText(PARA_UID, "7");
    ok.AddInt(PARA_START, 1);
    // 4000000000 is beyond a signed 32-bit number and would come out negative if printed as one.
    ok.AddULong(PARA_DISK_SPACE, 4000000000UL);
    EXPECT_EQ(ok.Error(), 0);
    EXPECT_EQ(std::string(ok.Text()), "1.6 ChangePassword\nUID: 7\nStart: 1\nDiskSpace: 4000000000\n");

    // A line break inside a value would start a parameter line of its own: the first value would
    // add a second UID.
    for (const char* bad : {"a\nUID: 9", "a\rb", "\n"}) {
        CtrlRequest r(CMD_KEEP_ALIVE);
        r.AddText(PARA_PASSWORD, bad);
        // A valid value added later does not clear the error.
        r.AddText(PARA_UID, "7");
        EXPECT_EQ(r.Error(), KX_ERROR_INVALID_REQUEST_VALUE) << bad;
    }
    CtrlRequest missing(CMD_KEEP_ALIVE);
    missing.AddText(PARA_UID, nullptr);
    EXPECT_EQ(missing.Error(), KX_ERROR_UNKNOWN_ERROR);

    CtrlRequest big(CMD_FILE_UPLOADED);
    // The text that does not fit sets the error, and the length stays within what one frame can
    // carry.
    big.AddText(PARA_USER_MSG, Text(8200).c_str());
    EXPECT_EQ(big.Error(), KX_ERROR_COMPRESSION);
    EXPECT_LE(big.Length(), kCtrlFrameMaxData);
}

}  // namespace
