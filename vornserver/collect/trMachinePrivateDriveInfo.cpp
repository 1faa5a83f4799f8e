/*
 * Looks up the private folder owned by a machine account and answers its paths, size and IDs
 * together with a fresh UUID. The UUID, its creation time and the machine ID are also stored in
 * the session for the later confirmation.
 */
#include "vornserver/collect/trMachinePrivateDriveInfo.h"

#include "vesk/base/clock.h"
#include "vesk/util/uuid.h"
#include "vornserver/core/common.h"
#include "vornserver/protocol/session.h"

namespace vorn {

void trMachinePrivateDriveInfo::setVars() {
    req = {&machineID};
    res = {&result, &resultText, &corpID, &path, &trashPath, &label, &size, &pathID, &trashPathID, &UUID};
}

bool trMachinePrivateDriveInfo::process(session& s) {
    auto [rows, err] = common.db.Query(
        "select corp_id, path, display, size, idx from general_folder_info where group_type = 3 and owner = ? "
        "limit 1",
        machineID.v);
    // The failure is told through result, and the session's machine ID and UUID stay untouched.
    if (err || !rows.Next()) {
        result.set(false);
        resultText.v = "Can't find information";
        return true;
    }
    const std::string corp = rows.String("corp_id");
    corpID.v = corp;
    // Corp "acme" with path "/pc1" gives "/a/pc1", and the trash path "/a/pc1/.trash".
    path.v = "/" + corp.substr(0, 1) + rows.String("path");
    trashPath.v = path.v + "/.trash";
    label.v = rows.String("display");
    size.v = rows.Int64("size") * 1024;
    const int64_t idx = rows.Int64("idx");
    pathID.v = static_cast<int32_t>(idx);
    // Taken as the folder's idx plus one without a lookup: 41 gives 42.
    trashPathID.v = static_cast<int32_t>(idx + 1);

    // The machine pre-login confirms this UUID within a short time of now.
    s.machineID = machineID.v;
    s.machineUUID = vesk::NewUUIDv4();
    s.createdMachineUUID = vesk::Clock::current().now();
    UUID.v = s.machineUUID;
    result.set(true);
    resultText.v = "success";
    return true;
}

}  // namespace vorn
