/*
 * Turns stored files into encrypted ones or back, as the command line asks. Both actions meet in
 * files, which first clears leftovers of earlier runs and then takes one of three routes: into a
 * separate output file, through a folder by name pattern, or one file in place. The folder walk
 * calls itself for sub-folders and hands matching files to the same in-place methods that a single
 * named file gets. The separate-output route reads the shared container from common, so
 * newCmdCrypto has to build it first.
 */
#include "vornserver/crypto/cmdCrypto.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/printf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "vesk/base/clock.h"
#include "vesk/base/io.h"
#include "vesk/files/files.h"
#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/core/util.h"
#include "vornserver/crypto/encryptionSwitching.h"
#include "vornserver/crypto/fileCipher.h"
#include "vornserver/crypto/nameMatch.h"
#include "vornserver/hq/sharedState.h"

namespace vorn {

namespace {

// One name in a folder, typed by the entry itself: a link to a folder has link set and folder
// unset.
struct entry {
    std::string name;
    bool folder = false;
    bool link = false;
};

// Lets unique_ptr close the folder on the early error returns as well; it is not called for a null
// pointer.
struct dirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// The folder's entries sorted by name; a sub-folder is one by its own entry,
// so a link to a folder is no sub-folder and the walk never follows it.
vesk::Result<std::vector<entry>> listFolder(const std::string& path) {
    std::unique_ptr<DIR, dirCloser> dir(::opendir(path.c_str()));
    if (!dir) return {{}, vesk::fail(fmt::sprintf("open %s: %s", path, vesk::io::ErrnoText(errno)))};
    std::vector<entry> out;
    for (;;) {
        // readdir returns null both at the end and on failure, and leaves errno alone at the end.
        // Clearing it before each call keeps an older error from passing for a failed read.
        errno = 0;
        const dirent* e = ::readdir(dir.get());
        if (!e) {
            if (errno != 0) return {{}, vesk::fail(fmt::sprintf("readdir %s: %s", path, vesk::io::ErrnoText(errno)))};
            break;
        }
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        // Looked up relative to the open folder and without following links, so S_ISLNK can be
        // true below. A failure here gives up the whole listing rather than returning part of it.
        if (::fstatat(::dirfd(dir.get()), e->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return {{}, vesk::fail(fmt::sprintf("lstat %s: %s", vesk::JoinPath(path, name), vesk::io::ErrnoText(errno)))};
        }
        out.push_back({name, S_ISDIR(info.st_mode), S_ISLNK(info.st_mode)});
    }
    // readdir promises no order; sorting by bytes makes repeated runs visit the files in the same
    // sequence.
    std::sort(out.begin(), out.end(), [](const entry& a, const entry& b) { return a.name < b.name; });
    return {std::move(out), {}};
}

// The current container, never null: a missing one is raised through checkErr, so callers can
// dereference the result. The shared pointer keeps it alive for the caller even if common gets
// another one meanwhile.
std::shared_ptr<const vesk::EncryptFile> container() {
    auto file = common.encryptFile.load();
    if (!file) checkErr(vesk::fail("The file encryption key is not known yet"));
    return file;
}

}  // namespace

cmdCrypto newCmdCrypto() {
    buildEncryptFile();
    return cmdCrypto{};
}

vesk::Error cmdCrypto::encryptFiles(const vesk::CmdLine& line) { return files(line, true); }

vesk::Error cmdCrypto::decryptFiles(const vesk::CmdLine& line) { return files(line, false); }

// Settles the route in a fixed order: -o first, then a source that cannot be looked up is read as
// a pattern, then folder or single file.
vesk::Error cmdCrypto::files(const vesk::CmdLine& line, bool encrypting) {
    if (!common.VornServerInfo.ServersideEncryption.UseServersideEncryption) {
        return vesk::fail("The server doesn't running with a server side encryption mode.");
    }
    // What an interrupted run of this tool or of the server left goes first,
    // whatever its age: only what their records name, never a file merely
    // named like a temporary one. This run records its own.
    if (auto records = temporaryRecordsFolder(); records.err) {
        // Failing to set up the records is only a warning: the conversion still runs, but the
        // removal of old leftovers is skipped.
        warnlog.Printf("Can't record the temporary files of this run. %s", records.err.text());
    } else if (vesk::Error err = vesk::files::RecordTemporariesUnder(records.value)) {
        warnlog.Printf("Can't record the temporary files of this run. %s", err.text());
    } else if (const size_t stale = vesk::files::RemoveRecordedTemporaries(records.value); stale > 0) {
        infolog.Printf("Removed %d unfinished temporary files left by an earlier run", stale);
    }
    const std::string source = line.Get(encrypting ? "-encrypt" : "-decrypt");
    // This returns before -R is looked at, so -R has no effect together with -o.
    if (line.ExistsArg("-o")) {
        const std::string output = line.Get("-o");
        return encrypting ? encryptSingleFile(source, output) : decryptSingleFile(source, output);
    }
    if (line.ExistsArg("-R")) recursive = true;

    struct stat info {};
    // stat follows links, so a link named directly as the source is handled as its target, unlike
    // a link met during the folder walk.
    if (::stat(source.c_str(), &info) != 0) {
        infolog.Println(encrypting ? "Encrypting files..." : "Decrypting files...");
        const size_t slash = source.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : source.substr(0, slash + 1);
        const std::string pattern = slash == std::string::npos ? source : source.substr(slash + 1);
        return folder(dir, pattern, encrypting);
    }
    if (S_ISDIR(info.st_mode)) {
        infolog.Println(encrypting ? "Encrypting files..." : "Decrypting files...");
        return folder(source, "*", encrypting);
    }
    infolog.Println(encrypting ? "Encrypting a file..." : "Decrypting a file...");
    return encrypting ? encryptFile(source) : decryptFile(source);
}

vesk::Error cmdCrypto::encryptFolder(const std::string& dir, const std::string& pattern) {
    return folder(dir, pattern, true);
}

vesk::Error cmdCrypto::decryptFolder(const std::string& dir, const std::string& pattern) {
    return folder(dir, pattern, false);
}

// Shared walk of both directions. The listing is read in full before the first conversion, so
// temporary files made along the way do not turn up in the loop.
vesk::Error cmdCrypto::folder(const std::string& dir, const std::string& pattern, bool encrypting) {
    auto entries = listFolder(dir);
    if (!entries.ok()) {
        if (encrypting) {
            return vesk::fail(
                fmt::sprintf("Can't read directory '%s' for cmdCrypto.encryptFolder. %s", dir, entries.err.text()));
        }
        return vesk::fail(
            fmt::sprintf("Can't read directory '%s' for cmdCrypto.decryptFolder. %s", dir, entries.err.text()));
    }
    for (const entry& e : entries.value) {
        const std::string full = vesk::JoinPath(dir, e.name);
        // Tested before the kind of entry, so a name of this form is passed over silently whether
        // it is a file, a link or a folder.
        if (vesk::files::TemporarySiblingName(e.name)) continue;
        if (e.link) {
            // Its target is converted where it lies, by its own name.
            if (nameMatch(pattern, e.name)) infolog.Printf("The link '%s' has been skipped", full);
            continue;
        }
        if (e.folder) {
            // The pattern is not applied to folder names: with -R, "*.doc" still descends into
            // "sub" and is matched against the files there.
            if (!recursive) continue;
            if (vesk::Error err = folder(full, pattern, encrypting)) return err;
        } else if (nameMatch(pattern, e.name)) {
            if (vesk::Error err = encrypting ? encryptFile(full) : decryptFile(full)) return err;
        }
    }
    // Also reached when no name matched, so a pattern without a hit counts as success.
    return {};
}

// Waits before checking, since a switch still under way could change the form that the check
// reads. A file already encrypted counts as success, so a folder run that stopped half-way can be
// repeated and passes over what it finished.
vesk::Error cmdCrypto::encryptFile(const std::string& path) {
    waitForEncryptSwitchingFile(path);
    if (fileEncryptionCheck(path).fileEncrypted) {
        infolog.Printf("The file '%s' no need to encrypt but already encrypted", path);
        return {};
    }
    if (!encryptFileInPlace(path)) return vesk::fail(fmt::sprintf("Can't encrypt the file '%s'", path));
    infolog.Printf("The file '%s' has been encrypted", path);
    return {};
}

// Mirrors encryptFile with the test reversed: a plain file is reported and left as it is, without
// an error.
vesk::Error cmdCrypto::decryptFile(const std::string& path) {
    waitForEncryptSwitchingFile(path);
    if (!fileEncryptionCheck(path).fileEncrypted) {
        infolog.Printf("The file '%s' no need to decrypt", path);
        return {};
    }
    if (!decryptFileInPlace(path)) return vesk::fail(fmt::sprintf("Can't decrypt the file '%s'", path));
    infolog.Printf("The file '%s' has been decrypted", path);
    return {};
}

vesk::Error cmdCrypto::encryptSingleFile(const std::string& source, const std::string& output) {
    infolog.Printf("Encrypt from '%s' to '%s'", source, output);
    // Held for the whole call, so the check and the conversion work with the same container.
    const auto file = container();
    if (!file->IsEncryptedFile(source)) return file->EncryptFileTo(source, output);
    infolog.Println("The source file is a encrypted file already");
    return {};
}

vesk::Error cmdCrypto::decryptSingleFile(const std::string& source, const std::string& output) {
    infolog.Printf("Decrypt from '%s' to '%s'", source, output);
    const auto file = container();
    // Only the error of the result is handed on; the plain content goes to the output file.
    if (file->IsEncryptedFile(source)) return file->DecryptFile(source, output).err;
    infolog.Println("The source file is not a encrypted file");
    return {};
}

}  // namespace vorn
