#include "vornserver/storage/secretFolder.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"

namespace vorn {
namespace {

constexpr std::string_view secretMark = "/SECRET_";

// The secret folder of every "/SECRET_" on the path, outermost first: the path
// up to the first "/" after the mark, or the whole path.
std::vector<std::string> secretFolders(const std::string& path) {
    std::vector<std::string> folders;
    for (size_t pos = path.find(secretMark); pos != std::string::npos; pos = path.find(secretMark, pos + 1)) {
        const size_t end = path.find('/', pos + secretMark.size());
        folders.push_back(end == std::string::npos ? path : path.substr(0, end));
    }
    return folders;
}

// The tables collate without regard to case and pad with spaces, so the
// folder is matched by its bytes as well (the first compare keeps the index).
constexpr const char* masterQuery =
    "select id from secret_folder_master where orgid = ? and path = ? and cast(path as binary) = cast(? as binary) "
    "and id <> 0 limit 1";

// The registered id of the folder, 0 when it is not registered, nothing when
// the look-up failed (logged).
std::optional<int64_t> registeredID(const std::string& orgID, const std::string& folder) {
    auto [rec, err] = common.db.Query(masterQuery, orgID, folder, folder);
    if (err) {
        errlog.Printf("Can't look up the secret folder '%s'. %s", folder, err.text());
        return std::nullopt;
    }
    if (!rec.Next()) return 0;
    return rec.Int64At(0);
}

}  // namespace

bool isAccessiblePathEx(const std::string& orgID, const std::string& userID, const std::string& path) {
    if (!common.VornServerInfo.ServerInfo.SecretFolderSupport) return true;
    const std::vector<std::string> folders = secretFolders(path);
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
        const std::optional<int64_t> id = registeredID(orgID, *it);
        if (!id) return false;
        if (*id == 0) continue;
        auto [rec, err] =
            common.db.QueryCol("select count(*) from secret_folder_users where id = ? and userid = ?", *id, userID);
        if (err) {
            errlog.Printf("Can't count the users of the secret folder '%s'. %s", *it, err.text());
            return false;
        }
        return rec.Int64At(0) == 1;
    }
    return true;
}

bool isSecretFolderEx(const std::string& orgID, const std::string& path) {
    if (!common.VornServerInfo.ServerInfo.SecretFolderSupport) return false;
    for (const std::string& folder : secretFolders(path)) {
        const std::optional<int64_t> id = registeredID(orgID, folder);
        if (!id || *id != 0) return true;
    }
    return false;
}

}  // namespace vorn
