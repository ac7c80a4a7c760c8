// Web pages the engine opens: which addresses pass, how the out-of-quota address is formed, and that
// the opener is started without a shell and leaves no zombie behind.
#include <gtest/gtest.h>
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"
#include "url_opener.h"

namespace {

// Shared by the tests that install Recording. They clear it before each call, so its size tells
// whether that one call reached the opener.
std::vector<std::string> gSeen;
int Recording(const char* url) {
    gSeen.push_back(url);
    return 0;
}

bool Exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Counts this process's children that have exited but not been waited for. Returns 0 when /proc
// cannot be opened, and skips entries without a readable stat file.
int ZombieChildren() {
    int n = 0;
    DIR* d = opendir("/proc");
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        // The command name stands in parentheses and may itself hold spaces or a closing
        // parenthesis, so the last one is searched for. In "12 (a) b) Z 7" the text after it, past
        // one space, starts at Z, followed by the parent id 7.
        size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == getpid() && state == 'Z') ++n;
    }
    closedir(d);
    return n;
}

TEST(UrlOpener, OnlyPlainHttpAndHttpsAddressesAreOpened) {
    struct Case {
        const char* url;
        bool ok;
    };
    const Case cases[] = {
        {"http://www.example.com/faq.htm", true}, {"HTTPS://h/x?a=b%40c", true},
        {"file:///etc/passwd", false},           {"javascript:alert(1)", false},
        {"http://", false},                      {"http:///path", false},
        {"http://a b", false},                   {"http://a\nb", false},
        {"-http://a", false},                    {"", false},
        {"http://h/\x7f", false},                {"http://h/\xc3\xa9", false},
    };
    KXSetURLOpener(Recording);
    for (const Case& c : cases) {
        gSeen.clear();
        EXPECT_EQ(KXOpenURL(c.url), c.ok ? 0 : -1) << c.url;
        // The return value alone would not show that a refused address stayed away from the
        // opener, so the calls are counted too.
        EXPECT_EQ(gSeen.size(), c.ok ? 1u : 0u) << c.url;
    }
    EXPECT_EQ(KXOpenURL(nullptr), -1);
    // Takes the recorder out again, since later tests need the opener that is found on PATH.
    KXSetURLOpener(nullptr);
}

TEST(UrlOpener, OutOfQuotaAddressEncodesTheAccount) {
    // Letters, digits and "-._~" stay as they are. Everything else is encoded byte by byte, so a
    // two-byte UTF-8 letter gives two escapes and a space gives %20, not a plus sign.
    const std::pair<const char*, const char*> enc[] = {
        {"a@x", "a%40x"}, {"a+b@x.org", "a%2Bb%40x.org"}, {"x&y=z#q", "x%26y%3Dz%23q"}, {"Az09-._~", "Az09-._~"},
        {"\xc3\xa9 ", "%C3%A9%20"},
    };
    for (const auto& [in, out] : enc) EXPECT_EQ(KXPercentEncode(in), out) << in;

    setenv("QUARRYBOX_WebHost", "web.example", 1);
    // Port 80 is the http default and is left out of the address, while 8080 below is written
    // after the host.
    setenv("QUARRYBOX_WebPort", "80", 1);
    EXPECT_EQ(OutOfQuotaURL("a+b@x"), "http://web.example/out-of-quota.htm?account=a%2Bb%40x");
    setenv("QUARRYBOX_WebPort", "8080", 1);
    EXPECT_EQ(OutOfQuotaURL("a@x"), "http://web.example:8080/out-of-quota.htm?account=a%40x");
    unsetenv("QUARRYBOX_WebPort");
    unsetenv("QUARRYBOX_WebHost");
}

TEST(UrlOpener, StartsTheDesktopOpenerWithoutAShellAndReapsIt) {
    std::string dir = MakeTestDir("qb_url_");
    ASSERT_FALSE(dir.empty());
    std::string out = dir + "/opened";
    {
        std::ofstream s(dir + "/xdg-open");
        // The script writes to a temporary name and then renames it, so once the output file
        // exists its text is complete. A direct write could be read half done.
        s << "#!/bin/sh\nprintf '%s' \"$1\" > \"$QB_URL_OUT.tmp\" && mv \"$QB_URL_OUT.tmp\" \"$QB_URL_OUT\"\n";
    }
    chmod((dir + "/xdg-open").c_str(), 0755);
    std::string oldPath = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    // The fake opener's directory comes first so that it is found before an installed xdg-open.
    // The old PATH stays behind it because the script needs mv.
    setenv("PATH", (dir + ":" + oldPath).c_str(), 1);
    setenv("QB_URL_OUT", out.c_str(), 1);

    // Shell syntax in the address must arrive as plain text and run nothing.
    std::string url = "http://h/$(touch${IFS}" + dir + "/pwned)`id`;a|b&c'\"";
    EXPECT_EQ(KXOpenURL(url.c_str()), 0);
    // The opener runs on as a process of its own; a minute only ends a test that hangs.
    for (int i = 0; i < 1200 && !Exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Restored before the assertion, which would leave the test at once on failure and keep the
    // changed PATH for later tests.
    setenv("PATH", oldPath.c_str(), 1);
    ASSERT_TRUE(Exists(out));
    EXPECT_EQ(ReadFileText(out), url);
    EXPECT_FALSE(Exists(dir + "/pwned"));
    int zombies = 1;
    // The output can appear before the script has exited and been reaped, so the count is polled,
    // up to 1200 times 50 ms, until it reaches 0.
    for (int i = 0; i < 1200 && (zombies = ZombieChildren()) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(zombies, 0);
    RemoveTestTree(dir);
}

// The opener's own verdict decides: a machine with xdg-open but no browser (exit 3) has opened nothing.
TEST(UrlOpener, SuccessOnlyWhenTheOpenerReportsItOrIsStillRunning) {
    std::string dir = MakeTestDir("qb_url_");
    ASSERT_FALSE(dir.empty());
    std::string oldPath = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    struct Case {
        const char* script;   // body of the fake opener; empty: no opener on PATH at all
        int expect;
    };
    const Case cases[] = {
        {"exit 0", 0},
        {"echo 'xdg-open: no method available for opening' >&2; exit 3", -1},
        {"exit 4", -1},
        {"kill -9 $$", -1},
        {"sleep 2", 0},   // still busy past the wait: it took the request
        {"", -1},
    };
    // 300 ms leaves the scripts that exit at once time to report their status, yet is far shorter
    // than "sleep 2", which must still be running when the wait ends.
    KXSetOpenerWaitMs(300);
    for (const Case& c : cases) {
        std::string bin = dir + "/bin";
        // Starts each case with an empty bin, or the last case would still find the script of the
        // one before.
        RemoveTestTree(bin);
        ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
        if (*c.script) {
            std::ofstream s(bin + "/xdg-open");
            s << "#!/bin/sh\n" << c.script << "\n";
            // Closed before it is run: this flushes the text, and Linux refuses to execute a file
            // that is still open for writing.
            s.close();
            chmod((bin + "/xdg-open").c_str(), 0755);
        }
        // With no script, PATH holds only the empty bin, so an xdg-open installed on the machine
        // cannot be found either.
        setenv("PATH", (*c.script ? bin + ":" + oldPath : bin).c_str(), 1);
        EXPECT_EQ(KXOpenURL("http://h/help.htm"), c.expect) << c.script;
        EXPECT_EQ(KXOpenLocalFile("/tmp/a file.txt"), c.expect) << c.script;
        setenv("PATH", oldPath.c_str(), 1);
    }
    KXSetOpenerWaitMs(-1);
    RemoveTestTree(dir);
}

TEST(UrlOpener, LocalFilesOnlyByAbsolutePathWithoutControlCharacters) {
    // A leading slash is required, which also keeps a name such as "-x" from reaching the opener
    // as an option. "/x/-rf" passes because the dash is not at the start, and spaces are allowed.
    const std::pair<const char*, bool> cases[] = {
        {"/home/u/Report 1.pdf", true}, {"/x/-rf", true},     {"notes.txt", false}, {"-x", false},
        {"", false},                    {"/a\nb", false},     {"/a\x1b[0m", false},  {"/a\x7f", false},
    };
    KXSetURLOpener(Recording);
    for (const auto& [path, ok] : cases) {
        gSeen.clear();
        EXPECT_EQ(KXOpenLocalFile(path), ok ? 0 : -1) << path;
        EXPECT_EQ(gSeen.size(), ok ? 1u : 0u) << path;
    }
    EXPECT_EQ(KXOpenLocalFile(nullptr), -1);
    KXSetURLOpener(nullptr);
}

}  // namespace
