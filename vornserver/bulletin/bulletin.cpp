// The notices: the page query and the paging over a browser's session, and
// writing, changing and removing notices.

#include "vornserver/bulletin/bulletin.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <charconv>
#include <chrono>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/util/datetime.h"
#include "vesk/util/path.h"
#include "vesk/util/strutils.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/newCode.h"
#include "vornserver/storage/storagePath.h"

namespace vorn::bulletin {

namespace {

// The columns of a listed notice, shared by the four page queries.
constexpr const char* pageColumns =
    "select m.id, m.public_type, m.expire_type, m.title, m.created_by, m.target, "
    "ifnull(m.expire_at, m.registered_at) as expire_at, m.registered_at, "
    "ifnull(m.modified_at, m.registered_at) as modified_at, m.active, m.context, "
    "(select count(*) from bulletinboard_file f where f.bulletinboard_id = m.id) as attached_files "
    "from bulletinboard_master m ";

// What a reader may see today: active, addressed to everyone, to his
// organisation or to him, and not past its last day.
constexpr const char* activeFilter =
    "m.active = '1' and (m.public_type = 1 or (m.public_type = 2 and m.target = ?) or "
    "(m.public_type = 4 and m.target = ?)) and (m.expire_type != 1 or m.expire_at >= curdate())";

// Descending ids are what make paging work: the last row of a page has its lowest id, and the next
// page asks for ids below that. The row limit is the last placeholder of the query, so its
// argument has to be added last.
constexpr const char* pageOrder = " order by m.id desc limit ?";

BulletinError invalidRequest() { return {"Invalid request!", errInvalid}; }

// The time of day is dropped and the fields are padded with zeros, so 5 March 2026 becomes
// "2026/03/05". The slashes match the date form that impossibleField splits.
std::string dateText(vesk::xsql::TimePoint t) {
    const auto c = vesk::xsql::ToCivil(t, false);
    return fmt::sprintf("%04d/%02d/%02d", c.year, c.month, c.day);
}

// The reader's organisation: "" for a user without a row.
std::string orgOf(const vesk::xsql::DB& db, const std::string& userID) {
    auto [rec, err] = db.QueryCol("select oi_orgid from user_info where ui_userid = ? limit 1", userID);
    // A failed lookup is raised through checkErr, so it leaves inquiry that way and not in the
    // result's err.
    checkErr(err);
    return rec.StringAt(0);
}

// Columns are read by position, so the indexes 0 to 11 must follow the select list of pageColumns;
// a column added or moved there has to be moved here too.
Record readRecord(const vesk::xsql::Records& rows) {
    Record r;
    r.id = rows.Int64At(0);
    r.publicType = rows.Int64At(1);
    r.expireType = rows.Int64At(2);
    r.title = rows.StringAt(3);
    r.createdBy = rows.StringAt(4);
    r.target = rows.StringAt(5);
    // The query puts the registration date here when no expiry is stored, so this text alone
    // doesn't tell whether the notice expires; expireType does.
    r.expireAt = dateText(rows.TimeAt(6));
    r.registeredAt = dateText(rows.TimeAt(7));
    r.modifiedAt = dateText(rows.TimeAt(8));
    r.active = rows.StringAt(9);
    r.context = rows.StringAt(10);
    r.attachFiles = rows.Int64At(11);
    return r;
}

// The expiry date `expireAt` names, for a notice of `expireType` 1.
struct expiry {
    std::optional<vesk::Clock::time_point> at;  // none unless `expireType` is 1
    vesk::Error err;                            // GetTime's refusal
};
// The integer of a field GetTime has read already (an optional "+" sign).
int fieldValue(std::string_view text) {
    // std::from_chars accepts a minus sign but no plus sign, so without this step "+5" would be
    // read as 0.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Stays 0 when nothing can be read or the number doesn't fit an int. As a month or day, 0 is
    // then refused by the range checks.
    int v = 0;
    (void)std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
}

// Why a text GetTime has read names no real day and time: GetTime carries a
// field out of its range into the next one (month 13, 30 February, hour 24),
// which would store some other day. Named as GetTime names a malformed field;
// none when every field lies in its range.
std::optional<std::string> impossibleField(const std::string& text) {
    // The parts are indexed below without checking how many there are, so the text must have
    // passed GetTime first.
    const std::vector<std::string> parts = vesk::strutils::Split(text, " ");
    const std::vector<std::string> date = vesk::strutils::Split(parts[0], "/");
    const int year = fieldValue(date[0]), month = fieldValue(date[1]), day = fieldValue(date[2]);
    // Has to come before the last day is worked out, since a month outside 1 to 12 has no defined
    // last day.
    if (month < 1 || month > 12) return "Time text' month is invalid format";
    // The year matters for leap years: for 2024/02 the last day is 29, for 2026/02 it is 28, so
    // "2026/02/29" is refused while "2024/02/29" passes.
    const std::chrono::year_month_day last{std::chrono::year(year) / std::chrono::month(unsigned(month)) /
                                           std::chrono::last};
    if (day < 1 || unsigned(day) > unsigned(last.day())) return "Time text's day is invalid format";
    // A date without a time is complete here; there are no hour, minute and second to check.
    if (parts.size() != 2) return std::nullopt;
    const std::vector<std::string> time = vesk::strutils::Split(parts[1], ":");
    if (const int hour = fieldValue(time[0]); hour < 0 || hour > 23) return "Time text's hour is invalid format";
    if (const int minute = fieldValue(time[1]); minute < 0 || minute > 59) {
        return "Time text's minute is invalid format";
    }
    // 59 is the highest second taken, so a leap second written as 60 is refused.
    if (const int second = fieldValue(time[2]); second < 0 || second > 59) {
        return "Time text's second is invalid format";
    }
    return std::nullopt;
}

// For any type but 1 the text isn't looked at, so even a malformed date causes no error and no
// expiry is stored. For type 1 the result holds either a time or an error.
expiry readExpiry(int64_t expireType, const std::string& expireAt) {
    if (expireType != 1) return {};
    auto [at, err] = vesk::datetime::GetTime(expireAt);
    if (err) return {std::nullopt, err};
    // GetTime's own refusal is returned before this point, which is what lets impossibleField
    // index the parts. "2026/02/30" is the kind of text that gets this far and is stopped here.
    if (const std::optional<std::string> field = impossibleField(expireAt)) {
        return {std::nullopt, vesk::fail(*field)};
    }
    return {at, {}};
}

constexpr const char* errExpireRequired = "The expire at required if the expire type equal 1";

}  // namespace

nlohmann::json toJSON(const Record& r) {
    return {{"active", r.active},         {"attach_files", r.attachFiles}, {"context", r.context},
            {"created_by", r.createdBy},  {"expire_at", r.expireAt},       {"expire_type", r.expireType},
            {"id", r.id},                 {"modified_at", r.modifiedAt},   {"public_type", r.publicType},
            {"registered_at", r.registeredAt}, {"target", r.target},       {"title", r.title}};
}

// A path under the storage root is shown as clientPathOf gives it. Any other path is cut to its
// last element, so "/data/tmp/a.pdf" outside the root is shown as "a.pdf" and the server's folders
// aren't disclosed. A path without a slash is shown whole, because npos + 1 wraps to 0. An empty
// root counts as containing nothing.
nlohmann::json toJSON(const Attachment& a) {
    const std::string& root = common.VornServerInfo.ServerInfo.ServicePath;
    const std::string clean = vesk::CleanPath(a.path);
    const std::string shown = !root.empty() && vesk::PathWithin(vesk::CleanPath(root), clean)
                                  ? clientPathOf(clean)
                                  : clean.substr(clean.rfind('/') + 1);
    return {{"file_id", a.fileID}, {"name", a.name}, {"path", shown}, {"size", a.size}};
}

// No value means the user may go on. That is also the answer for an id without a row, so it
// doesn't prove that the notice exists.
MaybeError CheckWriter(const vesk::xsql::DB& db, int64_t bulletinID, const std::string& userID) {
    auto [rows, err] = db.Query("select created_by from bulletinboard_master where id = ?", bulletinID);
    if (err) return databaseError(err);
    if (!rows.Next() || rows.StringAt(0) == userID) return std::nullopt;
    return BulletinError{errNotTheWriter, errNotWriter};
}

// Reads one page of notices with ids below `startID`, newest first. 0 means from the newest
// notice, and -1 is what InquiryNext passes when the session has no page to continue from.
InquiryResult inquiry(const vesk::xsql::DB& db, const std::string& userID, int64_t startID, int64_t count,
                      bool activeOnly) {
    // A page size below one is refused: a negative one would reach the
    // database as the row limit.
    if (count < 1 || startID == -1) return {.err = invalidRequest()};
    // One row past the page tells whether there is more.
    const int64_t limit = count < std::numeric_limits<int64_t>::max() ? count + 1 : count;

    // The text and the arguments grow together and must keep the same order. With startID 50,
    // count 20 and activeOnly set, the arguments are 50, the organisation, the user and 21.
    std::string sql = pageColumns;
    vesk::xsql::Arguments args;
    if (startID != 0) {
        sql += "where m.id < ?";
        args.emplace_back(startID);
    }
    if (activeOnly) {
        const std::string orgID = orgOf(db, userID);
        // The filter opens the where clause itself when there is no id bound before it.
        sql += startID != 0 ? " and " : "where ";
        sql += activeFilter;
        args.emplace_back(orgID);
        args.emplace_back(userID);
    }
    sql += pageOrder;
    args.emplace_back(limit);

    auto [rows, err] = db.Query(sql, args);
    if (err) return {.err = databaseError(err)};
    InquiryResult res;
    while (rows.Next()) {
        // With a count of 20 the limit is 21: a 21st row sets hasMore and is left out of the page.
        if (static_cast<int64_t>(res.records.size()) == count) {
            res.hasMore = true;
            break;
        }
        res.records.push_back(readRecord(rows));
    }
    // The highest and the lowest id on the page, from which the session later finds its
    // neighbours. For ids 90 down to 71 this is {90, 71}. An empty page keeps the default value.
    if (!res.records.empty()) res.shown = {res.records.front().id, res.records.back().id};
    return res;
}

PageResult InquiryStart(const vesk::xsql::DB& db, Session& session, const std::string& userID, int64_t count,
                        bool activeOnly) {
    InquiryResult got = inquiry(db, userID, 0, count, activeOnly);
    if (got.err) return {.err = std::move(got.err)};
    // The session is changed once the read has succeeded, so a failed start leaves the earlier
    // paging as it was. The list of pages starts again with this one.
    session.userID = userID;
    session.activeOnly = activeOnly;
    session.recordsPerPage = count;
    session.pages = {got.shown};
    return {got.hasMore, std::move(got.records), {}};
}

PageResult InquiryNext(const vesk::xsql::DB& db, Session& session) {
    const int64_t startID = session.pages.empty() ? -1 : session.pages.back().endID;
    InquiryResult got = inquiry(db, session.userID, startID, session.recordsPerPage, session.activeOnly);
    // A page is pushed even when the read failed or found nothing, so that the next InquiryPrev
    // takes that entry off and returns to the page shown before it.
    session.pages.push_back(got.err ? page{} : got.shown);
    if (got.err) return {.err = std::move(got.err)};
    return {got.hasMore, std::move(got.records), {}};
}

PageResult InquiryPrev(const vesk::xsql::DB& db, Session& session) {
    // With no page before the current one, the newest page is read afresh, so notices added since
    // then appear on it.
    if (session.pages.size() < 2) {
        InquiryResult got = inquiry(db, session.userID, 0, session.recordsPerPage, session.activeOnly);
        if (got.err) return {.err = std::move(got.err)};
        session.pages = {got.shown};
        return {false, std::move(got.records), {}};
    }
    // With pages {90, 71} and {70, 51}, the second is dropped and ids below 91 are read, so 90 is
    // on top again and newer notices stay off. The drop comes before the read and isn't undone if
    // that fails.
    session.pages.pop_back();
    // One above the page's first notice reads that page again from its top.
    InquiryResult got =
        inquiry(db, session.userID, session.pages.back().startID + 1, session.recordsPerPage, session.activeOnly);
    if (got.err) return {.err = std::move(got.err)};
    return {false, std::move(got.records), {}};
}

// An unknown notice and one without attachments both give an empty list without an error.
AttachmentsResult GetAttachedFiles(const vesk::xsql::DB& db, int64_t bulletinID) {
    auto [rows, err] =
        db.Query("select file_id, name, path, size from bulletinboard_file where bulletinboard_id = ?", bulletinID);
    if (err) return {.err = databaseError(err)};
    AttachmentsResult res;
    while (rows.Next()) {
        res.files.push_back({rows.Int64At(0), rows.StringAt(1), rows.StringAt(2), rows.Int64At(3)});
    }
    return res;
}

NewRecordResult NewRecord(const vesk::xsql::DB& db, const std::string& userID, int64_t publicType,
                          int64_t expireType, const std::string& title, const std::string& expireAt,
                          const std::string& context, const std::string& target) {
    // Tested before the date is parsed, so that a missing date gets its own message instead of
    // GetTime's refusal of an empty text.
    if (expireType == 1 && expireAt.empty()) return {.err = BulletinError{errExpireRequired, errInvalid}};
    // Read before a number is drawn, so a refused date costs none.
    const expiry exp = readExpiry(expireType, expireAt);
    if (exp.err) return {.err = BulletinError{"The expire at is invalid. " + exp.err.text(), errInvalid}};

    auto [tx, beginErr] = db.Begin();
    checkErr(beginErr);
    // Bound to a name so that it lasts until the function returns, on the error returns as well as
    // after the commit.
    auto end = tx.EndOnExit();
    const int64_t id = NewCode(tx, "bulletinboard_id");
    // In the order of the column list below; `active` and `registered_at` are written in the SQL
    // and take no argument.
    vesk::xsql::Arguments args{id, publicType, expireType, title, context, target, userID};
    std::string sql =
        "insert into bulletinboard_master(id, public_type, expire_type, title, context, target, created_by, "
        "active, registered_at";
    // An expiry adds an eighth placeholder after the seven common ones. Without one the column is
    // left out, and the page query falls back to the registration date.
    if (exp.at) {
        sql += ", expire_at) values(?, ?, ?, ?, ?, ?, ?, '1', now(), ?)";
        args.emplace_back(*exp.at);
    } else {
        sql += ") values(?, ?, ?, ?, ?, ?, ?, '1', now())";
    }
    if (auto [res, err] = tx.Exec(sql, args); err) return {.err = databaseError(err)};
    if (vesk::Error err = tx.Commit()) return {.err = databaseError(err)};
    return {id, {}};
}

MaybeError ModifyRecord(const vesk::xsql::DB& db, const std::string& userID, int64_t bulletinID,
                        int64_t publicType, int64_t expireType, const std::string& title,
                        const std::string& expireAt, const std::string& context, const std::string& target) {
    if (expireType == 1 && expireAt.empty()) return BulletinError{errExpireRequired, errInvalid};
    const expiry exp = readExpiry(expireType, expireAt);
    if (exp.err) return BulletinError{exp.err.text(), errInvalid};

    auto [tx, beginErr] = db.Begin();
    checkErr(beginErr);
    auto end = tx.EndOnExit();
    // In the order of the set clause, where the user comes before the target, unlike in NewRecord.
    // Whoever changes the notice becomes its writer, and CheckWriter compares against him from
    // then on.
    vesk::xsql::Arguments args{publicType, expireType, title, context, userID, target};
    std::string sql =
        "update bulletinboard_master set public_type = ?, expire_type = ?, title = ?, context = ?, "
        "created_by = ?, target = ?, modified_at = now()";
    // Without a new expiry the stored date stays in the row; activeFilter compares it with today
    // just for type 1.
    if (exp.at) {
        sql += ", expire_at = ?";
        args.emplace_back(*exp.at);
    }
    sql += " where id = ?";
    // Added after the optional expiry, because the where clause follows it in the text.
    args.emplace_back(bulletinID);
    if (auto [res, err] = tx.Exec(sql, args); err) return databaseError(err);
    if (vesk::Error err = tx.Commit()) return databaseError(err);
    return std::nullopt;
}

MaybeError RemoveRecord(const vesk::xsql::DB& db, int64_t bulletinID, bool autoRemove) {
    // The results of the statements below aren't checked for affected rows, so this count is what
    // tells an unknown id from a removed one.
    auto [found, countErr] = db.QueryCol("select count(*) from bulletinboard_master where id = ?", bulletinID);
    checkErr(countErr);
    if (found.Int64At(0) == 0) return BulletinError{"Can't find the record", errNotFound};

    // The notice is just marked inactive: it leaves the pages read with activeOnly, stays on the
    // others and keeps its attachment rows.
    if (autoRemove) {
        auto [res, err] = db.Exec("update bulletinboard_master set active = '0' where id = ?", bulletinID);
        if (err) return databaseError(err);
        return std::nullopt;
    }
    // One transaction: a notice is never left without its attachment rows.
    auto [tx, beginErr] = db.Begin();
    checkErr(beginErr);
    auto end = tx.EndOnExit();
    // Attachment rows go before the notice they belong to. These are database rows; the files at
    // their paths aren't touched here.
    for (const char* sql : {"delete from bulletinboard_file where bulletinboard_id = ?",
                            "delete from bulletinboard_master where id = ?"}) {
        // Returns before the commit, so a failure of the second delete doesn't commit the first.
        if (auto [res, err] = tx.Exec(sql, bulletinID); err) return databaseError(err);
    }
    if (vesk::Error err = tx.Commit()) return databaseError(err);
    return std::nullopt;
}

}  // namespace vorn::bulletin
