#pragma once
// The no-entry rule set: extensions whose saved files are removed after a
// grace period. Made from the `no_entry` section when the configuration is
// checked; the remover that acts on it belongs to data protection.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace vorn {

class noentry {
public:
    explicit noentry(int64_t gracePeriod) : gracePeriod(gracePeriod) {}

    // Stores the lower-cased extension with its notify flag, replacing an equal key.
    void addTarget(std::string_view ext, bool notify);

    struct match {
        bool matched = false;
        bool notify = false;
    };
    // Judges the text after the last "." of `path` (a path or a name); no "."
    // means no match.
    match isNoEntryFile(std::string_view path) const;

    int64_t gracePeriod;                  // seconds a saved banned file is left
    std::map<std::string, bool> targets;  // lower-case extension -> notify
};

std::shared_ptr<noentry> newNoEntry(int64_t gracePeriod);

}  // namespace vorn
