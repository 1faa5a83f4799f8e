#include "vornserver/protocol/logOnDB.h"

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

}  // namespace

void logOnDBEx(const std::string& userID, const std::string& corporationID, const std::string& folderID,
               const std::string& clientAddress, const std::string& folder, const std::string& destFolder,
               const std::string& logType, uint64_t size, int apiType) {
    logOnDBRows({{userID, corporationID, folderID, clientAddress, folder, destFolder, logType, size, apiType}});
}

void logOnDBRows(const std::vector<fileAction>& actions) {
    const config::server& s = common.VornServerInfo.ServerInfo;
    if (s.KelmWendalMode || s.VaultMode || s.VaultCloudMode || s.WardlynApplianceMode) return;
    std::string sql;
    vesk::xsql::Arguments args;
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
        // beyond U+FFFF must not turn a finished action into a dropped connection.
        const std::string folderIDColumn = fitColumn(a.folderID, dataLogFolderIDWidth);
        sql += sql.empty() ? "insert into data_log(ci_corpid, ui_userid, fi_folderid, dl_filepath, fi_destid, "
                             "dl_destpath, dl_type, dl_desc, dl_regdate, dl_size, dl_ip, api_type) values"
                           : ",";
        sql += "(?, ?, ?, ?, ?, ?, ?, '', now(), ?, ?, ?)";
        using vesk::xsql::Value;
        args.insert(args.end(), {Value(fitColumn(a.corporationID, dataLogCorpIDWidth)),
                                 Value(fitColumn(a.userID, dataLogUserIDWidth)), Value(folderIDColumn),
                                 Value(fitColumn(path, dataLogPathWidth)), Value(folderIDColumn),
                                 Value(fitColumn(destPath, dataLogPathWidth)),
                                 Value(fitColumn(a.logType, dataLogTypeWidth)), Value(a.size),
                                 Value(fitColumn(a.clientAddress, dataLogAddressWidth)), Value(a.apiType)});
    }
    if (!sql.empty()) checkErr(common.db.Exec(sql, args).err);
}

}  // namespace vorn
