#include "vornserver/aqspace/aqspace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <vector>

#include "vesk/base/io.h"
#include "vesk/files/files.h"
#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"
#include "vornserver/storage/fileTree.h"
#include "vornserver/storage/revisionRows.h"

namespace vorn::aqspace {
namespace {

using namespace std::chrono_literals;

constexpr const char* trashName = ".trash";
constexpr auto checkPeriod = 1s;

// Start of every element of a clean absolute path, and its end.
std::vector<std::string_view> elements(std::string_view path) {
    std::vector<std::string_view> out;
    size_t at = 0;
    while (at < path.size()) {
        if (path[at] == '/') {
            ++at;
            continue;
        }
        size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        out.push_back(path.substr(at, end - at));
        at = end;
    }
    return out;
}

// Position in `path` of its last element ".trash"; npos when none.
size_t lastTrashElement(std::string_view path) {
    size_t found = std::string_view::npos;
    for (std::string_view e : elements(path)) {
        if (e == trashName) found = static_cast<size_t>(e.data() - path.data());
    }
    return found;
}

bool isLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Whether `clean` may be removed as a trash item: below the storage root,
// inside a trash folder that lies below the root, no link on the way that
// leads out of the root, and no link at all from the trash folder down to the
// item's folder (a link there would carry the removal out of the trash).
bool removableTrashItem(const std::string& clean) {
    const std::string root = vesk::CleanPath(common.VornServerInfo.ServerInfo.ServicePath);
    if (clean.empty() || clean.front() != '/' || clean == root || !vesk::PathWithin(root, clean)) return false;
    const size_t trash = lastTrashElement(clean);
    if (trash == std::string::npos || trash <= root.size()) return false;
    const std::string parent = vesk::NewPath(clean).ParentPath();
    if (vesk::ConfineFullPath(root, parent).err) return false;
    for (size_t end = clean.find('/', trash);; end = clean.find('/', end + 1)) {
        const std::string step = clean.substr(0, end == std::string::npos ? clean.size() : end);
        if (step.size() > parent.size()) break;
        if (isLink(step)) return false;
        if (end == std::string::npos) break;
    }
    return true;
}

}  // namespace

std::string owningFolder(const std::string& trashPath) {
    const size_t trash = lastTrashElement(trashPath);
    if (trash == std::string::npos) return "";
    return trashPath.substr(0, trash - 1);  // before the "/" of "/.trash"
}

AQSpace::AQSpace(vesk::xsql::DB db_, double effectSeconds_)
    : db(std::move(db_)), effectSeconds(effectSeconds_), lastUpdated(vesk::Clock::current().now() - 24h) {
    writer = std::jthread([this](std::stop_token stop) { writeOut(stop); });
    snoozy = std::jthread([this](std::stop_token stop) { snoozyEffect(stop); });
}

AQSpace::~AQSpace() {
    snoozy = {};
    writer.request_stop();
    batchesChanged.notify_all();
    writer = {};
}

void AQSpace::ReportRemove(const std::string& targetPath) {
    const std::string clean = vesk::CleanPath(targetPath);
    if (!removableTrashItem(clean)) return;
    // The item is held where it was judged, its folder opened beneath the
    // storage root and the item reached from there: a link put in its place
    // since is removed as a link, never followed.
    const heldEntry held = holdEntry(clean);
    if (held) removeItem(held.folder.get(), held.name, clean);
}

void AQSpace::ReportRemove(const vesk::HeldPath& held, const std::string& targetPath) {
    const std::string clean = vesk::CleanPath(targetPath);
    if (!held.folder || !removableTrashItem(clean) || !removableTrashItem(held.real)) return;
    removeItem(held.folder.get(), held.name, clean);
}

void AQSpace::removeItem(int folder, const std::string& name, const std::string& clean) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    const int64_t bytes =
        S_ISDIR(st.st_mode) ? removeFolder(folder, name, clean) : removeFile(folder, name, clean, st);
    if (bytes > 0) add(clean, bytes);
}

int64_t AQSpace::removeFile(int folder, const std::string& name, const std::string& targetPath,
                            const struct stat& info) {
    if (::unlinkat(folder, name.c_str(), 0) != 0) {
        warnlog.Printf("Try to remove a file '%s' in trash has been failed. %s", targetPath,
                       vesk::io::ErrnoText(errno));
        return 0;
    }
    revision::Remove(db, targetPath, false);
    // A link counts nothing: its target's bytes were never in this trash.
    return S_ISREG(info.st_mode) ? static_cast<int64_t>(info.st_size) : 0;
}

int64_t AQSpace::removeFolder(int folder, const std::string& name, const std::string& targetPath) {
    const vesk::UniqueFd opened = vesk::files::OpenFolderAt(folder, name);
    auto names = opened ? vesk::files::ReadNamesAt(opened.get())
                        : vesk::Result<std::vector<std::string>>{{}, vesk::fail(vesk::io::ErrnoText(errno))};
    if (names.err) {
        warnlog.Printf("Try to remove a folder '%s' in trash has been failed. %s", targetPath, names.err.text());
        return 0;
    }
    int64_t sum = 0;
    for (const std::string& entryName : names.value) {
        const std::string entry = vesk::JoinPath(targetPath, entryName);
        struct stat st {};
        if (::fstatat(opened.get(), entryName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            warnlog.Printf("Try to remove a file '%s' in trash has been failed. %s", entry,
                           vesk::io::ErrnoText(errno));
            continue;
        }
        sum += S_ISDIR(st.st_mode) ? removeFolder(opened.get(), entryName, entry)
                                   : removeFile(opened.get(), entryName, entry, st);
    }
    // By its name in the folder that holds it: a link put there meanwhile
    // is no folder and stays.
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0) {
        warnlog.Printf("Try to remove a folder '%s' in trash has been failed. %s", targetPath,
                       vesk::io::ErrnoText(errno));
    }
    revision::Remove(db, targetPath, true);
    return sum;
}

void AQSpace::add(const std::string& trashPath, int64_t newSize) {
    std::lock_guard lock(sync);
    folders[owningFolder(trashPath)] += newSize;
    lastUpdated = vesk::Clock::current().now();
}

void AQSpace::snoozyEffect(std::stop_token stop) {
    do {
        std::unique_lock lock(sync);
        const std::chrono::duration<double> quiet = vesk::Clock::current().now() - lastUpdated;
        if (folders.empty() || quiet.count() <= effectSeconds) continue;
        std::map<std::string, int64_t> batch;
        batch.swap(folders);
        lock.unlock();
        std::lock_guard queued(syncDB);
        batches.push_back(std::move(batch));
        batchesChanged.notify_all();
    } while (vesk::Clock::current().sleepFor(checkPeriod, stop));
}

void AQSpace::writeOut(std::stop_token stop) {
    std::unique_lock lock(syncDB);
    while (batchesChanged.wait(lock, stop, [&] { return !batches.empty(); })) {
        std::map<std::string, int64_t> batch = std::move(batches.front());
        batches.pop_front();
        writing = true;
        lock.unlock();
        updateDB(batch);
        lock.lock();
        writing = false;
        batchesChanged.notify_all();
    }
}

void AQSpace::updateDB(const std::map<std::string, int64_t>& effectFolders) {
    for (const auto& [folder, bytes] : effectFolders) {
        // Never below zero: the stored size was measured on disk and may be
        // older than the files now removed.
        auto done = db.Exec("update folder_size_info set used_size = greatest(used_size - ?, 0) where full_path = ?",
                            bytes, folder);
        if (done.err) {
            errlog.Printf("Can't update table 'folder_size_info' to effect acquisition size. %s", done.err.text());
            return;
        }
    }
}

void AQSpace::waitWritten() {
    std::unique_lock lock(syncDB);
    batchesChanged.wait(lock, [&] { return batches.empty() && !writing; });
}

std::shared_ptr<AQSpace> New(const vesk::xsql::DB& db, int64_t effectSeconds) {
    return std::make_shared<AQSpace>(db, static_cast<double>(effectSeconds));
}

}  // namespace vorn::aqspace
