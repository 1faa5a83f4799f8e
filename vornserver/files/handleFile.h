#pragma once
// The stored files a connection keeps open for its handles
// (session::handleFiles): R101 and W101 read and write through them instead
// of resolving and opening the path at every request (and, for a container,
// reading its header); C201 and the connection's end close them.
//
// Beside them, for the whole process, what each handle's open judged: the
// folder holding the file, by its descriptor, and the file's name there. A
// handle that needs its file opened again (another connection, a web request,
// a file converted since) opens it through that folder and judges it where it
// is, never by its path: the path may lead elsewhere by then.

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "vesk/base/fd.h"
#include "vesk/container/encrypt_file.h"
#include "vesk/util/path.h"
#include "vornserver/crypto/encryptionSwitching.h"
#include "vornserver/state/fileHandles.h"
#include "vornserver/storage/pathAccess.h"

namespace vorn {

class session;
struct handleFile;

// The file `s` keeps for `handle`, when it still serves the stored file of
// `fh` (same path, flags and file) in the form asked for: a container under
// `container` when `encrypted`, else a plain file. Otherwise nothing, and a
// stale one is closed (a container always for a null `container`).
handleFile* keptFile(session& s, int64_t handle, const fileHandleAnswer& fh, bool encrypted,
                     const std::shared_ptr<const vesk::EncryptFile>& container);

// Keeps `fd`, just opened for `handle` on the stored file at fh.path: a
// container under a non-null `container`, else a plain file. `known`: the
// descriptor's status, when the caller has just taken it.
handleFile& keepFile(session& s, int64_t handle, const fileHandleAnswer& fh, vesk::UniqueFd fd,
                     std::shared_ptr<const vesk::EncryptFile> container, const struct stat* known = nullptr);

// Closes what `s` keeps for `handle`.
void dropFile(session& s, int64_t handle);

// What the open of a handle judged, and for whom.
struct judgedHandle {
    std::string sessionID;
    pathUser who;
    vesk::HeldPath where;
};
// Keeps `judged` for `handle` until forgetJudged (C201, or the handle's end).
void keepJudged(int64_t handle, std::shared_ptr<const judgedHandle> judged);
void forgetJudged(int64_t handle, const std::string& sessionID);
// What the handle's open judged, when `handle` was opened in `sessionID`.
std::shared_ptr<const judgedHandle> judgedFor(int64_t handle, const std::string& sessionID);

// Opens the stored file of `handle` again for one request, through the folder
// its open judged, with the handle's access mode (reopenFlags) and no link
// followed; the file found there must lie where the user may go (the rules
// of writing were the open's to judge, and the write's own). An invalid
// descriptor with errno set when the handle has no judged file (ENOENT), the
// file is gone, or it lies where the user may not go (EACCES).
vesk::UniqueFd reopenHandleFile(int64_t handle, const std::string& sessionID, const fileHandleAnswer& fh);
// The same with open `flags` of the caller's own, for a look at the file
// (its size, its form) that the handle's access mode may not allow.
vesk::UniqueFd reopenHandleFile(int64_t handle, const std::string& sessionID, int flags, mode_t mode = 0);

// fileEncryptionCheck of the stored file of `handle`, asked of the folder
// its open judged; one that is not there counts as plain.
fileEncryptionState handleEncryptionCheck(int64_t handle, const std::string& sessionID);
// Converts the stored file of `handle` in place to a container (`encrypting`)
// or to plain (encryptFileInPlace / decryptFileInPlace) through the folder
// its open judged, never through `path`, which names the file for the
// switching mark and the log. False, as for a failed conversion, when the
// handle has no judged file (errno ENOENT) or its folder lies elsewhere now.
bool convertHandleFile(int64_t handle, const std::string& sessionID, const std::string& path, bool encrypting);

}  // namespace vorn
