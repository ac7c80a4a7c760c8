#include "kxshown.h"

#include <cstdio>
#include <cstring>

namespace {

// One character of the shown text: its bytes as they stay, or the escape that stands for it.
struct Unit {
    char bytes[8];
    size_t len;
    size_t chars;  // how many characters it takes on the screen
};

// The length of the well-formed UTF-8 sequence at p (n bytes left) with its code point, or 0.
size_t DecodeUtf8(const unsigned char* p, size_t n, unsigned* cp) {
    const unsigned char c = p[0];
    size_t len;
    unsigned v;
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    if (c >= 0xC2 && c <= 0xDF) { len = 2; v = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; v = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; v = c & 0x07; }
    else return 0;
    if (n < len) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
        v = (v << 6) | (p[k] & 0x3F);
    }
    if ((len == 3 && v < 0x800) || (len == 4 && v < 0x10000) || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        return 0;
    *cp = v;
    return len;
}

// The characters that could break a line, hide text or turn it around where it is shown.
bool MustEscape(unsigned cp) {
    return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// The unit at text[*i] (len bytes in all); moves *i past it.
void NextUnit(const char* text, size_t len, size_t* i, bool keepLineFeeds, Unit* u) {
    const auto* p = reinterpret_cast<const unsigned char*>(text) + *i;
    unsigned cp = 0;
    const size_t n = DecodeUtf8(p, len - *i, &cp);
    if (n == 0) {
        u->len = static_cast<size_t>(snprintf(u->bytes, sizeof u->bytes, "\\x%02x", p[0]));
        u->chars = u->len;
        *i += 1;
        return;
    }
    *i += n;
    if (!MustEscape(cp) || (keepLineFeeds && cp == '\n')) {
        memcpy(u->bytes, p, n);
        u->len = n;
        u->chars = 1;
        return;
    }
    if (cp == '\n') u->len = static_cast<size_t>(snprintf(u->bytes, sizeof u->bytes, "\\n"));
    else if (cp == '\r') u->len = static_cast<size_t>(snprintf(u->bytes, sizeof u->bytes, "\\r"));
    else if (cp == '\t') u->len = static_cast<size_t>(snprintf(u->bytes, sizeof u->bytes, "\\t"));
    else if (cp < 0x80) u->len = static_cast<size_t>(snprintf(u->bytes, sizeof u->bytes, "\\x%02x", cp));
    else u->len = static_cast<size_t>(snprintf(u->bytes, sizeof u->bytes, "\\u%04x", cp));
    u->chars = u->len;
}

constexpr char kEllipsis[] = "\xE2\x80\xA6";

std::string Shown(std::string_view text, size_t maxChars, bool keepLineFeeds) {
    std::string out;
    out.reserve(text.size() < 256 ? text.size() : 256);
    size_t chars = 0, cut = 0, i = 0;
    Unit u;
    while (i < text.size()) {
        NextUnit(text.data(), text.size(), &i, keepLineFeeds, &u);
        if (chars + u.chars > maxChars) {
            out.resize(cut);
            out += kEllipsis;
            return out;
        }
        out.append(u.bytes, u.len);
        chars += u.chars;
        // Where the text is cut when more follows than fits: room for the ellipsis stays.
        if (chars < maxChars) cut = out.size();
    }
    return out;
}

}  // namespace

std::string KXShownText(std::string_view text, size_t maxChars) { return Shown(text, maxChars, false); }

std::string KXShownText(const char* text, size_t maxChars) {
    return Shown(text ? std::string_view(text) : std::string_view(), maxChars, false);
}

std::string KXShownLines(std::string_view text) { return Shown(text, static_cast<size_t>(-1), true); }

size_t KXShownInto(char* out, size_t size, const char* text, size_t len) {
    if (!out || size == 0) return 0;
    const bool lineEnd = text && len > 0 && text[len - 1] == '\n';
    if (lineEnd) --len;
    // The line's own end has its byte kept free, so a line cut short still ends.
    const size_t room = size - 1 - (lineEnd && size > 1 ? 1 : 0);
    size_t used = 0, i = 0;
    Unit u;
    while (text && i < len) {
        NextUnit(text, len, &i, false, &u);
        if (used + u.len > room) break;
        memcpy(out + used, u.bytes, u.len);
        used += u.len;
    }
    if (lineEnd && used < size - 1) out[used++] = '\n';
    out[used] = '\0';
    return used;
}
