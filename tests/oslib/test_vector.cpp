/*
 * Checks a growable list of texts, the byte-limited UTF-8 cut, the line-end converters and the
 * path helpers, using results and buffer contents. The list tests fill a vector, read members back
 * by index and then free it. The converter and path tests also use buffers that are too small,
 * because the return value and the text left behind differ from one helper to the next.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kxvector.h"

namespace {

TEST(KXVectorTest, GrowsByHundredAndKeepsMembers) {
    KXVector v;
    ASSERT_EQ(0, KXInitVector(&v));
    EXPECT_EQ(0, KXSizeOfVector(&v));
    EXPECT_EQ(100, v.capacity);
    // The 101st append is the first that does not fit the initial 100 slots, so the capacity steps
    // from 100 to 200.
    for (int i = 0; i < 101; ++i) ASSERT_EQ(0, KXAddToVector(("m" + std::to_string(i)).c_str(), &v));
    EXPECT_EQ(101, KXSizeOfVector(&v));
    EXPECT_EQ(200, v.capacity);
    for (int i = 0; i < 101; ++i) EXPECT_STREQ(("m" + std::to_string(i)).c_str(), KXVectorReturnMemberStr(&v, i));
    // 150 lies within the capacity of 200 but past the 101 members, so the bounds check has to use
    // the member count.
    for (int pos : {101, -1, 150}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(nullptr, KXVectorReturnMemberStr(&v, pos));
        EXPECT_EQ("KXVectorPrintMemeberStr: index out of range!!!", testing::internal::GetCapturedStdout());
    }
    KXFreeVector(&v);
    EXPECT_EQ(0, KXSizeOfVector(&v));
}

TEST(KXVectorTest, LongTextsAreCutWithoutSplittingCharacters) {
    const std::string e = "\xC3\xA9";  // two-byte UTF-8 character
    const struct {
        std::string text;
        // Bytes expected to survive, at most 511. With 510 letters and a two-byte character the
        // text is 512 bytes, so the whole character goes and 510 remain.
        size_t kept;
    } cases[] = {
        {std::string(511, 'a'), 511},
        {std::string(600, 'a'), 511},
        {std::string(509, 'a') + e, 511},
        {std::string(510, 'a') + e, 510},
        {std::string(508, 'a') + "\xE2\x82\xAC" + "zz", 511},  // a 3-byte character just fits
        {std::string(509, 'a') + "\xE2\x82\xAC" + "zz", 509},  // ... or crosses the limit
        {"", 0},
    };
    KXVector v;
    ASSERT_EQ(0, KXInitVector(&v));
    for (const auto& c : cases) {
        ASSERT_EQ(0, KXAddToVector(c.text.c_str(), &v));
        // The member just added is the last one, so its index is the size minus one.
        const char* m = KXVectorReturnMemberStr(&v, KXSizeOfVector(&v) - 1);
        ASSERT_NE(nullptr, m);
        EXPECT_EQ(c.text.substr(0, c.kept), std::string(m)) << c.text.size();
    }
    EXPECT_EQ(-1, KXAddToVector(nullptr, &v));
    KXFreeVector(&v);
}

// The one cut every byte-limited text goes through: never inside a character of one to four bytes.
TEST(Utf8CutTest, NeverSplitsACharacter) {
    const struct {
        const char* name;
        std::string text;
        size_t max, want;
    } cases[] = {
        {"fits", "abc", 3, 3},
        {"plain letters", "abcdef", 4, 4},
        {"two-byte character across the limit", "ab\xc3\xa9", 3, 2},
        {"two-byte character just fits", "ab\xc3\xa9x", 4, 4},
        {"three-byte character, one byte in", "a\xe2\x82\xac", 2, 1},
        {"three-byte character, two bytes in", "a\xe2\x82\xac", 3, 1},
        {"four-byte character, three bytes in", "\xf0\x9f\x98\x80z", 3, 0},
        {"four-byte character just fits", "\xf0\x9f\x98\x80z", 4, 4},
        {"limit 0", "abc", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utf8Cut(c.text.data(), c.text.size(), c.max), c.want);
    }
}

TEST(KXLineEnds, Conversions) {
    const struct {
        const char* in;
        const char* dos;
        const char* unix;
    } cases[] = {
        {"a\nb\n", "a\r\nb\r\n", "a\nb\n"},
        {"a\r\nb\r\n", "a\r\nb\r\n", "a\nb\n"},
        {"lone\rcr", "lonecr", "lonecr"},
        {"", "", ""},
        {"plain", "plain", "plain"},
        {"\n\n", "\r\n\r\n", "\n\n"},
    };
    for (const auto& c : cases) {
        char buf[64];
        // In the worst case every input byte is a newline and doubles, hence twice the length plus
        // the terminator.
        ASSERT_EQ(0, unix2dos(c.in, buf, 2 * strlen(c.in) + 1)) << c.in;
        EXPECT_STREQ(c.dos, buf);
        ASSERT_EQ(0, dos2unix(c.in, buf, strlen(c.in) + 1)) << c.in;
        EXPECT_STREQ(c.unix, buf);
    }
    char small[4];
    // The result would be a, CR, LF, b and a terminator: five bytes for a buffer of four. The
    // buffer must then hold an empty string, not a partial text.
    EXPECT_EQ(-1, unix2dos("a\nb", small, sizeof small));
    EXPECT_STREQ("", small);
    EXPECT_EQ(-1, dos2unix("abcdef", small, sizeof small));
    EXPECT_STREQ("", small);
    EXPECT_EQ(-1, unix2dos(nullptr, small, sizeof small));
    EXPECT_EQ(-1, dos2unix("a", nullptr, 4));
}

TEST(KXPaths, ConvertersAndFormatter) {
    char buf[16];
    ASSERT_EQ(buf, KXPathUnixToWin(buf, "a/b/c", sizeof buf));
    EXPECT_STREQ("a\\b\\c", buf);
    char back[16];
    ASSERT_EQ(back, KXPathWinToUnix(back, buf, sizeof back));
    EXPECT_STREQ("a/b/c", back);
    // Size 6 leaves five characters and the terminator, so the path is cut after "/very".
    ASSERT_EQ(buf, KXPathUnixToWin(buf, "/very/long/path/x", 6));
    EXPECT_STREQ("\\very", buf);

    // The return value is the full length, 7, although only three characters fit, as with
    // snprintf.
    EXPECT_EQ(7, KXBuildPath(buf, 4, "%s/%s", "abc", "def"));
    EXPECT_STREQ("abc", buf);
    EXPECT_EQ(0, KXBuildPath(buf, 0, "%s", "x"));
    EXPECT_EQ(0, KXBuildPath(nullptr, 4, "%s", "x"));

    const char* src = "some/path";
    // The copy returns the source pointer, not the buffer; these comparisons are of addresses.
    EXPECT_EQ(src, KXPathCopy(src, buf, 5));
    EXPECT_STREQ("some", buf);
    EXPECT_EQ(src, KXConverTargetPath(src));
    EXPECT_EQ(src, KXConverUpgradeTargetPath(src));
    EXPECT_EQ(0, KXCorrectPath(src));
    EXPECT_EQ(-1, KXCorrectPath(nullptr));
}

}  // namespace
