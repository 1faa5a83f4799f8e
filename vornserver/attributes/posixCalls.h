#pragma once
// The system calls behind the POSIX-style requests. Each takes the entry a
// request judged and returns the call's own result: 0 on success, -1 on failure (the error
// number is not passed on).

#include <cstdint>
#include <string>
#include <string_view>

#include "vesk/base/error.h"
#include "vesk/base/fd.h"
#include "vesk/util/path.h"

namespace vorn {

// The server path of a POSIX-style or attribute request with its resolved form
// (serverPathsOf), from one walk that holds the entry's folder for
// heldPosixPath: an empty client path is refused like one that climbs out of
// the storage root (invalidRequestText); the letter case is taken as sent.
vesk::Result<vesk::ConfinedPath> posixPath(std::string_view clientPath);

// Each acts on the entry held where its request was judged (vesk::HoldJudged),
// through a descriptor of the entry itself: a link put in its place is not
// followed.
int setAccess(const vesk::HeldPath& file, int mode);
int setChmod(const vesk::HeldPath& file, uint32_t mode);
int setChown(const vesk::HeldPath& file, int32_t owner, int32_t group);
// Opens the file for reading and writing (so a folder, or a file the server
// may not write, gives -1) and sets both times on the descriptor; UTIME_NOW
// and UTIME_OMIT in the nanosecond fields act as futimens defines.
int setUtimens(const vesk::HeldPath& file, long lastAccessSec, long lastAccessNsec, long lastModifySec,
               long lastModifyNsec);
// The entry a posixPath answer names, held where its resolved form was
// judged (through the folder its walk opened, which it takes); an invalid
// hold (every setter gives -1) when it moved since.
vesk::HeldPath heldPosixPath(vesk::ConfinedPath& judged);
// The held entry opened for the extended-attribute calls (fgetxattr and its
// kin): read-only, without waiting on a FIFO, never through a link put in its
// place. Invalid, with errno set, when it cannot be opened.
vesk::UniqueFd xattrTarget(const vesk::HeldPath& file);

}  // namespace vorn
