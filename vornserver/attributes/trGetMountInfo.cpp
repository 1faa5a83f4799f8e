/*
 * Looks up the drive of a user by user ID and drive name in a single query and answers with its
 * IDs, service path and size. Missing input, a failed query and an empty result are logged and
 * return false with the answer fields unset.
 */
#include "vornserver/attributes/trGetMountInfo.h"

#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"
#include "vornserver/protocol/session.h"

namespace vorn {

void trGetMountInfo::setVars() {
    req = {&id, &name};
    res = {&result, &resultText, &corporationID, &folderID, &servicePath, &size};
}

bool trGetMountInfo::process(session&) {
    if (id.v.empty() || name.v.empty()) {
        warnlog.Printf("TR GetMountInfo has invalid packet requested by user '%s'", id.v);
        return false;
    }
    // The drive name ends the display text after at least one character.
    auto [rows, err] = common.db.Query(
        "select f.corp_id, f.folder_id, f.path, o.size from user_info u, org_props o, general_folder_info f "
        "where u.oi_orgid = o.oi_orgid and o.fi_folderid = f.folder_id and u.ui_userid = ? and f.share_type = 1 "
        "and f.group_type = 2 and f.display like ? limit 1",
        id.v, "%_" + name.v);
    if (err || !rows.Next()) {
        warnlog.Printf("User[%s] Can't find any mount information while processing TR GetMountInfo", id.v);
        return false;
    }
    const std::string corp = rows.String("corp_id");
    corporationID.v = corp;
    folderID.v = rows.String("folder_id");
    // Puts the first character of the corporation ID in front as a folder: "O1" with path "/a"
    // gives "/O/a".
    servicePath.v = "/" + corp.substr(0, 1) + rows.String("path");
    size.v = rows.Int64("size");
    result.set(true);
    resultText.v = "success";
    return true;
}

}  // namespace vorn
