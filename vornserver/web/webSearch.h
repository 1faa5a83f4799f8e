#pragma once
// How /searchFiles looks at its hits and keeps those its user may see.

#include <optional>
#include <string>

#include "vesk/util/path.h"
#include "vornserver/search/fileSearchIndex.h"
#include "vornserver/storage/pathAccess.h"

namespace vorn {

// Each hit is looked at in its folder opened from the held storage root with
// no link followed, and judged where it was looked at, as named and as it
// lies; a hit that is a link is judged where it leads from there. `who`: none
// for a super login. `resolver` (of `root`) must outlive both.
searchLook webSearchLook(vesk::PathResolver& resolver);
searchFilter webSearchFilter(const std::optional<pathUser>& who, vesk::PathResolver& resolver,
                             const std::string& root);

}  // namespace vorn
