/*
 * Looks up the tag rows stored under the hash of the named path and joins their tokens with commas
 * into one reply text. The path is resolved and checked for access before the database is read.
 */
#include "vornserver/attributes/trGetTags.h"

#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/util.h"
#include "vornserver/protocol/session.h"
#include "vornserver/storage/secretFolder.h"
#include "vornserver/storage/storagePath.h"

namespace vorn {

void trGetTags::setVars() {
    sessionbase::setVars();
    req.push_back(&path);
    res.push_back(&tags);
}

bool trGetTags::process(session& s) {
    auto file = serverPathsOf(path.v, true);
    if (!file.ok()) return refuse("Invalid request");
    if (!isAccessiblePathEx(s.orgID, s.userID, file.value.named, file.value.resolved))
        return failInfo(s, "The path '%s' can't be accessed by the user", file.value.named);
    auto [rows, err] = common.db.Query("select token from indexing_tag_token where filehash = ?",
                                       int64_t{stringHash(file.value.named)});
    checkErr(err);
    tags.v.clear();
    // The flag, not an empty text, decides the comma, so an empty first token survives: rows ""
    // and "a" give ",a".
    for (bool first = true; rows.Next(); first = false) {
        if (!first) tags.v.push_back(',');
        tags.v += rows.String("token");
    }
    return succeed();
}

}  // namespace vorn
