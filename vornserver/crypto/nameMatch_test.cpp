/*
 * Runs nameMatch over a table of patterns and names, from plain wildcards through classes and
 * escapes to malformed patterns.
 */
#include "vornserver/crypto/nameMatch.h"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(NameMatch, ShellStyleTable) {
    struct Case {
        const char* pattern;
        const char* name;
        bool want;
    };
    const Case cases[] = {
        {"*", "anything.txt", true},
        {"*", "", true},
        {"*.doc", "report.doc", true},
        {"*.doc", "report.docx", false},
        {"*.doc", ".doc", true},
        {"a*b*c", "abc", true},
        {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false},
        {"a*/b", "a/b", true},
        {"a*b", "a/b", false},
        {"?", "a", true},
        {"?", "", false},
        {"?", "/", false},
        {"??.txt", "ab.txt", true},
        {"?.txt", "한.txt", true},  // one character of several bytes
        {"[abc].txt", "b.txt", true},
        {"[abc].txt", "d.txt", false},
        {"[a-c]x", "cx", true},
        {"[^a-c]x", "cx", false},
        {"[^a-c]x", "dx", true},
        {"[!a]x", "!x", true},  // "!" is no negation here
        {"[!a]x", "bx", false},
        {"[\\]]", "]", true},
        {"[\\-]", "-", true},
        {"\\*", "*", true},
        {"\\*", "a", false},
        {"\\[x", "[x", true},
        {"a]b", "a]b", true},
        {"[가-힣]", "한", true},
        // Malformed patterns match nothing, not even a name they would match.
        {"[", "[", false},
        {"[]", "]", false},
        {"[]a]", "a", false},
        {"[-a]", "-", false},
        {"[a-]", "a", false},
        {"[a", "a", false},
        {"x\\", "x", false},
        {"*[", "anything", false},
        {"[^]", "x", false},
    };
    // EXPECT lets the loop go on after a failure, and the pattern and name in the message tell
    // which row it was.
    for (const Case& c : cases) EXPECT_EQ(nameMatch(c.pattern, c.name), c.want) << c.pattern << " " << c.name;
}

}  // namespace
}  // namespace vorn
