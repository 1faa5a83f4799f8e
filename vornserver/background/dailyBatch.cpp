/*
 * Reads the configured time of day, then keeps a nightly run going at that minute until it is told
 * to stop. dailyBatch settles the time and the clean-up loops once, when it starts, while
 * batchProcedure reads the modes from the shared common.VornServerInfo afresh on each run. Every
 * job goes through runJob, which logs a std::exception and lets the run carry on.
 */
#include "vornserver/background/dailyBatch.h"

#include <cstdint>
#include <exception>
#include <thread>

#include "vesk/database/value.h"
#include "vesk/util/daily.h"
#include "vesk/util/strutils.h"
#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"

namespace vorn {
namespace {

std::optional<int> signedByte(std::string_view text) {
    std::optional<int64_t> v = vesk::xsql::ParseInt64(text);
    // Both bounds are inclusive: 127 and -128 pass, 128 and -129 give no value.
    if (!v || *v < INT8_MIN || *v > INT8_MAX) return std::nullopt;
    return static_cast<int>(*v);
}

// A job that raises ends there; the night goes on with the next one.
void runJob(const char* name, const batchJobs::job& job) {
    // Calling an empty std::function throws std::bad_function_call, which would be logged below as
    // a failed job.
    if (!job) return;
    try {
        job();
    } catch (const std::exception& e) {
        criticallog.Printf("The nightly job %s has been failed. %s", name, e.what());
    }
}

}  // namespace

std::optional<batchTime> parseBatchRunningTime(std::string_view text) {
    const std::vector<std::string> parts = vesk::strutils::Split(text, ":");
    if (parts.size() != 2) return std::nullopt;
    std::optional<int> hour = signedByte(parts[0]);
    if (!hour) return std::nullopt;
    std::optional<int> minute = signedByte(parts[1]);
    if (!minute) return std::nullopt;
    return batchTime{*hour, *minute};
}

bool batchlessCustomer(std::string_view companyName) { return companyName == "Kestrel Brokerages & Trust"; }

void batchProcedure(const batchJobs& jobs) {
    const auto& info = common.VornServerInfo;
    const auto& server = info.ServerInfo;
    const bool appliance = server.KelmApplianceMode;
    const bool edition = server.KelmWendalMode;

    runJob("cleansingGarbageInstantAccess", jobs.cleansingGarbageInstantAccess);
    if (!appliance && !edition) runJob("archiveDataLog", jobs.archiveDataLog);
    if (server.ManualLockMode && !appliance && !edition) {
        runJob("arrangeRevision", jobs.arrangeRevision);
        runJob("cleansingOrphanLocks", jobs.cleansingOrphanLocks);
    }
    if (!server.WardlynMode && !appliance && !edition) runJob("cleansingTrashInfo", jobs.cleansingTrashInfo);
    if (appliance && info.Imaging.Enable && !edition) {
        runJob("cleansingImagingIPaths", jobs.cleansingImagingIPaths);
        runJob("kelmApplianceLoggingFlush", jobs.kelmApplianceLoggingFlush);
    }
    // `jobs.indexing` is tested here because the lambda handed to runJob is never empty, so the
    // test in runJob would not notice an absent job.
    if (info.IndexingInfo.Enable && common.search && jobs.indexing) {
        const std::string root = server.ServicePath;
        const std::vector<std::string> exts = vesk::strutils::Split(info.IndexingInfo.Exts, ",");
        runJob("indexing", [&] { jobs.indexing(root, exts); });
    }
}

void dailyBatch(const batchJobs& jobs, std::stop_token stop) {
    const auto& info = common.VornServerInfo;
    const auto& server = info.ServerInfo;
    // Declared first, so that every way out waits for the loops; they end
    // only with `stop`.
    std::vector<std::jthread> loops;
    const auto startLoop = [&](const std::function<void(std::stop_token)>& loop) {
        // The thread keeps a reference into `jobs`, so the table must outlive the loops. The
        // lambda takes no token of its own: the loop listens to the caller's `stop`, not to the
        // one its jthread signals on destruction.
        if (loop) loops.emplace_back([&loop, stop] { loop(stop); });
    };

    if (server.KelmApplianceMode && info.Imaging.Enable) startLoop(jobs.removeExpiredImages);
    const std::optional<batchTime> at = parseBatchRunningTime(server.BatchRunningTime);
    if (!at) {
        criticallog.Println(batchTimeInvalidText);
        return;
    }
    if (batchlessCustomer(server.CompanyName)) return;
    if (server.KelmWendalMode && info.KelmWendal.NativeWORM) startLoop(jobs.wendalWormAutoRemoveBatch);
    vesk::Daily(at->hour, at->minute, [&jobs] { batchProcedure(jobs); }, stop);
}

}  // namespace vorn
