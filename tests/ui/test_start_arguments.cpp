// Files named on the command line relative to the start folder become the first message's attachments.
#include <QDir>

#include "AppStartup.h"
#include "JobWrapper.h"
#include "MessageWindowController.h"
#include "windows_test_util.h"

using namespace windows_test;

namespace {

// Checks that relative names on a command line become absolute paths, first on plain lists passed
// to StartArguments, then through a MainWindowController that opens a real message window. The
// environment is registered by a static initialiser, so it is in place before the tests run and
// need the application.
const auto* gEnv = ::testing::AddGlobalTestEnvironment(new AppEnvironment);

// The first entry, the program name, stays as given, as do absolute paths and options. Dot parts
// are folded, so "./a/../b.txt" gives "/home/u/docs/b.txt", and an empty argument is dropped: four
// entries go in, three come out.
TEST(StartArguments, RelativeNamesAreResolvedAgainstTheStartFolder) {
    struct Case {
        QStringList arguments;
        QStringList resolved;
    } cases[] = {
        {{"quarrybox", "notes.txt"}, {"quarrybox", "/home/u/docs/notes.txt"}},
        {{"quarrybox", "./a/../b.txt", "sub/c d.txt"}, {"quarrybox", "/home/u/docs/b.txt", "/home/u/docs/sub/c d.txt"}},
        {{"quarrybox", "/abs/x", "-option", ""}, {"quarrybox", "/abs/x", "-option"}},
        {{"/usr/bin/quarrybox"}, {"/usr/bin/quarrybox"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(QLatin1Char(' ')).toStdString());
        EXPECT_EQ(StartArguments(c.arguments, QStringLiteral("/home/u/docs")), c.resolved);
    }
}

class StartFolderTest : public RootFixture {};

// `quarrybox notes.txt` started in a folder: the new message holds that folder's notes.txt.
TEST_F(StartFolderTest, FileNamedRelativeToTheStartFolderIsAttached) {
    const std::string folder = base + "/work";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    WriteAll(folder + "/notes.txt", "notes\n");
    // The folder change must come before QDir::currentPath() is read below, or notes.txt would
    // resolve against the folder the test program was started in.
    ASSERT_EQ(chdir(folder.c_str()), 0);
    const QStringList arguments =
        StartArguments({QStringLiteral("quarrybox"), QStringLiteral("notes.txt")}, QDir::currentPath());
    MainWindowController main;
    ASSERT_TRUE(main.awakeFromNib(arguments));
    EXPECT_TRUE(Alerts().empty());
    ASSERT_EQ(main.openMessageWindowCount(), 1);
    // The count asserted above guarantees that the key list has a first entry to take.
    MessageWindowController* window = main.messageWindowForKey(main.messageWindowForKeyList().first());
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(window->job());
    ASSERT_EQ(window->job()->attachmentCount(), 1);
    EXPECT_EQ(window->job()->attachmentPathAtIndex(0), Q(folder + "/notes.txt"));
}

}  // namespace
