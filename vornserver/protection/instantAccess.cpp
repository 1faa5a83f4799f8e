/*
 * Tracks which process may read which file for a short time, in two tables that change under one
 * lock: registrations by key, and the handles bound to them. A registration starts unbound, takes
 * one handle when the file is opened, and is unbound again at the close. The close also starts a
 * background task that removes the registration after a short wait unless a new handle was bound
 * meanwhile. Time is read through `vesk::Clock`, so tests can move it.
 */
#include "vornserver/protection/instantAccess.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "vesk/base/clock.h"
#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"

namespace vorn {
namespace {

// The comparison is strict: at exactly 3.0 s a registration is still fresh, at 3.1 s it is
// expired.
bool expired(const instantAccess& ia, vesk::Clock::time_point now) {
    return std::chrono::duration<double>(now - ia.created).count() > instantAccessWindowSeconds;
}

// The running snooze tasks. Made at the first close, after `common`, so it is
// destroyed before it: its end stops and joins every task, and no task
// outlives the registry.
class snoozeTasks {
public:
    void start(uint32_t processHash, std::string path) {
        std::lock_guard lock(sync_);
        // Finished tasks are cleared at each start, so the list doesn't grow with every close.
        reap();
        // The flag is shared by the thread and its list entry. The thread sets it as its last
        // step, which is how `reap` knows that a join won't have to wait.
        auto done = std::make_shared<std::atomic<bool>>(false);
        tasks_.push_back({std::jthread([processHash, path = std::move(path), done](std::stop_token stop) {
                              snoozeUnregisterInstantAccessMode(processHash, path, stop);
                              done->store(true);
                          }),
                          done});
    }

    void joinAll() {
        std::list<task> running;
        {
            std::lock_guard lock(sync_);
            // The list is taken out under the lock and joined without it, so `start` isn't held up
            // meanwhile. Tasks started after the swap are not waited for.
            running.swap(tasks_);
        }
        for (task& t : running) t.thread.join();
    }

private:
    struct task {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    // Joins the tasks that have finished (their join returns at once).
    void reap() {
        // The caller must hold `sync_`, as `start` does.
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = tasks_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex sync_;
    std::list<task> tasks_;  // a jthread's end requests stop and joins
};

snoozeTasks& snoozes() {
    static snoozeTasks tasks;
    return tasks;
}

}  // namespace

std::string instantAccessKey(uint32_t processHash, const std::string& path) {
    return fmt::format("{}:{}", processHash, path);
}

bool registerInstantAccessMode(uint32_t processHash, const std::string& path) {
    const std::string key = instantAccessKey(processHash, path);
    std::lock_guard lock(common.syncInstantAccessMode);
    if (common.instantAccessModeProcesses.contains(key)) {
        tracelog.Printf(
            "Error: Requested registering the instant access mode for the process %d and the file %s that has been "
            "failed because the same one exists already and the file handle also attached",
            processHash, path);
        return false;
    }
    const vesk::Clock::time_point now = vesk::Clock::current().now();
    // The sweep runs only when the registry is full; otherwise registering costs no pass over the
    // table. With 4096 entries, one bound and the rest expired, it leaves one and the new
    // registration fits.
    if (common.instantAccessModeProcesses.size() >= instantAccessLimit) {
        std::erase_if(common.instantAccessModeProcesses,
                      [now](const auto& entry) { return entry.second.handle == 0 && expired(entry.second, now); });
        if (common.instantAccessModeProcesses.size() >= instantAccessLimit) {
            warnlog.Printf("The instant access registry is full (%d registrations)", instantAccessLimit);
            return false;
        }
    }
    // A handle of 0 stands for "unbound" throughout, so a real handle must not be 0.
    common.instantAccessModeProcesses[key] = instantAccess{0, now};
    tracelog.Printf("Registered the instance access mode for the process %d and the file %s", processHash, path);
    return true;
}

bool isInstantAccessMode(uint32_t processHash, const std::string& path) {
    const std::string key = instantAccessKey(processHash, path);
    std::lock_guard lock(common.syncInstantAccessMode);
    auto it = common.instantAccessModeProcesses.find(key);
    if (it == common.instantAccessModeProcesses.end()) return false;
    // The age counts from the registration, not from the binding: an entry bound after 1 s is
    // expired at 3.1 s all the same.
    if (!expired(it->second, vesk::Clock::current().now())) return true;
    // The handle goes first, because it is read through `it`, which the next erase invalidates.
    common.instantAccessModeHandles.erase(it->second.handle);
    common.instantAccessModeProcesses.erase(it);
    return false;
}

bool setInstantAccessModeFileHandle(uint32_t processHash, const std::string& path, int64_t handle) {
    const std::string key = instantAccessKey(processHash, path);
    std::lock_guard lock(common.syncInstantAccessMode);
    auto it = common.instantAccessModeProcesses.find(key);
    if (it == common.instantAccessModeProcesses.end()) return false;
    // A registration holds one handle at a time; a second one is refused until the first is
    // unbound.
    if (it->second.handle != 0) {
        tracelog.Printf(
            "Error: The instant access (%d, %s) already binded with the file handle %d caused failed bind the file "
            "handle %d with",
            processHash, path, it->second.handle, handle);
        return false;
    }
    // Both tables change under the same lock, so a handle is never seen in one and not in the
    // other.
    it->second.handle = handle;
    common.instantAccessModeHandles.insert(handle);
    tracelog.Printf("The instant access (%d, %s) binded with the file handle %d", processHash, path, handle);
    return true;
}

bool isInstantAccessModeFileHandle(int64_t handle) {
    std::lock_guard lock(common.syncInstantAccessMode);
    return common.instantAccessModeHandles.contains(handle);
}

void unregisterInstantAccessMode(uint32_t processHash, const std::string& path) {
    {
        std::lock_guard lock(common.syncInstantAccessMode);
        auto it = common.instantAccessModeProcesses.find(instantAccessKey(processHash, path));
        if (it == common.instantAccessModeProcesses.end()) return;
        common.instantAccessModeHandles.erase(it->second.handle);
        // The entry itself stays for the snooze, so that the process can open the file again
        // without a new registration.
        it->second.handle = 0;
    }
    snoozes().start(processHash, path);
}

void snoozeUnregisterInstantAccessMode(uint32_t processHash, const std::string& path, std::stop_token stop) {
    // The wait is done without the lock; a stop request makes it return false, and the registry is
    // left alone.
    if (!vesk::Clock::current().sleepFor(std::chrono::milliseconds(instantAccessSnoozeMilliseconds), stop)) return;
    std::lock_guard lock(common.syncInstantAccessMode);
    auto it = common.instantAccessModeProcesses.find(instantAccessKey(processHash, path));
    // The state is looked up afresh after the wait. With a close at 0 ms and a new binding at 100
    // ms, the task finds a handle at 300 ms and keeps the entry.
    if (it == common.instantAccessModeProcesses.end() || it->second.handle != 0) return;
    common.instantAccessModeProcesses.erase(it);
    tracelog.Printf("Unregistered the instance access mode for the process %d and the file %s", processHash, path);
}

void joinSnoozeUnregisterTasks() { snoozes().joinAll(); }

void cleansingGarbageInstantAccess() {
    std::lock_guard lock(common.syncInstantAccessMode);
    const vesk::Clock::time_point now = vesk::Clock::current().now();
    // Bound entries are kept whatever their age, since their handle is still in use.
    std::erase_if(common.instantAccessModeProcesses,
                  [now](const auto& entry) { return entry.second.handle == 0 && expired(entry.second, now); });
}

}  // namespace vorn
