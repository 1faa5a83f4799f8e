#pragma once
// Tests of the file operations that feed the search index: a stand-in for the
// index, which is built elsewhere, that records what it is fed.

#include <mutex>
#include <string>
#include <vector>

#include "vornserver/background/fileSearch.h"

namespace vorn {

struct IndexRecorder : fileSearch {
    std::mutex sync;
    std::vector<std::string> indexed;  // under sync
    void fileIndexing(const std::string& path) override {
        std::lock_guard lock(sync);
        indexed.push_back(path);
    }
};

}  // namespace vorn
