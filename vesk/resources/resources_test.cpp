/*
 * Checks the text look-ups from file to filled message: the fixture writes a small resource file
 * into its own temporary folder and loads it, then each test picks a language and compares what
 * Get, String, Fill and Sprintf give back. The loaded table and the language belong to the process
 * and outlive a test, so SetUp renews both before each fixture test. The last test goes without
 * the fixture: it loads conf/resource.xml from the source tree and resets the language itself.
 */
#include "vesk/resources/resources.h"

#include <gtest/gtest.h>

#include "testing/tempdir.h"

namespace {

namespace res = vesk::resources;

class ResourcesTest : public ::testing::Test {
protected:
    void SetUp() override {
        res::SetLanguage(0);
        // The sample covers a repeated key, an empty translation, a local text with one
        // placeholder more than its English text, and an element of another name that must not
        // become an entry.
        vtest::writeFile(file_, R"(<?xml version="1.0" encoding="UTF-8"?>
<resource>
  <string eng="Hello." kor="안녕하세요."/>
  <string eng="The file '%s' has been blocked to save by policy." kor="'%s' 파일 차단"/>
  <string eng="Twice" kor="처음"/>
  <string eng="Twice" kor="나중"/>
  <string eng="Empty" kor=""/>
  <string eng="Broken '%s'" kor="깨짐 '%s' %d"/>
  <other eng="Ignored" kor="무시"/>
</resource>
)");
        // An Error is true when it holds a failure, so ASSERT_FALSE means "loaded".
        ASSERT_FALSE(res::Load(file_.string()));
    }
    void TearDown() override { res::SetLanguage(0); }

    vtest::TempDir dir_;
    // Built from dir_, so it must stay declared after it: members are initialised in declaration
    // order.
    std::filesystem::path file_ = dir_ / "resource.xml";
};

TEST_F(ResourcesTest, LookUps) {
    struct Case {
        int language;
        std::string eng;
        std::string local;
        std::string error;
    };
    // "Twice" gives its later entry, and an empty `kor` counts as found, without an error. With
    // language 0 a listed text fails on the language but an unlisted one on the missing entry,
    // because Get searches the table first. English answers before that search, so even "Missing"
    // succeeds.
    const Case cases[] = {
        {res::LangKorean, "Hello.", "안녕하세요.", ""},
        {res::LangKorean, "Twice", "나중", ""},
        {res::LangKorean, "Empty", "", ""},
        {res::LangKorean, "hello.", "", "There is no string resource for 'hello.'"},
        {res::LangKorean, "Ignored", "", "There is no string resource for 'Ignored'"},
        {0, "Hello.", "", "There is no default language"},
        {0, "Missing", "", "There is no string resource for 'Missing'"},
        {res::LangEnglish, "Hello.", "Hello.", ""},
        {res::LangEnglish, "Missing", "Missing", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.eng + " in " + std::to_string(c.language));
        res::SetLanguage(c.language);
        vesk::Result<std::string> got = res::Get(c.eng);
        EXPECT_EQ(got.value, c.local);
        EXPECT_EQ(got.err.text(), c.error);
        EXPECT_EQ(static_cast<bool>(got.err), !c.error.empty());
        res::StringResource s = res::String(c.eng);
        EXPECT_EQ(s.English, c.eng);
        EXPECT_EQ(s.Local, c.local);
        EXPECT_EQ(s.Err, got.err);
    }
}

// Load decodes into a local record and replaces the table only after success, so neither failure
// may disturb the entries from SetUp.
TEST_F(ResourcesTest, FailedLoadKeepsTheTable) {
    res::SetLanguage(res::LangKorean);
    const std::string missing = (dir_ / "missing.xml").string();
    EXPECT_EQ(res::Load(missing).text(), "Can't open the file '" + missing + "'");
    vtest::writeFile(dir_ / "broken.xml", "<resource><string eng=\"x\"");
    EXPECT_EQ(res::Load((dir_ / "broken.xml").string()).text(),
              "The " + (dir_ / "broken.xml").string() +
                  " has somethine wrong. XML syntax error on line 1: unclosed token");
    EXPECT_EQ(res::Get("Hello.").value, "안녕하세요.");
}

TEST_F(ResourcesTest, AnotherRootGivesNoEntries) {
    vtest::writeFile(dir_ / "other.xml", R"(<strings><string eng="Hello." kor="x"/></strings>)");
    // A well-formed file with another root is no error: it replaces the table with an empty one,
    // so "Hello." from SetUp is gone.
    ASSERT_FALSE(res::Load((dir_ / "other.xml").string()));
    res::SetLanguage(res::LangKorean);
    EXPECT_EQ(res::Get("Hello.").err.text(), "There is no string resource for 'Hello.'");
}

TEST_F(ResourcesTest, FillingTexts) {
    res::SetLanguage(res::LangKorean);
    res::StringResource blocked =
        res::String("The file '%s' has been blocked to save by policy.").Fill("/T1/a.exe");
    EXPECT_FALSE(blocked.Err);
    EXPECT_EQ(blocked.English, "The file '/T1/a.exe' has been blocked to save by policy.");
    EXPECT_EQ(blocked.Local, "'/T1/a.exe' 파일 차단");

    // A local text asking for more values than given is dropped, not misused.
    res::StringResource broken = res::String("Broken '%s'").Fill("x");
    EXPECT_EQ(broken.English, "Broken 'x'");
    EXPECT_EQ(broken.Local, "");
    EXPECT_TRUE(broken.Err);

    // A failed look-up keeps its error; the English text is still filled.
    res::StringResource missing = res::String("Gone '%s'").Fill("y");
    EXPECT_EQ(missing.English, "Gone 'y'");
    // The doubled quote at the end is one from the key and one from the message around it.
    EXPECT_EQ(missing.Err.text(), "There is no string resource for 'Gone '%s''");

    // One value for three placeholders: the width check finds nothing to refuse, so the error
    // comes from the formatting itself and the text returns unfilled.
    vesk::Result<std::string> bad = res::Sprintf("%s %s %n", "a");
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(bad.value, "%s %s %n");
    EXPECT_EQ(res::Sprintf("%d%%", 5).value, "5%");

    // A width or precision that would make one message cost any amount of
    // memory leaves the text unfilled; a reasonable one is kept.
    for (const char* huge : {"a %058283011s", "a %.99999s", "a %*s", "a %-.*s", "a % 01025d"}) {
        // In "%058283011s" the leading 0 is skipped as a flag and reading stops at 5828, the first
        // value over 1024. In "% 01025d" the space and the 0 are flags, leaving 1025, one over the
        // limit.
        vesk::Result<std::string> oversized = res::Sprintf(huge, "v");
        EXPECT_FALSE(oversized.ok()) << huge;
        EXPECT_EQ(oversized.value, huge);
    }
    // "%5s" pads to five characters; "%-3.1s" cuts "wx" to "w" and pads it on the right to three.
    // "%%" is skipped as a pair, so the 99999 after it is plain text.
    EXPECT_EQ(res::Sprintf("[%5s|%-3.1s|%%99999s]", "v", "wx").value, "[    v|w  |%99999s]");
    // The limit itself is still accepted.
    EXPECT_EQ(res::Sprintf("%1024d", 1).value.size(), 1024u);
}

TEST(ResourceFile, SampleHoldsEveryLookedUpMessage) {
    ASSERT_FALSE(res::Load(std::string(VORN_SOURCE_DIR) + "/conf/resource.xml"));
    res::SetLanguage(res::LangKorean);
    for (const char* eng : {"This client version no more uses with current service server.",
                            "The file '%s' has been blocked to save by policy.",
                            "The collecting files has been stopped because of not enough space."}) {
        SCOPED_TRACE(eng);
        // Each text gets one value, though only the second has a placeholder in English: a surplus
        // value is ignored, while a translation asking for two would fail here.
        res::StringResource s = res::String(eng).Fill("v");
        EXPECT_FALSE(s.Err) << s.Err.text();
        EXPECT_FALSE(s.Local.empty());
    }
    res::SetLanguage(0);
}

}  // namespace
