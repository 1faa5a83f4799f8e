#include "vornserver/files/listingFilter.h"

#include "vornserver/files/folder_testing.h"

namespace vorn {
namespace {

TEST(ListingNameMatch, Table) {
    const struct {
        const char *pattern, *name;
        bool want;
    } cases[] = {
        {"*", "anything.doc", true},
        {"*", ".hidden", true},
        {"*.*", "a.txt", true},
        {"*.*", "README", false},
        {"README.TXT", "readme.txt", true},  // equal without regard to case
        {"*.TXT", "a.txt", false},           // the pattern itself minds case
        {"*.TXT", "A.TXT", true},
        {"ÄRGER.TXT", "ärger.txt", true},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"[a-c]at", "bat", true},
        {"[a-c]at", "dat", false},
        {"[xyz]", "y", true},
        {"[^a-c]at", "dat", true},  // "^" negates a class
        {"[^a-c]at", "bat", false},
        {"[!a]b", "!b", true},  // "!" does not
        {"[!a]b", "xb", false},
        {"^x", "^x", true},  // outside a class "^" is itself
        {"\\*", "*", true},  // "\" takes the next character as it is
        {"\\*", "a", false},
        {"a\\?", "a?", true},
        {"a\\?", "ab", false},
        {"[abc", "a", false},  // malformed: matches only by equality
        {"[abc", "[abc", true},
        {"[ABC", "[abc", true},
        {"abc\\", "abc\\", true},
        {"abc\\", "abcd", false},
        {"[]a]", "a", false},
    };
    for (const auto& c : cases) EXPECT_EQ(listingNameMatch(c.pattern, c.name), c.want) << c.pattern << " " << c.name;
}

using ListingFilterTest = foldertest::FolderTest;

TEST_F(ListingFilterTest, Table) {
    const struct {
        const char* name;
        bool showHidden;
        const char* userID;
        bool want;
    } cases[] = {
        {"a.txt", false, "u", true},
        {".hidden", false, "u", false},
        {".hidden", true, "u", true},
        {"System Volume Information", true, "u", false},
        {"$RECYCLE.BIN", true, "u", false},
        {"$Recycle.Bin", true, "u", true},  // compared exactly
        {"system volume information", true, "u", true},
        {"tool.exe", true, "u", false},  // a no-entry extension
        {"tool.exe.txt", true, "u", true},
        {"SECRET_hr", false, "u", true},   // admitted
        {"SECRET_hr", false, "v", false},  // not admitted
        {"SECRET_other", false, "v", true},  // not registered
    };
    for (const auto& c : cases) {
        common.VornServerInfo.ServerInfo.ShowHiddenFiles = c.showHidden;
        EXPECT_EQ(isListed(serverPath(""), "*", c.name, "A", c.userID), c.want) << c.name << " " << c.userID;
    }
    // The pattern comes first.
    EXPECT_FALSE(isListed(serverPath(""), "*.doc", "a.txt", "A", "u"));
}

}  // namespace
}  // namespace vorn
