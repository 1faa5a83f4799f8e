#pragma once
// Digests of files and texts, as lower-case hex.

#include <string>
#include <string_view>

namespace vesk {

// RIPEMD-160 of the whole file: 40 hex digits, "" when it cannot be opened or read.
std::string FileRMD160(const std::string& path);

// SHA-256 of the whole file: 64 hex digits, "" when it cannot be opened or read.
std::string FileSHA256(const std::string& path);

// SHA-256 of the text's bytes: 64 hex digits.
std::string SHA256String(std::string_view text);

}  // namespace vesk
