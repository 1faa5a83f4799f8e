#include "vornserver/history/trGetFirstFileHistory.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/timeText.h"
#include "vornserver/history/activityHistory.h"
#include "vornserver/protocol/session.h"
#include "vornserver/state/userNames.h"

namespace vorn {

namespace {

constexpr const char* renameOrMove = "RENAME / MOVE";

// Appends the history of `path` to `history`, newest first, following the file
// back to the path it was renamed, moved or copied from while the user may
// access that path; returns the paths walked, `path` first.
std::vector<std::string> walk(const admitsPath& mayAccess, const std::string& path, std::vector<fileHistory>& history) {
    std::vector<std::string> targets{path};
    std::string target = path;
    for (;;) {
        // Paths compare byte for byte, as the file system names files; rows of
        // one second keep the order in which the log wrote them.
        auto [rows, err] = common.db.Query(
            "select ui_userid, dl_filepath, dl_type, cast(dl_regdate as char) from data_log "
            "where binary dl_destpath = ? and not (dl_type <=> 'FR') order by dl_regdate desc, idx desc",
            target);
        checkErr(err);
        bool arrived = false;  // the newest row that brought the file here was met
        std::string source;
        while (rows.Next()) {
            const std::string filePath = rows.StringAt(1);
            fileHistory entry;
            entry.userID = rows.StringAt(0);
            entry.userName = getUserName(entry.userID);
            entry.date = timeText(rows.StringAt(3));
            if (filePath.find("/~") != std::string::npos) {
                // An editor's save through a temporary file changes the file in place.
                entry.operation = "UPDATE";
            } else if (filePath == target) {
                entry.operation = rows.StringAt(2) == "UP" ? "UPLOAD" : "UPDATE";
            } else {
                entry.operation = renameOrMove;
                arrived = true;
                // A source the user may not access is neither named nor
                // walked: to them the file begins here.
                if (mayAccess(filePath)) {
                    entry.relativePath = filePath;
                    source = filePath;
                }
            }
            history.push_back(std::move(entry));
            if (arrived) break;  // what came before happened under the source's name
        }
        // A chain that leads back to a path already walked (a file renamed from A
        // to B and back to A) ends at that entry; a row without a source has
        // nowhere to lead.
        if (!arrived || source.empty() || std::find(targets.begin(), targets.end(), source) != targets.end()) {
            return targets;
        }
        targets.push_back(source);
        target = source;
    }
}

// Who read any of `paths`, how often and when last, most reads first.
std::vector<fileViewHistory> readers(const std::vector<std::string>& paths) {
    std::string marks;
    vesk::xsql::Arguments args;
    for (const std::string& p : paths) {
        marks += marks.empty() ? "?" : ", ?";
        args.emplace_back(p);
    }
    auto [rows, err] = common.db.Query(
        "select ui_userid, count(*) hits, cast(max(dl_regdate) as char) from data_log where dl_type = 'FR' and "
        "binary dl_destpath in (" +
            marks + ") group by ui_userid order by hits desc",
        args);
    checkErr(err);
    std::vector<fileViewHistory> out;
    while (rows.Next()) {
        fileViewHistory reader;
        reader.userID = rows.StringAt(0);
        reader.userName = getUserName(reader.userID);
        reader.date = timeText(rows.StringAt(2));
        reader.hits = static_cast<int32_t>(std::min<int64_t>(rows.Int64At(1), std::numeric_limits<int32_t>::max()));
        out.push_back(std::move(reader));
    }
    return out;
}

}  // namespace

void trGetFirstFileHistory::setVars() {
    req = {&path};
    res = {&result, &resultText, &exists, &operation, &userID, &userName, &relativePath, &date};
}

bool trGetFirstFileHistory::process(session& s) {
    s.fileHistories.clear();
    s.fileViewHistories.clear();
    // The log names everyone who changed or read a file; a path in a secret
    // folder the user is not let into, or one that leaves the storage, has no
    // history for them.
    const admitsPath mayAccess = accessibleTo(s.orgID, s.userID);
    if (mayAccess(path.v)) {
        const std::vector<std::string> targets = walk(mayAccess, path.v, s.fileHistories);
        if (!s.fileHistories.empty()) s.fileHistories.back().operation = "CREATE";
        s.fileViewHistories = readers(targets);
    }
    s.fileHistoryPos = 0;
    return answerNext(s, "There is no such data");
}

bool trGetFirstFileHistory::answerNext(session& s, const char* noneText) {
    const bool found = s.fileHistoryPos >= 0 && static_cast<size_t>(s.fileHistoryPos) < s.fileHistories.size();
    result.set(found);
    exists.set(found);
    if (!found) {
        resultText.v = noneText;
        return true;
    }
    const fileHistory& entry = s.fileHistories[static_cast<size_t>(s.fileHistoryPos++)];
    resultText.v = "success";
    operation.v = entry.operation;
    userID.v = entry.userID;
    userName.v = entry.userName;
    relativePath.v = entry.relativePath;
    date.v = entry.date;
    return true;
}

}  // namespace vorn
