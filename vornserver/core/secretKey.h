#pragma once
// Secrets that the server keeps in the shared database (the server-side file
// key first of all) are stored wrapped under a key-encryption key, so that
// the settings table alone does not reveal them. That key is 32 random bytes
// in a file of the configuration folder, outside the database: servers that
// share one database must share the file, and losing it loses every secret
// wrapped under it.
//
// Stored form: "kw1:" followed by the base64 text of the AES-256 key wrap
// (RFC 3394) of the secret's raw bytes.

#include <string>
#include <string_view>

#include "vesk/base/error.h"

namespace vorn {

// The key file's name inside the configuration folder.
inline constexpr const char* keyEncryptionKeyFile = "vornserver.kek";
inline constexpr size_t keyEncryptionKeySize = 32;

// The key from `path`: an error naming the file when it is missing, cannot be
// read or does not hold exactly 32 bytes.
vesk::Result<std::string> loadKeyEncryptionKey(const std::string& path);

// As loadKeyEncryptionKey, except that a missing file is first created with
// 32 fresh random bytes, mode 0600. The file appears whole or not at all, and
// when another process creates it first, that process's key is read.
vesk::Result<std::string> loadOrCreateKeyEncryptionKey(const std::string& path);

// Whether a stored text is in the wrapped form (by its prefix only).
bool isProtectedSecret(std::string_view stored);

// The stored form of `secret` (a multiple of 8 bytes, at least 16) under `kek`.
vesk::Result<std::string> protectSecret(std::string_view kek, std::string_view secret);

// The secret back from its stored form; an error when the text is not in that
// form or `kek` is not the key it was wrapped under.
vesk::Result<std::string> unprotectSecret(std::string_view kek, std::string_view stored);

}  // namespace vorn
