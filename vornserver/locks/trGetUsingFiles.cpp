#include "vornserver/locks/trGetUsingFiles.h"

#include <cstdint>
#include <limits>

#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"
#include "vornserver/protocol/var.h"
#include "vornserver/storage/secretFolder.h"
#include "vornserver/storage/storagePath.h"

namespace vorn {

void trGetUsingFiles::setVars() {
    sessionbase::setVars();
    res.insert(res.end(), {&count, &files});
}

bool trGetUsingFiles::process(session& s) {
    // Files inside a secret folder the user is kept out of are not shown, as
    // in the lock list.
    std::vector<std::string> using_;
    for (std::string& full : getUsingFiles(s.userID)) {
        if (isAccessiblePathEx(s.orgID, s.userID, full)) using_.push_back(std::move(full));
    }
    std::string joined;
    for (const std::string& full : using_) {
        if (!joined.empty()) joined += '|';
        joined += clientPathOf(full);
    }
    // A list cut to fit the 16-bit fields would claim fewer files in use than
    // there are.
    if (using_.size() > static_cast<size_t>(std::numeric_limits<int16_t>::max()) || joined.size() > maxVarTextSize) {
        return failWarn(s, "Too many files in use to list: %d files", static_cast<int64_t>(using_.size()));
    }
    count.v = static_cast<int16_t>(using_.size());
    files.v = std::move(joined);
    return succeed();
}

}  // namespace vorn
