#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "helpers.h"
#include "kxos.h"
#include "kxresult.h"
#include "package.h"
#include "macaddr.h"
#include "test_util.h"

namespace {

// Writes n copies of fill. A failed open ends this helper but not the test that called it.
void WriteFile(const std::string& path, size_t n, char fill) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string s(n, fill);
    fwrite(s.data(), 1, n, f);
    fclose(f);
}

// Gives -1 when the path cannot be reached, which the tests use as "not there". It follows links,
// so checks on a link itself use lstat instead.
long FileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

TEST(MessageEscape, RoundTripAndBadEscapes) {
    char out[64], back[64];
    // A percent sign is doubled, and CR and LF become %r and %n, so the encoded text stays on one
    // line.
    ASSERT_EQ(UserMsgEncode("50%\r\n", out, sizeof out), 0);
    EXPECT_STREQ(out, "50%%%r%n");
    ASSERT_EQ(UserMsgDecode(out, back, sizeof back), 0);
    EXPECT_STREQ(back, "50%\r\n");
    // An unknown escape loses its percent sign and keeps the letter; a lone percent sign at the
    // end is dropped.
    ASSERT_EQ(UserMsgDecode("a%xb", back, sizeof back), 0);
    EXPECT_STREQ(back, "axb");
    ASSERT_EQ(UserMsgDecode("ab%", back, sizeof back), 0);
    EXPECT_STREQ(back, "ab");
    char small[4];
    EXPECT_EQ(UserMsgEncode("%%", small, sizeof small), -1);  // needs 5 bytes
    // On failure the output is an empty string rather than a cut one, which could end in half an
    // escape.
    EXPECT_STREQ(small, "");
}

// Units change at 1024, not 1000, and are picked before rounding: 1048575 is still below 1 MB, so
// it prints as 1024.00 KB.
TEST(SizeTexts, FriendlyAndPunctuated) {
    struct {
        uint32_t size;
        const char* friendly;
        const char* punct;
    } cases[] = {
        {0, "0 bytes", "0"},           {1, "1 bytes", "1"},
        {999, "999 bytes", "999"},     {1000, "1000 bytes", "1,000"},
        {1023, "1023 bytes", "1,023"}, {1024, "1.00 KB", "1,024"},
        {123456, "120.56 KB", "123,456"}, {1048575, "1024.00 KB", "1,048,575"},
        {1048576, "1.00 MB", "1,048,576"}, {0x40000000u, "1.00 GB", "1,073,741,824"},
        {4294967295u, "4.00 GB", "4,294,967,295"},
    };
    for (auto& c : cases) {
        // Room for the longest result: "4,294,967,295" has 13 characters, plus the terminator.
        char f[32], p[14];
        PrintFriendlyFileSize(c.size, f);
        ASSERT_EQ(PrintPunctuatedFileSize(c.size, p, sizeof p), 0);
        EXPECT_STREQ(f, c.friendly) << c.size;
        EXPECT_STREQ(p, c.punct) << c.size;
    }
    // "12,345" needs seven bytes with its terminator.
    char tiny[5];
    EXPECT_EQ(PrintPunctuatedFileSize(12345, tiny, sizeof tiny), -1);
}

TEST(StringHelpers, Table) {
    // The result points into the searched text and so keeps that text's case. An empty search text
    // matches at the start.
    EXPECT_STREQ(StrStrCase("Hello World", "WORLD"), "World");
    EXPECT_EQ(StrStrCase("", "a"), nullptr);
    EXPECT_EQ(StrStrCase("abc", "x"), nullptr);
    EXPECT_STREQ(StrStrCase("abc", ""), "abc");
    // The count limits the search text: just "CD" is looked for, and the "xx" after it is ignored.
    EXPECT_STREQ(StrStrCaseN("abcdef", "CDxx", 2), "cdef");
    EXPECT_EQ(StringEndWith("a.TXT", ".txt"), 1);
    EXPECT_EQ(StringEndWith("t", "longer"), 0);
    char line[] = "subject\n";
    EXPECT_EQ(RmoveTrailingStr(line, "\n"), 1);
    EXPECT_STREQ(line, "subject");
    EXPECT_EQ(RmoveTrailingStr(line, "\n"), 0);
    EXPECT_EQ(IsValidEmailAddress("x.y@z"), 1);
    // The check is loose: a dot and an @ with nothing else pass, while a text without @ or a null
    // pointer does not.
    EXPECT_EQ(IsValidEmailAddress(".@"), 1);
    EXPECT_EQ(IsValidEmailAddress("no-at.example"), 0);
    EXPECT_EQ(IsValidEmailAddress(nullptr), 0);
    char clean[32];
    // The result counts the 15 characters of the input, not the 11 left once quotes and angle
    // brackets are gone. Don't use it as the length of clean.
    EXPECT_EQ(GetCleanEmail("\"Bob\" <b@x.org>", clean, sizeof clean), 15);
    EXPECT_STREQ(clean, "Bob b@x.org");
    EXPECT_EQ(GetCleanEmail(nullptr, clean, sizeof clean), 0);
    EXPECT_STREQ(clean, "");
    char acct[] = "a@b/PC/x";
    // Just the first slash is replaced, in place, and the returned pointer starts at the new dash.
    EXPECT_STREQ(ReplaceSlashWithDash(acct), "-PC/x");
    EXPECT_STREQ(acct, "a@b-PC/x");
}

TEST(Copies, SmallFileFileAndFolder) {
    std::string d = MakeTestDir("qb_helpers_");
    EXPECT_FALSE(d.empty());
    WriteFile(d + "/big", 10000, 'x');
    ASSERT_EQ(CopySmallFile((d + "/big").c_str(), (d + "/copy").c_str()), 0);
    // CopySmallFile stops at 8192 bytes and still reports success, so the result alone does not
    // prove a whole copy.
    EXPECT_EQ(FileSize(d + "/copy"), 8192);
    EXPECT_EQ(CopySmallFile((d + "/none").c_str(), (d + "/c2").c_str()), -1);
    EXPECT_EQ(CopySmallFile((d + "/big").c_str(), (d + "/no/dir/c").c_str()), -1);
    // A copy that cannot be put in place is a failure, and leaves what stood there (and no temporary).
    ASSERT_EQ(mkdir((d + "/taken").c_str(), 0755), 0);
    EXPECT_EQ(CopySmallFile((d + "/big").c_str(), (d + "/taken").c_str()), -1);
    struct stat taken;
    EXPECT_TRUE(lstat((d + "/taken").c_str(), &taken) == 0 && S_ISDIR(taken.st_mode));
    EXPECT_EQ(KXRemoveStaleTemporaries(d.c_str()), 0);

    // A folder tree with an empty subfolder; progress reported, total 0 never faults.
    ASSERT_EQ(mkdir((d + "/src").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((d + "/src/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((d + "/src/empty").c_str(), 0755), 0);
    WriteFile(d + "/src/a", 20000, 'a');
    WriteFile(d + "/src/sub/b", 5, 'b');
    ASSERT_EQ(mkdir((d + "/dst").c_str(), 0755), 0);
    std::vector<int> seen;
    auto record = [](void* user, int pct) { static_cast<std::vector<int>*>(user)->push_back(pct); };
    // The total, 20000 + 5, is what the percentages are measured against, so the last report must
    // be 100. The result is the number of bytes copied.
    EXPECT_EQ(CopyOneDir((d + "/src").c_str(), (d + "/dst").c_str(), 20005, 0, record, &seen), 20005);
    EXPECT_EQ(FileSize(d + "/dst/a"), 20000);
    EXPECT_EQ(FileSize(d + "/dst/sub/b"), 5);
    struct stat st;
    // The empty folder adds no bytes, so the count above cannot show whether it was made.
    EXPECT_EQ(stat((d + "/dst/empty").c_str(), &st), 0);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 100);
    EXPECT_EQ(CopyOneFile((d + "/src/a").c_str(), (d + "/z").c_str(), 0, 0, record, &seen), 20000);
    EXPECT_EQ(CopyOneFile((d + "/none").c_str(), (d + "/z").c_str(), 0, 0, nullptr, nullptr), -1);

    ASSERT_EQ(mkdir((d + "/emptysrc").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((d + "/dst2").c_str(), 0755), 0);
    // Zero is a valid result for a tree without bytes; failures are negative.
    EXPECT_EQ(CopyOneDir((d + "/emptysrc").c_str(), (d + "/dst2").c_str(), 0, 0, nullptr, nullptr), 0);
    RemoveTestTree(d);
}

// What a files folder or a destination may hold besides plain files and folders. A refused item
// is left out with a text naming it, the others are still copied, nothing is followed.
TEST(Copies, ItemsThatAreNotPlainFilesAreRefusedAndTheRestCopied) {
    enum Kind { kNothing, kLinkToFile, kLinkToFolder, kFifo, kIntoItself, kFolderExists, kFileAtFolder,
                kUnfinished };
    struct Case {
        const char* what;
        Kind kind;
        long expected;       // CopyOneDir
        const char* named;   // the text names this
    };
    const Case cases[] = {
        {"plain", kNothing, 5 + 4, nullptr},
        {"link to a file in the source", kLinkToFile, -1, "lnk"},
        {"link to a folder in the source", kLinkToFolder, -1, "lnk"},
        {"FIFO in the source", kFifo, -1, "pipe"},
        {"destination inside the source", kIntoItself, -1, "inside"},
        {"subfolder already in the destination", kFolderExists, 5 + 4, nullptr},
        {"file standing at a subfolder's name", kFileAtFolder, KX_ERROR_MKDIR, "sub"},
        {"unfinished file a crash left while unpacking", kUnfinished, 5 + 4, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string d = MakeTestDir("qb_copies_");
        ASSERT_FALSE(d.empty());
        std::string src = d + "/src", dst = d + "/dst";
        ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((src + "/sub").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((d + "/outdir").c_str(), 0755), 0);
        WriteFile(src + "/good", 5, 'g');
        WriteFile(src + "/sub/deep", 4, 'd');
        WriteFile(d + "/secret", 6, 's');
        if (c.kind == kLinkToFile) {
            ASSERT_EQ(symlink("../secret", (src + "/lnk").c_str()), 0);
        }
        if (c.kind == kLinkToFolder) {
            ASSERT_EQ(symlink("../outdir", (src + "/lnk").c_str()), 0);
        }
        if (c.kind == kFifo) {
            ASSERT_EQ(mkfifo((src + "/pipe").c_str(), 0644), 0);
        }
        if (c.kind == kIntoItself) dst = src + "/sub/inside";
        const std::string unfinished = std::string("/sub/") + KX_TEMP_PREFIX + "Ab3xY9Zz.deep";
        if (c.kind == kUnfinished) WriteFile(src + unfinished, 8, 'u');
        ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
        if (c.kind == kFolderExists) {
            ASSERT_EQ(mkdir((dst + "/sub").c_str(), 0755), 0);
            WriteFile(dst + "/sub/mine", 3, 'm');
        }
        if (c.kind == kFileAtFolder) WriteFile(dst + "/sub", 3, 'm');

        EXPECT_EQ(CopyOneDir(src.c_str(), dst.c_str(), 9, 0, nullptr, nullptr), c.expected)
            << GetPackageErrorText();
        if (c.named) {
            EXPECT_NE(std::string(GetPackageErrorText()).find(c.named), std::string::npos)
                << GetPackageErrorText();
        }
        if (c.kind == kIntoItself) {
            EXPECT_EQ(FileSize(dst + "/good"), -1);  // nothing copied at all
        } else {
            EXPECT_EQ(FileSize(dst + "/good"), 5);
            if (c.kind != kFileAtFolder) {
                EXPECT_EQ(FileSize(dst + "/sub/deep"), 4);
            }
        }
        struct stat st;
        EXPECT_NE(lstat((dst + "/lnk").c_str(), &st), 0);
        EXPECT_NE(lstat((dst + "/pipe").c_str(), &st), 0);
        EXPECT_NE(lstat((dst + unfinished).c_str(), &st), 0);
        if (c.kind == kFolderExists) {
            EXPECT_EQ(FileSize(dst + "/sub/mine"), 3);
        }
        if (c.kind == kFileAtFolder) {
            EXPECT_EQ(FileSize(dst + "/sub"), 3);
        }
        EXPECT_EQ(FileSize(d + "/secret"), 6);
        EXPECT_EQ(FileSize(d + "/outdir/deep"), -1);
        RemoveTestTree(d);
    }
}

TEST(Copies, OneFileIsANewFileWhateverStoodThere) {
    std::string d = MakeTestDir("qb_copy1_");
    ASSERT_FALSE(d.empty());
    WriteFile(d + "/src", 7, 'n');
    WriteFile(d + "/other", 3, 'o');
    // A hard link at the target keeps its other name's bytes; an executable target is replaced
    // by a file without execute permission.
    ASSERT_EQ(link((d + "/other").c_str(), (d + "/hard").c_str()), 0);
    WriteFile(d + "/exe", 3, 'x');
    ASSERT_EQ(chmod((d + "/exe").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("other", (d + "/lnk").c_str()), 0);
    struct Case { const char* target; long expected; };
    for (Case c : {Case{"hard", 7}, Case{"exe", 7}, Case{"fifo", -1}, Case{"lnk", -1}, Case{"new", 7}}) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(CopyOneFile((d + "/src").c_str(), (d + "/" + c.target).c_str(), 7, 0, nullptr, nullptr),
                  c.expected);
        struct stat st;
        ASSERT_EQ(lstat((d + "/" + c.target).c_str(), &st), 0);
        if (c.expected > 0) {
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_size, 7);
            EXPECT_EQ(st.st_mode & 0111, 0u);
        }
    }
    EXPECT_EQ(FileSize(d + "/other"), 3);
    struct stat st;
    EXPECT_EQ(lstat((d + "/fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(lstat((d + "/lnk").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // A FIFO as the source is refused at once instead of waiting for a writer; a link as the source is
    // refused as it is inside a copied folder, whatever it leads to.
    struct Source { const char* name; const char* what; };
    for (Source src : {Source{"fifo", "FIFO"}, Source{"lnk", "link to a file"}}) {
        EXPECT_EQ(CopyOneFile((d + "/" + src.name).c_str(), (d + "/x").c_str(), 0, 0, nullptr, nullptr), -1)
            << src.what;
        EXPECT_NE(lstat((d + "/x").c_str(), &st), 0) << src.what;
    }
    RemoveTestTree(d);
}

TEST(Base64, EncodeDecodeBounds) {
    const unsigned char three[3] = {'a', 'b', 'c'};
    char out[16] = "unchanged";
    // Capacity going in, text length coming out. Three bytes make four characters, and the
    // terminator needs a fifth, so 5 is the smallest capacity that works and it comes back as 4.
    int cap = 5;
    EXPECT_EQ(Base64Encode(three, 3, out, &cap), 1);
    EXPECT_STREQ(out, "YWJj");
    EXPECT_EQ(cap, 4);
    cap = 4;
    strcpy(out, "unchanged");
    EXPECT_EQ(Base64Encode(three, 3, out, &cap), 0);
    EXPECT_STREQ(out, "unchanged");
    cap = 16;
    // Empty input succeeds without touching the output or the capacity, so the buffer does not
    // become an empty string.
    EXPECT_EQ(Base64Encode(three, 0, out, &cap), 1);
    EXPECT_STREQ(out, "unchanged");
    EXPECT_EQ(cap, 16);

    // 200 bytes make 67 groups of four, 268 characters, long enough for an encoder that wraps
    // lines to insert a break.
    std::vector<unsigned char> long_(200, 0xAB);
    char text[400];
    cap = sizeof text;
    ASSERT_EQ(Base64Encode(long_.data(), 200, text, &cap), 1);
    EXPECT_EQ(strchr(text, '\n'), nullptr);  // one line
    unsigned char dec[256];
    int dcap = sizeof dec;
    ASSERT_EQ(Base64Decode(text, cap, dec, &dcap), 1);
    EXPECT_EQ(dcap, 200);
    EXPECT_EQ(memcmp(dec, long_.data(), 200), 0);
    // Too little room for decoding is not an error: the call succeeds with the first nine bytes,
    // so callers must compare the length with what they expected.
    dcap = 10;
    ASSERT_EQ(Base64Decode(text, cap, dec, &dcap), 1);
    EXPECT_EQ(dcap, 9);  // at most capacity - 1
    // One byte of capacity leaves no room for data, and this is refused with the capacity
    // unchanged.
    dcap = 1;
    EXPECT_EQ(Base64Decode("YWJj", 4, dec, &dcap), 0);
    EXPECT_EQ(dcap, 1);
}

TEST(MachineAddress, TextFormsAndIdentifier) {
    const unsigned char a[6] = {0x00, 0x0A, 0x95, 0x9D, 0x68, 0x16};
    const unsigned char b[6] = {0x00, 0x1B, 0x63, 0x0A, 0x0B, 0x0C};
    char text[32];
    FormatMacAddr(a, text, sizeof text);
    // Bytes are lowercase hex without leading zeros, so 0x0A is "a" and the text length varies
    // from address to address.
    EXPECT_STREQ(text, "0.a.95.9d.68.16");
    FormatMacAddr(b, text, sizeof text);
    EXPECT_STREQ(text, "0.1b.63.a.b.c");
    char five[5] = "keep";
    // Five bytes are refused and the buffer is left alone; six are accepted below.
    EXPECT_EQ(GetMyMacAddr(five, sizeof five), -1);
    EXPECT_STREQ(five, "keep");
    char mac[128] = "";
    int r = GetMyMacAddr(mac, sizeof mac);
    char six[6];
    // A machine may offer no address, so the format is checked when one was found.
    if (r == 0) {
        EXPECT_TRUE(std::regex_match(mac, std::regex("([0-9a-f]{1,2}\\.){5}[0-9a-f]{1,2}"))) << mac;
        ASSERT_EQ(GetMyMacAddr(six, sizeof six), 0);
        // A short buffer gets the first five characters and a terminator, with success reported
        // although the address is cut.
        EXPECT_EQ(std::string(six), std::string(mac).substr(0, 5));
    }
    char id[256];
    int n = GetMyMachineId(id, sizeof id);
    EXPECT_EQ(n, static_cast<int>(strlen(id)));
    // Digits and a dash are required; what follows depends on the machine and is left open.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9]+-.*"))) << id;
}

}  // namespace
