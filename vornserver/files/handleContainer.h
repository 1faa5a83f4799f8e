#pragma once
// The container files a connection keeps open for its handles of encrypted
// stored files (session::handleContainers): R101 and W101 read and write
// through them instead of opening the file and reading its header at every
// request; C201 and the connection's end close them.

#include <cstdint>
#include <memory>

#include "vesk/base/fd.h"
#include "vesk/container/encrypt_file.h"
#include "vornserver/state/fileHandles.h"

namespace vorn {

class session;

// The container file `s` keeps for `handle`, when it still serves the stored
// file of `fh` (same path, flags and file) under `container`; otherwise
// nothing, and a stale one is closed (always for a null `container`).
vesk::ContainerFile* keptContainer(session& s, int64_t handle, const fileHandleAnswer& fh,
                                   const std::shared_ptr<const vesk::EncryptFile>& container);

// Keeps `fd`, just opened for `handle` on the container at fh.path, and
// answers the container file to read and write through.
vesk::ContainerFile* keepContainer(session& s, int64_t handle, const fileHandleAnswer& fh, vesk::UniqueFd fd,
                                   std::shared_ptr<const vesk::EncryptFile> container);

// Closes what `s` keeps for `handle`.
void dropContainer(session& s, int64_t handle);

}  // namespace vorn
