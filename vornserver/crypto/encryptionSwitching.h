#pragma once
// Server-side encryption switching: whether a stored file's form (plain or
// container) matches the policy, and the conversion of one stored file in
// place to the other form.
//
// Before a caller touches a file's content it waits while another conversion
// of the path runs, checks the file, and converts it when its form differs
// from the policy (`file_encryption` of the settings store). A conversion
// holds the path's encrypt-switching mark alone: it takes the mark only when
// nobody holds it, and checks the form again once it has it.

#include <string>

namespace vesk {
struct HeldPath;
}

namespace vorn {

// Server-side encryption is active in kelm_appliance_mode or with
// use_serverside_encryption on.
bool serversideEncryptionActive();

struct fileEncryptionState {
    bool kelmAppliance = false;  // server-side encryption is active
    bool encryptPolicy = false;  // file_encryption of the settings store, default false
    bool fileEncrypted = false;  // the file is a container
};

// Server-side encryption is active and its policy (`file_encryption`) is on:
// stored files are kept as containers.
bool encryptionPolicyOn();

// Whether the file starts with the container's head signature, whatever the
// modes and whether the container exists yet.
bool inContainerForm(const std::string& path);

// All false while server-side encryption is not active; then neither the file
// nor the settings are read. Before the container exists (the appliance
// before its administrator's login) a container is told by its head signature.
fileEncryptionState fileEncryptionCheck(const std::string& path);
// The same for the file open on `fd`, the one a decision judged.
bool inContainerForm(int fd);
fileEncryptionState fileEncryptionCheck(int fd);

// Converts the stored file at `path` to a container (to plain). True when the
// file is in that form afterwards, also when another task converted it first.
// The converted copy is made beside the file as a temporary sibling
// (vesk::files::TemporarySiblingPath), gets the file's mode, owner, times and
// extended attributes, is flushed to disk with its folder, and replaces the
// file in one rename; on every failure the file stays byte for byte as it
// was, no copy is left behind, and the reason is logged. A link is converted
// through its target when that lies in the storage; one leading out of it is
// refused.
bool encryptFileInPlace(const std::string& path);
bool decryptFileInPlace(const std::string& path);
// The same for the stored file a decision judged, reached only through
// `held` (its folder, held where it was judged, and its name there; a link
// put in its place is refused): the copy is made in that folder and replaces
// the file there by its descriptor, so what is converted is the file judged,
// wherever its path leads by now. `path` names it for the encrypt-switching
// mark and the log.
bool encryptFileInPlace(const std::string& path, const vesk::HeldPath& held);
bool decryptFileInPlace(const std::string& path, const vesk::HeldPath& held);

}  // namespace vorn
