#pragma once
// Trash-size accounting. A file deleted into a trash folder (".trash") still
// counts toward the stored used size (folder_size_info) of the folder that
// holds that trash. When something is finally removed from a trash, it is
// removed from the disk with its revisions, and the bytes removed are taken
// off the stored size of the owning folder. Users often empty a trash item by
// item, so the decrements are gathered per folder and written only after the
// removals have paused for `effectSeconds`, one update per folder.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <sys/stat.h>

#include "vesk/base/clock.h"
#include "vesk/database/xsql.h"
#include "vesk/util/path.h"

namespace vorn::aqspace {

// The folder whose trash holds `trashPath` (clean and absolute): the part
// before its last element ".trash"; empty when no element is ".trash".
std::string owningFolder(const std::string& trashPath);

class AQSpace {
public:
    // Starts the write-out task; it ends with the object.
    AQSpace(vesk::xsql::DB db, double effectSeconds);
    ~AQSpace();
    AQSpace(const AQSpace&) = delete;
    AQSpace& operator=(const AQSpace&) = delete;

    // Removes the file or folder tree `targetPath` (absolute) from its trash
    // folder and gathers the bytes removed for the folder owning that trash.
    // Nothing happens unless the cleaned path lies below service_path inside a
    // trash folder (an element ".trash") reached without a symbolic link that
    // leads out of the storage root or through a link inside the trash; a
    // missing path removes nothing. Links are removed as links, never followed,
    // a link put in place of the item or of a folder in it while it is
    // removed included: the removal goes through descriptors of the folders
    // it opened, never by path.
    void ReportRemove(const std::string& targetPath);
    // The same for the entry a route has judged and holds where it judged it
    // (vesk::HoldJudged, the entry as itself): it is removed through `held`,
    // never found by its name again, and only when it lies inside a trash
    // folder where it is held too. `targetPath` names it as the request did.
    void ReportRemove(const vesk::HeldPath& held, const std::string& targetPath);

    // Tests: waits until every batch handed to the writer has been written.
    void waitWritten();

private:
    // Removes the entry `name` of the folder open on `folder`, the item
    // `clean` names, and gathers the bytes removed.
    void removeItem(int folder, const std::string& name, const std::string& clean);
    // The entry `name` of the folder open on `folder`; `targetPath` names it
    // in logs and revision rows.
    int64_t removeFile(int folder, const std::string& name, const std::string& targetPath, const struct stat& info);
    int64_t removeFolder(int folder, const std::string& name, const std::string& targetPath);
    void add(const std::string& trashPath, int64_t newSize);
    void snoozyEffect(std::stop_token stop);
    void writeOut(std::stop_token stop);
    void updateDB(const std::map<std::string, int64_t>& effectFolders);

    vesk::xsql::DB db;
    const double effectSeconds;

    std::mutex sync;  // guards folders and lastUpdated; taken alone
    std::map<std::string, int64_t> folders;  // owning folder -> bytes removed, not yet written
    vesk::Clock::time_point lastUpdated;     // the last gathered removal

    // Batches wait here for the one writer, which writes them one after the
    // other in the order they were made.
    std::mutex syncDB;  // guards batches and writing; taken alone
    std::condition_variable_any batchesChanged;
    std::deque<std::map<std::string, int64_t>> batches;
    bool writing = false;

    std::jthread writer;
    std::jthread snoozy;  // last: stops first
};

// The accounting object of start-up, over `db`, with its write-out task running.
std::shared_ptr<AQSpace> New(const vesk::xsql::DB& db, int64_t effectSeconds);

}  // namespace vorn::aqspace
