/*
 * Rebuilds the tables general_folder_info and general_org_info from legacy tables that keep their
 * trees as left and right bounds plus a depth. Each table function counts the legacy rows,
 * recreates its target and hands fillTarget a walk that starts at the row with the smallest left
 * bound. The walk inserts a node, reads the level below it and recurses, building full paths from
 * the names on the way down. Errors are raised through checkErr and unwind to fillTarget, which
 * drops the unfinished target.
 */
#include "vornserver/schema/migration.h"

#include <vector>

#include "vesk/util/path.h"
#include "vesk/util/strutils.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/core/newCode.h"
#include "vornserver/core/util.h"

namespace vorn {

namespace {

// True only when all the given bits are set, which matters for masks of several bits such as 0x99.
bool hasBits(int64_t value, int64_t bits) { return (value & bits) == bits; }

using vesk::xsql::DB;
using vesk::xsql::Records;

// A legacy date column: NULL and the zero date are both a missing date.
LegacyTime legacyTime(const Records& rec, std::string_view column) {
    if (!rec.IsValid(column)) return std::nullopt;
    vesk::xsql::TimePoint t = rec.Time(column);
    if (vesk::xsql::IsZero(t)) return std::nullopt;
    return t;
}

// What a missing registration date is stored as: the time of the migration, a
// real date where the legacy row had none.
vesk::xsql::TimePoint registrationOrNow(const LegacyTime& t) { return t ? *t : vesk::xsql::Now(); }

// The stored path and parent path of a node (organised areas collapse).
struct StoredPaths {
    std::string path, parentPath;
};

// The stored parent is cut from the rewritten path, so the two agree: "/Corp/.organized/A/B" is
// stored as "/Corp/.organized/B" with the parent "/Corp/.organized". A rewritten path always holds
// a slash, so rfind finds one.
StoredPaths storedPaths(const std::string& fullPath, const std::string& parentPath) {
    auto [normalized, changed] = normalizeOrgPath(fullPath);
    if (!changed) return {fullPath, parentPath};
    return {normalized, normalized.substr(0, normalized.rfind('/'))};
}

// Takes its columns by name, so the root query and the child query must both select every column
// read here. The key is drawn while reading; a failed migration does not give it back, so keys may
// have gaps after a retry.
migrationFolderInfo readFolderRow(const DB& db, const Records& rec) {
    migrationFolderInfo node;
    node.idx = NewCode(db, "general_folder_info_id");
    node.corpID = rec.String("ci_corpid");
    node.orgID = rec.String("oi_orgid");
    node.sysID = rec.String("si_sysid");
    node.folderID = rec.Int64("fi_folderid");
    node.name = rec.String("fi_name");
    node.lidx = rec.Int64("fi_lidx");
    node.ridx = rec.Int64("fi_ridx");
    // The legacy depth and the two bounds serve only to find the children; the depth that gets
    // stored is counted from the full path.
    node.depth = rec.Int64("fi_depth");
    node.display = rec.String("fi_display");
    node.desc = rec.String("fi_desc");
    node.owner = rec.String("ui_userid");
    node.registeredAt = legacyTime(rec, "fi_regdate");
    node.modifiedAt = legacyTime(rec, "fi_moddate");
    setFolderInfoTypes(rec.Int64("fi_type"), node);
    node.size = rec.Int64("fi_disksize");
    node.sharedAt = legacyTime(rec, "fi_sharedate");
    node.keepTerm = rec.Int64("fi_keepterm");
    return node;
}

migrationOrgInfo readOrgRow(const DB& db, const Records& rec) {
    migrationOrgInfo node;
    node.idx = NewCode(db, "general_org_info_id");
    node.corpID = rec.String("ci_corpid");
    node.orgID = rec.String("oi_orgid");
    node.name = rec.String("oi_name");
    node.depth = rec.Int64("oi_depth");
    node.desc = rec.String("oi_desc");  // the root's query does not read it: empty
    node.registeredAt = legacyTime(rec, "oi_regdate");
    node.lidx = rec.Int64("oi_lidx");
    node.ridx = rec.Int64("oi_ridx");
    node.order = rec.Int64("oi_order");
    return node;
}

// The legacy rows one level below a node, each with its key drawn at once, in
// the order the query returns them.
template <class Node, class ReadRow>
std::vector<Node> readChildren(const DB& db, std::string_view sql, const Node& parent, ReadRow readRow) {
    // Strictly inside the parent's bounds lie all its descendants, and the depth narrows them to
    // its children. Under a parent with bounds 1 and 10 at depth 0, a row 2 to 5 at depth 1 is
    // taken, while 3 to 4 at depth 2 waits for the next level.
    auto [rows, err] = db.Query(sql, parent.lidx, parent.ridx, parent.depth + 1);
    checkErr(err);
    std::vector<Node> children;
    while (rows.Next()) children.push_back(readRow(db, rows));
    // The level is complete in memory before the caller recurses, so no result stays open for each
    // level of the tree.
    rows.Close();
    return children;
}

// Rows of a legacy table: 0 when it is missing or unreadable.
int64_t legacyCount(const DB& db, std::string_view sql) {
    auto [rec, err] = db.QueryCol(sql);
    return err ? 0 : rec.Int64At(0);
}

// Runs the walk that fills `target`; on any failure the half-built table goes
// before the failure travels on, so the next start retries instead of taking a
// partial tree as migrated. Legacy rows the walk did not reach are reported.
template <class Walk>
void fillTarget(const DB& db, const char* dropSQL, const char* countSQL, const char* legacyTable, int64_t legacyRows,
                Walk walk) {
    try {
        walk();
    } catch (...) {
        (void)db.Exec(dropSQL);
        // Passes on the original failure; the result of the drop is ignored so that it can't take
        // its place.
        throw;
    }
    // A count that fails reads as 0, and the warning then names all legacy rows. With 120 legacy
    // rows and 115 migrated it reports 5.
    const int64_t migrated = legacyCount(db, countSQL);
    if (migrated < legacyRows) {
        warnlog.Printf("%d rows of the table '%s' lie outside the tree under its root and were not migrated",
                       legacyRows - migrated, legacyTable);
    }
}


}  // namespace

// Spreads the legacy bit field over separate columns; the codes for share and group are those in
// the column comments of general_folder_info. The share type is set first because one group case
// below overwrites it.
void setFolderInfoTypes(int64_t types, migrationFolderInfo& node) {
    node.isFolder = hasBits(types, 0x1) ? 1 : 0;
    node.isTrash = hasBits(types, 0x4) ? 1 : 0;
    node.isSubDomain = hasBits(types, 0x200) ? 1 : 0;

    // Tested before the single bit, since a value with both bits also passes the test for 0x10.
    // The bit 0x8000 alone gives 0.
    if (hasBits(types, 0x8000 | 0x10)) {
        node.shareType = 2;
    } else if (hasBits(types, 0x10)) {
        node.shareType = 1;
    } else {
        node.shareType = 0;
    }

    // The first match wins, so the order counts. 0x99 includes 0x80 and has to come before it:
    // 0x99 gives 4, whereas 0x89 lacks 0x10 and gives 2.
    if (hasBits(types, 0x40)) {
        node.groupType = 1;
    } else if (hasBits(types, 0x99)) {
        node.groupType = 4;
    } else if (hasBits(types, 0x80)) {
        node.groupType = 2;
    } else if (hasBits(types, 0x100)) {
        // Compared as whole values, not as bits: 65537 gets group 2 and share 1, but 65541, which
        // differs by one bit, falls through to group 0.
        node.groupType = 3;
    } else if (types == 65537 || types == 66057) {
        node.groupType = 2;
        node.shareType = 1;
    } else {
        node.groupType = 0;
    }
}

// Drops the levels between `.organized/` and the last name, and tells whether the path was
// rewritten. A trash folder keeps the name before it: "/Corp/.organized/A/B/.trash" becomes
// "/Corp/.organized/B/.trash".
std::pair<std::string, bool> normalizeOrgPath(const std::string& path) {
    // The slash at the end leaves the path of the `.organized` folder itself unchanged; only what
    // lies below it is rewritten.
    static const std::string marker = ".organized/";
    static const std::string trash = "/.trash";

    const size_t at = path.find(marker);
    if (at == std::string::npos) return {path, false};
    const std::string head = path.substr(0, at) + marker;

    const size_t trashAt = path.find(trash);
    if (trashAt == std::string::npos) {
        const size_t lastSlash = path.rfind('/');
        return {head + path.substr(lastSlash + 1), true};
    }
    // With trashAt at 0, trashAt - 1 would wrap around and rfind would search the whole path,
    // hence the separate case.
    const size_t slashBefore = trashAt == 0 ? std::string::npos : path.rfind('/', trashAt - 1);
    const size_t from = slashBefore == std::string::npos ? 0 : slashBefore + 1;
    return {head + path.substr(from, trashAt - from) + trash, true};
}

// Gives the form the walk relies on: one leading slash and no slash taken over at the end. A
// joined path of "/" is emptied by the first step and gets its slash back from the second.
std::string migrationFullPath(const std::string& parentPath, const std::string& name) {
    std::string full = vesk::JoinPath(parentPath, name);
    if (!full.empty() && full.back() == '/') full.pop_back();
    if (full.empty() || full.front() != '/') full.insert(full.begin(), '/');
    return full;
}

int64_t migrationPathDepth(const std::string& fullPath) {
    return static_cast<int64_t>(vesk::strutils::Split(fullPath, "/").size()) - 1;
}

// Inserts the node before its descendants and recurses once per tree level. The name has no column
// of its own in this table; it survives only as part of the path.
void generateNewFolderInfoRecord(const DB& db, const std::string& parentPath, const std::string& name,
                                 const migrationFolderInfo& node) {
    const std::string fullPath = migrationFullPath(parentPath, name);
    const StoredPaths stored = storedPaths(fullPath, parentPath);
    auto [res, err] = db.Exec(
        "insert into general_folder_info(idx, corp_id, org_id, sys_id, folder_id, path, parent_path, depth, display, "
        "description, owner, registered_at, modified_at, is_folder, is_trash, share_type, group_type, "
        "is_sub_domain,size, shared_at, keep_term) values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?, ?)",
        node.idx, node.corpID, node.orgID, node.sysID, node.folderID, stored.path, stored.parentPath,
        migrationPathDepth(fullPath), node.display, node.desc, node.owner, registrationOrNow(node.registeredAt),
        node.modifiedAt, node.isFolder, node.isTrash, node.shareType, node.groupType, node.isSubDomain, node.size,
        node.sharedAt, node.keepTerm);
    // An error here leaves every level of the recursion at once, so no children are read for a
    // node that was not stored.
    checkErr(err);

    const std::vector<migrationFolderInfo> children = readChildren(
        db,
        "select ci_corpid, oi_orgid, si_sysid, fi_folderid, fi_name, fi_lidx, fi_ridx, fi_depth, fi_display, "
        "fi_desc, ui_userid, fi_regdate, fi_moddate, fi_type, fi_disksize, fi_sharedate, fi_keepterm from "
        "folder_info where fi_lidx > ? and fi_ridx < ? and fi_depth = ?",
        node, readFolderRow);
    // Children get the full path, not the stored one: the depth is counted from it, and the
    // shortened path would lose the levels dropped below `.organized/`.
    for (const migrationFolderInfo& child : children) generateNewFolderInfoRecord(db, fullPath, child.name, child);
}

// The same walk as for folders, over org_info. Here the name is stored in its own column beside
// the path, and the legacy order becomes the priority.
void generateNewOrgInfoRecord(const DB& db, const std::string& parentPath, const std::string& name,
                              const migrationOrgInfo& node) {
    const std::string fullPath = migrationFullPath(parentPath, name);
    const StoredPaths stored = storedPaths(fullPath, parentPath);
    auto [res, err] = db.Exec(
        "insert into general_org_info(idx, corp_id, org_id, priority, path, parent_path, depth, name, description, "
        "registered_at) values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        node.idx, node.corpID, node.orgID, node.order, stored.path, stored.parentPath, migrationPathDepth(fullPath),
        node.name, node.desc, registrationOrNow(node.registeredAt));
    checkErr(err);

    const std::vector<migrationOrgInfo> children = readChildren(
        db,
        "select ci_corpid, oi_orgid, oi_name, oi_depth, oi_desc, oi_regdate, oi_lidx, oi_ridx, oi_order from "
        "org_info where oi_lidx > ? and oi_ridx < ? and oi_depth = ?",
        node, readOrgRow);
    for (const migrationOrgInfo& child : children) generateNewOrgInfoRecord(db, fullPath, child.name, child);
}

void migrationFolderInfoTable(const DB& db) {
    const int64_t legacyRows = legacyCount(db, "select count(*) from folder_info");
    // Comes before the drop, so an empty, missing or unreadable legacy table leaves an existing
    // target as it is. With legacy rows present, a call discards and rebuilds the target, whatever
    // it holds.
    if (legacyRows == 0) return;

    (void)db.Exec("drop table general_folder_info");
    // The drop may fail simply because there is no table yet, so its error is ignored; a table
    // that is still there makes this create fail and raise. The unique key ends the migration when
    // a folder ID turns up twice.
    checkErr(db.Exec("create table general_folder_info (idx bigint not null, corp_id varchar(40) null, org_id "
                     "varchar(20) null, sys_id varchar(16) null, folder_id int null, path text not null, parent_path "
                     "text null, depth int not null, display text null, description text null, owner varchar(20) "
                     "null, registered_at datetime not null, modified_at datetime null, is_folder smallint not null "
                     "comment 'folder or file', is_trash smallint not null, share_type smallint not null comment "
                     "'none = 0, share = 1, enterprise share = 2', group_type smallint not null comment 'none = 0, "
                     "domain = 1, organize = 2, personal = 3, partner = 4',is_sub_domain smallint not null, size "
                     "bigint not null, shared_at datetime null, keep_term int null, primary key(idx), unique "
                     "key(folder_id) ) engine=InnoDB default charset=utf8")
                 .err);

    fillTarget(db, "drop table general_folder_info", "select count(*) from general_folder_info", "folder_info",
               legacyRows, [&] {
                   // A root encloses its whole tree, so it has the smallest left bound. Rows
                   // outside its bounds are not reached and show up only in fillTarget's warning.
                   auto [minRec, minErr] = db.QueryCol("select min(fi_lidx) from folder_info");
                   checkErr(minErr);
                   auto [root, rootErr] = db.Query(
                       "select ci_corpid, oi_orgid, si_sysid, fi_folderid, fi_name, fi_lidx, fi_ridx, fi_depth, "
                       "fi_display, fi_desc, ui_userid, fi_regdate, fi_moddate, fi_type, fi_disksize, "
                       "fi_sharedate, fi_keepterm from folder_info where fi_lidx = ?",
                       minRec.Int64At(0));
                   checkErr(rootErr);
                   // Without a root row nothing is inserted, and fillTarget reports all counted
                   // rows as not migrated.
                   if (!root.Next()) return;
                   const migrationFolderInfo node = readFolderRow(db, root);
                   root.Close();
                   generateNewFolderInfoRecord(db, "", node.name, node);
               });
}

void migrationOrgInfoTable(const DB& db) {
    const int64_t legacyRows = legacyCount(db, "select count(*) from org_info");
    if (legacyRows == 0) return;

    (void)db.Exec("drop table general_org_info");
    // An org_id that occurs twice breaks the unique key and ends the migration, as a repeated
    // folder_id does for folders.
    checkErr(db.Exec("create table general_org_info (idx bigint not null, corp_id varchar(40) null, org_id "
                     "varchar(20) null, priority int not null default 0, path text not null, parent_path text null, "
                     "depth int not null, name text null, description text null, registered_at datetime not null, "
                     "primary key(idx), unique key(org_id) ) engine=InnoDB default charset=utf8")
                 .err);

    fillTarget(db, "drop table general_org_info", "select count(*) from general_org_info", "org_info", legacyRows,
               [&] {
                   auto [minRec, minErr] = db.QueryCol("select min(oi_lidx) from org_info");
                   checkErr(minErr);
                   auto [root, rootErr] = db.Query(
                       "select ci_corpid, oi_orgid, oi_name, oi_depth, oi_regdate, oi_lidx, oi_ridx, oi_order from "
                       "org_info where oi_lidx = ?",
                       minRec.Int64At(0));
                   checkErr(rootErr);
                   if (!root.Next()) return;
                   const migrationOrgInfo node = readOrgRow(db, root);
                   root.Close();
                   // The empty parent path makes the root's own name the first part of every path
                   // below it.
                   generateNewOrgInfoRecord(db, "", node.name, node);
               });
}

}  // namespace vorn
