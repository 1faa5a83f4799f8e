#include "vornserver/core/util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/tempdir.h"
#include "vornserver/protection/noentry.h"

namespace vorn {
namespace {

TEST(StringHash, KnownValues) {
    EXPECT_EQ(stringHash(""), 5381u);
    EXPECT_EQ(stringHash("a"), 177670u);
    EXPECT_EQ(stringHash("abc"), 193485963u);
    EXPECT_EQ(stringHash("\xff"), 243106u);            // invalid byte counts as U+FFFD
    EXPECT_EQ(stringHash("\xff"), stringHash("\xef\xbf\xbd"));
}

TEST(LowerText, SimpleUnicodeMapping) {
    EXPECT_EQ(lowerText("Report.TXT"), "report.txt");
    EXPECT_EQ(lowerText("ÄÖÜ ΣΑ Ж"), "äöü σα ж");
    EXPECT_EQ(lowerText("İ"), "i");  // simple mapping: one code point, no combining dot
    EXPECT_EQ(lowerText("a\xff"), "a\xef\xbf\xbd");
}

class CaseSensitivePathTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directory(dir / "Docs");
        vtest::writeFile(dir / "Docs" / "Report.txt", "r");
        vtest::writeFile(dir / "Docs" / "notes.md", "n");
        vtest::writeFile(dir / "Docs" / "ÄRGER.doc", "a");
        // Two spellings of one name: the first in byte order wins.
        vtest::writeFile(dir / "Docs" / "dup.TXT", "1");
        vtest::writeFile(dir / "Docs" / "Dup.txt", "2");
    }
    vtest::TempDir dir;
};

TEST_F(CaseSensitivePathTest, Cases) {
    const std::string d = dir.str() + "/Docs";
    struct Case {
        std::string in;
        std::string want;
    } cases[] = {
        {d + "/Report.txt", d + "/Report.txt"},         // exists: unchanged
        {d + "/report.TXT", d + "/Report.txt"},         // found in another case
        {d + "/ärger.DOC", d + "/ÄRGER.doc"},           // non-ASCII letters
        {d + "/dup.txt", d + "/Dup.txt"},               // "Dup.txt" < "dup.TXT" by bytes
        {d + "/missing.txt", d + "/missing.txt"},       // no match: unchanged
        {dir.str() + "/docs/report.txt", dir.str() + "/docs/report.txt"},  // folder must match exactly
        {d + "//report.txt", d + "/Report.txt"},        // the join cleans the path
        {"report.txt", "report.txt"},                   // no "/"
        {"/nonexistent-name-Xq", "/nonexistent-name-Xq"},  // only "/" first: no folder read
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(caseSensitivePath(c.in), c.want) << c.in;
}

// The names of a folder are kept between lookups; every change of the folder
// must still show in the next answer.
TEST(CaseSensitivePath, KeptNamesFollowTheFolder) {
    vtest::TempDir dir;
    const std::string d = dir.str() + "/F";
    std::filesystem::create_directory(d);
    vtest::writeFile(d + "/a.txt", "a");
    EXPECT_EQ(caseSensitivePath(d + "/A.TXT"), d + "/a.txt");
    EXPECT_EQ(caseSensitivePath(d + "/Other.txt"), d + "/Other.txt");

    vtest::writeFile(d + "/OTHER.txt", "o");  // made by another writer
    EXPECT_EQ(caseSensitivePath(d + "/Other.txt"), d + "/OTHER.txt");
    vtest::writeFile(d + "/OTHER.TXT", "o");  // an earlier spelling by bytes
    EXPECT_EQ(caseSensitivePath(d + "/Other.txt"), d + "/OTHER.TXT");
    std::filesystem::remove(d + "/OTHER.TXT");
    std::filesystem::remove(d + "/OTHER.txt");
    EXPECT_EQ(caseSensitivePath(d + "/Other.txt"), d + "/Other.txt");

    // Names this server makes itself join the kept ones.
    for (int i = 0; i < 50; ++i) {
        const std::string made = d + "/new" + std::to_string(i) + ".txt";
        ASSERT_EQ(caseSensitivePath(made), made);
        ASSERT_TRUE(folderNamesCurrent(made));
        vtest::writeFile(made, "");
        enteredName(made);
        EXPECT_EQ(caseSensitivePath(d + "/NEW" + std::to_string(i) + ".TXT"), made);
    }
    vtest::writeFile(d + "/Zed.txt", "z");  // another writer right after the server's own change
    EXPECT_FALSE(folderNamesCurrent(d + "/x.txt")) << "a change the server did not make is not entered";
    EXPECT_EQ(caseSensitivePath(d + "/zed.TXT"), d + "/Zed.txt");

    // Another folder put in the place of the first.
    std::filesystem::rename(d, dir.str() + "/F.old");
    std::filesystem::create_directory(d);
    vtest::writeFile(d + "/other.TXT", "o");
    EXPECT_EQ(caseSensitivePath(d + "/a.txt"), d + "/a.txt");
    EXPECT_EQ(caseSensitivePath(d + "/Other.txt"), d + "/other.TXT");
    std::filesystem::remove_all(d);
    EXPECT_EQ(caseSensitivePath(d + "/Other.txt"), d + "/Other.txt") << "the folder is gone";
}

// Users at work in many folders at once, or a client filling many folders in
// turn, do not push each other's folders out of the kept names.
TEST(CaseSensitivePath, KeepsTheNamesOfManyFoldersInTurn) {
    vtest::TempDir dir;
    std::vector<std::string> folders;
    for (int i = 0; i < 200; ++i) {
        folders.push_back(dir.str() + "/F" + std::to_string(i));
        std::filesystem::create_directory(folders.back());
    }
    for (const std::string& f : folders) EXPECT_EQ(caseSensitivePath(f + "/x.txt"), f + "/x.txt");
    for (const std::string& f : folders) EXPECT_TRUE(folderNamesCurrent(f + "/x.txt")) << f;
}

TEST(NoEntry, Targets) {
    auto n = newNoEntry(10);
    EXPECT_EQ(n->gracePeriod, 10);
    EXPECT_FALSE(n->isNoEntryFile("a.exe").matched);
    n->addTarget("EXE", true);
    n->addTarget("Gz", false);
    n->addTarget("exe", false);  // equal in lower case: replaces
    n->addTarget(".bat", true);  // with a dot it never matches
    EXPECT_EQ(n->targets.size(), 3u);
    struct Case {
        const char* path;
        bool matched;
        bool notify;
    } cases[] = {
        {"/x/Setup.EXE", true, false}, {"archive.tar.gz", true, false}, {"x.bat", false, false},
        {"gz", false, false},          {"x.", false, false},            {"a.exe/b", false, false},
    };
    for (const Case& c : cases) {
        auto m = n->isNoEntryFile(c.path);
        EXPECT_EQ(m.matched, c.matched) << c.path;
        EXPECT_EQ(m.notify, c.notify) << c.path;
    }
}

}  // namespace
}  // namespace vorn
