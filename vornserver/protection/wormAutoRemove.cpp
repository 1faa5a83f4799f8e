/*
 * Runs a background loop that deletes aged entries from the storage root once a day. Each cycle
 * reads the schedule from the database again and compares it with local time; on a match the
 * preserve days and the root go to the removal function, which vets the path and starts a
 * recursive walk. The date of the last run lives only in the loop's own stack frame, so nothing
 * about past runs outlasts the thread.
 */
#include "vornserver/protection/wormAutoRemove.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>

#include "vesk/base/clock.h"
#include "vesk/base/io.h"
#include "vesk/database/value.h"
#include "vesk/files/files.h"
#include "vesk/util/path.h"
#include "vornserver/background/entryAge.h"
#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"
#include "vornserver/protection/wendalSettings.h"

namespace vorn {
namespace {

constexpr auto entryPause = std::chrono::microseconds(10);

void walk(double keepDays, const std::string& basePath, bool isRoot) {
    // The configured root may be a link; nothing below it is entered through one.
    auto names = isRoot ? vesk::files::ReadNames(basePath) : vesk::files::ReadNamesNoFollow(basePath);
    // An unreadable folder is skipped without a log line; the caller's rmdir then fails if
    // anything is left in it.
    if (names.err) return;
    vesk::Clock& clock = vesk::Clock::current();
    const vesk::Clock::time_point now = clock.now();
    for (const std::string& name : names.value) {
        const std::string path = vesk::JoinPath(basePath, name);
        struct stat target {};
        struct stat own {};
        // A dangling link, or an entry gone meanwhile, is left as it is.
        if (::stat(path.c_str(), &target) == 0 && ::lstat(path.c_str(), &own) == 0) {
            // Taken before the contents go.
            const double ageDays = entryAgeHours(target, now) / 24;
            // The kind comes from lstat and the age from stat, so a link to a folder is not a
            // directory here and takes the unlink branch.
            if (S_ISDIR(own.st_mode)) {
                // The contents go first because rmdir refuses a folder that still holds anything.
                // Deleting them also renews the folder's modification time, hence the age fixed
                // beforehand.
                walk(keepDays, path, false);
                // Only an emptied folder goes; one holding younger entries stays silently.
                if (ageDays > keepDays && ::rmdir(path.c_str()) == 0) {
                    infolog.Printf("The directory '%s' has been removed. It passed the preserved days", path);
                }
            } else if (ageDays > keepDays) {
                if (::unlink(path.c_str()) != 0) {
                    warnlog.Printf("The file '%s' passed the preserved days but we can't remove it. %s", path,
                                   vesk::io::ErrnoText(errno));
                } else {
                    infolog.Printf("The file '%s' has been removed. It passed the preserved days", path);
                }
            }
        }
        (void)clock.sleepFor(entryPause);
    }
}

}  // namespace

vesk::Result<wormSchedule> readWormSchedule() {
    auto [rows, err] = common.db.Query("select name, value from global_props where name in (?, ?, ?)",
                                       wendalKeys::wormPreserveDays, wendalKeys::wormBatchHour,
                                       wendalKeys::wormBatchMinute);
    if (err) return {{}, err};
    wormSchedule s;
    while (rows.Next()) {
        const std::string name = rows.StringAt(0);
        const std::optional<int64_t> v = vesk::xsql::ParseInt64(rows.StringAt(1));
        // An unparsable value keeps its default: a minute of "x" stays -1, which leaves the whole
        // schedule unset.
        if (!v) continue;
        if (name == wendalKeys::wormPreserveDays) s.preserveDays = *v;
        if (name == wendalKeys::wormBatchHour) s.hour = *v;
        if (name == wendalKeys::wormBatchMinute) s.minute = *v;
    }
    return {s, {}};
}

void wendalWormAutoRemoveBatch(std::stop_token stop) {
    using std::chrono::seconds;
    vesk::Clock& clock = vesk::Clock::current();
    // Starting a day back makes the day of the month differ from today's, so a loop started on the
    // 10th holds the 9th and may still run on the 10th.
    std::tm lastRun = vesk::localTime(clock.now() - std::chrono::hours(24));
    for (;;) {
        auto schedule = readWormSchedule();
        if (schedule.err) {
            errlog.Printf("Can't read the WORM auto-removal settings. %s", schedule.err.text());
        }
        if (schedule.err || !schedule.value.set()) {
            if (!clock.sleepFor(seconds(wormUnsetSeconds), stop)) return;
            continue;
        }
        const std::tm now = vesk::localTime(clock.now());
        // Checks 20 seconds apart can hit the set minute three times, such as 02:00:00, 02:00:20
        // and 02:00:40; the day comparison lets only the first one through.
        if (now.tm_hour == schedule.value.hour && now.tm_min == schedule.value.minute &&
            lastRun.tm_mday != now.tm_mday) {
            infolog.Println("Start the batch to remove files passed the preserve days for Wendal WORM");
            wendalWormAutoRemove(schedule.value.preserveDays, common.VornServerInfo.ServerInfo.ServicePath);
            infolog.Println("Finished the batch to remove files for Wendal WORM");
            // `now` was taken before the walk, so a run that crosses midnight counts for the day
            // it began.
            lastRun = now;
        }
        if (!clock.sleepFor(seconds(wormCheckSeconds), stop)) return;
    }
}

void wendalWormAutoRemove(int64_t keepDays, const std::string& basePath) {
    // Cleaning before the comparison also catches spellings such as "//" or "/storage/..", which
    // reduce to "/".
    if (basePath.empty() || !basePath.starts_with("/") || vesk::CleanPath(basePath) == "/") {
        errlog.Printf("Can't remove the files passed the preserve days: the storage path '%s' can't be walked",
                      basePath);
        return;
    }
    walk(static_cast<double>(keepDays), vesk::CleanPath(basePath), true);
}

}  // namespace vorn
