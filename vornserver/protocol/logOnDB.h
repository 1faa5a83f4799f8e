#pragma once
// The file-action log: one `data_log` row per file action of a user, or, on
// the small appliance, the change it means for the incremental backup.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn {

// Widths of the data_log columns the values are cut to.
inline constexpr size_t dataLogCorpIDWidth = 40;
inline constexpr size_t dataLogUserIDWidth = 50;
inline constexpr size_t dataLogFolderIDWidth = 20;
inline constexpr size_t dataLogPathWidth = 500;
inline constexpr size_t dataLogTypeWidth = 2;
inline constexpr size_t dataLogAddressWidth = 25;

// Records one action. `folder` and `destFolder` are full server paths (or
// empty) and are stored relative to service_path; `logType` is the two-letter
// action code. Nothing is recorded in the edition, vault and web-protection
// modes, for two empty paths, or for a path whose last element is exactly ten
// underscores (the client driver's probe file). In kelm_appliance_mode the
// change goes to the backup change log instead of a row. The action has
// happened when it is called: a row the database does not take is kept and
// written later (logOnDBRows), never raised.
void logOnDBEx(const std::string& userID, const std::string& corporationID, const std::string& folderID,
               const std::string& clientAddress, const std::string& folder, const std::string& destFolder,
               const std::string& logType, uint64_t size, int apiType);

// One action as logOnDBEx takes it.
struct fileAction {
    std::string userID, corporationID, folderID, clientAddress, folder, destFolder, logType;
    uint64_t size = 0;
    int apiType = 0;
};

// Records the actions in their order on logOnDBEx's terms, the rows in one
// statement: a request that logs several actions waits for one round trip to
// the database, not one per row. Never raises for the database: rows it does
// not take are kept (see below).
void logOnDBRows(const std::vector<fileAction>& actions);

// Rows the database did not take are kept in the process, in their order, and
// written again by a task of their own, a second apart at first and up to
// half a minute apart while the database stays away; rows that come while
// some are kept queue behind them, so the log keeps the order of the actions.
// At most `maxKeptFileActions` rows are kept, none longer than
// `keptFileActionLife`: a row past either bound, or still kept when the
// process ends, is logged with its content at error level
// ("The file-action row is dropped: ...").
inline constexpr size_t maxKeptFileActions = 200000;
inline constexpr std::chrono::hours keptFileActionLife{24};

// The file in the configuration folder that start-up gives keepFileActionsIn.
inline constexpr const char* keptFileActionsFile = "kept-file-actions.jsonl";

// Kept rows also go to the file at `path` (start-up: the configuration
// folder's), so that a server killed during an outage loses none: the rows an
// earlier run left there are kept again at once, before any new one. Without
// it, rows still kept when the process ends are logged as dropped.
void keepFileActionsIn(const std::string& path);

// The rows kept now.
size_t keptFileActions();
// One attempt to write the kept rows now, in order; true when none is left.
bool writeKeptFileActions();

}  // namespace vorn
