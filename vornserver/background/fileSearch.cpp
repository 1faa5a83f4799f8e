/*
 * Lets file operations feed the search index while real-time indexing is on; both functions read
 * that setting afresh at each call.
 */
#include "vornserver/background/fileSearch.h"

#include "vornserver/core/common.h"

namespace vorn {

void fileSearch::renameFile(const std::string& /*sourcePath*/, const std::string& destPath) {
    if (common.VornServerInfo.IndexingInfo.RealtimeUpdate) fileIndexing(destPath);
}

fileSearch* realtimeSearch() {
    if (!common.VornServerInfo.IndexingInfo.RealtimeUpdate) return nullptr;
    return common.search.get();
}

}  // namespace vorn
