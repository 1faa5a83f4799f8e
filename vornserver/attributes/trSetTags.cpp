/*
 * Replaces the tag rows stored under the hash of the file's path with the tokens of a
 * comma-separated text. After the path and access checks, the delete and the inserts share one
 * transaction that takes effect at Commit.
 */
#include "vornserver/attributes/trSetTags.h"

#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/util.h"
#include "vornserver/protocol/session.h"
#include "vornserver/storage/secretFolder.h"
#include "vornserver/storage/storagePath.h"

namespace vorn {

void trSetTags::setVars() {
    sessionbase::setVars();
    req.push_back(&path);
    req.push_back(&tags);
}

bool trSetTags::process(session& s) {
    auto file = serverPathsOf(path.v, true);
    if (!file.ok()) return refuse("Invalid request");
    if (!isAccessiblePathEx(s.orgID, s.userID, file.value.named, file.value.resolved))
        return failInfo(s, "The path '%s' can't be accessed by the user", file.value.named);
    // trGetTags finds the rows by the same hash of the named path, so both must compute it alike.
    const int64_t hash = stringHash(file.value.named);

    // A failing statement rolls the whole set back (the file keeps its old
    // tags) and is raised, which ends the connection unanswered.
    auto [tx, err] = common.db.Begin();
    checkErr(err);
    auto end = tx.EndOnExit();
    checkErr(tx.Exec("delete from indexing_tag_token where filehash = ?", hash).err);
    size_t start = 0;
    // Runs once per comma and once for the rest, so "a,,b" stores a, an empty token and b, and an
    // empty text stores one empty token.
    while (true) {
        size_t comma = tags.v.find(',', start);
        std::string token = tags.v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        checkErr(tx.Exec("insert into indexing_tag_token(token, filehash) values(?, ?)", token, hash).err);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    checkErr(tx.Commit());
    return succeed();
}

}  // namespace vorn
