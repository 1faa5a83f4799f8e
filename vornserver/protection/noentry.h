#pragma once
// The no-entry rule set: extensions whose saved files are removed after a
// grace period. Made from the `no_entry` section when the configuration is
// checked; a close records a saved file of a banned type in `no_entry_file`,
// and the remover task deletes what has outstayed the grace period.

#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace vorn {

// Seconds between two passes of the remover.
inline constexpr int noEntryPassSeconds = 60;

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

    // Records the saved file (a physical path, in the form its open judged
    // it) for removal. A file recorded
    // already keeps its first record; a path whose hash another recorded path
    // holds is not recorded (a warning). A database failure is raised through
    // checkErr.
    void addNoEntryFile(const std::string& userID, const std::string& path) const;

    // One pass of the remover: every file recorded longer ago than the grace
    // period is removed (a file, or an empty folder; a link as a link), an
    // "RM" action logged and its row dropped, whatever the removal did. A row
    // whose path leads out of the storage root, or whose folder is no longer
    // where it was recorded (a folder on the way turned into a link, or
    // moved), is dropped and its path left alone. A database failure is
    // raised through checkErr.
    void removeExpiredFiles() const;

    // The remover task: a pass at once, then one every 60 seconds (waits
    // through vesk::Clock) until `stop` is requested. A failed pass is logged
    // as critical and the next one runs as usual.
    void doExecute(std::stop_token stop = {}) const;

    int64_t gracePeriod;                  // seconds a saved banned file is left
    std::map<std::string, bool> targets;  // lower-case extension -> notify
};

std::shared_ptr<noentry> newNoEntry(int64_t gracePeriod);

}  // namespace vorn
