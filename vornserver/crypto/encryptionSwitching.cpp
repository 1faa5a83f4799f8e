#include "vornserver/crypto/encryptionSwitching.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/printf.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>

#include "vesk/base/failure.h"
#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vesk/container/encrypt_file.h"
#include "vesk/crypto/hash.h"
#include "vesk/files/files.h"
#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"
#include "vornserver/crypto/fileCipher.h"
#include "vornserver/hq/sharedState.h"

namespace vorn {

namespace {

constexpr int copyNameTries = 5;

vesk::Error osError(std::string_view what, const std::string& path, int err) {
    return vesk::fail(fmt::sprintf("%s %s: %s", what, path, vesk::io::ErrnoText(err)));
}

void logFailure(const std::string& path, bool encrypting, const vesk::Error& err) {
    if (encrypting) {
        errlog.Printf("Can't encrypt the file '%s'. error: %s", path, err.text());
    } else {
        errlog.Printf("Can't decrypt the file '%s'", path);
        errlog.Printf("%s", err.text());
    }
}

void logRenameFailure(const std::string& path, bool encrypting, const vesk::Error& err) {
    if (encrypting) errlog.Printf("Can't rename the original file '%s' to be encrypted. error: %s", path, err.text());
    else errlog.Printf("Can't rename the original file '%s' to be decrypted. error: %s", path, err.text());
}

// The stored file must be a regular file: a conversion replaces the path's
// entry, which would turn a link into a file.
vesk::Result<struct stat> storedFile(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return {info, osError("stat", path, errno)};
    if (!S_ISREG(info.st_mode)) return {info, vesk::fail(fmt::sprintf("Not a regular file: %s", path))};
    return {info, {}};
}

// Whether the stored file is a container now.
vesk::Result<bool> encryptedNow(const vesk::EncryptFile& file, const std::string& path) {
    auto info = storedFile(path);
    if (!info.ok()) return {false, info.err};
    return {file.IsEncryptedFile(path), {}};
}

class markHeld {
public:
    explicit markHeld(std::string path) : path_(std::move(path)) {}
    ~markHeld() {
        try {
            releaseEncryptSwitchingFile(path_);
        } catch (const vesk::Failure&) {
            // Raised and reported by checkErr; a destructor must not pass it on.
        }
    }
    markHeld(const markHeld&) = delete;
    markHeld& operator=(const markHeld&) = delete;

private:
    std::string path_;
};

// The extended attributes of the stored file (clients set them) onto the
// copy. Attributes of the system's own namespaces that this process may not
// set are left out; a user attribute that cannot be carried over fails the
// conversion rather than being lost. `list` and `get` read them from the
// stored file as llistxattr and lgetxattr do.
template <class List, class Get>
vesk::Error copyAttributesWith(const List& list, const Get& get, const std::string& stored, int copyFd) {
    std::string names(4096, '\0');
    ssize_t listed;
    while ((listed = list(names.data(), names.size())) < 0 && errno == ERANGE) {
        names.resize(names.size() * 4);
    }
    if (listed < 0) {
        if (errno == ENOTSUP) return {};
        return osError("listxattr", stored, errno);
    }
    names.resize(static_cast<size_t>(listed));
    for (size_t at = 0; at < names.size();) {
        const std::string name(names.c_str() + at);
        at += name.size() + 1;
        std::string value(256, '\0');
        ssize_t got;
        while ((got = get(name.c_str(), value.data(), value.size())) < 0 && errno == ERANGE) {
            value.resize(value.size() * 4);
        }
        if (got < 0) return osError("getxattr", stored, errno);
        if (::fsetxattr(copyFd, name.c_str(), value.data(), static_cast<size_t>(got), 0) != 0) {
            if (!name.starts_with("user.") && (errno == EPERM || errno == ENOTSUP)) continue;
            return osError("setxattr", stored, errno);
        }
    }
    return {};
}

vesk::Error copyAttributes(const std::string& stored, int copyFd) {
    return copyAttributesWith([&](char* out, size_t n) { return ::llistxattr(stored.c_str(), out, n); },
                              [&](const char* name, char* out, size_t n) {
                                  return ::lgetxattr(stored.c_str(), name, out, n);
                              },
                              stored, copyFd);
}

// The same from the stored file open on `storedFd`.
vesk::Error copyAttributes(int storedFd, const std::string& stored, int copyFd) {
    return copyAttributesWith([&](char* out, size_t n) { return ::flistxattr(storedFd, out, n); },
                              [&](const char* name, char* out, size_t n) {
                                  return ::fgetxattr(storedFd, name, out, n);
                              },
                              stored, copyFd);
}

// The copy open on `copyFd` (`info` its status, `shown` its name in errors)
// given the stored file's owner, mode, extended attributes (`attributes`
// copies them) and times.
template <class Attributes>
vesk::Error takeStatus(int copyFd, const std::string& shown, const struct stat& info, const struct stat& original,
                       const Attributes& attributes) {
    if ((info.st_uid != original.st_uid || info.st_gid != original.st_gid) &&
        ::fchown(copyFd, original.st_uid, original.st_gid) != 0) {
        return osError("chown", shown, errno);
    }
    if (::fchmod(copyFd, original.st_mode & 07777) != 0) return osError("chmod", shown, errno);
    if (vesk::Error err = attributes()) return err;
    const struct timespec times[2] = {original.st_atim, original.st_mtim};
    if (::futimens(copyFd, times) != 0) return osError("utimens", shown, errno);
    return {};
}

// The converted copy beside the stored file: hidden, created exclusively and
// readable by the owner only, so no other user sees the content while it is
// written; removed unless it has replaced the stored file.
class hiddenCopy {
public:
    ~hiddenCopy() {
        if (!path_.empty() && !kept_) ::unlink(path_.c_str());
        if (!path_.empty()) vesk::files::ForgetTemporarySibling(path_);
    }

    vesk::Error create(const std::string& stored) {
        for (int tries = 0;; ++tries) {
            const std::string name = vesk::files::TemporarySiblingPath(stored);
            vesk::UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (fd) {
                path_ = name;
                struct stat info {};
                if (::fstat(fd.get(), &info) != 0) return osError("stat", name, errno);
                made_ = info.st_ino;
                return {};
            }
            const int err = errno;
            vesk::files::ForgetTemporarySibling(name);
            if (err != EEXIST || tries + 1 == copyNameTries) return osError("open", name, err);
        }
    }

    const std::string& path() const { return path_; }

    // The copy's content, mode, owner and times made those the stored file
    // should have after the conversion.
    vesk::Error takeOver(const std::string& stored, const struct stat& original) const {
        vesk::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return osError("open", path_, errno);
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0) return osError("stat", path_, errno);
        // The container leaves a source that is already in the target form
        // alone and writes nothing: the copy would then be empty.
        if (info.st_ino == made_) return vesk::fail("The file changed its form during the conversion");
        if (vesk::Error err = takeStatus(fd.get(), path_, info, original,
                                         [&] { return copyAttributes(stored, fd.get()); })) {
            return err;
        }
        // The copy is on disk before it replaces the file: a crash after the
        // rename must not leave an empty or partial file in its place.
        if (::fsync(fd.get()) != 0) return osError("fsync", path_, errno);
        return {};
    }

    vesk::Error replace(const std::string& stored) {
        if (::rename(path_.c_str(), stored.c_str()) != 0) return osError("rename", path_, errno);
        kept_ = true;
        std::filesystem::path dir = std::filesystem::path(stored).parent_path();
        vesk::UniqueFd folder(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder) (void)::fsync(folder.get());  // the rename itself is done either way
        return {};
    }

private:
    std::string path_;
    ino_t made_ = 0;
    bool kept_ = false;
};

bool convertHeld(const vesk::EncryptFile& file, const std::string& path, bool encrypting) {
    auto original = storedFile(path);
    if (!original.ok()) {
        logFailure(path, encrypting, original.err);
        return false;
    }
    hiddenCopy copy;
    vesk::Error err = copy.create(path);
    if (!err) {
        if (encrypting) {
            err = file.EncryptFileTo(path, copy.path());
        } else {
            auto done = file.DecryptFile(path, copy.path());
            err = done.err ? done.err : (done.value ? vesk::Error{} : vesk::fail("The file was not decrypted"));
        }
    }
    if (!err) err = copy.takeOver(path, original.value);
    if (err) {
        logFailure(path, encrypting, err);
        return false;
    }
    if (vesk::Error renamed = copy.replace(path)) {
        logRenameFailure(path, encrypting, renamed);
        return false;
    }
    return true;
}

// A link is converted through its target, which must lie in the storage
// (judged with every link on the way resolved); the link itself stays.
vesk::Result<std::string> conversionTarget(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return {path, {}};
    const std::string& root = common.VornServerInfo.ServerInfo.ServicePath;
    if (root.empty()) return {"", vesk::fail(fmt::sprintf("A link outside of a storage: %s", path))};
    return vesk::ResolveFullPath(root, path, true);
}

// One conversion per file: the mark is taken only when nobody holds it;
// whoever waited finds the file converted, or takes the mark next. `form`
// tells whether the file is a container now, `work` converts it.
template <class Form, class Work>
bool underMark(const std::string& path, bool encrypting, const Form& form, const Work& work) {
    for (;;) {
        auto now = form();
        if (!now.ok()) {
            logFailure(path, encrypting, now.err);
            return false;
        }
        if (now.value == encrypting) return true;
        if (setEncryptSwitchingFile(path, encrypting)) break;
        waitForEncryptSwitchingFile(path);
    }
    markHeld mark(path);
    auto now = form();
    if (!now.ok()) {
        logFailure(path, encrypting, now.err);
        return false;
    }
    if (now.value == encrypting) return true;
    return work();
}

bool convert(const std::string& named, bool encrypting) {
    auto target = conversionTarget(named);
    if (!target.ok()) {
        logFailure(named, encrypting, target.err);
        return false;
    }
    const std::string& path = target.value;
    const std::shared_ptr<const vesk::EncryptFile> file = common.encryptFile.load();
    if (!file) {
        logFailure(path, encrypting, vesk::fail("The file encryption key is not known yet"));
        return false;
    }
    return underMark(
        path, encrypting, [&] { return encryptedNow(*file, path); },
        [&] { return convertHeld(*file, path, encrypting); });
}

// The stored file that `held` holds, opened as it is now: a link put in its
// place is not followed, and anything but a regular file is refused.
vesk::Error openHeld(const vesk::HeldPath& held, const std::string& path, vesk::UniqueFd& fd, struct stat& info) {
    fd = held.OpenEntry(O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (!fd) return osError("open", path, errno);
    if (::fstat(fd.get(), &info) != 0) return osError("stat", path, errno);
    if (!S_ISREG(info.st_mode)) return vesk::fail(fmt::sprintf("Not a regular file: %s", path));
    return {};
}

vesk::Result<bool> encryptedAt(const vesk::EncryptFile& file, const vesk::HeldPath& held, const std::string& path) {
    vesk::UniqueFd fd;
    struct stat info {};
    if (vesk::Error err = openHeld(held, path, fd, info)) return {false, err};
    return {file.readHeader(fd.get()).has_value(), {}};
}

// convertHeld for the file `held` holds: the copy is made in its folder
// (vesk::files::TemporaryEntry) from the file opened there, and replaces it
// there by its descriptor, never through the path.
bool convertAt(const vesk::EncryptFile& file, const vesk::HeldPath& held, const std::string& path, bool encrypting) {
    vesk::UniqueFd source;
    struct stat original {};
    if (vesk::Error err = openHeld(held, path, source, original)) {
        logFailure(path, encrypting, err);
        return false;
    }
    if (file.readHeader(source.get()).has_value() == encrypting) return true;
    vesk::files::TemporaryEntry copy;
    vesk::Error err;
    if (const int made = copy.create(held.folder.get(), held.name, 0600)) err = osError("open", path, made);
    if (!err) {
        if (encrypting) {
            err = file.EncryptInto(source.get(), copy.fd());
        } else {
            auto done = file.DecryptInto(source.get(), copy.fd(), path);
            err = done.err ? done.err : (done.value ? vesk::Error{} : vesk::fail("The file was not decrypted"));
        }
    }
    struct stat info {};
    if (!err && ::fstat(copy.fd(), &info) != 0) err = osError("stat", path, errno);
    if (!err) {
        err = takeStatus(copy.fd(), path, info, original,
                         [&] { return copyAttributes(source.get(), path, copy.fd()); });
    }
    // What the name holds now must still be the file converted: one put
    // there meanwhile is not replaced by the old content.
    struct stat now {};
    if (!err && (held.StatEntry(now) != 0 || now.st_dev != original.st_dev || now.st_ino != original.st_ino)) {
        err = vesk::fail("The file was replaced during the conversion");
    }
    if (err) {
        logFailure(path, encrypting, err);
        return false;
    }
    if (const int replaced = copy.commit(true)) {
        logRenameFailure(path, encrypting, osError("rename", path, replaced));
        return false;
    }
    return true;
}

bool convertAt(const std::string& path, const vesk::HeldPath& held, bool encrypting) {
    const std::shared_ptr<const vesk::EncryptFile> file = common.encryptFile.load();
    if (!file) {
        logFailure(path, encrypting, vesk::fail("The file encryption key is not known yet"));
        return false;
    }
    return underMark(
        path, encrypting, [&] { return encryptedAt(*file, held, path); },
        [&] { return convertAt(*file, held, path, encrypting); });
}

}  // namespace

bool serversideEncryptionActive() {
    const auto& info = common.VornServerInfo;
    return info.ServerInfo.KelmApplianceMode || info.ServersideEncryption.UseServersideEncryption;
}

bool inContainerForm(const std::string& path) {
    if (const auto file = common.encryptFile.load()) return file->IsEncryptedFile(path);
    return vesk::EncryptFile(nullptr, encryptHeadSignature).IsEncryptedFile(path);
}

bool encryptionPolicyOn() {
    return serversideEncryptionActive() && common.props && common.props->BoolEx("file_encryption", false);
}

bool inContainerForm(int fd) {
    if (const auto file = common.encryptFile.load()) return file->readHeader(fd).has_value();
    return vesk::EncryptFile(nullptr, encryptHeadSignature).readHeader(fd).has_value();
}

namespace {

// The state while server-side encryption is active; `form` tells whether the
// file is a container, asked only then.
template <class Form>
fileEncryptionState activeState(const Form& form) {
    if (!serversideEncryptionActive()) return {};
    fileEncryptionState state;
    state.kelmAppliance = true;
    state.fileEncrypted = form();
    state.encryptPolicy = common.props && common.props->BoolEx("file_encryption", false);
    return state;
}

}  // namespace

fileEncryptionState fileEncryptionCheck(int fd) {
    return activeState([&] { return inContainerForm(fd); });
}

fileEncryptionState fileEncryptionCheck(const std::string& path) {
    return activeState([&] { return inContainerForm(path); });
}

bool encryptFileInPlace(const std::string& path) { return convert(path, true); }

bool decryptFileInPlace(const std::string& path) { return convert(path, false); }

bool encryptFileInPlace(const std::string& path, const vesk::HeldPath& held) { return convertAt(path, held, true); }

bool decryptFileInPlace(const std::string& path, const vesk::HeldPath& held) { return convertAt(path, held, false); }

}  // namespace vorn
