#pragma once
// The server-side file key of start-up: read from the settings store (wrapped
// under the key-encryption key of the configuration folder, or, as older
// servers stored it, plain), or generated and stored wrapped at the first start
// that needs it.

namespace vorn {

// Only with server-side encryption on and outside kelm_appliance_mode (there
// the appliance administrator's login sets the key). Sets common.fileEncryptKey
// to 64 lower-case hex digits (a plain stored value as it stands) and stores
// the policy `file_encryption` from file_encrypt, on the first start too.
// False, with the reason logged and the stored value left untouched, when a
// stored key cannot be read: start-up must not go on, since a new key would
// make every encrypted file unreadable.
bool setupFileEncryptionKey();

}  // namespace vorn
