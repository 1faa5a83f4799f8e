#include "vornserver/state/loading.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/printf.h>

#include "vesk/base/fd.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/state/coauthor.h"
#include "vornserver/state/fileHandles.h"
#include "vornserver/state/globalSync.h"
#include "vornserver/state/lockFiles.h"

namespace vorn {

namespace {

// Start-up reports a failed query on standard output only, and goes on.
void reportQueryFailure(const vesk::Error& err) {
    fmt::printf("Error occurred: %s", err.text());
    std::fflush(stdout);
}

// Hands the two text columns of every row of `query` to `use`, in the
// table's order; a NULL (a row that cannot be read) is raised. False when the
// query failed (reported).
template <class F>
bool eachRow(const char* query, const char* table, F use) {
    auto [rows, err] = common.db.Query(query);
    if (err) {
        reportQueryFailure(err);
        return false;
    }
    while (rows.Next()) {
        if (!rows.IsValidAt(0) || !rows.IsValidAt(1)) {
            checkErr(vesk::fail(fmt::sprintf("Can't read a row of the table '%s'", table)));
        }
        use(rows.StringAt(0), rows.StringAt(1));
    }
    return true;
}

// Whether the file still opens for reading and tells its attributes. A FIFO
// or a device must not hold start-up up, so the open never waits.
bool opensForReading(const std::string& path) {
    vesk::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return false;
    struct stat st {};
    return ::fstat(fd.get(), &st) == 0;
}

}  // namespace

void hqLoadingLockFiles() {
    eachRow("select file, user_id from lock_file", "lock_file", [](const std::string& file, const std::string& userID) {
        (void)hqLockFileEx(file, userID, "", false, false, false);
    });
    // Nothing else runs yet, so the marks are given without globalSync.
    eachRow("select path, user_id from access_file", "access_file",
            [](const std::string& path, const std::string& userID) { (void)accessFile(path, userID, ""); });
}

void hqLoadingCoauthorFiles() {
    eachRow("select path, user_id from coauthor_file", "coauthor_file",
            [](const std::string& path, const std::string& userID) { (void)hqSetCoauthorFile(path, userID, false); });
}

void hqLoadingHoldFiles() {
    std::vector<int64_t> gone;
    const bool read = eachRow("select file, handle from hold_file", "hold_file",
                              [&](const std::string& file, const std::string& handle) {
                                  if (!opensForReading(file)) gone.push_back(std::stoll(handle));
                              });
    if (!read) return;
    for (int64_t handle : gone) checkErr(common.db.Exec("delete from hold_file where handle = ?", handle).err);
}

void hqLoadingFileHandleSeed() {
    globalGuard held;
    int64_t largest = 0;
    // An empty table has no maximum: the counter starts at 0.
    if (common.db.QueryRow("select max(handle) from hold_file").Scan(largest)) largest = 0;
    fileHandleSeed = largest;
}

}  // namespace vorn
