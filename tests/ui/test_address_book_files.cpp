// The vCard address book sits in a folder the user (and other programs) write: a link planted at its
// name is replaced on save, never written through; a FIFO or outsized file there reads as an empty book
// rather than hanging or filling memory.
#include <gtest/gtest.h>

#include <QFile>
#include <QString>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "address_book.h"
#include "kxos.h"
#include "ui_test_util.h"

namespace {

const auto* gEnv = ::testing::AddGlobalTestEnvironment(new ui_test::AppEnvironment("qb-ui-abfiles-env-"));

const char kCard[] = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:u-1\r\nN:One;Ann;;;\r\nEMAIL:ann@example.org\r\nEND:VCARD\r\n";

std::string Slurp(const std::string& path) {
    std::string out;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        fclose(f);
    }
    return out;
}

void Put(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

ABPerson Bob() {
    ABPerson p;
    p.firstName = "Bob";
    p.lastName = "Two";
    p.emails << "bob@example.org";
    p.emailLabels << "";
    return p;
}

// A symbolic or hard link at the book's name: the save puts a new file in its place and the file
// behind the link keeps its content (QSaveFile wrote through a symbolic link to its target).
TEST(AddressBookFiles, SaveNeverWritesThroughALinkAtTheName) {
    const std::string dir = ui_test::MakeTempDirPath("qb-ui-abfiles-");
    ASSERT_FALSE(dir.empty());
    struct Case {
        const char* name;
        bool hard;
    } cases[] = {{"sym.vcf", false}, {"hard.vcf", true}};
    for (const Case& c : cases) {
        const std::string victim = dir + "/victim-" + c.name;
        Put(victim, kCard);
        const std::string book = dir + "/" + c.name;
        if (c.hard)
            ASSERT_EQ(link(victim.c_str(), book.c_str()), 0);
        else
            ASSERT_EQ(symlink(victim.c_str(), book.c_str()), 0);
        AddressBook ab(QFile::decodeName(book.c_str()));
        ABPerson bob = Bob();
        ASSERT_TRUE(ab.addPerson(bob)) << c.name;
        EXPECT_EQ(Slurp(victim), kCard) << c.name;
        struct stat st;
        ASSERT_EQ(lstat(book.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
        EXPECT_NE(Slurp(book).find("bob@example.org"), std::string::npos) << c.name;
    }
    (void)system(("rm -rf '" + dir + "'").c_str());
}

// What is not a regular file of sane size reads as an empty book, at once.
TEST(AddressBookFiles, FifoLinkOrOutsizedFileReadsAsEmpty) {
    const std::string dir = ui_test::MakeTempDirPath("qb-ui-abfiles-");
    ASSERT_FALSE(dir.empty());
    Put(dir + "/real.vcf", kCard);
    ASSERT_EQ(mkfifo((dir + "/fifo.vcf").c_str(), 0600), 0);
    ASSERT_EQ(symlink((dir + "/real.vcf").c_str(), (dir + "/link.vcf").c_str()), 0);
    int fd = open((dir + "/huge.vcf").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(64) << 20), 0);  // sparse, past the book's bound
    close(fd);
    struct Case {
        const char* name;
        int people;
    } cases[] = {{"real.vcf", 1}, {"fifo.vcf", 0}, {"link.vcf", 0}, {"huge.vcf", 0}};
    for (const Case& c : cases) {
        AddressBook ab(QFile::decodeName((dir + "/" + c.name).c_str()));
        EXPECT_EQ(ab.people().size(), c.people) << c.name;
    }
    (void)system(("rm -rf '" + dir + "'").c_str());
}

// Sets the file's modification time to t (whole seconds), as a copy that keeps it does.
void SetModified(const std::string& path, time_t t) {
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Another program's change to the book is seen at the next look-up even when the file's inode, size and
// modification time stay what they were: a rewrite of the same size in the second of the read where the
// file system keeps whole seconds, a copy that keeps the modification time (as sync tools do), and two
// replacements through a temporary name, the second of which takes the inode number the first freed.
TEST(AddressBookFiles, AChangeThatKeepsTheFilesInodeSizeAndTimeIsSeen) {
    const std::string dir = ui_test::MakeTempDirPath("qb-ui-abfiles-");
    ASSERT_FALSE(dir.empty());
    std::string amy = kCard;
    amy.replace(amy.find("Ann"), 3, "Amy");
    amy.replace(amy.find("ann@"), 3, "amy");
    ASSERT_EQ(amy.size(), strlen(kCard));
    const time_t kept = time(nullptr) - 3600;
    struct Case {
        const char* what;
        bool replaced;  // through a temporary name, twice; else rewritten in place
        bool keepsTime;
    } cases[] = {
        {"rewritten in place within the second", false, false},
        {"rewritten in place, its modification time kept", false, true},
        {"replaced twice, its modification time kept", true, true},
    };
    {
        // Where it cannot be mounted, the cases run in the test folder alone.
        WholeSecondMount image(dir);
        std::vector<std::string> places = {dir};
        if (image.mounted()) places.push_back(image.path());
        for (const std::string& place : places) {
            int n = 0;
            for (const Case& c : cases) {
                SCOPED_TRACE(place + ": " + c.what);
                const std::string book = place + "/book" + std::to_string(n++) + ".vcf";
                Put(book, kCard);
                if (c.keepsTime) SetModified(book, kept);
                struct stat before;
                ASSERT_EQ(stat(book.c_str(), &before), 0);
                AddressBook ab(QFile::decodeName(book.c_str()));
                ASSERT_EQ(ab.peopleWithEmail("ann@example.org").size(), 1);
                if (c.replaced) {
                    for (const std::string& text : {std::string(kCard) + kCard, amy}) {
                        Put(book + ".new", text);
                        ASSERT_EQ(rename((book + ".new").c_str(), book.c_str()), 0);
                    }
                } else {
                    Put(book, amy);
                }
                if (c.keepsTime) SetModified(book, kept);
                EXPECT_EQ(ab.peopleWithEmail("amy@example.org").size(), 1);
                EXPECT_TRUE(ab.peopleWithEmail("ann@example.org").isEmpty());
            }
        }
    }
    RemoveTestTree(dir);
}

// The book sits beside the client root under one home folder. Where HOME is relative, empty or unset, both
// come from the password database: a book under a relative HOME would follow the folder the program was
// started from, and the next start elsewhere would show none of the contacts saved.
TEST(AddressBookFiles, DefaultBookSitsUnderTheClientRootsHome) {
    struct passwd* pw = getpwuid(getuid());
    ASSERT_TRUE(pw && pw->pw_dir && pw->pw_dir[0] == '/');
    std::string home = pw->pw_dir;
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    if (home == "/") home.clear();
    const std::string savedData = getenv("XDG_DATA_HOME") ? getenv("XDG_DATA_HOME") : "";
    const char* oldHome = getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";
    unsetenv("XDG_DATA_HOME");
    struct Case {
        const char* home;   // null: unset
        std::string book;
    };
    const Case cases[] = {
        {"/home/someone", "/home/someone/.local/share/Quarrybox Contacts/contacts.vcf"},
        {"relative/home", home + "/.local/share/Quarrybox Contacts/contacts.vcf"},
        {"", home + "/.local/share/Quarrybox Contacts/contacts.vcf"},
        {nullptr, home + "/.local/share/Quarrybox Contacts/contacts.vcf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.home ? c.home : "(unset)");
        if (c.home) setenv("HOME", c.home, 1);
        else unsetenv("HOME");
        EXPECT_EQ(AddressBook::defaultFilePath().toStdString(), c.book);
        EXPECT_EQ(KXDefaultClientRootDir(), c.book.substr(0, c.book.find("/Quarrybox Contacts")) + "/Quarrybox");
    }
    setenv("XDG_DATA_HOME", savedData.c_str(), 1);
    if (oldHome) setenv("HOME", savedHome.c_str(), 1);
    else unsetenv("HOME");
}

}  // namespace
