/*
 * Moves old rows from data_log to data_log_archive. It first looks for a reason to run, an oldest
 * row past the longer limit, then copies and deletes everything past the shorter one in a single
 * transaction.
 */
#include "vornserver/nightly/archiveDataLog.h"

#include "vesk/base/clock.h"
#include "vesk/database/xsql.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"

namespace vorn {

namespace {

// The gap between the limits keeps runs apart. On 15 August a row from before 15 January starts a
// run, which moves all rows from before 15 February; the next run is then not due until after 15
// September.
constexpr int archiveAfterMonths = 7;
constexpr int keepMonths = 6;

// Both tables have these columns in this order; rows move column for column.
constexpr const char* copyOldRows =
    "insert into data_log_archive(idx, ci_corpid, ui_userid, fi_folderid, dl_filepath, fi_destid, dl_destpath, "
    "dl_type, dl_desc, dl_regdate, dl_size, dl_ip, api_type) "
    "select idx, ci_corpid, ui_userid, fi_folderid, dl_filepath, fi_destid, dl_destpath, dl_type, dl_desc, "
    "dl_regdate, dl_size, dl_ip, api_type from data_log where dl_regdate < ?";

}  // namespace

// The month may drop below zero: February is 1, and 7 months less gives -6, which fromLocalTime
// has to carry back to July of the year before.
vesk::xsql::TimePoint monthsBefore(vesk::xsql::TimePoint now, int months) {
    std::tm tm = vesk::localTime(now);
    tm.tm_mon -= months;
    return std::chrono::floor<std::chrono::seconds>(vesk::fromLocalTime(tm));
}

void archiveDataLog() {
    // Read once, so that both limits are measured from the same moment.
    const vesk::xsql::TimePoint now = vesk::xsql::Now();
    const vesk::xsql::TimePoint keepFrom = monthsBefore(now, keepMonths);
    const vesk::xsql::TimePoint archiveBefore = monthsBefore(now, archiveAfterMonths);

    auto [count, countErr] = common.db.QueryCol("select count(*) from data_log");
    if (countErr || count.Int64At(0) == 0) return;

    // The oldest row decides; a date that cannot be read counts as old
    // enough, and no date at all means no row can be old.
    vesk::xsql::NullTime oldest;
    vesk::Error dateErr = common.db.QueryRow("select min(dl_regdate) from data_log").Scan(oldest);
    if (!dateErr && (!oldest.Valid || oldest.Time >= archiveBefore)) return;

    infolog.Println(
        "Detected records in data_log that older than 7 months, thus we will try to archive records older then 6 "
        "months");
    auto [tx, beginErr] = common.db.Begin();
    checkErr(beginErr);
    auto end = tx.EndOnExit();
    // The copy has to come before the delete, and both use keepFrom so that they select by the
    // same limit.
    checkErr(tx.Exec(copyOldRows, keepFrom).err);
    checkErr(tx.Exec("delete from data_log where dl_regdate < ?", keepFrom).err);
    if (vesk::Error err = tx.Commit()) {
        errlog.Printf("Archiving the old records of data_log failed at the commit; they stay in data_log. %s",
                      err.text());
        return;
    }
    infolog.Println("Old records archived");
}

}  // namespace vorn
