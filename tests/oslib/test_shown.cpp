// Outside text as alerts and log lines show it: escaped where it could break a line, hide text or turn
// it around, bounded, never cut inside a character or an escape.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kxshown.h"

namespace {

// The ellipsis is three bytes in UTF-8 but counts as one character against a bound given in
// characters.
const std::string kEllipsis = "\xE2\x80\xA6";

TEST(KXShownText, EscapesWhatCouldPassForTheProgramsOwnText) {
    struct Case {
        const char* what;
        // Held as std::string with explicit lengths where needed, so that a NUL inside the text
        // does not end it.
        std::string text, shown;
    } cases[] = {
        {"plain text stays", "Report 2024.pdf", "Report 2024.pdf"},
        {"other scripts stay", "\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82 \xE6\x8A\xA5\xE5\x91\x8A \xF0\x9F\x93\x84",
         "\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82 \xE6\x8A\xA5\xE5\x91\x8A \xF0\x9F\x93\x84"},
        {"a backslash stays", "a\\b", "a\\b"},
        {"line feed, carriage return, tab", "a\nb\rc\td", "a\\nb\\rc\\td"},
        {"other C0 and DEL", std::string("\x01\x1b[31m\x7f", 7), "\\x01\\x1b[31m\\x7f"},
        {"a NUL inside", std::string("a\0b", 3), "a\\x00b"},
        {"C1 controls", "\xC2\x80\xC2\x85\xC2\x9F", "\\u0080\\u0085\\u009f"},
        {"bidirectional embeddings and overrides", "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE",
         "\\u202a\\u202b\\u202c\\u202d\\u202e"},
        {"isolates", "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "\\u2066\\u2067\\u2068\\u2069"},
        {"marks", "\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", "\\u200e\\u200f\\u061c"},
        {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", "\\u2028\\u2029"},
        {"a byte that is no UTF-8", "a\xFF" "b", "a\\xffb"},
        {"a sequence cut short", "ab\xE2\x80", "ab\\xe2\\x80"},
        {"an overlong form", "\xC0\xAF\xE0\x80\xAF", "\\xc0\\xaf\\xe0\\x80\\xaf"},
        {"a surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(KXShownText(c.text), c.shown);
    }
    EXPECT_EQ(KXShownText(static_cast<const char*>(nullptr)), "");
}

TEST(KXShownText, BoundsTheLengthWithAnEllipsis) {
    struct Case {
        const char* what;
        std::string text;
        // Counts characters of the shown text, after escaping and with the ellipsis included.
        size_t maxChars;
        std::string shown;
    } cases[] = {
        {"exactly the bound", std::string(200, 'a'), 200, std::string(200, 'a')},
        {"one more", std::string(201, 'a'), 200, std::string(199, 'a') + kEllipsis},
        {"many line breaks", std::string(280, '\n'), 200, [] {
             std::string s;
             // Each line feed shows as two characters: 99 of them take 198 and the ellipsis makes
             // 199. A hundredth would fill all 200 and leave no room for the ellipsis.
             for (int i = 0; i < 99; ++i) s += "\\n";
             return s + kEllipsis;
         }()},
        // An escape is never cut in halves, nor is a character of several bytes.
        {"an escape at the cut", "abc\xE2\x80\xAE" "def", 8, "abc" + kEllipsis},
        {"a wide character at the cut", "ab\xE6\x8A\xA5\xE5\x91\x8A\xE6\x8A\xA5", 4, "ab\xE6\x8A\xA5" + kEllipsis},
        {"short texts are not cut", "abc", 4, "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(KXShownText(c.text, c.maxChars), c.shown);
    }
}

TEST(KXShownText, WholeMessagesKeepTheirOwnLineFeeds) {
    EXPECT_EQ(KXShownLines("Upgrade now.\nThen restart.\n"), "Upgrade now.\nThen restart.\n");
    // A carriage return is escaped even right before a line feed. The literal is split before "c"
    // because a hex escape would otherwise take that letter as another digit.
    EXPECT_EQ(KXShownLines("a\r\nb\xE2\x80\xAE" "c\x1b"), "a\\r\nb\\u202ec\\x1b");
    EXPECT_EQ(KXShownLines(std::string(5000, 'x')), std::string(5000, 'x'));
}

TEST(KXShownInto, KeepsTheLinesOwnEndAndStaysInItsBuffer) {
    struct Case {
        const char* what;
        std::string text;
        // The whole buffer, terminating NUL included: with 6, "ab\\n" takes four bytes, the kept
        // line feed one and the NUL the last.
        size_t size;
        std::string written;
    } cases[] = {
        {"a line end of its own stays", "done\n", 64, "done\n"},
        {"inner line breaks are escaped", "a\nforged line\n", 64, "a\\nforged line\n"},
        {"no line end, none added", "a\rb", 64, "a\\rb"},
        // Cut between whole escapes; the line still ends.
        {"cut short", "ab\ncd\n", 6, "ab\\n\n"},
        {"cut before a split escape", "abc\x1b" "d\n", 7, "abc\n"},
        {"room for nothing but the end", "abc\n", 2, "\n"},
        {"room for nothing", "abc", 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Eight guard bytes follow the size passed to the call, so a write beyond it shows up as a
        // changed '#'.
        std::string out(c.size + 8, '#');
        const size_t n = KXShownInto(out.data(), c.size, c.text.data(), c.text.size());
        EXPECT_EQ(std::string(out.data(), n), c.written);
        // The returned length leaves out the NUL, so it stays below the size even when nothing
        // else fits.
        EXPECT_EQ(out[n], '\0');
        EXPECT_EQ(out.substr(c.size), std::string(8, '#'));   // nothing past the buffer
    }
}

}  // namespace
