#pragma once
// The steps every revision transaction takes before its own work: the path
// given, a revision folder configured, the path inside the storage and open to
// the user.

#include <optional>
#include <string>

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

}  // namespace vorn
