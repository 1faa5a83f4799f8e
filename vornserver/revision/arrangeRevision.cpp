/*
 * Thins out stored file revisions and keeps their database rows and files in step. Under one lock,
 * arrangeRevision first fills in missing sizes, then reduces files with several revisions today to
 * one per day, and finally removes the oldest revisions until the revision folder fits its size
 * limit. The order matters: the last step uses the sizes from the first and has to see the rows as
 * the second leaves them. Whenever rows are dropped, the remaining ones of that file are numbered
 * from 1 without gaps.
 */
#include "vornserver/revision/arrangeRevision.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "vesk/files/files.h"
#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/storage/revisionRows.h"

namespace vorn {

namespace {

using vesk::xsql::DB;

// Compares calendar dates, not elapsed time: 23:59 and 00:01 are different days though two minutes
// apart.
bool sameDay(vesk::xsql::TimePoint a, vesk::xsql::TimePoint b) {
    const auto x = vesk::xsql::ToCivil(a, false), y = vesk::xsql::ToCivil(b, false);
    return x.year == y.year && x.month == y.month && x.day == y.day;
}

// The size of a revision file now; nothing when it cannot be read.
std::optional<int64_t> revisionFileSize(const std::string& revisionFile) {
    auto path = revisionFilePath(revisionFile);
    struct stat st {};
    if (!path.ok() || ::stat(path.value.c_str(), &st) != 0) return std::nullopt;
    return static_cast<int64_t>(st.st_size);
}

// Reduces one file's revisions to one per calendar day (the day's latest
// content and time, its first user and comment), caps them at revision_limit
// and writes them back numbered from 1.
void arrangeFile(const DB& db, int64_t fileHash) {
    auto [rows, err] = db.Query(
        "select file, revision_path, created, ifnull(user_id, ''), ifnull(comment, '') from revision_info "
        "where file_hash = ? order by seq",
        fileHash);
    checkErr(err);
    std::vector<revisionInfo> kept;
    std::vector<std::string> removals;
    while (rows.Next()) {
        revisionInfo r{fileHash, rows.StringAt(0), rows.StringAt(1), rows.TimeAt(2), rows.StringAt(3),
                       rows.StringAt(4)};
        // Comparing with the last kept row is enough because rows come in seq order. Revisions A
        // at 9:00 and B at 15:00 on one day, then C on the next, leave B and C, with A's file
        // marked for removal; B's entry keeps A's user and comment.
        if (!kept.empty() && sameDay(kept.back().created, r.created)) {
            removals.push_back(kept.back().revisionPath);
            kept.back().revisionPath = r.revisionPath;
            kept.back().created = r.created;
        } else {
            kept.push_back(std::move(r));
        }
    }
    // A limit of zero or below means no cap.
    const int64_t limit = common.VornServerInfo.ServerInfo.RevisionLimit;
    if (limit > 0 && static_cast<int64_t>(kept.size()) > limit) {
        // The oldest come first, so the cut is taken from the front: 5 kept with a limit of 3
        // drops the first 2.
        const auto cut = kept.begin() + static_cast<std::ptrdiff_t>(kept.size() - static_cast<size_t>(limit));
        for (auto it = kept.begin(); it != cut; ++it) removals.push_back(it->revisionPath);
        kept.erase(kept.begin(), cut);
    }

    auto [tx, beginErr] = db.Begin();
    checkErr(beginErr);
    auto end = tx.EndOnExit();
    // The old rows go first, so the new numbers from 1 can't meet old ones of the same file.
    // Delete and inserts share one transaction, so other connections don't see the file without
    // revisions in between.
    checkErr(tx.Exec("delete from revision_info where file_hash = ?", fileHash).err);
    int64_t seq = 0;
    for (const revisionInfo& r : kept) {
        // The size is not carried over, so removeOverflowRevisions has to measure these rows'
        // files itself.
        checkErr(tx.Exec("insert into revision_info(file_hash, file, seq, revision_path, created, user_id, comment) "
                         "values(?, ?, ?, ?, ?, ?, ?)",
                         r.fileHash, r.file, ++seq, r.revisionPath, r.created, r.userID, r.comment)
                     .err);
    }
    checkErr(tx.Commit());
    // Only now: until the commit the old rows still name these files.
    for (const std::string& file : removals) removeRevisionFile(file);
}

}  // namespace

// Records the file size for rows that have none yet. The rows are gathered into a list first and
// updated afterwards, each found by its hash and number.
void updateRevisionSize() {
    struct pending {
        int64_t fileHash, seq;
        std::string revisionPath;
    };
    std::vector<pending> list;
    auto [rows, err] = common.db.Query("select file_hash, revision_path, seq from revision_info where size is null");
    checkErr(err);
    while (rows.Next()) list.push_back({rows.Int64At(0), rows.Int64At(2), rows.StringAt(1)});
    for (const pending& p : list) {
        auto size = revisionFileSize(p.revisionPath);
        // The size stays null, so a later run tries this row again.
        if (!size) continue;
        checkErr(common.db
                     .Exec("update revision_info set size = ? where file_hash = ? and seq = ?", *size, p.fileHash,
                           p.seq)
                     .err);
    }
}

// Measures the folder on disk rather than adding up recorded sizes, then deletes revisions across
// all files, oldest first, and closes the gaps this leaves in each file's numbering.
void removeOverflowRevisions() {
    const auto& server = common.VornServerInfo.ServerInfo;
    const std::string& folder = server.RevisionPath;
    if (folder.empty()) {
        warnlog.Printf("No revision folder is configured, so the revisions can't be pruned to the revision space");
        return;
    }
    auto names = vesk::files::ReadNames(folder);
    if (!names.ok()) {
        warnlog.Printf("Can't list the revision folder '%s' to prune the revisions. error: %s", folder,
                       names.err.text());
        return;
    }
    int64_t total = 0;
    for (const std::string& name : names.value) {
        struct stat st {};
        const std::string path = vesk::JoinPath(folder, name);
        // lstat counts a symbolic link as itself, not its target. Directories are skipped and not
        // descended into, and an entry that can't be examined adds nothing.
        if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) total += st.st_size;
    }
    // A limit too large for 64 bits can never be passed.
    if (server.RevisionMaxSize > (std::numeric_limits<int64_t>::max() >> 30)) return;
    // The setting is in units of 2^30 bytes, so 2 becomes 2147483648. A negative setting counts as
    // 0; the check above keeps the shift from overflowing.
    const int64_t limit = std::max<int64_t>(server.RevisionMaxSize, 0) << 30;
    if (total <= limit) return;
    int64_t excess = total - limit;

    struct row {
        int64_t fileHash, seq;
        std::string file, revisionPath;
        std::optional<int64_t> size;
    };
    // Collected in full and the query result closed before the loops below start changing the
    // table.
    std::vector<row> list;
    {
        auto [rows, err] = common.db.Query(
            "select file_hash, file, seq, size, revision_path from revision_info order by created, seq");
        checkErr(err);
        while (rows.Next()) {
            row r{rows.Int64At(0), rows.Int64At(2), rows.StringAt(1), rows.StringAt(4), std::nullopt};
            if (rows.IsValidAt(3)) r.size = rows.Int64At(3);
            list.push_back(std::move(r));
        }
    }

    std::map<int64_t, std::vector<int64_t>> pruned;  // file hash -> pruned numbers
    for (const row& r : list) {
        // Stops once enough is freed, which may be more than needed: an excess of 5 with sizes 3,
        // 3 and 4 goes to 2, then -1, and the third revision stays.
        if (excess <= 0) break;
        // A row without a size yet (re-inserted tonight, or missing its file
        // when sizes were filled) counts with what its file holds right now.
        const int64_t size = r.size ? *r.size : revisionFileSize(r.revisionPath).value_or(0);
        if (!removeRevisionFile(r.revisionPath)) {
            warnlog.Printf(
                "Try to remove a revision's record but the file of the revision couldn't found. The revision's "
                "original file is '%s' and its revision path is '%s'",
                r.file, r.revisionPath);
        } else {
            infolog.Printf("Removed the revision of '%s' its sequence: %d due to secure revision space.", r.file,
                           r.seq);
        }
        // Noted even when the file was not found, so the row is deleted either way.
        pruned[r.fileHash].push_back(r.seq);
        excess -= size;
    }

    for (const auto& [fileHash, seqs] : pruned) {
        for (int64_t seq : seqs) {
            checkErr(
                common.db.Exec("delete from revision_info where file_hash = ? and seq = ?", fileHash, seq).err);
        }
        // The rest numbered from 1 again, upwards so that no number is ever
        // taken twice.
        std::vector<int64_t> rest;
        auto [rows, err] = common.db.Query("select seq from revision_info where file_hash = ? order by seq", fileHash);
        checkErr(err);
        while (rows.Next()) rest.push_back(rows.Int64At(0));
        int64_t next = 0;
        for (int64_t seq : rest) {
            // next advances for each remaining row, and rows already in place need no update.
            // Numbers 1, 3, 4 become 1, 2, 3: the first is skipped, 3 moves to the free 2, then 4
            // to the 3 just vacated.
            if (++next == seq) continue;
            checkErr(common.db
                         .Exec("update revision_info set seq = ? where file_hash = ? and seq = ?", next, fileHash, seq)
                         .err);
        }
    }
}

void arrangeRevision() {
    // Held to the end, as the steps pass row numbers from query to update, and a change by another
    // holder of this lock in between would make them point at other revisions.
    std::lock_guard held(revisionSync);
    updateRevisionSize();

    std::vector<int64_t> candidates;
    {
        // Only files with at least two revisions created today are picked, though arrangeFile then
        // goes through their entire history.
        auto [rows, err] = common.db.Query(
            "select file_hash from revision_info where datediff(now(), created) = 0 group by file_hash, file "
            "having count(*) > 1");
        checkErr(err);
        std::set<int64_t> seen;
        while (rows.Next()) {
            // The query groups by hash and file, so one hash can come back under several file
            // names, while arrangeFile handles all rows of a hash in one call.
            if (seen.insert(rows.Int64At(0)).second) candidates.push_back(rows.Int64At(0));
        }
    }
    for (int64_t fileHash : candidates) arrangeFile(common.db, fileHash);
    removeOverflowRevisions();
}

}  // namespace vorn
