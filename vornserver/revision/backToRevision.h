#pragma once
// Rolling a file back to one of its revisions, its current content saved first.

#include <string>

#include "vesk/util/path.h"

namespace vorn {

// The revision that now holds the content the file had before (1 or more); 0
// when that content could not be saved (the file is untouched); -1 when the
// file is locked or the roll-back failed. The file is never left missing: the
// revision is copied to a temporary sibling that is then renamed over it, so a
// failure keeps the current content in place (and saved as the returned
// revision). The restored file takes the revision file's modification time.
// The file is read and replaced where `held` holds it (the request judged it
// there); `physicalPath` is its path as named, which the rows are keyed by.
int backToRevision(const std::string& userID, const vesk::HeldPath& held, const std::string& physicalPath, int seq);

}  // namespace vorn
