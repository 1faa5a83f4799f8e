#pragma once
// Shell-style matching of a file name against a pattern, as the offline tool
// takes it on its command line.

#include <string_view>

namespace vorn {

// Whether the whole `name` matches `pattern`: "*" matches any run of
// characters other than "/", "?" one such character, "[...]" one character
// of a class (ranges "a-z", negated by "^" right after "["), and "\" takes
// the next character literally. Characters are code points of UTF-8. A
// malformed pattern (an unclosed or empty class, a "-" or "]" where a class
// member is due, a trailing "\") matches no name.
bool nameMatch(std::string_view pattern, std::string_view name);

}  // namespace vorn
