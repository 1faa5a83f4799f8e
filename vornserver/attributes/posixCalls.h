#pragma once
// The system calls behind the POSIX-style requests. Each takes a server path
// and returns the call's own result: 0 on success, -1 on failure (the error
// number is not passed on).

#include <cstdint>
#include <string>
#include <string_view>

#include "vesk/base/error.h"
#include "vesk/util/path.h"

namespace vorn {

// The server path of a POSIX-style or attribute request with its resolved form
// (serverPathsOf), from one walk: an empty client path is refused like one that
// climbs out of the storage root (invalidRequestText); the letter case is
// taken as sent.
vesk::Result<vesk::ConfinedPath> posixPath(std::string_view clientPath);

int setAccess(const std::string& path, int mode);
int setChmod(const std::string& path, uint32_t mode);
int setChown(const std::string& path, int32_t owner, int32_t group);
// Opens the path for reading and writing (so a folder, or a file the server
// may not write, gives -1) and sets both times on the descriptor; UTIME_NOW
// and UTIME_OMIT in the nanosecond fields act as futimens defines.
int setUtimens(const std::string& path, long lastAccessSec, long lastAccessNsec, long lastModifySec,
               long lastModifyNsec);

}  // namespace vorn
