#include "vesk/util/path.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/printf.h>

namespace vesk {

namespace {

constexpr const char* errOutside = "The path '%s' is outside of the storage";
constexpr const char* errUnresolved = "Can't resolve the path '%s'";
constexpr const char* errMoved = "The path '%s' has moved since it was judged";
constexpr const char* errNul = "A path holding a NUL byte names another path";
constexpr const char* errTemporary = "The name '%s' is kept for the server's unfinished files";

bool uuidText(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

bool prefixedUuid(std::string_view name, std::string_view prefix) {
    return name.starts_with(prefix) && uuidText(name.substr(prefix.size()));
}

// The container's output beside an older conversion copy: "." + the copy's
// name + ".tmp" + decimal digits.
bool olderContainerOutput(std::string_view name) {
    constexpr std::string_view head = "..convert-";
    constexpr std::string_view tail = ".tmp";
    if (!name.starts_with(head)) return false;
    const std::string_view rest = name.substr(head.size());
    if (rest.size() <= 36 + tail.size() || !uuidText(rest.substr(0, 36)) || rest.substr(36, tail.size()) != tail) {
        return false;
    }
    const std::string_view digits = rest.substr(36 + tail.size());
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The real path of an existing `path`, links resolved; nullopt with errno set
// when it cannot be resolved.
std::optional<std::string> realPath(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
}

// The lexical target of the link `link` that lies in the real folder `realDir`.
std::optional<std::string> linkTarget(const std::string& link, const std::string& realDir) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    target.resize(static_cast<size_t>(n));
    return target.starts_with('/') ? CleanPath(target) : JoinPath(realDir, target);
}

}  // namespace

// A storage root as it lies: its real path and a descriptor of it. Every
// request walks below the same root, so it is resolved once and again only
// when its path names another folder than the one held, or the held folder's
// real path is found to have changed (a folder on its way moved).
struct RootHold {
    std::string clean;
    std::string real;
    UniqueFd fd;  // O_PATH
    dev_t dev = 0;
    ino_t ino = 0;
};

namespace {

// The held form of the clean root `cleanRoot`; null with errno set when it
// cannot be resolved. One stat a call tells whether the held one is current;
// `stale` asks for a fresh resolution whatever it tells.
std::shared_ptr<const RootHold> rootHold(const std::string& cleanRoot, bool stale = false) {
    struct stat now {};
    if (::stat(cleanRoot.c_str(), &now) != 0) return nullptr;
    const auto current = [&](const std::shared_ptr<const RootHold>& h) {
        return !stale && h && h->clean == cleanRoot && h->dev == now.st_dev && h->ino == now.st_ino;
    };
    thread_local std::shared_ptr<const RootHold> last;
    if (current(last)) return last;

    // Never destroyed: tasks may still resolve while the process ends.
    static std::mutex* sync = new std::mutex;
    static auto* held = new std::map<std::string, std::shared_ptr<const RootHold>, std::less<>>;
    {
        std::lock_guard lock(*sync);
        if (auto it = held->find(cleanRoot); it != held->end() && current(it->second)) return last = it->second;
    }
    auto fresh = std::make_shared<RootHold>();
    fresh->clean = cleanRoot;
    std::optional<std::string> real = realPath(cleanRoot);
    if (!real) return nullptr;
    fresh->real = std::move(*real);
    fresh->fd = UniqueFd(::open(fresh->real.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!fresh->fd || ::fstat(fresh->fd.get(), &st) != 0) return nullptr;
    fresh->dev = st.st_dev;
    fresh->ino = st.st_ino;
    std::lock_guard lock(*sync);
    // Roots of earlier configurations (tests make many) are let go.
    if (held->size() >= 16) held->clear();
    (*held)[cleanRoot] = fresh;
    return last = std::move(fresh);
}

long lastIndex(const std::string& s, char c) {
    auto pos = s.rfind(c);
    return pos == std::string::npos ? -1 : static_cast<long>(pos);
}

}  // namespace

Path NewPath(const std::string& path) {
    Path p;
    p.normalizedPath_ = path;
    if (!p.normalizedPath_.empty() && p.normalizedPath_.back() == '/') p.normalizedPath_.pop_back();
    p.posPath_ = lastIndex(p.normalizedPath_, '/');
    p.posExt_ = lastIndex(p.normalizedPath_, '.');
    if (p.posExt_ < p.posPath_) p.posExt_ = -1;  // a dot in a folder name is no extension
    struct stat st {};
    p.isDir_ = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return p;
}

std::string Path::Ext() const {
    if (posExt_ == -1) return "";
    return normalizedPath_.substr(static_cast<size_t>(posExt_) + 1);
}

std::string Path::FileName() const {
    if (posPath_ == -1) return normalizedPath_;
    return normalizedPath_.substr(static_cast<size_t>(posPath_) + 1);
}

std::string Path::FileNameOnly() const {
    size_t from = posPath_ == -1 ? 0 : static_cast<size_t>(posPath_) + 1;
    size_t to = posExt_ == -1 ? normalizedPath_.size() : static_cast<size_t>(posExt_);
    return normalizedPath_.substr(from, to - from);
}

std::string Path::ParentPath() const {
    if (posPath_ == -1) return "/";
    return normalizedPath_.substr(0, static_cast<size_t>(posPath_));
}

namespace {

// Whether CleanPath would give the path back as it is: no empty, "." or ".."
// element, no slash at the end. Most paths are, and are then only copied.
bool alreadyClean(std::string_view path) {
    if (path == "/" || path == ".") return true;
    if (path.empty() || path.back() == '/') return false;
    size_t i = path.front() == '/' ? 1 : 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        const std::string_view part = path.substr(i, j - i);
        if (part.empty() || part == "." || part == "..") return false;
        i = j + 1;
    }
    return true;
}

}  // namespace

std::string CleanPath(std::string_view path) {
    if (alreadyClean(path)) return std::string(path);
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        const std::string_view part = path.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
    std::string joined(dir);
    if (!joined.empty() && !name.empty()) joined += '/';
    joined += name;
    return joined.empty() ? "" : CleanPath(joined);
}

bool PathWithin(std::string_view root, std::string_view path) {
    if (!path.starts_with(root)) return false;
    if (path.size() == root.size()) return true;
    return root.ends_with('/') || path[root.size()] == '/';
}

namespace {

// A client path under the root as named (`joined`) and with every link of its
// existing part resolved, spelled under the clean root (`resolved`).
struct walkedPath {
    std::string joined;
    std::string resolved;
    std::string entry;   // resolved but for the last element, taken as itself
    bool found = false;  // every element was there
    UniqueFd folder;     // the folder of `entry`'s last element, when the walk held it
};

enum walkRefusal { walkOn = 0, walkOutside, walkUnresolved };

// The status of `real` (the real root or a path below it) as itself, looked
// up from the root's descriptor `rootFd` when given: only the part below the
// root is walked, not the root's own path again.
int statBelow(int rootFd, const std::string& realRoot, std::string_view real, struct stat& st) {
    if (rootFd >= 0 && real.starts_with(realRoot) &&
        (real.size() == realRoot.size() || real[realRoot.size()] == '/' || realRoot.ends_with('/'))) {
        std::string rest(real.substr(realRoot.size()));
        const size_t from = rest.find_first_not_of('/');
        rest.erase(0, from == std::string::npos ? rest.size() : from);
        return ::fstatat(rootFd, rest.empty() ? "." : rest.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    }
    return ::lstat(std::string(real).c_str(), &st);
}

// One element `name` of a walk below the real root `realRoot`, from `at`; a
// link is followed unless `keepLink`. True when the element was a link that
// was followed (wherever it led).
// `own`: the entry's own status (lstat) when the caller just took it; `rootFd`:
// the real root's descriptor, which the look starts from when given.
bool walkStep(PathResolver::Point& at, std::string_view name, bool keepLink, const std::string& realRoot,
              const struct stat* own = nullptr, int rootFd = -1) {
    if (at.refused != walkOn) return false;
    if (at.beyond) {
        if (!at.tail.empty()) at.tail += '/';
        at.tail += name;
        return false;
    }
    const std::string next = JoinPath(at.real, name);
    struct stat st {};
    if (own) {
        st = *own;
    } else if (statBelow(rootFd, realRoot, next, st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {  // what follows does not exist yet
            at.beyond = true;
            at.tail = std::string(name);
        } else {
            at.refused = walkUnresolved;
        }
        return false;
    }
    if (!S_ISLNK(st.st_mode) || keepLink) {
        at.real = next;
        return false;
    }
    if (auto resolved = realPath(next)) {
        at.real = std::move(*resolved);
        if (!PathWithin(realRoot, at.real)) at.refused = walkOutside;
        return true;
    }
    // A loop leads nowhere; a link to nothing, where a create through it would land.
    if (errno == ELOOP) {
        at.refused = walkUnresolved;
        return true;
    }
    auto target = linkTarget(next, at.real);
    if (!target || !PathWithin(realRoot, *target)) {
        at.refused = walkOutside;
        return true;
    }
    at.real = std::move(*target);
    at.beyond = true;
    return true;
}

Error walkError(int refused, std::string_view clientPath) {
    return fail(fmt::sprintf(refused == walkOutside ? errOutside : errUnresolved, clientPath));
}

// Where the walk got to, spelled under the clean root.
std::string spelled(const std::string& cleanRoot, const std::string& realRoot, const PathResolver::Point& at) {
    std::string resolved = JoinPath(cleanRoot, std::string_view(at.real).substr(realRoot.size()));
    if (!at.tail.empty()) resolved = JoinPath(resolved, at.tail);
    return resolved;
}

// The folder part of the clean `relative` path (below the root, no leading
// "/") opened beneath the root's descriptor with no link followed: a folder
// on the way that is a link, missing or no folder leaves it invalid, and the
// walk then goes element by element.
UniqueFd openFolderBeneath(int rootFd, std::string_view relative) {
    const size_t slash = relative.rfind('/');
    if (slash == std::string_view::npos) return UniqueFd();
    const std::string folder(relative.substr(0, slash));
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    return UniqueFd(static_cast<int>(::syscall(SYS_openat2, rootFd, folder.c_str(), &how, sizeof how)));
}

// `hold`: the folder of the last element is opened, in place of a look at
// each folder on the way, when no link lies on it (see ConfinedPath::folder).
Result<walkedPath> walkBelow(std::string_view root, std::string_view clientPath, bool followLast,
                             bool hold = false) {
    // The system would end the name at the first NUL: another path than the
    // one named, checked and logged.
    if (clientPath.find('\0') != std::string_view::npos) return {{}, fail(errNul)};
    const std::string cleanRoot = CleanPath(root);
    // ".." runs are judged on the path as given: cleaning "/" + path first
    // would quietly turn "../x" into "x".
    const std::string joined = CleanPath(cleanRoot + "/" + std::string(clientPath));
    if (!PathWithin(cleanRoot, joined)) return {{}, fail(fmt::sprintf(errOutside, clientPath))};

    const auto held = rootHold(cleanRoot);
    if (!held) return {{}, fail(fmt::sprintf(errUnresolved, cleanRoot))};
    const std::string* realRoot = &held->real;

    PathResolver::Point at{*realRoot};
    // Where the walk stood before the last element: when that element is a
    // link that was followed, the entry form is the link itself there.
    std::optional<PathResolver::Point> link;
    std::string_view rest = std::string_view(joined).substr(cleanRoot.size());
    UniqueFd folder;
    if (hold) {
        std::string_view relative = rest;
        if (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
        folder = openFolderBeneath(held->fd.get(), relative);
        if (folder) {
            // Every folder on the way is there and none is a link: what is
            // left to walk is the last element, looked at in the folder held.
            const size_t slash = relative.rfind('/');
            for (std::string_view left = relative.substr(0, slash); !left.empty();) {
                const size_t cut = left.find('/');
                const std::string_view name = left.substr(0, cut);
                if (ServerTemporaryName(name)) return {{}, fail(fmt::sprintf(errTemporary, std::string(name)))};
                left = cut == std::string_view::npos ? std::string_view() : left.substr(cut + 1);
            }
            at.real = JoinPath(*realRoot, relative.substr(0, slash));
            rest = relative.substr(slash);
        }
    }
    while (!rest.empty()) {
        if (rest.front() == '/') rest.remove_prefix(1);
        const size_t slash = rest.find('/');
        const std::string_view name = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        const bool last = rest.empty();
        if (ServerTemporaryName(name)) return {{}, fail(fmt::sprintf(errTemporary, std::string(name)))};
        PathResolver::Point before = last && followLast ? at : PathResolver::Point{};
        struct stat own {};
        bool looked = false;
        if (folder) {
            // Only the last element is left: looked at in the folder held.
            if (::fstatat(folder.get(), std::string(name).c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT && errno != ENOTDIR) return {{}, walkError(walkUnresolved, clientPath)};
                at.beyond = true;
                at.tail = std::string(name);
                break;
            }
            looked = true;
        }
        const bool followed =
            walkStep(at, name, last && !followLast, *realRoot, looked ? &own : nullptr, held->fd.get());
        if (at.refused != walkOn) return {{}, walkError(at.refused, clientPath)};
        if (last && followed) {
            before.real = JoinPath(before.real, name);
            link = std::move(before);
        }
    }
    std::string resolved = spelled(cleanRoot, *realRoot, at);
    std::string entry = link ? spelled(cleanRoot, *realRoot, *link) : resolved;
    return {{joined, std::move(resolved), std::move(entry), !at.beyond, std::move(folder)}, {}};
}

}  // namespace

bool ServerTemporaryName(std::string_view name) {
    return prefixedUuid(name, ".vorn-tmp-") || prefixedUuid(name, ".upload-") || prefixedUuid(name, ".convert-") ||
           olderContainerOutput(name);
}

Result<std::string> ConfinePath(std::string_view root, std::string_view clientPath) {
    auto walked = walkBelow(root, clientPath, true);
    return {walked.value.joined, walked.err};
}

Result<ConfinedPath> ConfineAndResolve(std::string_view root, std::string_view clientPath, bool holdFolder) {
    auto walked = walkBelow(root, clientPath, true, holdFolder);
    if (walked.err) return {{}, walked.err};
    return {{std::move(walked.value.joined), std::move(walked.value.resolved), std::move(walked.value.entry),
             walked.value.found, std::move(walked.value.folder)},
            {}};
}

Result<std::string> ResolveFullPath(std::string_view root, std::string_view fullPath, bool followLast) {
    const std::string cleanRoot = CleanPath(root);
    const std::string clean = CleanPath(fullPath);
    if (root.empty() || !PathWithin(cleanRoot, clean)) return {"", fail(fmt::sprintf(errOutside, fullPath))};
    auto walked = walkBelow(cleanRoot, std::string_view(clean).substr(cleanRoot.size()), followLast);
    return {walked.value.resolved, walked.err};
}

Result<std::string> ConfineFullPath(std::string_view root, std::string_view fullPath) {
    if (fullPath.find('\0') != std::string_view::npos) return {"", fail(errNul)};
    const std::string cleanRoot = CleanPath(root);
    const std::string clean = CleanPath(fullPath);
    if (root.empty() || !PathWithin(cleanRoot, clean)) return {"", fail(fmt::sprintf(errOutside, fullPath))};
    return ConfinePath(cleanRoot, std::string_view(clean).substr(cleanRoot.size()));
}

Result<ConfinedPath> ConfineAndResolveFull(std::string_view root, std::string_view fullPath, bool holdFolder) {
    if (fullPath.find('\0') != std::string_view::npos) return {{}, fail(errNul)};
    const std::string cleanRoot = CleanPath(root);
    const std::string clean = CleanPath(fullPath);
    if (root.empty() || !PathWithin(cleanRoot, clean)) return {{}, fail(fmt::sprintf(errOutside, fullPath))};
    return ConfineAndResolve(cleanRoot, std::string_view(clean).substr(cleanRoot.size()), holdFolder);
}

PathResolver::PathResolver(std::string_view root) : given_(root), root_(CleanPath(root)), held_(rootHold(root_)) {}

PathResolver::~PathResolver() = default;

int PathResolver::LookEntry(std::string_view fullPath, struct stat& own, std::string& real) const {
    const std::string clean = CleanPath(fullPath);
    if (!held_ || given_.empty() || clean.size() <= root_.size() || !PathWithin(root_, clean) ||
        clean.find('\0') != std::string::npos) {
        errno = EACCES;
        return -1;
    }
    std::string_view relative = std::string_view(clean).substr(root_.size());
    if (relative.front() == '/') relative.remove_prefix(1);  // not so below the root "/"
    const size_t slash = relative.rfind('/');
    const std::string name(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
    if (slash == std::string_view::npos) {
        real = clean;
        return ::fstatat(held_->fd.get(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW);
    }
    UniqueFd folder = openFolderBeneath(held_->fd.get(), relative);
    if (folder) {
        real = clean;
    } else {
        if (errno != ELOOP && errno != EXDEV) return -1;
        // A link on the way: the look goes where it leads, and is judged there.
        auto resolved = ResolveFullPath(root_, std::string_view(clean).substr(0, clean.size() - name.size() - 1));
        if (resolved.err) {
            errno = EACCES;
            return -1;
        }
        std::string_view below = std::string_view(resolved.value).substr(root_.size());
        if (!below.empty() && below.front() == '/') below.remove_prefix(1);
        if (below.empty()) {
            folder.reset(::fcntl(held_->fd.get(), F_DUPFD_CLOEXEC, 0));
        } else {
            // Opens the folder of the entry named below it: the folder resolved.
            folder = openFolderBeneath(held_->fd.get(), std::string(below) + "/" + name);
        }
        if (!folder) return -1;
        real = JoinPath(resolved.value, name);
    }
    return ::fstatat(folder.get(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW);
}

const PathResolver::Point& PathResolver::folder(std::string_view cleanFolder) {
    if (auto known = folders_.find(cleanFolder); known != folders_.end()) return known->second;
    Point at;
    if (cleanFolder.size() <= root_.size()) {
        at.real = held_->real;
    } else {
        const size_t slash = cleanFolder.rfind('/');
        at = folder(cleanFolder.substr(0, std::max(slash, root_.size())));
        walkStep(at, cleanFolder.substr(slash + 1), false, held_->real, nullptr, held_->fd.get());
    }
    return folders_.emplace(std::string(cleanFolder), std::move(at)).first->second;
}

Result<std::string> PathResolver::Resolve(std::string_view fullPath, bool followLast) {
    return resolve(fullPath, followLast, nullptr);
}

Result<std::string> PathResolver::Resolve(std::string_view fullPath, const struct stat& own) {
    return resolve(fullPath, true, &own);
}

Result<std::string> PathResolver::resolve(std::string_view fullPath, bool followLast, const struct stat* own) {
    const std::string clean = CleanPath(fullPath);
    if (given_.empty() || !PathWithin(root_, clean)) return {"", fail(fmt::sprintf(errOutside, fullPath))};
    const std::string_view clientPath = std::string_view(clean).substr(root_.size());
    if (clientPath.find('\0') != std::string_view::npos) return {"", fail(errNul)};
    if (!held_) return {"", fail(fmt::sprintf(errUnresolved, root_))};
    if (clean.size() == root_.size()) return {spelled(root_, held_->real, Point{held_->real}), {}};
    const size_t slash = clean.rfind('/');
    const Point& dir = folder(std::string_view(clean).substr(0, std::max(slash, root_.size())));
    const std::string_view name = std::string_view(clean).substr(slash + 1);
    if (own && !S_ISLNK(own->st_mode) && dir.refused == walkOn && !dir.beyond) {
        // The usual hit: an entry that is no link lies where its folder lies.
        std::string resolved = spelled(root_, held_->real, dir);
        if (!resolved.ends_with('/')) resolved += '/';
        resolved += name;
        return {std::move(resolved), {}};
    }
    Point at = dir;
    walkStep(at, name, !followLast, held_->real, own, held_->fd.get());
    if (at.refused != walkOn) return {"", walkError(at.refused, clientPath)};
    return {spelled(root_, held_->real, at), {}};
}

UniqueFd OpenBeneath(std::string_view root, std::string_view fullPath, int flags, mode_t mode) {
    auto resolved = ResolveFullPath(root, fullPath, (flags & O_NOFOLLOW) == 0);
    if (resolved.err) {
        errno = EACCES;
        return UniqueFd();
    }
    return OpenResolvedBeneath(root, resolved.value, flags, mode);
}

namespace {

// openat2 of the clean `resolvedPath` beneath the held root, no link followed.
UniqueFd openBeneathHeld(const RootHold& root, const std::string& cleanRoot, const std::string& clean, int flags,
                         mode_t mode) {
    std::string relative = clean.substr(cleanRoot.size());
    while (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
    if (relative.empty()) relative = ".";

    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, root.fd.get(), relative.c_str(), &how, sizeof how));
    if (fd < 0 && errno == ENOSYS) {
        // An older kernel: the last element at least is not followed.
        fd = ::openat(root.fd.get(), relative.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    }
    return UniqueFd(fd);
}

// OpenedPath with the root's held form already taken.
Result<std::string> openedPathHeld(std::shared_ptr<const RootHold> root, const std::string& cleanRoot, int fd) {
    // The kernel's name of the open file, under the root as it really lies.
    std::array<char, PATH_MAX> name{};
    const std::string link = DescriptorPath(fd);
    const ssize_t n = ::readlink(link.c_str(), name.data(), name.size());
    if (cleanRoot.empty() || n <= 0 || static_cast<size_t>(n) >= name.size()) {
        return {"", fail(fmt::sprintf(errUnresolved, link))};
    }
    const std::string opened(name.data(), static_cast<size_t>(n));
    // The root's held form is taken again when an opened file lies outside
    // it: the root, or a folder on its way, may have moved since.
    if (root && !PathWithin(root->real, opened)) root = rootHold(cleanRoot, true);
    if (!root) return {"", fail(fmt::sprintf(errUnresolved, link))};
    if (!PathWithin(root->real, opened)) return {"", fail(fmt::sprintf(errOutside, opened))};
    return {JoinPath(cleanRoot, std::string_view(opened).substr(root->real.size())), {}};
}

}  // namespace

UniqueFd OpenResolvedBeneath(std::string_view root, std::string_view resolvedPath, int flags, mode_t mode) {
    const std::string cleanRoot = CleanPath(root);
    const std::string clean = CleanPath(resolvedPath);
    if (root.empty() || !PathWithin(cleanRoot, clean)) {
        errno = EACCES;
        return UniqueFd();
    }
    const auto held = rootHold(cleanRoot);
    if (!held) return UniqueFd();
    return openBeneathHeld(*held, cleanRoot, clean, flags, mode);
}

UniqueFd HeldPath::OpenEntry(int flags, mode_t mode) const {
    return UniqueFd(::openat(folder.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

int HeldPath::StatEntry(struct stat& st) const {
    return ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
}

std::string HeldPath::Through() const { return DescriptorPath(folder.get()) + "/" + name; }

Result<HeldPath> HoldResolved(std::string_view root, std::string_view resolvedPath) {
    const std::string cleanRoot = CleanPath(root);
    const std::string clean = CleanPath(resolvedPath);
    if (root.empty() || !PathWithin(cleanRoot, clean)) {
        errno = EACCES;
        return {{}, fail(fmt::sprintf(errOutside, resolvedPath))};
    }
    HeldPath held;
    std::string folder = clean;
    if (clean.size() == cleanRoot.size()) {
        held.name = ".";
    } else {
        const size_t slash = clean.rfind('/');
        held.name = clean.substr(slash + 1);
        folder = clean.substr(0, std::max(slash, cleanRoot.size()));
    }
    const auto rootHeld = rootHold(cleanRoot);
    if (rootHeld) held.folder = openBeneathHeld(*rootHeld, cleanRoot, folder, O_PATH | O_DIRECTORY, 0);
    if (!held.folder) {
        const int err = errno;
        Error e = fail(fmt::sprintf(errUnresolved, resolvedPath));
        errno = err;
        return {{}, std::move(e)};
    }
    auto where = openedPathHeld(rootHeld, cleanRoot, held.folder.get());
    if (where.err) {
        errno = EACCES;
        return {{}, where.err};
    }
    held.real = held.name == "." ? std::move(where.value) : JoinPath(where.value, held.name);
    return {std::move(held), {}};
}

Result<HeldPath> HoldJudged(std::string_view root, std::string_view judgedPath) {
    auto held = HoldResolved(root, judgedPath);
    if (held.ok() && held.value.real != CleanPath(judgedPath)) {
        errno = EACCES;
        return {{}, fail(fmt::sprintf(errMoved, judgedPath))};
    }
    return held;
}

Result<HeldPath> HoldJudged(std::string_view root, ConfinedPath& confined, std::string_view judgedPath) {
    const std::string cleanRoot = CleanPath(root);
    const std::string clean = CleanPath(judgedPath);
    const size_t slash = clean.rfind('/');
    // The folder held holds the entry; the judged form lies elsewhere where
    // the last element is a link that was followed.
    const std::string& entry = confined.entry;
    const bool entryFolder =
        slash != std::string::npos && entry.rfind('/') == slash && entry.compare(0, slash, clean, 0, slash) == 0;
    if (!confined.folder || !entryFolder || root.empty() || clean.size() <= cleanRoot.size() ||
        !PathWithin(cleanRoot, clean)) {
        return HoldJudged(root, judgedPath);
    }
    HeldPath held;
    held.folder = std::move(confined.folder);
    held.name = clean.substr(slash + 1);
    held.real = clean;
    return {std::move(held), {}};
}

Result<std::string> OpenedPath(std::string_view root, int fd) {
    const std::string cleanRoot = CleanPath(root);
    return openedPathHeld(root.empty() ? nullptr : rootHold(cleanRoot), root.empty() ? std::string() : cleanRoot, fd);
}

}  // namespace vesk
