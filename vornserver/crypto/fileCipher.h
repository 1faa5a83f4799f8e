#pragma once
// The shared container of server-side encryption, built from the file key and
// the configured method.

#include <memory>
#include <string_view>

#include "vesk/base/error.h"
#include "vesk/container/encrypt_file.h"

namespace vorn {

// The head signature of every container the server writes.
inline constexpr const char* encryptHeadSignature = "Veltrimaxoquandle";

// A container over `method` ("AES" or "SEED") keyed by the hex-decoded key;
// null for any other method. A key that is not hex is an error.
vesk::Result<std::shared_ptr<const vesk::EncryptFile>> makeEncryptFile(std::string_view keyHex,
                                                                       std::string_view method);

// Builds the container from common.fileEncryptKey and the configured
// encrypt_method and replaces common.encryptFile with it as a whole; any other
// method leaves common.encryptFile as it was. A key that is not hex is raised
// through checkErr.
void buildEncryptFile();

}  // namespace vorn
