/*
 * Measures a folder by running du and keeps the result in folder_size_info. calcFolderSize first
 * prepares the row, then runs du, takes the first output line with at least two fields, turns its
 * count into bytes and stores it. Failures of du or of its output are logged and returned as
 * errors, while database failures leave through checkErr.
 */
#include "vornserver/state/folderSize.h"

#include <charconv>
#include <limits>

#include <fmt/printf.h>

#include "vesk/command/command.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"

namespace vorn {

namespace {

constexpr const char* warnFailed = "Requested folder size info. for '%s' but the error occurred while process it. %s";
constexpr const char* errNoSize = "Can't scrutinize the size of the folder '%s'";

// du's first field: a count of 1024-byte units, as bytes.
vesk::Result<int64_t> readKilobytes(const std::string& field) {
    int64_t units = 0;
    const char* end = field.data() + field.size();
    // from_chars skips no blanks and stops at the first character that is no digit, so comparing
    // ptr with end rejects a field such as 12K. An empty field, or one too long for 64 bits, sets
    // ec and gets the same message.
    auto [ptr, ec] = std::from_chars(field.data(), end, units);
    if (ec != std::errc() || ptr != end) return {0, vesk::fail(fmt::sprintf("'%s' is not a decimal number", field))};
    // Checked before multiplying, since signed overflow is undefined. The largest count let
    // through is 9007199254740991 units.
    if (units > std::numeric_limits<int64_t>::max() / 1024 || units < std::numeric_limits<int64_t>::min() / 1024) {
        return {0, vesk::fail(fmt::sprintf("'%s' is out of range", field))};
    }
    return {units * 1024, {}};
}

}  // namespace

void prepareFolderSizeRow(uint32_t fileHash, const std::string& path) {
    // The hash is widened so that a value above the signed 32-bit range stays positive: 0xFFFFFFF0
    // goes in as 4294967280.
    checkErr(common.db
                 .Exec("insert into folder_size_info(id, full_path, used_size, scrutinized_at) values(?, ?, 1, now()) "
                       "on duplicate key update scrutinized_at = now()",
                       int64_t{fileHash}, path)
                 .err);
}

void storeFolderSize(uint32_t fileHash, int64_t size) {
    checkErr(common.db.Exec("update folder_size_info set used_size = ?, scrutinized_at = now() where id = ?", size,
                            int64_t{fileHash})
                 .err);
}

vesk::Result<int64_t> calcFolderSize(uint32_t fileHash, const std::string& path, int folderFd) {
    prepareFolderSizeRow(fileHash, path);

    // Run inside the descriptor's folder, du names it "." in its output, so the second field is
    // not compared with path.
    auto [lines, err] = folderFd >= 0 ? vesk::command::OutputEx("du", {".", "--max-depth=0"}, folderFd)
                                      : vesk::command::OutputEx("du", {path, "--max-depth=0"});
    if (err) {
        warnlog.Printf(warnFailed, path, err.text());
        return {0, err};
    }
    for (const std::string& line : lines) {
        const std::vector<std::string> fields = vesk::command::parse::Fields(line);
        // Blank lines and lone fields are passed over. A path with spaces gives more than two
        // fields, which is fine, as only the first is used.
        if (fields.size() < 2) continue;
        auto [size, parseErr] = readKilobytes(fields[0]);
        if (parseErr) {
            warnlog.Printf(warnFailed, path, parseErr.text());
            return {0, vesk::fail(fmt::sprintf(errNoSize, path))};
        }
        infolog.Printf("Requested folder size info. for '%s', and the return size is %d", path, size);
        storeFolderSize(fileHash, size);
        return {size, {}};
    }
    // Reached when no line had two fields; used_size keeps what it held before.
    warnlog.Printf(warnFailed, path, "");
    return {0, vesk::fail(fmt::sprintf(errNoSize, path))};
}

}  // namespace vorn
