/*
 * Sums read and written bytes per path and turns the sums into log rows when flushed. The totals
 * gather in `files` through add, and the logging form that takes a writer empties them. The other
 * two forms reach it through flush, which collects the rows and passes them to logOnDBRows in one
 * call.
 */
#include "vornserver/protocol/readwritelog.h"

#include "vornserver/protocol/logOnDB.h"

namespace vorn {

void readwritelog::add(const std::string& path, uint64_t read, uint64_t write) {
    // A new path starts from zero totals; handles on the same path add up, so reads of 100 and 50
    // give 150.
    readwritebytes& b = files[path];
    b.read += read;
    b.write += write;
}

void readwritelog::logging(const std::string& userID, const std::string& clientAddress, int apiType,
                           const std::string& corpID, const std::string& folderID, const fileActionWriter& write) {
    // Emptied before the first row is written: if `write` throws, the next flush has only what was
    // added since.
    std::map<std::string, readwritebytes> pending;
    pending.swap(files);
    for (const auto& [path, bytes] : pending) {
        if (bytes.read != 0) write(userID, corpID, folderID, clientAddress, path, path, "FR", bytes.read, apiType);
        if (bytes.write != 0) write(userID, corpID, folderID, clientAddress, path, path, "CP", bytes.write, apiType);
    }
}

void readwritelog::logging(const std::string& userID, const std::string& clientAddress, int apiType,
                           const std::string& corpID, const std::string& folderID) {
    flush(userID, clientAddress, apiType, corpID, folderID, nullptr);
}

void readwritelog::loggingThen(const std::string& userID, const std::string& clientAddress, int apiType,
                               const std::string& corpID, const std::string& folderID, const fileAction& then) {
    flush(userID, clientAddress, apiType, corpID, folderID, &then);
}

void readwritelog::flush(const std::string& userID, const std::string& clientAddress, int apiType,
                         const std::string& corpID, const std::string& folderID, const fileAction* then) {
    std::vector<fileAction> rows;
    logging(userID, clientAddress, apiType, corpID, folderID,
            [&rows](const std::string& user, const std::string& corp, const std::string& folder,
                    const std::string& address, const std::string& path, const std::string& destPath,
                    const std::string& action, uint64_t size, int api) {
                rows.push_back({user, corp, folder, address, path, destPath, action, size, api});
            });
    // The action's own row goes last, after the byte counts that led up to it.
    if (then != nullptr) rows.push_back(*then);
    if (!rows.empty()) logOnDBRows(rows);
}

}  // namespace vorn
