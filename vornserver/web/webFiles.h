#pragma once
// What the web routes share about server paths from requests: confinement
// under the storage root, the one form of system error texts and the UTC time
// text of listings.

#include <sys/stat.h>

#include <ctime>
#include <optional>
#include <string>

namespace vorn {

// The clean form of a server path a request names; none when it lies outside
// the storage root or leads out of it through a link (answered as missing).
std::optional<std::string> webServerPath(const std::string& path);

// The status of the server path a request names, following links that stay
// inside the storage root; none with the errno in `err` (ENOENT for a path
// that is refused).
std::optional<struct stat> webStat(const std::string& path, int& err);

// A system error on a requested path: "<path>: <the system's text>".
std::string systemErrorText(const std::string& path, int err);

// "%04d/%02d/%02d %02d:%02d:%02d" in UTC.
std::string webTimeText(std::time_t t);

}  // namespace vorn
