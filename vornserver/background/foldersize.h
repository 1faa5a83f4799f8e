#pragma once
// Folder-size scrutiny: the queue of folders waiting to be measured, the
// workers that measure them (at most `fsMaxChannels` at once) and the guard
// that stops a worker from waiting on a measurement that stalls.
//
// One measurement runs three tasks that end on their own: the worker, which
// prepares the folder's row, waits for one size and stores it; the measuring
// task, which runs calcFolderSize; and the stall guard, which hands the worker
// 0 when the measurement has run for more than an hour. Exactly one of the
// last two hands a size over; a measurement that ends after the guard has
// answered still stores its size itself (calcFolderSize does), the worker has
// moved on by then.
//
// Lock order: fsSync before the user-name cache's lock (fsPush names the user
// while it holds the queue, so that only a folder actually queued is named);
// a job's syncLock is taken alone.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "vesk/base/clock.h"
#include "vesk/base/fd.h"
#include "vesk/util/path.h"

namespace vorn {

// The largest number of folder-size workers running at once; start-up sets it
// from `update_folder_size_pool_size` before any worker can start. At 0
// folders only wait.
inline std::atomic<int64_t> fsMaxChannels{0};

// A folder a client named, held open where its access decision judged it.
using heldFolder = std::shared_ptr<const vesk::UniqueFd>;

// Queues `folder` for measurement on behalf of `userID` (named in the log line
// only) and starts a worker when one is free. A folder already waiting is not
// queued twice; a folder being measured is queued again. With `held`, the
// folder measured is the one held (the decision judged it, and its path may
// lead elsewhere by the time a worker is free); without it, the server's own
// folder of that path.
void fsPush(const std::string& folder, const std::string& userID, heldFolder held = nullptr);
// fsPush of the folder entry that a decision judged where `held` holds it,
// opened from there once; nothing is queued when no folder can be opened there.
void fsPush(const std::string& folder, const std::string& userID, const vesk::HeldPath& held);

// Starts one worker for the front folder when fewer than fsMaxChannels run and
// a folder waits. Called after every push and after every worker's end, so
// the workers refill up to the limit.
void fsCreateChannel();

// Counts one worker as ended.
void fsFinishChannel();

// One measurement, shared by its worker, measuring task and stall guard.
struct scrutinizeSize {
    std::string requestedFolder;  // the folder that was queued; set before the tasks start
    heldFolder held;              // the folder held for it, if any; set before the tasks start

    std::mutex syncLock;  // guards the fields below and the hand-over; taken alone
    std::string lastEnterFolder;  // the folder being measured; empty until the measurement starts
    vesk::Clock::time_point lastEnterFolderTime;
    bool finished = false;  // a size has been handed to the worker
    std::promise<int64_t> size;  // the one hand-over; the worker takes it exactly once

    // Wakes the stall guard from its pause once a size is handed over, so that
    // it ends at once instead of at its next check.
    std::stop_source guardStop;

    // With syncLock held: hands `value` to the worker and returns true, unless
    // a size was handed over already (then the value is dropped).
    bool handOverLocked(int64_t value);
};

// The body of a worker task: measures `folder` and stores its size, then
// counts itself down and lets the next worker start. A database failure of
// its own ends the measurement: logged, counted down, and the folder queued
// again after `update_folder_size_retry_seconds`.
void fsChannel(const std::string& folder, const heldFolder& held = nullptr);

// The body of the measuring task: starts the stall guard, measures, and hands
// the size over unless the guard has answered. A failure raised by the
// measurement is logged and answers 0.
void fsScrutinizeFolderSize(const std::string& folder, const std::shared_ptr<scrutinizeSize>& job);

// The body of the stall guard: checks at once and then every 60 seconds (on
// vesk::Clock) whether the measurement has run for more than an hour; if so it
// hands 0 over. Ends when a size has been handed over.
void fsCheckLack(const std::shared_ptr<scrutinizeSize>& job);

// Measures `folder` with calcFolderSize: its size in bytes, 0 when the
// measurement fails. A successful measurement pauses 20 ms.
int64_t fsFolderSize(const std::string& folder, scrutinizeSize& job);

// Prepares the folder's row (made with the size 1 when missing, else stamped)
// and returns the folder's path hash; raises database failures.
uint32_t fsPrepare(const std::string& folder);

// Stores the measured size; raises database failures.
void fsFinish(const std::string& folder, uint32_t hash, int64_t size);

// The folders waiting, front first (tests and diagnostics).
std::deque<std::string> fsWaiting();

// The workers running now.
int64_t fsRunning();

// Waits (real time, at most `limit`) until no task of this module is left: no
// worker, measuring task, stall guard or pending re-queue. Returns whether.
bool fsWaitIdle(std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace vorn
