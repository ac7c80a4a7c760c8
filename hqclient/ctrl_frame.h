// The control server's frame and the line reader for its texts; pure functions over buffers.
//
// A frame is: checksum (4 bytes), length (4 bytes), then length bytes of zlib data, integers big-endian;
// the checksum covers the length field as sent and the data. Texts are lines ending in "\n".
#pragma once

#include <cstddef>

// Largest data area of a frame, and largest text before compression.
constexpr int kCtrlFrameMaxData = 8192;
// A reply text buffer: the text and its terminating NUL.
constexpr int kCtrlTextBufSize = kCtrlFrameMaxData + 1;
// A reply line buffer: 1022 characters, "\n" and NUL.
constexpr int kCtrlLineBufSize = 1024;

// One reply, read whole; lines are taken from it one after another.
struct CtrlReply {
    char text[kCtrlTextBufSize];
    int length = 0;
    int pos = 0;
    char line[kCtrlLineBufSize];

    // The next complete line (with its "\n"), or none when the text ends or a line is too long.
    const char* NextLine();
};

// Logs a reply line at level 10 as "[%s]\n", with the value of a secret key (EncryptKey, Password,
// NewPassword) replaced by "(redacted)".
void LogReplyLine(const char* line);

// Compresses text (zlib one-shot, default level) into out (capacity cap). The compressed length, or
// KX_ERROR_COMPRESSION when compression fails or its result does not fit.
int CompressCtrlText(const char* text, int len, unsigned char* out, int cap);

// Lays out one frame around len bytes of compressed data into out (capacity cap, at least 8 + len).
// Returns 8 + len, or -1 when len is outside 1..8192 or out is too small.
int BuildCtrlFrame(const unsigned char* data, int len, unsigned char* out, int cap);

// Reads exactly n bytes or fewer at the end of the stream; returns the count read, or -1 on error/time-out.
using CtrlReadFn = int (*)(void* ctx, void* buf, int n);

// Reads one frame through read, checks it and inflates it into text. On entry *inOutLen is the text's
// capacity (text holds *inOutLen + 1 bytes); on success it is the text's length and the text is
// NUL-terminated. 0, or KX_ERROR_UNKNOWN_ERROR for a frame that fails any check (nothing is shown).
int ReadCtrlFrame(CtrlReadFn read, void* ctx, char* text, int* inOutLen);

// Copies the first line of text, with its "\n", into line (maxLength bytes) and returns line; none when
// the text ends before a "\n" or the line does not fit (a line holds at most maxLength - 2 characters
// before its "\n"). The caller advances through the text by the returned line's length.
char* GetLineFromTextBuf(const char* text, char* line, int maxLength);

// The value of a reply line when it begins with key and ": " (letter case ignored over that length):
// the rest of the line less its one final "\n" (a CR before it stays), written into value (capacity cap).
// 1 matched and fitted, 0 no match, -1 matched but the value does not fit (value set empty).
int CtrlLineValue(const char* line, const char* key, char* value, size_t cap);

// True when line begins with key and ": " (letter case ignored).
bool CtrlLineHasKey(const char* line, const char* key);

// The decimal number at the start of s after optional white space and an optional sign; 0 without digits.
// Saturates instead of overflowing.
long CtrlParseNumber(const char* s);
// The same, clamped to the range of int.
int CtrlParseInt(const char* s);
