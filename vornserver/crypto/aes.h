#pragma once
// The server's AES helpers for packets and login values: AES-ECB over data
// zero-padded to whole 16-byte blocks, under a key used exactly as given.

#include <string>
#include <string_view>

#include "vesk/base/error.h"

namespace vorn {

// The cipher bytes, padding included. A key that AES refuses (not 16, 24 or
// 32 bytes) is raised through checkErr.
std::string encryptEx(std::string_view key, std::string_view data);

// The plain bytes, padding kept. A key that AES refuses is returned as the
// error, with no bytes, so that the caller can try another key.
vesk::Result<std::string> decryptEx(std::string_view key, std::string_view data);

// The plain text without the zero bytes that padded it (a text of zero bytes
// only is returned whole). A key that AES refuses is raised through checkErr.
std::string decryptStringEx(std::string_view key, std::string_view data);

}  // namespace vorn
