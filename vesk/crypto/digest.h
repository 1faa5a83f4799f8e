#pragma once
// Digests of files and texts, as lower-case hex.

#include <string>
#include <string_view>

namespace vesk {

// RIPEMD-160 of the whole file: 40 hex digits, "" when it cannot be opened or read.
std::string FileRMD160(const std::string& path);

// SHA-256 of the whole file: 64 hex digits, "" when it cannot be opened or read.
std::string FileSHA256(const std::string& path);

// The same of the file open on `fd`, read from its start; the descriptor's
// offset is left as it was. "" when it cannot be read.
std::string FileRMD160(int fd);
std::string FileSHA256(int fd);

// SHA-256 of the text's bytes: 64 hex digits.
std::string SHA256String(std::string_view text);

// Whether two secrets (digests, tokens) are equal, compared in constant time
// for equal lengths.
bool SameSecret(std::string_view a, std::string_view b);

// MD5 of the text's bytes: 32 hex digits. Only for the login digests that
// clients and stored user rows already use; never for anything new.
std::string MD5String(std::string_view text);

}  // namespace vesk
