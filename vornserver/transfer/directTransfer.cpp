#include "vornserver/transfer/directTransfer.h"

#include <fcntl.h>
#include <fmt/printf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <string_view>

#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vesk/util/path.h"
#include "vesk/util/uuid.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"
#include "vornserver/storage/storagePath.h"

namespace vorn {

namespace {

constexpr std::string_view siblingPrefix = ".upload-";

// ".upload-" and a UUID in its text form.
bool siblingName(std::string_view name) {
    if (!name.starts_with(siblingPrefix)) return false;
    const std::string_view uuid = name.substr(siblingPrefix.size());
    if (uuid.size() != 36) return false;
    for (size_t i = 0; i < uuid.size(); ++i) {
        const char c = uuid[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

}  // namespace

vesk::Result<std::string> createUploadSibling(const std::string& target) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {"", vesk::io::SystemError(EISDIR)};
    // The name leaves the target's own name out, so a target whose name is as
    // long as a name may be still gets a sibling.
    const std::string temp =
        vesk::JoinPath(vesk::NewPath(target).ParentPath(), std::string(siblingPrefix) + vesk::NewUUIDv4());
    vesk::UniqueFd fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return {"", vesk::io::SystemError(errno)};
    return {temp, {}};
}

size_t removeStaleUploadSiblings(const std::string& root, std::chrono::system_clock::time_point changedBefore) {
    namespace fs = std::filesystem;
    size_t removed = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        if (!siblingName(it->path().filename().native())) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto changed = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        if (changed >= changedBefore) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

void dropDirectUpload(session& s) {
    if (!s.lastCreatedDirectUploadTempFile.empty()) (void)::unlink(s.lastCreatedDirectUploadTempFile.c_str());
    s.lastCreatedDirectUploadTempFile.clear();
    s.lastCreatedDirectUploadFile.clear();
}

std::optional<std::string> replaceRefusal(session& s, const std::string& target) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) return std::nullopt;
    if (s.isReadonlyFile(target)) {
        return fmt::sprintf("The file '%s' is read-only for this session, so it can't be replaced", target);
    }
    const std::string holder = whoisLockedFile(target);
    if (!holder.empty() && holder != s.userID && !isCoauthorFile(target)) {
        return fmt::sprintf("The file '%s' is locked by %s, so it can't be replaced", target, ownerText(holder));
    }
    if (!canWriteHoldFile(s.userID, target)) {
        return fmt::sprintf("The file '%s' is being written by another user, so it can't be replaced", target);
    }
    return std::nullopt;
}

}  // namespace vorn
