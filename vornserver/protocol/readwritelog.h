#pragma once
// Per-session byte totals of read and written files, flushed into the
// file-action log as one "FR" and one "CP" row per file: at the close of the
// handle they count, and before the row of an action that flushes them.

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "vornserver/protocol/logOnDB.h"

namespace vorn {

struct readwritebytes {
    uint64_t read = 0;
    uint64_t write = 0;
};

// One row of the file-action log, in the order of logOnDBEx's arguments: user
// ID, corporation ID, folder ID, client address, path, destination path,
// action code, size, API type.
using fileActionWriter =
    std::function<void(const std::string& userID, const std::string& corpID, const std::string& folderID,
                       const std::string& clientAddress, const std::string& path, const std::string& destPath,
                       const std::string& action, uint64_t size, int apiType)>;

// Belongs to one client session and is touched only by the task serving it.
class readwritelog {
public:
    // Adds the amounts of one closed handle to the entry of its path.
    void add(const std::string& path, uint64_t read, uint64_t write);

    // Writes the totals since the last flush, "FR" for reads and "CP" for
    // writes (nothing for a zero total), and starts over; the same bytes are
    // never written twice, also when `write` raises part-way.
    void logging(const std::string& userID, const std::string& clientAddress, int apiType, const std::string& corpID,
                 const std::string& folderID, const fileActionWriter& write);

    // The same into the file-action log in one statement (logOnDBRows),
    // which keeps what the database does not take.
    void logging(const std::string& userID, const std::string& clientAddress, int apiType, const std::string& corpID,
                 const std::string& folderID);

    // The same, followed by the row of the action that flushes them, all in
    // one statement.
    void loggingThen(const std::string& userID, const std::string& clientAddress, int apiType,
                     const std::string& corpID, const std::string& folderID, const fileAction& then);

    std::map<std::string, readwritebytes> files;

private:
    void flush(const std::string& userID, const std::string& clientAddress, int apiType, const std::string& corpID,
               const std::string& folderID, const fileAction* then);
};

}  // namespace vorn
