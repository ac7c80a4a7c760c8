/*
 * Packs and unpacks the frames exchanged with the control server and picks values out of the reply
 * text. A frame is a four-byte checksum and a four-byte data length, both big-endian, then 1 to
 * 8192 bytes of zlib data. CompressCtrlText and BuildCtrlFrame make one in that order;
 * ReadCtrlFrame undoes both steps. CtrlReply::NextLine then walks the text line by line, and the
 * "Key: value" helpers and number parsers work on single lines.
 */
#include "ctrl_frame.h"

#include <zlib.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>

#include "crypto.h"
#include "kxlog.h"
#include "kxresult.h"

namespace {

void PutBE32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

uint32_t GetBE32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

int CompressCtrlText(const char* text, int len, unsigned char* out, int cap)
{
    if (!text || len < 0 || !out || cap <= 0) return KX_ERROR_COMPRESSION;
    uLongf outLen = static_cast<uLongf>(cap);
    int zr = compress(out, &outLen, reinterpret_cast<const Bytef*>(text), static_cast<uLong>(len));
    if (zr != Z_OK) return KX_ERROR_COMPRESSION;
    return static_cast<int>(outLen);
}

int BuildCtrlFrame(const unsigned char* data, int len, unsigned char* out, int cap)
{
    if (!data || !out || len < 1 || len > kCtrlFrameMaxData || cap < 8 + len) return -1;
    PutBE32(out + 4, static_cast<uint32_t>(len));
    memcpy(out + 8, data, static_cast<size_t>(len));
    // Comes last, because it sums the length field and data already in place: 100 data bytes give
    // a checksum over 104 bytes and a frame of 108.
    PutBE32(out, GetDataCheckSum(out + 4, 4 + len));
    return 8 + len;
}

int ReadCtrlFrame(CtrlReadFn read, void* ctx, char* text, int* inOutLen)
{
    if (!read || !text || !inOutLen || *inOutLen < 0) return KX_ERROR_UNKNOWN_ERROR;
    unsigned char head[4];
    int n = read(ctx, head, 4);
    if (n != 4) {
        DBG(40, "header error %d !!!\n", n);
        return KX_ERROR_UNKNOWN_ERROR;
    }
    uint32_t checksum = GetBE32(head);

    // The data area keeps the length field in front of the data, as the checksum covers both.
    static_assert(kCtrlFrameMaxData == 8192);
    unsigned char area[4 + kCtrlFrameMaxData];
    n = read(ctx, area, 4);
    if (n != 4) {
        DBG(40, "read zipLen error %d !!!\n", n);
        return KX_ERROR_UNKNOWN_ERROR;
    }
    uint32_t zipLen = GetBE32(area);
    // Checked while still unsigned, so a huge length cannot turn negative, and before the read, as
    // area has room for no more than 8192 data bytes.
    if (zipLen == 0 || zipLen > static_cast<uint32_t>(kCtrlFrameMaxData)) {
        DBG(40, "zipLen(%d) error!\n", static_cast<int>(zipLen));
        return KX_ERROR_UNKNOWN_ERROR;
    }
    int len = static_cast<int>(zipLen);
    DBG(10, "data should be = %d bytes\n", len);
    n = read(ctx, area + 4, len);
    if (n != len) {
        DBG(40, "only %d of %d received!\n", n, len);
        return KX_ERROR_UNKNOWN_ERROR;
    }
    DBG(10, "do a checksum for %d bytes\n", len + 4);
    if (GetDataCheckSum(area, len + 4) != checksum) {
        DBG(40, "checksum failed\n");
        return KX_ERROR_UNKNOWN_ERROR;
    }
    DBG(10, "checksum looks good\n");

    // uncompress takes this as the capacity and fails when the text would exceed it, so a small
    // frame that expands too far is refused. The NUL below may land at index *inOutLen, hence the
    // extra byte the caller must provide.
    uLongf textLen = static_cast<uLongf>(*inOutLen);
    int zr = uncompress(reinterpret_cast<Bytef*>(text), &textLen, area + 4, static_cast<uLong>(len));
    if (zr != Z_OK) {
        DBG(40, "uncompress failed: %d\n", zr);
        return KX_ERROR_UNKNOWN_ERROR;
    }
    text[textLen] = '\0';
    *inOutLen = static_cast<int>(textLen);
    DBG(10, "after unzip %d\n", *inOutLen);
    return 0;
}

char* GetLineFromTextBuf(const char* text, char* line, int maxLength)
{
    if (!text || !line || maxLength < 2) return nullptr;
    for (int i = 0;; ++i) {
        if (text[i] == '\0') return nullptr;
        if (text[i] == '\n') {
            memcpy(line, text, static_cast<size_t>(i) + 1);
            line[i + 1] = '\0';
            return line;
        }
        // Room is needed for the newline and the NUL: with maxLength 10 the newline may stand at
        // index 8 at the latest.
        if (i >= maxLength - 2) {
            DBG(10, "i(%d) == maxLineLen(%d) -2", i, maxLength);
            return nullptr;
        }
    }
}

bool CtrlLineHasKey(const char* line, const char* key)
{
    if (!line || !key) return false;
    size_t k = strlen(key);
    if (strncasecmp(line, key, k) != 0) return false;
    // Without this test a line "Portal: x" would pass for the key "Port".
    return strncasecmp(line + k, ": ", 2) == 0;
}

int CtrlLineValue(const char* line, const char* key, char* value, size_t cap)
{
    if (!CtrlLineHasKey(line, key)) return 0;
    if (!value || cap == 0) return -1;
    const char* v = line + strlen(key) + 2;
    size_t len = strlen(v);
    if (len > 0 && v[len - 1] == '\n') --len;
    if (len >= cap) {
        value[0] = '\0';
        return -1;
    }
    memcpy(value, v, len);
    value[len] = '\0';
    return 1;
}

long CtrlParseNumber(const char* s)
{
    if (!s) return 0;
    while (isspace(static_cast<unsigned char>(*s))) ++s;
    bool neg = false;
    if (*s == '+' || *s == '-') neg = (*s++ == '-');
    long v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        int d = *s - '0';
        // Tested before multiplying, as signed overflow is undefined; further digits are skipped
        // and the value stays at LONG_MAX, whose negation also fits a long.
        if (v > (LONG_MAX - d) / 10) {
            v = LONG_MAX;
            while (*s >= '0' && *s <= '9') ++s;
            break;
        }
        v = v * 10 + d;
    }
    return neg ? -v : v;
}

int CtrlParseInt(const char* s)
{
    long v = CtrlParseNumber(s);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// The newline is kept in the line and counted, so pos lands on the next line's first character;
// when no complete line is left, pos stays put. The result points to the reply's own buffer, which
// the next call overwrites.
const char* CtrlReply::NextLine()
{
    if (pos < 0 || pos >= length) return nullptr;
    if (!GetLineFromTextBuf(text + pos, line, sizeof line)) return nullptr;
    pos += static_cast<int>(strlen(line));
    return line;
}

void LogReplyLine(const char* line)
{
    static const char* const kSecretKeys[] = {"EncryptKey", "Password", "NewPassword"};
    for (const char* key : kSecretKeys) {
        if (CtrlLineHasKey(line, key)) {
            // Prints the key from the table and not the line, so the value stays out of the log.
            DBG(10, "[%s: (redacted)]\n", key);
            return;
        }
    }
    DBG(10, "[%s]\n", line);
}
