#include "vornserver/storage/secretFolder.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vesk/util/path.h"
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

// The form of a path under the storage root that its links really lead to,
// when it differs from the path as named; one that cannot be resolved inside
// the root (a link out, a loop) gives "", which the callers refuse. Paths
// outside the root have no other form here.
std::optional<std::string> resolvedForm(const std::string& path, bool followLast) {
    const std::string& root = common.VornServerInfo.ServerInfo.ServicePath;
    if (root.empty() || !vesk::PathWithin(vesk::CleanPath(root), vesk::CleanPath(path))) return std::nullopt;
    auto resolved = vesk::ResolveFullPath(root, path, followLast);
    if (resolved.err) return std::string();
    if (resolved.value == vesk::CleanPath(path)) return std::nullopt;
    return resolved.value;
}

bool accessibleAsNamed(const std::string& orgID, const std::string& userID, const std::string& path) {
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

// Whether a folder on the path as named is a registered secret folder
// (nothing: a look-up failed).
std::optional<bool> secretAsNamedChecked(const std::string& orgID, const std::string& path) {
    for (const std::string& folder : secretFolders(path)) {
        const std::optional<int64_t> id = registeredID(orgID, folder);
        if (!id) return std::nullopt;
        if (*id != 0) return true;
    }
    return false;
}

bool secretAsNamed(const std::string& orgID, const std::string& path) {
    return secretAsNamedChecked(orgID, path).value_or(true);
}

// `text` as a LIKE pattern that matches itself only.
std::string likeLiteral(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    return out;
}

// Whether a registered secret folder lies below `folder` that the user may
// not enter (nullopt: the look-up failed).
std::optional<bool> holdsForbidden(const std::string& orgID, const std::string& userID, const std::string& folder) {
    const std::string clean = vesk::CleanPath(folder);
    auto [rows, err] = common.db.Query(
        "select path from secret_folder_master where orgid = ? and id <> 0 and path like ?", orgID,
        likeLiteral(clean == "/" ? "" : clean) + "/%");
    if (err) {
        errlog.Printf("Can't look up the secret folders below '%s'. %s", folder, err.text());
        return std::nullopt;
    }
    std::vector<std::string> below;
    while (rows.Next()) below.push_back(rows.StringAt(0));
    for (const std::string& secret : below) {
        // The table matches without regard to case; the folder holds it only by its bytes.
        if (secret != clean && vesk::PathWithin(clean, secret) && !accessibleAsNamed(orgID, userID, secret)) return true;
    }
    return false;
}

}  // namespace

bool isAccessiblePathEx(const std::string& orgID, const std::string& userID, const std::string& path) {
    if (!common.VornServerInfo.ServerInfo.SecretFolderSupport) return true;
    if (!accessibleAsNamed(orgID, userID, path)) return false;
    // A link to the folder, or to one of its ancestors, leads into it all the same.
    const std::optional<std::string> resolved = resolvedForm(path, true);
    return !resolved || (!resolved->empty() && accessibleAsNamed(orgID, userID, *resolved));
}

bool isAccessiblePathEx(const std::string& orgID, const std::string& userID, const std::string& path,
                        const std::string& resolved) {
    if (!common.VornServerInfo.ServerInfo.SecretFolderSupport) return true;
    if (resolved.empty() || !accessibleAsNamed(orgID, userID, path)) return false;
    return resolved == vesk::CleanPath(path) || accessibleAsNamed(orgID, userID, resolved);
}

bool mayBeSecretFolder(std::string_view name) { return name.starts_with(secretMark.substr(1)); }

bool isSecretFolderEx(const std::string& orgID, const std::string& path) {
    if (!common.VornServerInfo.ServerInfo.SecretFolderSupport) return false;
    if (secretAsNamed(orgID, path)) return true;
    // The entry itself is what a delete or move takes: a link as a link.
    const std::optional<std::string> resolved = resolvedForm(path, false);
    return resolved && (resolved->empty() || secretAsNamed(orgID, *resolved));
}

std::optional<bool> secretFolderCheck(const std::string& orgID, const std::string& path, const std::string& entry) {
    if (!common.VornServerInfo.ServerInfo.SecretFolderSupport) return false;
    if (entry.empty()) return true;
    const std::optional<bool> named = secretAsNamedChecked(orgID, path);
    if (!named || *named || entry == vesk::CleanPath(path)) return named;
    return secretAsNamedChecked(orgID, entry);
}

bool isSecretFolderEx(const std::string& orgID, const std::string& path, const std::string& entry) {
    return secretFolderCheck(orgID, path, entry).value_or(true);
}

bool holdsSecretFolderEx(const std::string& orgID, const std::string& userID, const std::string& path) {
    if (!common.VornServerInfo.ServerInfo.SecretFolderSupport) return false;
    const std::optional<bool> named = holdsForbidden(orgID, userID, path);
    if (!named || *named) return true;
    const std::optional<std::string> resolved = resolvedForm(path, false);
    if (!resolved) return false;
    if (resolved->empty()) return true;
    const std::optional<bool> real = holdsForbidden(orgID, userID, *resolved);
    return !real || *real;
}

std::optional<bool> holdsSecretFolderCheck(const std::string& orgID, const std::string& userID, const std::string& path,
                                           const std::string& entry) {
    if (!common.VornServerInfo.ServerInfo.SecretFolderSupport) return false;
    if (entry.empty()) return true;
    const std::optional<bool> named = holdsForbidden(orgID, userID, path);
    if (!named || *named || entry == vesk::CleanPath(path)) return named;
    return holdsForbidden(orgID, userID, entry);
}

bool holdsSecretFolderEx(const std::string& orgID, const std::string& userID, const std::string& path,
                         const std::string& entry) {
    return holdsSecretFolderCheck(orgID, userID, path, entry).value_or(true);
}

std::optional<bool> takesSecretFolderCheck(const std::string& orgID, const std::string& userID,
                                           const std::string& path, const std::string& entry) {
    const std::optional<bool> is = secretFolderCheck(orgID, path, entry);
    if (!is || *is) return is;
    return holdsSecretFolderCheck(orgID, userID, path, entry);
}

}  // namespace vorn
