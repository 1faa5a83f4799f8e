#pragma once
// The daily batch, the server's night shift: once a day at the configured
// local time (`server` `batch_running_time`) the nightly jobs run one after
// another in a fixed order, each only in the operating modes where it applies.
// Beside it run the two clean-up loops of particular modes: the image expiry
// of the small appliance with imaging, and the WORM auto-removal of the
// edition mode with native WORM.
//
// The jobs live on floors above this one, so they come in a table that
// start-up fills with the real ones (tests fill it with stand-ins).
//
//     std::thread([] { dailyBatch(serverBatchJobs()); }).detach();  // start-up

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// Logged when the configured time cannot be read; the batch is then not
// scheduled and no WORM loop starts.
inline constexpr const char* batchTimeInvalidText =
    "Batch running time attribute of server element is invalid! Batch processing won't be running";

// The configured time of day. No range check: a time the clock never shows
// (24:00, 12:60, -1:00) is accepted and never comes.
struct batchTime {
    int hour = 0;
    int minute = 0;
};

// Exactly two parts split at every ":", each an optional sign and decimal
// digits whose value fits a signed 8-bit number; none otherwise ("7:5" is
// 07:05, "07:05:00", "0705", " 7:05" and "128:00" are refused).
std::optional<batchTime> parseBatchRunningTime(std::string_view text);

// The one customer that runs no daily batch and no WORM loop: compared
// exactly, byte for byte.
bool batchlessCustomer(std::string_view companyName);

// The nightly jobs and the two loops. An empty entry is a job that is not
// there; `indexing` is empty when the server has no search index.
struct batchJobs {
    using job = std::function<void()>;
    job cleansingGarbageInstantAccess;  // step 1, always
    job archiveDataLog;                 // step 2
    job arrangeRevision;                // step 3, then
    job cleansingOrphanLocks;           //   step 3
    job cleansingTrashInfo;             // step 4
    job cleansingImagingIPaths;         // step 5, then
    job kelmApplianceLoggingFlush;      //   step 5
    std::function<void(const std::string& root, const std::vector<std::string>& exts)> indexing;  // step 6
    // The loops run until `stop` is requested (the server never asks).
    std::function<void(std::stop_token)> removeExpiredImages;
    std::function<void(std::stop_token)> wendalWormAutoRemoveBatch;
};

// One night's jobs in their order, each in its modes:
//   1 cleansingGarbageInstantAccess              always
//   2 archiveDataLog                             neither the appliance nor the edition mode
//   3 arrangeRevision, cleansingOrphanLocks      manual_lock_mode, neither of those two
//   4 cleansingTrashInfo                         none of wardlyn_mode, the appliance, the edition mode
//   5 cleansingImagingIPaths, kelmApplianceLoggingFlush
//                                                the appliance with imaging, not the edition mode
//   6 indexing of service_path with the `exts` split at every ","
//                                                `indexing` `enable` with a search index in common.search
// A job that raises is logged as critical with its name and the next job
// runs: one failing job costs neither the night's other jobs nor the process.
void batchProcedure(const batchJobs& jobs);

// The batch task. Starts the image expiry loop first (the appliance with
// imaging; before the time is read, so it runs even when the batch is not
// scheduled), then reads the time; an unreadable time is logged as critical
// and nothing more starts, and the customer rule starts nothing more either.
// Otherwise it starts the WORM loop (edition mode with native WORM) and runs
// batchProcedure through vesk::Daily: at most once a calendar day, at the
// first 20-second check inside the configured minute. Returns when `stop` is
// requested and the loops it started have ended (at once when it started
// none and the batch is not scheduled).
void dailyBatch(const batchJobs& jobs, std::stop_token stop = {});

}  // namespace vorn
