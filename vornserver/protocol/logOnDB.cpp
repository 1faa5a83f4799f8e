#include "vornserver/protocol/logOnDB.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <limits>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "vesk/base/clock.h"
#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vornserver/core/loggers.h"

#include "vornserver/appliance/kelmApplianceLog.h"
#include "vornserver/core/auditLog.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"

namespace vorn {
namespace {

bool isProbeFile(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return false;
    return path.compare(slash + 1, std::string::npos, "__________") == 0;
}

// A plain byte prefix, as the rows have always been written: /database/x
// under the root /data becomes base/x.
std::string relativePath(const std::string& path, const std::string& root) {
    if (!path.empty() && path.size() >= root.size() && path.compare(0, root.size(), root) == 0) {
        return path.substr(root.size());
    }
    return path;
}

void recordApplianceChange(const std::string& folder, const std::string& destFolder, const std::string& logType) {
    if (logType == "CF" || logType == "MD") {
        kelmApplianceLogging(folder, kelmApplianceLogFileCreated);
    } else if (logType == "CP") {
        // The copy is what changed; for written bytes both paths are the file.
        kelmApplianceLogging(destFolder.empty() ? folder : destFolder, kelmApplianceLogFileModified);
    } else if (logType == "RM") {
        kelmApplianceLogging(folder, kelmApplianceLogFileDeleted);
    } else if (logType == "MV" || logType == "RN") {
        kelmApplianceLogging(folder, kelmApplianceLogFileDeleted);
        kelmApplianceLogging(destFolder, kelmApplianceLogFileCreated);
    }
}

// One row as the statement takes it: the values fitted, the paths cut.
struct fittedRow {
    std::string corporationID, userID, folderID, path, destPath, logType, clientAddress;
    uint64_t size = 0;
    int apiType = 0;
    vesk::Clock::mono_point kept{};
};

void logDropped(const fittedRow& r, std::string_view why) {
    errlog.Printf("The file-action row is dropped (%s): corporation '%s', user '%s', folder '%s', path '%s', "
                  "destination '%s', action '%s', size %d, address '%s', API type %d",
                  why, r.corporationID, r.userID, r.folderID, r.path, r.destPath, r.logType, r.size,
                  r.clientAddress, r.apiType);
}

// Rows per statement when kept rows are written again: one round trip
// carries many, and no statement grows past the server's packet limit.
constexpr size_t keptRowsPerStatement = 500;

vesk::Error insertRows(std::span<const fittedRow> rows) {
    if (rows.empty()) return {};
    std::string sql =
        "insert into data_log(ci_corpid, ui_userid, fi_folderid, dl_filepath, fi_destid, dl_destpath, dl_type, "
        "dl_desc, dl_regdate, dl_size, dl_ip, api_type) values";
    vesk::xsql::Arguments args;
    args.reserve(rows.size() * 10);
    for (size_t i = 0; i < rows.size(); ++i) {
        const fittedRow& r = rows[i];
        sql += i == 0 ? "" : ",";
        sql += "(?, ?, ?, ?, ?, ?, ?, '', now(), ?, ?, ?)";
        using vesk::xsql::Value;
        args.insert(args.end(), {Value(r.corporationID), Value(r.userID), Value(r.folderID), Value(r.path),
                                 Value(r.folderID), Value(r.destPath), Value(r.logType), Value(r.size),
                                 Value(r.clientAddress), Value(r.apiType)});
    }
    return common.db.Exec(sql, args).err;
}

// Writes `rows`, leaving in it those not written. A statement refused for a
// value it carries is tried again row by row and only the rows refused are
// dropped: one bad row must not hold back every later one for a day.
vesk::Error insertOrDrop(std::vector<fittedRow>& rows) {
    vesk::Error err = insertRows(rows);
    if (!err.Is(vesk::ErrKind::BadValue)) {
        if (!err) rows.clear();
        return err;
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        const vesk::Error one = insertRows({&rows[i], 1});
        if (one.Is(vesk::ErrKind::BadValue)) {
            logDropped(rows[i], "the database refused it. " + one.text());
        } else if (one) {
            rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(i));
            return one;
        }
    }
    rows.clear();
    return {};
}

// The rows the database did not take, oldest first, and the task that
// writes them again. The task starts with the first kept row and ends with
// the process.
class keptRows {
public:
    ~keptRows() {
        if (writer_.joinable()) {
            writer_.request_stop();
            wake_.notify_all();
            writer_.join();
        }
        std::lock_guard lock(sync_);
        if (spool_ && !rows_.empty()) {
            errlog.Printf("%d rows of the file-action log are kept in '%s' for the next start", rows_.size(),
                          spoolPath_);
            return;
        }
        for (const fittedRow& r : rows_) logDropped(r, "the server ended before the database took it");
    }

    // From now on kept rows are also appended to the file at `path`, so that
    // a server killed during an outage finds them at its next start; the
    // rows an earlier run left there are kept again now, before any new one.
    void useSpool(const std::string& path) {
        std::lock_guard once(writeSync_);
        std::lock_guard lock(sync_);
        std::deque<fittedRow> earlier = readSpool(path);
        vesk::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
        if (!fd) {
            errlog.Printf("Can't keep the file-action rows in '%s'. %s", path, vesk::io::ErrnoText(errno));
            return;
        }
        spool_ = std::move(fd);
        spoolPath_ = path;
        if (earlier.empty()) return;
        infolog.Printf("%d rows of the file-action log kept by an earlier run are written again", earlier.size());
        std::vector<fittedRow> rows(std::make_move_iterator(earlier.begin()), std::make_move_iterator(earlier.end()));
        rows.insert(rows.end(), std::make_move_iterator(rows_.begin()), std::make_move_iterator(rows_.end()));
        rows_.clear();
        keep(std::move(rows));
    }

    // Writes `rows` unless older rows wait, which they then join. The
    // statement runs outside the lock: a slow database holds up only its
    // caller.
    void write(std::vector<fittedRow> rows) {
        {
            std::lock_guard lock(sync_);
            if (!rows_.empty()) {
                keep(std::move(rows));
                return;
            }
        }
        const vesk::Error err = insertOrDrop(rows);
        if (!err) return;
        errlog.Printf("Failed to write %d rows of the file-action log; they are kept and written again. %s",
                      rows.size(), err.text());
        std::lock_guard lock(sync_);
        keep(std::move(rows));
    }

    size_t size() {
        std::lock_guard lock(sync_);
        return rows_.size();
    }

    // One pass over the kept rows, in order, until the database refuses.
    bool writeNow() {
        std::lock_guard once(writeSync_);
        for (;;) {
            std::vector<fittedRow> batch;
            uint64_t at = 0;
            {
                std::lock_guard lock(sync_);
                dropExpired();
                if (rows_.empty()) return true;
                const size_t n = std::min(rows_.size(), keptRowsPerStatement);
                batch.assign(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(n));
                at = leftFront_;
            }
            const size_t taken = batch.size();
            const vesk::Error err = insertOrDrop(batch);
            const size_t done = taken - batch.size();  // written or dropped, from the front
            std::lock_guard lock(sync_);
            // Rows join only at the back; the front may have lost rows of
            // the batch meanwhile (more were kept than the bound).
            const size_t gone = std::min<uint64_t>(leftFront_ - at, taken);
            if (done > gone) popFront(done - gone);
            if (err) {
                warnlog.Printf("The kept rows of the file-action log are not written yet. %s", err.text());
                return false;
            }
            if (rows_.empty()) infolog.Println("The kept rows of the file-action log are written");
        }
    }

private:
    void keep(std::vector<fittedRow>&& rows) {
        const auto now = vesk::Clock::current().monotonic();
        std::string lines;
        for (fittedRow& r : rows) {
            r.kept = now;
            if (spool_) {
                lines += nlohmann::json::array({r.corporationID, r.userID, r.folderID, r.path, r.destPath, r.logType,
                                                r.clientAddress, r.size, r.apiType})
                             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
                lines += '\n';
            }
            rows_.push_back(std::move(r));
        }
        spoolAppend(lines);
        while (rows_.size() > maxKeptFileActions) {
            logDropped(rows_.front(), "more rows are kept than the server holds");
            popFront(1);
        }
        if (!writer_.joinable()) writer_ = std::jthread([this](std::stop_token stop) { run(stop); });
        wake_.notify_all();
    }

    void dropExpired() {
        const auto now = vesk::Clock::current().monotonic();
        while (!rows_.empty() && now - rows_.front().kept > keptFileActionLife) {
            logDropped(rows_.front(), "the database did not take it in time");
            popFront(1);
        }
    }

    void popFront(size_t n) {
        rows_.erase(rows_.begin(), rows_.begin() + static_cast<std::ptrdiff_t>(n));
        leftFront_ += n;
        spoolTaken(n);
    }

    // The spool holds a line per kept row and, after rows left the front,
    // a line {"taken": n}; it is emptied whenever no row is left.
    void spoolAppend(const std::string& lines) {
        if (!spool_ || lines.empty()) return;
        if (vesk::Error err = vesk::io::WriteAll(spool_.get(), lines)) {
            errlog.Printf("Can't keep the file-action rows in '%s'. %s", spoolPath_, err.text());
        }
    }
    void spoolTaken(size_t n) {
        if (!spool_) return;
        if (rows_.empty()) {
            if (::ftruncate(spool_.get(), 0) != 0) {
                errlog.Printf("Can't empty '%s'. %s", spoolPath_, vesk::io::ErrnoText(errno));
            }
            return;
        }
        spoolAppend(nlohmann::json{{"taken", n}}.dump() + "\n");
    }
    static std::deque<fittedRow> readSpool(const std::string& path) {
        std::deque<fittedRow> rows;
        std::ifstream in(path);
        std::string line;
        size_t taken = 0;
        while (std::getline(in, line)) {
            const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_object() && j.contains("taken") && j["taken"].is_number_unsigned()) {
                taken += j["taken"].get<size_t>();
                continue;
            }
            if (!j.is_array() || j.size() != 9) {
                // A line cut off by the end of the earlier process.
                if (!line.empty()) warnlog.Printf("A kept file-action row in '%s' can't be read: %s", path, line);
                continue;
            }
            try {
                rows.push_back({j[0].get<std::string>(), j[1].get<std::string>(), j[2].get<std::string>(),
                                j[3].get<std::string>(), j[4].get<std::string>(), j[5].get<std::string>(),
                                j[6].get<std::string>(), j[7].get<uint64_t>(), j[8].get<int>()});
            } catch (const std::exception&) {
                warnlog.Printf("A kept file-action row in '%s' can't be read: %s", path, line);
            }
        }
        rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(std::min(taken, rows.size())));
        return rows;
    }

    // Waits for kept rows, then tries them a pause later, the pause growing
    // while the database stays away.
    void run(std::stop_token stop) {
        std::chrono::seconds pause{1};
        for (;;) {
            {
                std::unique_lock lock(sync_);
                wake_.wait(lock, stop, [&] { return !rows_.empty(); });
            }
            if (stop.stop_requested() || !vesk::Clock::current().sleepFor(pause, stop)) return;
            pause = writeNow() ? std::chrono::seconds(1) : std::min(pause * 2, std::chrono::seconds(30));
        }
    }

    // Lock order: writeSync_, then sync_.
    std::mutex sync_;       // guards rows_, leftFront_, spool_, spoolPath_
    std::mutex writeSync_;  // one pass at a time writes the front
    std::condition_variable_any wake_;
    std::deque<fittedRow> rows_;
    uint64_t leftFront_ = 0;  // rows taken off the front so far
    vesk::UniqueFd spool_;
    std::string spoolPath_;
    std::jthread writer_;
};

keptRows& kept() {
    static keptRows rows;
    return rows;
}

}  // namespace

size_t keptFileActions() { return kept().size(); }

void keepFileActionsIn(const std::string& path) { kept().useSpool(path); }

bool writeKeptFileActions() { return kept().writeNow(); }

void logOnDBEx(const std::string& userID, const std::string& corporationID, const std::string& folderID,
               const std::string& clientAddress, const std::string& folder, const std::string& destFolder,
               const std::string& logType, uint64_t size, int apiType) {
    logOnDBRows({{userID, corporationID, folderID, clientAddress, folder, destFolder, logType, size, apiType}});
}

void logOnDBRows(const std::vector<fileAction>& actions) {
    const config::server& s = common.VornServerInfo.ServerInfo;
    if (s.KelmWendalMode || s.VaultMode || s.VaultCloudMode || s.WardlynApplianceMode) return;
    std::vector<fittedRow> rows;
    rows.reserve(actions.size());
    for (const fileAction& a : actions) {
        if (a.folder.empty() && a.destFolder.empty()) continue;
        if (isProbeFile(a.folder)) continue;
        const std::string path = relativePath(a.folder, s.ServicePath);
        const std::string destPath = relativePath(a.destFolder, s.ServicePath);
        if (s.KelmApplianceMode) {
            recordApplianceChange(path, destPath, a.logType);
            continue;
        }
        // Values are fitted to their utf8 columns: a long path or a character
        // beyond U+FFFF must not keep a finished action out of the log.
        rows.push_back({fitColumn(a.corporationID, dataLogCorpIDWidth), fitColumn(a.userID, dataLogUserIDWidth),
                        fitColumn(a.folderID, dataLogFolderIDWidth), fitColumn(path, dataLogPathWidth),
                        fitColumn(destPath, dataLogPathWidth), fitColumn(a.logType, dataLogTypeWidth),
                        fitColumn(a.clientAddress, dataLogAddressWidth),
                        std::min<uint64_t>(a.size, std::numeric_limits<int64_t>::max()), a.apiType});
    }
    if (!rows.empty()) kept().write(std::move(rows));
}

}  // namespace vorn
