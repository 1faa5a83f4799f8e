#pragma once
// The offline encrypt/decrypt tool of the command line (-encrypt, -decrypt,
// with -o and -R): converts stored files between plain and container form
// one after another, in the direction the option names, whatever the policy.
//
// Run it only while no server works on the same storage: with the shared
// state in process its encrypt-switching marks live in this process alone.

#include <string>

#include "vesk/base/error.h"
#include "vesk/cmdline/cmdline.h"

namespace vorn {

class cmdCrypto {
public:
    // The -encrypt (-decrypt) action: one file in place, one file into the
    // file named by -o, every file of a folder, or the files of a folder whose
    // names match a pattern ("folder/*.doc", when nothing exists at that
    // path); -R descends into sub-folders. The first error ends the action.
    vesk::Error encryptFiles(const vesk::CmdLine& line);
    vesk::Error decryptFiles(const vesk::CmdLine& line);

    // Converts `source` into `output`, which must be another file; a source
    // already in the target form is left alone and `output` is not written.
    vesk::Error encryptSingleFile(const std::string& source, const std::string& output);
    vesk::Error decryptSingleFile(const std::string& source, const std::string& output);

    // Every non-folder entry of `folder` whose name matches `pattern`, in
    // name order, depth first into sub-folders when `recursive` is set.
    vesk::Error encryptFolder(const std::string& folder, const std::string& pattern);
    vesk::Error decryptFolder(const std::string& folder, const std::string& pattern);

    // One file in place; a file already in the target form is skipped.
    vesk::Error encryptFile(const std::string& path);
    vesk::Error decryptFile(const std::string& path);

    bool recursive = false;

private:
    vesk::Error files(const vesk::CmdLine& line, bool encrypting);
    vesk::Error folder(const std::string& folder, const std::string& pattern, bool encrypting);
};

// Builds the shared container from the stored file key and the configured
// method (buildEncryptFile) and returns a fresh tool.
cmdCrypto newCmdCrypto();

}  // namespace vorn
