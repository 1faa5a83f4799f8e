#pragma once
// The file-name search index as the file operations feed it: one file added,
// and a rename. The index itself (its tables, the nightly run and the ranked
// search) is a subclass that start-up puts into `common.search`; without one
// the file operations feed nothing.

#include <string>

namespace vorn {

class fileSearch {
public:
    virtual ~fileSearch() = default;

    // Adds one file to the index. Paths inside ".trash", names that are no
    // indexing target (unless all files are indexed) and files indexed already
    // are left out by the index; the outcome is not reported.
    virtual void fileIndexing(const std::string& path) = 0;

    // A file was renamed: with real-time indexing on (`realtime_update` of the
    // `indexing` section) the new path is indexed; nothing else.
    void renameFile(const std::string& sourcePath, const std::string& destPath);
};

// The index of `common.search` when one is in use and real-time indexing is
// on, else null: what a file operation that made a file should feed.
fileSearch* realtimeSearch();

}  // namespace vorn
