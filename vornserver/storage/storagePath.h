#pragma once
// What the file-metadata transactions share: the server path a client's path
// names, the owner text of a lock or mark, the stat record of a path, the size
// a client is shown, the time text of a lock row and the client's view of a
// stored full path.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "vesk/base/error.h"
#include "vesk/util/path.h"

namespace vorn {

// The text every refused client path is answered with.
inline constexpr const char* invalidRequestText = "Invalid request";

// The server path that `clientPath` names: joined under service_path and
// cleaned, refused when it climbs out of the storage root or its existing part
// leads out through a symbolic link; with `resolveCase`, the last element's
// letter case is then taken from the disk (caseSensitivePath), and a spelling
// found that way is held to the same rule. An empty `clientPath` names the
// root itself. The refusal's text is invalidRequestText.
vesk::Result<std::string> serverPathOf(std::string_view clientPath, bool resolveCase = true);
// serverPathOf with the form its links really lead to (vesk::ResolveFullPath),
// from the same walk, for the checks that judge both forms. `holdFolder`: the
// walk holds the folder of the last element for the route's vesk::HoldJudged.
vesk::Result<vesk::ConfinedPath> serverPathsOf(std::string_view clientPath, bool resolveCase = true,
                                               bool holdFolder = false);
// The forms of a full server path under the storage root that a request has
// confined already: each form "" when it cannot be resolved there, which the
// secret-folder checks refuse and the frozen-folder checks leave to the path as
// named, as when they resolve it.
vesk::ConfinedPath storedPathForms(const std::string& fullPath);
// A confined path with its last element spelled as the disk spells it
// (caseSensitivePath) and the forms of that spelling: the confining walk's
// while the spelling stays, else storedPathForms of the new one.
vesk::ConfinedPath spelledOnDisk(vesk::ConfinedPath confined);

// "<display name>(<user ID>)"; "()" for an empty ID.
std::string ownerText(const std::string& userID);

// The status of a path, following symbolic links.
struct FileInfo {
    int64_t mode = 0;  // file type and permission bits
    int64_t nlink = 0;
    int64_t atime = 0;  // seconds since 1970
    int64_t mtime = 0;
    int64_t ctime = 0;
    int64_t size = 0;  // bytes on disk
};
using tagStat = FileInfo;

// 0 with `info` filled, or -1 when stat fails (errno tells why).
int getFileInfo(const std::string& path, FileInfo& info);
// The same of the entry held where it was judged (an invalid hold fails).
int getFileInfo(const vesk::HeldPath& held, FileInfo& info);

// The size a client is shown for the stored file held where it was judged:
// the plain content's size when server-side encryption is active, the policy
// is on and the file is a container; otherwise `sizeOnDisk`. The container's
// head is read from the entry itself, never through its path again.
int64_t logicalSize(const vesk::HeldPath& held, int64_t sizeOnDisk);

// RFC 3339 in the server's local zone: fractional seconds only when not zero
// (trailing zeros dropped), the offset as "+hh:mm", or "Z" when it is 0.
std::string sinceText(std::chrono::system_clock::time_point t);

// A stored full path as the client sees it: the storage root cut from a path
// that lies under service_path (by whole components; the root itself gives
// ""); any other path unchanged.
std::string clientPathOf(const std::string& fullPath);

}  // namespace vorn
