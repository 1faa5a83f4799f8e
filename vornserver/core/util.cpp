#include "vornserver/core/util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>

#include <time.h>

#include <cerrno>
#include <filesystem>

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "vesk/base/io.h"
#include "vesk/base/utf8.h"
#include "vesk/crypto/hash.h"
#include "vesk/util/path.h"
#include "vornserver/core/common.h"

namespace vorn {

uint32_t stringHash(std::string_view text) { return vesk::StringHash(text); }

std::string lowerText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    vesk::utf8::forEach(text, [&](char32_t c) {
        vesk::utf8::append(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
    });
    return out;
}

namespace {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// What tells one state of a folder from another: a change of its entries
// moves both times, and a folder put in its place has another inode.
struct folderStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{};
    timespec ctime{};

    bool operator==(const folderStamp& o) const {
        return dev == o.dev && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

// The stamp of `dir`, or of the folder held open on `folder` when it is one
// (no name walked, and the folder the caller judged, not whatever the name
// leads to by now).
std::optional<folderStamp> stampOf(const std::string& dir, int folder) {
    struct stat st {};
    const int rc = folder >= 0 ? ::fstat(folder, &st) : ::stat(dir.c_str(), &st);
    if (rc != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return folderStamp{st.st_dev, st.st_ino, st.st_mtim, st.st_ctim};
}

// Real time, not vesk::Clock: it is compared with the file system's own
// change times, which no test clock moves.
int64_t nowNs() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

int64_t nsOf(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// File systems with coarse time stamps give two changes within one tick the
// same change time; a folder whose last change is older than this can hide no
// change behind its stamp.
constexpr int64_t stampTickBoundNs = 3'000'000'000;

// The names of one folder by their lower-cased form, each the first spelling
// in byte order; an empty value stands for the key itself (most names are
// stored in lower case already).
struct folderNames {
    folderStamp stamp;
    std::unordered_map<std::string, std::string> byLower;
    // The stamp was older than one time-stamp tick when the names were
    // read: no later change can share it.
    bool settled = false;
    std::list<std::string>::iterator use;  // its place in the cache's order of use
};

void enterName(std::unordered_map<std::string, std::string>& byLower, const std::string& name) {
    std::string lower = lowerText(name);
    auto [it, added] = byLower.try_emplace(std::move(lower));
    const std::string& known = it->second.empty() ? it->first : it->second;
    if (added || name < known) it->second = name == it->first ? std::string() : name;
}

// Reads the names of `dir` (of the folder held on `folder` when it is one);
// false when the folder cannot be read.
bool listNames(const std::string& dir, int folder, std::unordered_map<std::string, std::string>& byLower) {
    std::unique_ptr<DIR, DirCloser> d;
    if (folder >= 0) {
        vesk::UniqueFd listed(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (listed) d.reset(::fdopendir(listed.get()));
        if (d) (void)listed.release();
    } else {
        d.reset(::opendir(dir.c_str()));
    }
    if (!d) return false;
    while (dirent* e = ::readdir(d.get())) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        enterName(byLower, std::string(name));
    }
    return true;
}

// The folders whose names a lookup needed lately, so that filling one folder
// with new files does not list it once per file. An entry serves only while
// the folder's stamp is the one it was listed (or last entered) under.
// Bounded in folders and in names; a folder larger than the whole bound is
// listed at every lookup, as without the cache. The names bound the memory;
// the folders are many, so that users busy in many folders at once (or one
// client filling many in turn) do not push each other's folders out.
class folderNameCache {
public:
    static constexpr size_t maxFolders = 4096;
    static constexpr size_t maxNames = 262144;

    // The lower-cased `wanted` name's first spelling in `dir`: empty when none
    // matches; nothing when the folder cannot be read.
    std::optional<std::string> find(const std::string& dir, int folder, const std::string& wanted) {
        const int64_t before = nowNs();
        const std::optional<folderStamp> now = stampOf(dir, folder);
        if (!now) return std::nullopt;
        {
            std::lock_guard lock(sync_);
            auto it = entries_.find(dir);
            if (it != entries_.end() && it->second.stamp == *now && usable(it->second)) {
                order_.splice(order_.begin(), order_, it->second.use);
                return spelling(it->second, wanted);
            }
        }
        // Listed outside the lock: other folders' lookups do not wait for it.
        // A change after the stamp was taken moves the stamp, so the next
        // lookup lists the folder again.
        folderNames fresh;
        if (!listNames(dir, folder, fresh.byLower)) return std::nullopt;
        fresh.stamp = *now;
        fresh.settled = before - nsOf(now->ctime) > stampTickBoundNs;
        std::string answer = spelling(fresh, wanted);
        store(dir, std::move(fresh));
        return answer;
    }

    // `name` was just made in `dir` by this server, right after current()
    // found the kept names whole.
    void entered(const std::string& dir, int folder, const std::string& name) {
        const std::optional<folderStamp> after = stampOf(dir, folder);
        std::lock_guard lock(sync_);
        auto it = entries_.find(dir);
        if (it == entries_.end()) return;
        if (!after || !usable(it->second) || names_ >= maxNames) {
            drop(it);
            return;
        }
        folderNames& f = it->second;
        const size_t had = f.byLower.size();
        enterName(f.byLower, name);
        names_ += f.byLower.size() - had;
        f.stamp = *after;
        f.settled = false;
    }

    // Whether the kept names of `dir` stand for the folder as it is now.
    bool current(const std::string& dir, int folder) {
        const std::optional<folderStamp> now = stampOf(dir, folder);
        std::lock_guard lock(sync_);
        auto it = entries_.find(dir);
        return now && it != entries_.end() && it->second.stamp == *now && usable(it->second);
    }

private:
    // A stamp younger than the tick bound may hide a change made within the
    // same tick on a file system with coarse stamps (those with fine-grained
    // change times, as ext4, xfs, btrfs and tmpfs on current kernels, give
    // every change after a look its own stamp). Such names serve while the
    // folder is busy and are read once more when it has been quiet longer
    // than the bound, so a hidden change is missed for that long at most.
    static bool usable(const folderNames& f) {
        return f.settled || nowNs() - nsOf(f.stamp.ctime) <= stampTickBoundNs;
    }

    static std::string spelling(const folderNames& f, const std::string& wanted) {
        auto it = f.byLower.find(wanted);
        if (it == f.byLower.end()) return {};
        return it->second.empty() ? it->first : it->second;
    }

    void store(const std::string& dir, folderNames fresh) {
        std::lock_guard lock(sync_);
        auto old = entries_.find(dir);
        if (old != entries_.end()) drop(old);
        if (fresh.byLower.size() > maxNames) return;
        while (!entries_.empty() && (entries_.size() >= maxFolders || names_ + fresh.byLower.size() > maxNames)) {
            drop(entries_.find(order_.back()));  // the folder used longest ago
        }
        order_.push_front(dir);
        fresh.use = order_.begin();
        names_ += fresh.byLower.size();
        entries_.emplace(dir, std::move(fresh));
    }

    void drop(std::unordered_map<std::string, folderNames>::iterator it) {
        names_ -= it->second.byLower.size();
        order_.erase(it->second.use);
        entries_.erase(it);
    }

    std::mutex sync_;  // guards everything below
    std::unordered_map<std::string, folderNames> entries_;
    std::list<std::string> order_;  // the folders of `entries_`, the last used first
    size_t names_ = 0;
};

folderNameCache& folderNamesSeen() {
    static folderNameCache* cache = new folderNameCache;  // never destroyed: tasks may look up while the process ends
    return *cache;
}

// The folder part and the last element of `path`; nothing for a path without
// a folder to look in (no "/", or one right under "/" with nothing before it).
std::optional<std::pair<std::string, std::string>> splitLast(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return std::nullopt;
    return std::pair{path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

std::string caseSensitivePath(const std::string& path, bool knownMissing, int folder) {
    struct stat st {};
    if (!knownMissing && !path.empty() && ::stat(path.c_str(), &st) == 0) return path;

    const auto parts = splitLast(path);
    if (!parts) return path;
    const auto& [dir, last] = *parts;
    const std::optional<std::string> name = folderNamesSeen().find(dir, folder, lowerText(last));
    if (!name || name->empty()) return path;
    return vesk::JoinPath(dir, *name);
}

bool folderNamesCurrent(const std::string& path, int folder) {
    const auto parts = splitLast(path);
    return parts && folderNamesSeen().current(parts->first, folder);
}

void enteredName(const std::string& path, int folder) {
    if (const auto parts = splitLast(path)) folderNamesSeen().entered(parts->first, folder, parts->second);
}

vesk::Result<std::string> serverTempFolder() {
    const std::string folder = common.VornServerInfo.ServersideEncryption.TempPath;
    if (folder.empty()) return {"", vesk::fail("No temporary folder is configured")};
    if (::mkdir(folder.c_str(), 0700) != 0 && errno == ENOENT) {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), ec);
        (void)::mkdir(folder.c_str(), 0700);
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return {"", vesk::io::SystemError(errno)};
    if (!S_ISDIR(st.st_mode)) return {"", vesk::io::SystemError(ENOTDIR)};
    return {folder, {}};
}

vesk::Result<std::string> temporaryRecordsFolder() {
    auto temp = serverTempFolder();
    if (temp.err) return temp;
    return {vesk::JoinPath(temp.value, "temporaries"), {}};
}

}  // namespace vorn
