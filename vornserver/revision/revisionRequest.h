#pragma once
// The steps every revision transaction takes before its own work: the path
// given, a revision folder configured, the path inside the storage and open to
// the user.

#include <optional>
#include <string>

#include "vesk/util/path.h"

namespace vorn {

class session;
class sessionbase;

// The server path `clientPath` names (the storage root joined with it, letter
// case as given), or nothing when `t` has already answered: "Invalid request"
// for an empty path or one leading out of the storage, "The revision path
// doesn't provided" without a revision folder (an error for the dated copy of
// R905, `copyForm`, a warning otherwise), "The path can't be accessed by the
// user" for a secret folder the user is not admitted to.
std::optional<std::string> revisionServerPath(sessionbase& t, session& s, const std::string& clientPath,
                                              bool copyForm = false);

// A path a revision request reads or writes: as named (what the rows are
// keyed by and the logs name) and held where the decision judged it.
struct revisionTarget {
    std::string path;
    // The file itself (its last link followed) in its folder, or with
    // `beside` the folder the named entry lies in; invalid when that folder
    // is missing, so the work fails as on a missing file.
    vesk::HeldPath held;
};

// revisionServerPath of a request that touches the file or its folder: the
// path judged once and held where it was judged, so that nothing is looked
// up by name after the decision. `beside` (R905's copy beside the file): the
// folder of the entry as named is held, and judged as well. A folder that
// lies elsewhere by the time it is held answers "The path can't be accessed
// by the user" too.
std::optional<revisionTarget> revisionHeldPath(sessionbase& t, session& s, const std::string& clientPath,
                                               bool copyForm = false, bool beside = false);

}  // namespace vorn
