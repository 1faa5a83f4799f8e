/*
 * Rebuilds lists of recently touched files by replaying rows of the data_log table. Both history
 * calls find the first log index of the day window, query the rows from there on, fold them into a
 * table keyed by path, then filter, sort if asked and cut the list. The rows must come in index
 * order, because a move or removal acts on what earlier rows entered. The organisation call also
 * assigns each item to its innermost root and shortens its path to the part below it.
 */
#include "vornserver/history/activityHistory.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fmt/printf.h>
#include <map>

#include "vesk/database/xsql.h"
#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"
#include "vornserver/storage/pathAccess.h"
#include "vornserver/storage/storagePath.h"

namespace vorn {

namespace {

using itemTable = std::map<std::string, recentItem>;

// The smallest log index inside the window of the last `days` days.
vesk::Result<int64_t> startIndex(int64_t days) {
    if (days > maxHistoryDays || days < -maxHistoryDays) return {0, vesk::fail("Invalid argument")};
    // A window reaching back past the clock's zero point is cut off there.
    const vesk::xsql::TimePoint since =
        std::max(vesk::xsql::Now() - std::chrono::hours(24) * days, vesk::xsql::TimePoint{});
    auto [first, err] = common.db.QueryCol("select min(idx) from data_log where dl_regdate > ?", since);
    if (err) return {0, err};
    // min() over no rows still yields one row, holding null, so the value's validity is tested and
    // not the number of rows.
    if (!first.IsValidAt(0)) {
        return {0, vesk::fail(vesk::ErrKind::NoRows,
                              fmt::sprintf("There is no file action in the last %d days", days))};
    }
    return {first.Int64At(0), {}};
}

// Whether the logged path is, on the storage now, a file (or, with `anyKind`,
// anything). A path that leads out of the storage root counts as missing.
bool physicalFile(const std::string& loggedPath, bool anyKind) {
    auto real = vesk::ConfinePath(common.VornServerInfo.ServerInfo.ServicePath, loggedPath);
    if (real.err) return false;
    struct stat st {};
    if (::stat(real.value.c_str(), &st) != 0) return false;
    return anyKind || !S_ISDIR(st.st_mode);
}

// Replays one log row into the item table.
void replay(itemTable& items, const std::string& userID, const std::string& filePath, const std::string& destPath,
            const std::string& type, vesk::xsql::TimePoint when) {
    // A path the replay has not met yet is entered only if it exists on the storage now.
    auto enter = [&](bool anyKind) {
        if (!physicalFile(destPath, anyKind)) return;
        items[destPath] = recentItem{destPath, userID, when, 0};
    };
    // A known path just gets the newer time and user, without a look at the storage. An unknown
    // one is entered, for CP even if it is a directory, for CF only if it is not.
    if (type == "CF" || type == "CP") {
        auto it = items.find(destPath);
        if (it == items.end()) return enter(type == "CP");
        it->second.lastIssueTime = when;
        it->second.userID = userID;
    } else if (type == "MV" || type == "RN") {
        // A known source hands its place to the destination unchecked; an unknown one leaves the
        // destination to be checked like a new file. For example, CF of /a, MV from /a to /b and
        // RM of /b leave the table empty.
        auto it = items.find(filePath);
        if (it == items.end()) return enter(false);
        // Erased before the insert, so that a row whose two paths are equal keeps its entry.
        items.erase(it);
        items[destPath] = recentItem{destPath, userID, when, 0};
    } else if (type == "RM") {
        items.erase(destPath);
    }
}

SortedRecentItems finish(const itemTable& items, bool doSort, const admitsPath& admits) {
    SortedRecentItems list;
    list.reserve(items.size());
    for (const auto& [path, item] : items) {
        // An empty `admits` lets all items through. Without sorting, the list keeps the map's
        // order by path.
        if (!admits || admits(path)) list.push_back(item);
    }
    if (doSort) std::sort(list.begin(), list.end(), Less);
    return list;
}

void cutToMaxRecord(SortedRecentItems& list) {
    const int64_t max = common.VornServerInfo.StatisticInfo.MaxRecord;
    // A limit of 0 or less means no limit. On a sorted list the cut drops the oldest items.
    if (max > 0 && list.size() > static_cast<size_t>(max)) list.resize(static_cast<size_t>(max));
}

}  // namespace

// Newest first. The comparison must stay strict, as std::sort requires that equal times compare
// false both ways.
bool Less(const recentItem& a, const recentItem& b) { return a.lastIssueTime > b.lastIssueTime; }

admitsPath accessibleTo(const std::string& orgID, const std::string& userID) {
    // The user is captured by value, so the returned function stays valid after the arguments are
    // gone. A logged path that has no server path is refused.
    return [who = pathUser{orgID, userID}](const std::string& loggedPath) {
        auto server = serverPathOf(loggedPath, false);
        return !server.err && judgePath(who, server.value, pathUse::read) == pathRefusal::none;
    };
}

vesk::Result<SortedRecentItems> orgActHistory(const std::vector<int64_t>& orgIDs, int64_t days, bool doSort,
                                              const admitsPath& admits) {
    std::map<std::string, int64_t> roots;  // org root -> org ID; a shared root keeps the later ID
    // One organisation that can't be read fails the whole call; no partial list is returned.
    for (int64_t orgID : orgIDs) {
        std::string corpID, path;
        vesk::Error err = common.db
                              .QueryRow("select corp_id, path from general_folder_info where org_id = ? limit 1",
                                        std::to_string(orgID))
                              .Scan(corpID, path);
        // A folder without its corporation letter has no root that a log path could begin with.
        if (!err && corpID.empty()) err = vesk::fail("The organization's folder has no corporation ID");
        if (err) {
            errlog.Printf("Can't get the organization information by ordID = %d. error = %s", orgID, err.text());
            return {{}, err};
        }
        // Only the first letter of the corporation ID counts: "C01" with the path "/sales" gives
        // "/C/sales".
        roots["/" + corpID.substr(0, 1) + path] = orgID;
    }
    // Without roots the query below would end in an empty pair of brackets.
    if (roots.empty()) return {};
    auto start = startIndex(days);
    if (start.err) return {{}, start.err};

    // A root takes the log paths at or below it, compared by whole components.
    std::string sql =
        "select ui_userid, dl_filepath, dl_destpath, dl_type, dl_regdate from data_log where dl_type not in ('TR', "
        "'FR', 'MD') and idx >= ?";
    vesk::xsql::Arguments args{start.value};
    std::string below;
    for (const auto& [root, orgID] : roots) {
        below += below.empty() ? "" : " or ";
        // Compares the start of the path instead of using LIKE, so % and _ in folder names have no
        // special meaning. The root /A/dev takes /A/dev/x but not /A/dev2/x.
        below += "dl_destpath = ? or left(dl_destpath, char_length(?)) = ?";
        const std::string under = root.ends_with("/") ? root : root + "/";
        // Three values for the three placeholders of each root, in the same map order as the text,
        // after the start index.
        args.insert(args.end(), {root, under, under});
    }
    sql += " and (" + below + ") order by idx";
    auto [rows, err] = common.db.Query(sql, args);
    if (err) return {{}, err};
    itemTable items;
    while (rows.Next()) {
        replay(items, rows.String("ui_userid"), rows.String("dl_filepath"), rows.String("dl_destpath"),
               rows.String("dl_type"), rows.Time("dl_regdate"));
    }
    // The access filter runs here because it needs the full logged path, which the loop below
    // shortens.
    SortedRecentItems list = finish(items, doSort, admits);
    for (recentItem& item : list) {
        // Of nested organisations the innermost root is taken.
        const std::string* best = nullptr;
        int64_t bestID = 0;
        for (const auto& [root, orgID] : roots) {
            // With the roots /A/dev and /A/dev/lib, the item /A/dev/lib/x goes to the second and
            // becomes /x.
            if (vesk::PathWithin(root, item.path) && (best == nullptr || root.size() > best->size())) {
                best = &root;
                bestID = orgID;
            }
        }
        if (best == nullptr) continue;
        item.path = item.path.substr(best->size());
        item.orgID = bestID;
    }
    cutToMaxRecord(list);
    return {std::move(list), {}};
}

vesk::Result<SortedRecentItems> personalActHistory(const std::string& userID, int64_t days, bool doSort,
                                                   const admitsPath& admits) {
    auto start = startIndex(days);
    if (start.err) return {{}, start.err};
    // Needs no roots: the rows are chosen by user ID alone, and the items keep their full logged
    // paths.
    auto [rows, err] = common.db.Query(
        "select dl_filepath, dl_destpath, dl_type, dl_regdate from data_log where dl_type not in ('TR', 'FR', 'MD', "
        "'IN') and idx >= ? and ui_userid = ? order by idx",
        start.value, userID);
    if (err) return {{}, err};
    itemTable items;
    while (rows.Next()) {
        replay(items, userID, rows.String("dl_filepath"), rows.String("dl_destpath"), rows.String("dl_type"),
               rows.Time("dl_regdate"));
    }
    SortedRecentItems list = finish(items, doSort, admits);
    cutToMaxRecord(list);
    return {std::move(list), {}};
}

}  // namespace vorn
