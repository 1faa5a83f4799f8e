#pragma once
// Two entries of the storage swapped with each other (renameat2 with
// RENAME_EXCHANGE) as fast as it goes, on a thread of its own, while a test's
// requests work on a path through one of them: typically a folder of the
// user's own and a link to a folder he may not enter. Each request meets the
// one or the other, or the swap in the middle of its work.

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace vtest {

class FolderFlipper {
public:
    // Nothing is swapped before start().
    FolderFlipper(std::filesystem::path a, std::filesystem::path b) : a_(std::move(a)), b_(std::move(b)) {}
    // Stops, and leaves both where they began.
    ~FolderFlipper() { stop(); }
    FolderFlipper(const FolderFlipper&) = delete;
    FolderFlipper& operator=(const FolderFlipper&) = delete;

    void start() {
        thread_ = std::thread([this] {
            while (!stopping_) {
                if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) ++swaps_;
            }
        });
    }
    void stop() {
        stopping_ = true;
        if (!thread_.joinable()) return;
        thread_.join();
        if (swaps_ % 2 != 0 && ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) {
            ++swaps_;
        }
    }
    // How many swaps were made so far.
    int swaps() const { return swaps_; }

private:
    std::filesystem::path a_, b_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> swaps_{0};
    std::thread thread_;
};

}  // namespace vtest
