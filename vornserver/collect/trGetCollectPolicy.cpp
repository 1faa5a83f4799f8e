/*
 * Answers the collect policy from the one row read out of collect_policy. The query's columns, the
 * Scan arguments and the locals stand in the same order, so a new column has to be added at the
 * same place in each of them. Numbers are read as 64-bit and narrowed into the response, while the
 * flags and the determine type arrive as text and are converted one by one.
 */
#include "vornserver/collect/trGetCollectPolicy.h"

#include <charconv>

#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/protocol/session.h"

namespace vorn {

void trGetCollectPolicy::setVars() {
    sessionbase::setVars();
    for (varBase* v : std::initializer_list<varBase*>{
             &runningType, &interval, &uploadTerm, &targetStorageType, &targetStorage, &removeSource, &fullScan,
             &collectsRemovable, &collectsFixed, &collectsRemote, &collectsCDROM, &collectsRAMDisk,
             &targetDetermineType})
        res.push_back(v);
}

bool trGetCollectPolicy::process(session&) {
    int64_t running = 0, every = 0, term = 0, storageType = 0, remove = 0, full = 0;
    std::string storage, removable, fixed, remote, cdrom, ramdisk, determine;
    // A missing row or a null column cannot be answered: it ends the connection.
    checkErr(common.db
                 .QueryRow("select running_type, `interval`, upload_term, target_storage_type, target_storage, "
                           "remove_source, full_scan, collects_removable, collects_fixed, collects_remote, "
                           "collects_cdrom, collects_ramdisk, target_determine_type from collect_policy")
                 .Scan(running, every, term, storageType, storage, remove, full, removable, fixed, remote, cdrom,
                       ramdisk, determine));
    runningType.v = int32_t(running);
    interval.v = int32_t(every);
    uploadTerm.v = int32_t(term);
    targetStorageType.v = int32_t(storageType);
    targetStorage.v = storage;
    removeSource.v = int32_t(remove);
    fullScan.v = int32_t(full);
    // The drive flags are stored as text, and only exactly "1" turns one on; "0", "" or "true" all
    // read as false.
    collectsRemovable.set(removable == "1");
    collectsFixed.set(fixed == "1");
    collectsRemote.set(remote == "1");
    collectsCDROM.set(cdrom == "1");
    collectsRAMDisk.set(ramdisk == "1");
    // Text with no leading number, or one beyond 16 bits, leaves the 0 set here: "2" gives 2,
    // while "" and "70000" give 0.
    int16_t determineType = 0;
    std::from_chars(determine.data(), determine.data() + determine.size(), determineType);
    targetDetermineType.v = determineType;
    return succeed();
}

}  // namespace vorn
