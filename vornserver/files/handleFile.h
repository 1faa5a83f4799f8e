#pragma once
// The stored files a connection keeps open for its handles
// (session::handleFiles): R101 and W101 read and write through them instead
// of resolving and opening the path at every request (and, for a container,
// reading its header); C201 and the connection's end close them.

#include <cstdint>
#include <memory>

#include "vesk/base/fd.h"
#include "vesk/container/encrypt_file.h"
#include "vornserver/state/fileHandles.h"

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
// container under a non-null `container`, else a plain file.
handleFile& keepFile(session& s, int64_t handle, const fileHandleAnswer& fh, vesk::UniqueFd fd,
                     std::shared_ptr<const vesk::EncryptFile> container);

// Closes what `s` keeps for `handle`.
void dropFile(session& s, int64_t handle);

}  // namespace vorn
