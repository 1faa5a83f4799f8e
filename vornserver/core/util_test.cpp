#include "vornserver/core/util.h"

#include <gtest/gtest.h>

#include <filesystem>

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
