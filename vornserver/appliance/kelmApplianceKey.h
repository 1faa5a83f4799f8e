#pragma once
// The small appliance keeps its file-encryption key out of the database in the
// clear: each user's row holds a copy wrapped under that user's own password,
// so that after a restart any user's login brings the key back.
//
// Wrapped form: lower-case hex of AES-ECB over the key text zero-padded to
// whole blocks, under the password's bytes as they are when they number 16,
// 24 or 32, otherwise stretched by NormalizeKeySize. ECB and a password-derived
// key are weak, but rows already stored are in this form.

#include <string>

namespace vorn {

// The current file-encryption key text (common.fileEncryptKey) wrapped under
// `password`; empty when there is no key or the password stretches beyond 32
// bytes.
std::string kelmApplianceEncryptAdminPassword(const std::string& password);

// The key text that `wrapped` holds under `password`, trailing zero bytes
// removed; empty when `wrapped` is empty or not hex (odd length or a non-hex
// character) or the password stretches beyond 32 bytes. A wrong password gives
// a wrong text, not an error.
std::string kelmApplianceDecryptAdminPassword(const std::string& password, const std::string& wrapped);

}  // namespace vorn
