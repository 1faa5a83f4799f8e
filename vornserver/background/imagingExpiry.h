#pragma once
// The small appliance's imaging clean-up: images stored in the users' private
// folders stay `imaging` `keep_duration` hours, and the nightly sweep removes
// the empty folders below the imaging incoming path.
//
// Walks never enter a symbolic link: a link is an entry like a file, judged by
// its own time and removed as a link.

#include <stop_token>
#include <string>
#include <vector>

#include "vesk/base/error.h"

namespace vorn {

// Minutes between two expiry passes.
inline constexpr int imageExpiryPassMinutes = 30;

// The private folders one expiry pass walks: `service_path`/.private/<user>
// for every `ui_userid` of user_info. An ID that is not one path element
// (empty, ".", "..", holding "/") or whose folder would lead out of
// `service_path`/.private is skipped with a warning. A failed read of
// user_info is raised through checkErr.
std::vector<std::string> imageExpiryFolders();

// The expiry loop: a pass at once, then one every 30 minutes (waits through
// vesk::Clock); each pass starts one walk task per private folder and does not
// wait for them, so a walk that outlasts 30 minutes gets a second one beside
// it. A pass that cannot read user_info is logged as critical and the loop
// goes on. Returns when `stop` is requested, after every walk has ended.
void removeExpiredImages(std::stop_token stop = {});

// One walk: below `basePath` removes every entry older than `keep_duration`
// hours (by the clock in use and the entry's modification time) and every
// folder the walk leaves empty, sub-folders first. `basePath` itself stays.
// `basePath` lies under `service_path` and is reached from there with no link
// followed, and every entry below it relative to its folder, so a folder made
// a link since the pass judged it leads the walk nowhere.
// A folder that cannot be listed is logged as an error and left; a removal
// that fails is logged as a warning (an expired folder that still holds
// younger entries is kept without one).
void removeExpiredImagesInPath(const std::string& basePath);

// The empty folders found by one sweep, in the order found.
struct iPaths {
    std::vector<std::string> ipaths;

    // Collects the empty folders below `basePath` deeper than the users' own
    // incoming folders (depth 1), which the delivering service needs and so
    // stay. A folder whose only content is empty folders is not empty yet: it
    // goes a night after them. Returns the error of the first folder that
    // cannot be listed, where collecting stops.
    vesk::Error checkCleansingImagingIPath(const std::string& basePath, int depth);
};

// The nightly sweep of `imaging` `incoming_path`: what was collected is
// removed, also when collecting stopped early (logged as a warning).
void cleansingImagingIPaths();

}  // namespace vorn
