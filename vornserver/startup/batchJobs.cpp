/*
 * Binds the daily batch's table to the functions that do the work, so the batch itself needs no
 * knowledge of them. Most entries are plain functions; the lambdas adapt a call or look up their
 * target when they run.
 */
#include "vornserver/startup/batchJobs.h"

#include "vornserver/appliance/kelmApplianceLog.h"
#include "vornserver/background/imagingExpiry.h"
#include "vornserver/nightly/archiveDataLog.h"
#include "vornserver/nightly/cleansingOrphanLocks.h"
#include "vornserver/nightly/cleansingTrashInfo.h"
#include "vornserver/protection/instantAccess.h"
#include "vornserver/protection/wormAutoRemove.h"
#include "vornserver/revision/arrangeRevision.h"
#include "vornserver/search/fileSearchIndex.h"

namespace vorn {

batchJobs serverBatchJobs() {
    batchJobs jobs;
    jobs.cleansingGarbageInstantAccess = cleansingGarbageInstantAccess;
    jobs.archiveDataLog = archiveDataLog;
    jobs.arrangeRevision = arrangeRevision;
    jobs.cleansingOrphanLocks = cleansingOrphanLocks;
    jobs.cleansingTrashInfo = cleansingTrashInfo;
    jobs.cleansingImagingIPaths = cleansingImagingIPaths;
    jobs.kelmApplianceLoggingFlush = kelmApplianceLoggingFlush;
    jobs.indexing = [](const std::string& root, const std::vector<std::string>& exts) {
        // Looked up anew at each run, so an index replaced after start-up is used; with none
        // present the job does nothing.
        if (auto index = currentSearchIndex()) index->indexing(root, exts);
    };
    // Stopping is cooperative: a request only marks the token, and the called function has to look
    // at it.
    jobs.removeExpiredImages = [](std::stop_token stop) { removeExpiredImages(stop); };
    jobs.wendalWormAutoRemoveBatch = [](std::stop_token stop) { wendalWormAutoRemoveBatch(stop); };
    return jobs;
}

}  // namespace vorn
