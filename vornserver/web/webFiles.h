#pragma once
// What the web routes share about server paths from requests: confinement
// under the storage root, the access decision every such path then takes for
// the browser's user (the one the wire takes), the one form of system error
// texts and the UTC time text of listings.

#include <sys/stat.h>

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/base/error.h"
#include "vesk/util/path.h"
#include "vornserver/storage/pathAccess.h"

namespace vorn {

class webSession;

// The clean form of a server path a request names; none when it lies outside
// the storage root or leads out of it through a link (answered as missing).
std::optional<std::string> webServerPath(const std::string& path);

// Whom a web session's paths are judged for: its user, in the organisation
// the user belonged to at his login (as the wire judges). None for a super
// login, which keeps the rights of the server's own command line.
std::optional<pathUser> webPathUser(const webSession& ws);

// A server path a request names, confined and judged for the session's user.
// The judgement is taken where the entry's folder, held by its descriptor,
// really lies; a route acts through `held` (never by the path again), so
// what it touches is what was judged.
struct webJudged {
    std::optional<std::string> path;  // the clean path; none when it lies outside the storage root
    pathRefusal why = pathRefusal::none;
    std::optional<vesk::HeldPath> held;  // none when the entry's folder is missing or leads through a link now
    bool admitted() const { return path.has_value() && why == pathRefusal::none; }
    // Admitted, and its folder held: what a route that acts on an existing entry needs.
    bool reachable() const { return admitted() && held.has_value(); }
};
webJudged webJudge(const webSession& ws, const std::string& path, pathUse use);
// The same for a route that has looked up the session's user already (webPathUser).
webJudged webJudge(const std::optional<pathUser>& who, const std::string& path, pathUse use);

// Whether the user of `who` (none: a super login) may see the entry `name`
// of the server folder `folder`, whose own status (lstat) is `own`: listings
// and trees leave out the others. One resolver serves a whole listing, so its
// folders are walked once, not once per entry.
bool webShows(const std::optional<pathUser>& who, vesk::PathResolver& resolver, const std::string& folder,
              std::string_view name, const struct stat& own);

// The status of the server path a request names for reading, following links
// that stay inside the storage root; none with the errno in `err` (ENOENT for
// a path that is refused, or that the user may not access).
std::optional<struct stat> webStat(const webSession& ws, const std::string& path, int& err);

// A system error on a requested path: "<path>: <the system's text>".
std::string systemErrorText(const std::string& path, int err);

// "%04d/%02d/%02d %02d:%02d:%02d" in UTC.
std::string webTimeText(std::time_t t);
// The same text appended to `out`, without the C library's time lock for the
// years 1970 to 9999: for listings, which write one an entry.
void appendWebTime(std::string& out, std::time_t t);

}  // namespace vorn
