#pragma once
// Encrypt-switching marks: a process-wide mark on a path while its stored file
// is converted between plain and encrypted form, so readers and writers wait.
// Guarded by encryptSwitchingFilesSync alone, never held with another lock.

#include <mutex>
#include <string>
#include <unordered_map>

namespace vorn {

extern std::mutex encryptSwitchingFilesSync;
// Path -> true while it is being encrypted, false while it is being decrypted.
extern std::unordered_map<std::string, bool> encryptSwitchingFiles;

// Takes the mark only when the path has none, so one conversion at a time can
// own a path; returns whether it took it.
bool hqSetEncryptSwitchingFile(const std::string& path, bool encrypting);
void hqReleaseEncryptSwitchingFile(const std::string& path);
bool hqIsEncryptSwitchingFile(const std::string& path);

// Forgets every mark (start-up).
void clearEncryptSwitchingFiles();

}  // namespace vorn
