#include "vornserver/appliance/kelmApplianceLog.h"

#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/core/util.h"

namespace vorn {

kelmApplianceLogRecord kelmApplianceLog;

void kelmApplianceLoggingInit() {
    std::lock_guard lock(kelmApplianceLog.loggingSync);
    kelmApplianceLog.logging.clear();
}

void kelmApplianceLogging(const std::string& path, int kind) {
    std::lock_guard lock(kelmApplianceLog.loggingSync);
    const int64_t hash = stringHash(path);
    auto found = kelmApplianceLog.logging.find(path);
    if (found != kelmApplianceLog.logging.end() && kind == kelmApplianceLogFileModified) return;
    auto written = common.db.Exec(
        "insert into pending_backup(hash, path, kind, modified_at, `ignore`) values(?, ?, ?, now(), 0) "
        "on duplicate key update path = values(path), kind = values(kind), "
        "modified_at = values(modified_at), `ignore` = 0",
        hash, path, kind);
    if (written.err) {
        // The file action itself is done and its client gets the answer the
        // file layer decided; only the incremental backup misses the change,
        // which the next full backup copies anyway.
        errlog.Printf("Can't record the change %d of the path '%s' for the incremental backup. %s", kind, path,
                      written.err.text());
        return;
    }
    // Only a path whose row is in place counts as recorded: after a failed
    // statement the next change of the path writes its row again.
    kelmApplianceLog.logging[path] = kind;
}

void kelmApplianceLoggingFlush() {
    std::lock_guard lock(kelmApplianceLog.loggingSync);
    kelmApplianceLog.logging.clear();
}

void kelmApplianceResetLogging() {
    std::lock_guard lock(kelmApplianceLog.loggingSync);
    kelmApplianceLog.logging.clear();
    checkErr(common.db.Exec("truncate table pending_backup").err);
}

}  // namespace vorn
