// The contacts file: what survives a load / save round trip, and how removal and job intake change it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "contacts.h"
#include "jobstru.h"
#include "test_util.h"

namespace {

// Writes raw text into a contacts file, or lets the library create it, and compares both the
// loaded list and the exact bytes left on disk. Each line of the file is an e-mail, a tab and an
// account. Every test gets its own temporary directory, so no file is carried from one to the
// next. Write and Read use binary mode to keep line ends untouched, and a list returned by Load
// belongs to the test, which releases it with freeContacts.
class ContactsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = TestTempBase() + "/qbcontacts.XXXXXX";
        // mkdtemp writes the chosen name over the X characters in the string's own buffer, so
        // root_ may be copied only after it.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    std::string Path() const { return root_ + "/" + kContactsFileName; }
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next call reads it.
    void Write(const std::string& text) const { std::ofstream(Path(), std::ios::binary) << text; }
    std::string Read() const {
        std::ifstream in(Path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    ContactList* Load() const { return loadContacts(root_.c_str(), kContactsFileName); }

    std::string root_;
};

TEST_F(ContactsTest, LoadSkipsMalformedAndRepeatedLinesAndSaveSorts) {
    // Four of the eight lines survive, in file order: c@x, a@x, blank@x and b@x.
    Write("c@x\tc@x/PC\n"
          "no tab here\n"
          "\tempty@x/PC\n"
          "a@x\ta@x/PC\n"
          "dup@x\tc@x/PC\n"
          "blank@x\t\n"
          "b@x\tb@x/PC\n"
          "last@x\t");  // nothing at all after the tab
    ContactList* list = Load();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 4);
    EXPECT_STREQ(list->contacts[0]->email, "c@x");  // the first line with c@x/PC wins
    EXPECT_STREQ(list->contacts[2]->account, "");   // tab followed only by the line end
    // The look-up compares the account, so the bare e-mail b@x is not found.
    EXPECT_EQ(CheckRedundantContact(list, "b@x/PC"), 1);
    EXPECT_EQ(CheckRedundantContact(list, "b@x"), 0);
    EXPECT_EQ(saveContacts(list), 0);
    freeContacts(&list);
    EXPECT_EQ(list, nullptr);
    // Sorting goes by account, not e-mail: blank@x comes first because its account is empty.
    EXPECT_EQ(Read(), "blank@x\t\na@x\ta@x/PC\nb@x\tb@x/PC\nc@x\tc@x/PC\n");
}

TEST_F(ContactsTest, MissingFileIsCreatedEmptyAndBadArgumentsRefused) {
    ContactList* list = Load();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 0);
    EXPECT_TRUE(std::filesystem::exists(Path()));
    // A contact that cannot be stored gives -2, a missing list -1.
    EXPECT_EQ(appendContact(list, nullptr, "a@x"), -2);
    EXPECT_EQ(appendContact(list, "a\tb/PC", "a@x"), -2);  // the file could not keep it
    EXPECT_EQ(appendContact(nullptr, "a@x/PC", "a@x"), -1);
    freeContacts(&list);
    EXPECT_EQ(loadContacts(nullptr, kContactsFileName), nullptr);
    EXPECT_EQ(loadContacts(root_.c_str(), nullptr), nullptr);
    EXPECT_EQ(saveContacts(nullptr), -1);
    EXPECT_EQ(CheckRedundantContact(nullptr, "a"), 0);
    EXPECT_EQ(removeContact((root_ + "/missing-dir").c_str(), kContactsFileName, "a@x"), -1);
}

TEST_F(ContactsTest, RemovalFillsTheGapAndTheFileStaysSorted) {
    Write("a@x\ta@x/PC\nb@x\tb@x/PC\nc@x\tc@x/PC\n");
    EXPECT_EQ(removeContact(root_.c_str(), kContactsFileName, "a@x"), 0);
    EXPECT_EQ(Read(), "b@x\tb@x/PC\nc@x\tc@x/PC\n");
    // An e-mail that no contact has gives 1 and leaves the file as it was, unlike the -1 of a
    // directory that does not exist.
    EXPECT_EQ(removeContact(root_.c_str(), kContactsFileName, "nobody@x"), 1);
    EXPECT_EQ(Read(), "b@x\tb@x/PC\nc@x\tc@x/PC\n");
    EXPECT_EQ(removeContact(root_.c_str(), kContactsFileName, "c@x"), 0);
    EXPECT_EQ(Read(), "b@x\tb@x/PC\n");
}

TEST_F(ContactsTest, ListHoldsAtMost2000Contacts) {
    std::string text;
    // Loading stops taking contacts at the limit: u0 to u1999 are kept, u2000 to u2004 dropped.
    for (int i = 0; i < kMaxContacts + 5; ++i) text += "u" + std::to_string(i) + "@x\tu" + std::to_string(i) + "@x/PC\n";
    Write(text);
    ContactList* list = Load();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, kMaxContacts);
    EXPECT_EQ(CheckRedundantContact(list, "u1999@x/PC"), 1);
    EXPECT_EQ(CheckRedundantContact(list, "u2000@x/PC"), 0);
    EXPECT_EQ(appendContact(list, "new@x/PC", "new@x"), -1);
    freeContacts(&list);
}

TEST_F(ContactsTest, UpdateAddsUnknownPartiesOnceAndFillsMissingEmails) {
    Write("b@x\tb@x/PC\n");
    JobStru job;
    MallocJobStru(&job);
    snprintf(job.senderAcct, kJobTextSize, "s@x/PC");  // no sender e-mail given
    // Four receivers are announced but three are filled in, leaving the last one empty.
    job.nReceivers = 4;
    snprintf(job.receiverAcct[0], kJobTextSize, "b@x/PC");
    snprintf(job.receiverEmail[0], kJobTextSize, "b@x");
    snprintf(job.receiverAcct[1], kJobTextSize, "r/x@y/PC");
    snprintf(job.receiverAcct[2], kJobTextSize, "r/x@y/PC");  // named twice
    snprintf(job.receiverEmail[2], kJobTextSize, "other@y");
    EXPECT_EQ(updateContacts(root_.c_str(), kContactsFileName, &job), 0);
    EXPECT_STREQ(job.senderEmail, "s@x");
    // The e-mail is the account up to its last slash: r/x@y/PC gives r/x@y, not r.
    EXPECT_STREQ(job.receiverEmail[1], "r/x@y");
    // An e-mail already given stays in the job, while the file keeps the one from the first
    // mention.
    EXPECT_STREQ(job.receiverEmail[2], "other@y");
    // The empty fourth receiver is not a contact; the next load keeps every contact that was added.
    EXPECT_EQ(Read(), "b@x\tb@x/PC\nr/x@y\tr/x@y/PC\ns@x\ts@x/PC\n");
    ContactList* list = Load();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->count, 3);
    freeContacts(&list);
    FreeJobStru(&job);
}

TEST_F(ContactsTest, OverlongLineIsSkippedWhole) {
    // Were the line read in pieces, its tail of z characters, a tab and q@x/PC would look like a
    // valid contact; a count of 2 rules that out.
    std::string longAcct(1500, 'z');
    Write("a@x\ta@x/PC\nlong@x\t" + longAcct + "\tq@x/PC\nb@x\tb@x/PC\n");
    ContactList* list = Load();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->count, 2);
    EXPECT_STREQ(list->contacts[1]->email, "b@x");
    freeContacts(&list);
}

}  // namespace
