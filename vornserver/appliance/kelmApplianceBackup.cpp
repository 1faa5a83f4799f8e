#include "vornserver/appliance/kelmApplianceBackup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "vesk/base/clock.h"
#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vesk/command/command.h"
#include "vesk/files/files.h"
#include "vesk/util/path.h"
#include "vornserver/appliance/kelmApplianceLog.h"
#include "vornserver/appliance/kelmApplianceUSB.h"
#include "vornserver/appliance/lcdDisplay.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/notify/appliancePush.h"

namespace vorn {

std::atomic<int64_t> kelmApplianceBackupCount{0};
std::atomic<int64_t> kelmApplianceBackedupCount{0};

namespace {

using namespace std::chrono_literals;

// Copies go in blocks of this many bytes with a pause of this many
// microseconds after each, so a backup leaves the disk to the clients.
constexpr int copyBlockSize = 8092;
constexpr int copyBlockInterval = 1;

vesk::Error failure(std::string text) { return vesk::fail(std::move(text)); }

// A run's broadcasts go out from one sender task, in the order the runs made
// them, so a push server that is slow or never answers holds the sender and
// never a run (nor, through the run, every client's writes). The queue is
// bounded: when it is full the oldest progress goes (a newer one says more),
// and when nothing but starts and ends is queued, the oldest of those. After a
// post of a run fails or times out, that run's progress is dropped, queued or
// to come: its start, failure and finish still go.
struct runPush {
    uint64_t run = 0;
    bool progress = false;
    kelmAppliancePost post;
};

class runPushes {
public:
    void add(uint64_t run, bool progress, const std::string& command, const std::string& arg) {
        std::lock_guard lock(s_->sync);
        if (progress && s_->silenced.contains(run)) return;
        if (s_->queue.size() >= kelmApplianceBackupPushQueueSize) {
            auto oldest = std::find_if(s_->queue.begin(), s_->queue.end(), [](const runPush& m) { return m.progress; });
            if (oldest == s_->queue.end()) oldest = s_->queue.begin();
            warnlog.Printf("The push server is behind; the broadcast '%s' is not sent", oldest->post.command);
            s_->queue.erase(oldest);
        }
        s_->queue.push_back({run, progress, kelmAppliancePrepareBroadcast(command, arg)});
        if (!s_->senderStarted) {
            s_->senderStarted = true;
            std::thread([s = s_] { send(*s); }).detach();
        }
        s_->changed.notify_all();
    }
    // Waits until every queued broadcast has been posted (or given up).
    void waitSent() {
        std::unique_lock lock(s_->sync);
        s_->changed.wait(lock, [&] { return s_->queue.empty() && !s_->sending; });
    }

private:
    struct state {
        std::mutex sync;
        std::condition_variable changed;
        std::deque<runPush> queue;      // under sync
        std::set<uint64_t> silenced;    // runs whose progress is dropped; under sync
        bool sending = false;           // a post is under way; under sync
        bool senderStarted = false;     // under sync
    };

    // The sender task: for the life of the process, holding the state itself.
    static void send(state& s) {
        std::unique_lock lock(s.sync);
        for (;;) {
            s.changed.wait(lock, [&] { return !s.queue.empty(); });
            runPush m = std::move(s.queue.front());
            s.queue.pop_front();
            s.sending = true;
            lock.unlock();
            const bool delivered = m.post.send();
            lock.lock();
            s.sending = false;
            if (!delivered && !s.silenced.contains(m.run)) {
                s.silenced.insert(m.run);
                std::erase_if(s.queue, [&](const runPush& q) { return q.progress && q.run == m.run; });
                warnlog.Printf("The push server did not take a broadcast of this backup; its progress is not sent");
            }
            if (m.post.command == "kelm_appliance_backup_finished") s.silenced.erase(m.run);
            s.changed.notify_all();
        }
    }

    std::shared_ptr<state> s_ = std::make_shared<state>();
};

runPushes& pushes() {
    static runPushes* p = new runPushes();  // outlives every run and its sender
    return *p;
}

std::atomic<uint64_t> runsSoFar{0};
uint64_t currentRun = 0;  // the run holding backingupSync

void broadcast(const std::string& command, const std::string& arg = "") {
    pushes().add(currentRun, command == "kelm_appliance_backup_progress", command, arg);
}

std::string servicePath() { return vesk::CleanPath(common.VornServerInfo.ServerInfo.ServicePath); }

void clearStatus() {
    if (auto disp = common.ldisp) disp->showStatus("", lcdWhite);
}

// What a walk does with an entry: enters a folder, copies a file (a link to a
// file inside the storage counts as one), leaves out the rest: links to
// folders, links that lead out of the storage, devices, pipes and sockets,
// and the device folder.
enum class entryKind { missing, folder, file, other };

entryKind kindOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return entryKind::missing;
    if (S_ISDIR(st.st_mode)) return path == kelmApplianceBackupRestoreFolder() ? entryKind::other : entryKind::folder;
    if (S_ISREG(st.st_mode)) return entryKind::file;
    if (!S_ISLNK(st.st_mode) || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return entryKind::other;
    return vesk::ConfineFullPath(servicePath(), path).ok() ? entryKind::file : entryKind::other;
}

// The entries of a folder of a walk. Only the storage root itself may be
// reached through a link; below it a link never leads a walk anywhere.
vesk::Result<std::vector<std::string>> listFolder(const std::string& folder) {
    return folder == servicePath() ? vesk::files::ReadNames(folder) : vesk::files::ReadNamesNoFollow(folder);
}

// `relative` (from the storage root, beginning with "/") below `root`,
// refused when it leads out of the root, by ".." or through a link on the device.
vesk::Result<std::string> below(const std::string& root, const std::string& relative) {
    auto dest = vesk::ConfineFullPath(root, vesk::JoinPath(root, relative));
    if (dest.err) return {"", failure(fmt::sprintf("The path '%s' leads out of '%s'", relative, root))};
    if (dest.value == root) return {"", failure(fmt::sprintf("The path '%s' names the root '%s'", relative, root))};
    return dest;
}

std::string relativeOf(const std::string& full) { return full.substr(servicePath().size()); }

// The device a run writes to, as it was when the run took it. A device pulled
// while the run works has its storage key cleared and its mount point
// unmounted (and removed) by the device watcher: what is left at the root's
// path is then a folder of the data disk, or nothing. The run looks before
// every write (in process: the key and the root's file system), and never
// makes the root or a folder above it, so it writes nothing to the data disk
// and ends failed instead; the mount table is read at the run's start and
// before it is reported done.
//
// Copies are not flushed one by one: they are flushed together for the
// copies of a folder in a full run, of up to `copiesPerFlush` changes in an
// incremental one (at most `copiesPerFlush` either way), and only then are their
// pending rows removed, so a crash or a pulled device before the flush leaves
// the rows for the next run. A device of its own is flushed whole in one
// call; a root on the storage's own file system (no device: tests, a
// misconfiguration) has the batch's files and folders flushed one by one, for
// flushing that whole file system would hold up every client's writes.
struct runDevice {
    std::string root;
    dev_t dev = 0;                  // the file system the root was on when the run took it
    bool ownFileSystem = false;     // not the storage's
    bool gone = false;              // the device went during the run
    std::vector<std::string> unflushed;  // copies written since the last flush
};

constexpr size_t copiesPerFlush = 1000;

// The device of the run under way, set by the run while it holds
// backingupSync; none when the copying is called on its own.
runDevice* currentDevice = nullptr;

// Whether `root` is an existing folder (no link), and its file system.
bool rootFolder(const std::string& root, dev_t& dev) {
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    dev = st.st_dev;
    return true;
}

// Why `root` is not (any longer) the backup device; "" while it is: the
// storage key names it, df lists a device mounted on it (only when
// `mountTable`: it costs a process), and it is the folder it was when the run
// took it.
std::string notTheDevice(const std::string& root, const dev_t* takenDev, bool mountTable = true) {
    if (kelmApplianceBackupRoot() != root) {
        return fmt::sprintf("The backup storage '%s' is no longer the recorded backup device", root);
    }
    if (mountTable && !vesk::command::IsMounted("", root)) {
        return fmt::sprintf("The backup storage '%s' is no longer a mounted device", root);
    }
    dev_t dev = 0;
    if (!rootFolder(root, dev) || (takenDev != nullptr && dev != *takenDev)) {
        return fmt::sprintf("The backup storage '%s' is gone", root);
    }
    return "";
}

// Before a write below the root: the run's device must still be there.
// `mountTable`: the mount table is read too (a process), at the run's ends.
vesk::Error deviceStillThere(bool mountTable = false) {
    if (currentDevice == nullptr) return {};
    const std::string why = notTheDevice(currentDevice->root, &currentDevice->dev, mountTable);
    if (why.empty()) return {};
    currentDevice->gone = true;
    return failure(why);
}

// Flushes `path` (a copy or its folder) to the disk.
vesk::Error flushPath(const std::string& path, bool folder) {
    vesk::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (folder ? O_DIRECTORY : 0)));
    // A copy a later change of the batch replaced or removed has nothing left to flush.
    if (!fd && errno == ENOENT && !folder) return {};
    if (!fd || (folder ? ::fsync(fd.get()) : ::fdatasync(fd.get())) != 0) {
        return failure(fmt::sprintf("Can't flush '%s' on the backup storage. %s", path, vesk::io::ErrnoText(errno)));
    }
    return {};
}

// Flushes the copies written since the last flush (see runDevice), then
// leaves the disk to the clients for a moment as every copy did before.
vesk::Error flushCopies() {
    if (currentDevice == nullptr || currentDevice->unflushed.empty()) return {};
    if (vesk::Error err = deviceStillThere()) return err;
    if (currentDevice->ownFileSystem) {
        vesk::UniqueFd fd(::open(currentDevice->root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd || ::syncfs(fd.get()) != 0) {
            return failure(fmt::sprintf("Can't flush the backup storage '%s'. %s", currentDevice->root,
                                        vesk::io::ErrnoText(errno)));
        }
    } else {
        std::set<std::string> folders;
        for (const std::string& copy : currentDevice->unflushed) {
            if (vesk::Error err = flushPath(copy, false)) return err;
            folders.insert(vesk::NewPath(copy).ParentPath());
        }
        for (const std::string& folder : folders) {
            if (vesk::Error err = flushPath(folder, true)) return err;
        }
    }
    currentDevice->unflushed.clear();
    vesk::Clock::current().sleepFor(10ms);
    return {};
}

// A step that failed because the device went (a copy cut off as it was
// pulled) is reported as the device's going.
vesk::Error orDeviceGone(vesk::Error err) {
    if (!err || currentDevice == nullptr) return err;
    if (vesk::Error gone = deviceStillThere()) return gone;
    return err;
}

// Makes `folder` and its missing parents, strictly below `root`: the root
// itself and what lies above it are never made, so a root that is gone stays gone.
vesk::Error mkdirBelow(const std::string& root, const std::string& folder) {
    if (folder == root) return {};
    if (!vesk::PathWithin(root, folder)) {
        return failure(fmt::sprintf("The folder '%s' is not below '%s'", folder, root));
    }
    const std::string parent = vesk::NewPath(folder).ParentPath();
    if (parent != root) {
        if (vesk::Error err = mkdirBelow(root, parent)) return err;
    } else {
        // The device's own root: a folder left on the data disk where it was
        // mounted is another file system.
        dev_t dev = 0;
        if (!rootFolder(root, dev) || (currentDevice != nullptr && dev != currentDevice->dev)) {
            if (currentDevice != nullptr) currentDevice->gone = true;
            return failure(fmt::sprintf("The backup storage '%s' is gone", root));
        }
    }
    if (::mkdir(folder.c_str(), 0766) == 0) return {};
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return failure(fmt::sprintf("mkdir %s: %s", folder, vesk::io::ErrnoText(err)));
}

// Copies one file to its place below the root, making the folders on its
// way; within a run it is flushed with the others of its batch.
vesk::Error copyOne(const std::string& source, const std::string& root, const std::string& dest) {
    if (vesk::Error err = deviceStillThere()) return err;
    if (vesk::Error err = mkdirBelow(root, vesk::NewPath(dest).ParentPath())) return err;
    if (currentDevice == nullptr) return vesk::files::CopyFileEx(source, dest, copyBlockSize, copyBlockInterval);
    currentDevice->unflushed.push_back(dest);
    return vesk::files::CopyFileEx(source, dest, copyBlockSize, copyBlockInterval, vesk::files::CopyEnd::batched);
}

// Copies every file below `base` to the root; with `report`, each copy counts
// and is shown and broadcast as progress of a full run.
vesk::Error copyBelow(const std::string& base, const std::string& root, bool report) {
    auto names = listFolder(base);
    if (names.err) return failure(fmt::sprintf("Can't read the directory '%s'. %s", base, names.err.text()));
    for (const std::string& name : names.value) {
        const std::string full = vesk::JoinPath(base, name);
        const entryKind kind = kindOf(full);
        if (kind == entryKind::folder) {
            if (vesk::Error err = copyBelow(full, root, report)) return err;
            continue;
        }
        if (kind != entryKind::file) continue;
        auto dest = below(root, relativeOf(full));
        if (dest.err) return dest.err;
        if (vesk::Error err = copyOne(full, root, dest.value)) return err;
        if (report) {
            const int64_t copied = ++kelmApplianceBackedupCount;
            const std::string text = fmt::format("{}/{}", copied, kelmApplianceBackupCount.load());
            showOnScreen(fmt::sprintf("Backing up..(%s)", text), lcdGreen);
            broadcast("kelm_appliance_backup_progress", text);
        }
        if (vesk::Error err = kelmApplianceVerifyBackupFile(full, dest.value)) return err;
        infolog.Printf("The file '%s' has been backed up", full);
        if (currentDevice != nullptr && currentDevice->unflushed.size() >= copiesPerFlush) {
            if (vesk::Error err = flushCopies()) return err;
        }
    }
    // The folder's copies are flushed together.
    return flushCopies();
}

// Removes what stands at a destination: a folder with everything in it, a
// link as a link.
vesk::Error removeDestination(const std::string& dest) {
    struct stat st {};
    if (::lstat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return vesk::files::RemoveDirectoryEx(dest, true);
    if (::unlink(dest.c_str()) != 0) {
        return failure(fmt::sprintf("Can't remove the path '%s'. %s", dest, vesk::io::ErrnoText(errno)));
    }
    return {};
}

// A failed run: what the client, the log, the status and the screen get.
void runFailed(const std::string& text, const std::string& logText, const std::string& lastError) {
    broadcast("kelm_appliance_backup_failed", text);
    errlog.Printf("%s", logText);
    common.kelmApplianceBackupLastError.set(lastError);
    clearStatus();
}

// A pending change applied, whose row goes once its copies are flushed.
struct appliedEntry {
    int64_t hash = 0;
    int kind = 0;
    std::string path;
    std::string recordedAt;
};

// Removes the rows of the applied changes. Only the row as it was read goes:
// one rewritten since stays for the next run. The batch's rows go in one
// transaction: a commit per row would flush the database's log once per file.
// A failure keeps them all, and the next run copies those files again.
vesk::Error removeApplied(std::vector<appliedEntry>& applied) {
    std::lock_guard lock(kelmApplianceLog.loggingSync);
    auto [tx, err] = common.db.Begin();
    if (err) return err;
    auto end = tx.EndOnExit();
    std::vector<const std::string*> removed;
    for (const appliedEntry& a : applied) {
        auto deleted = tx.Exec("delete from pending_backup where hash = ? and kind = ? and modified_at = ?", a.hash,
                               a.kind, a.recordedAt);
        if (deleted.err) return deleted.err;
        if (deleted.value.RowsAffected > 0) removed.push_back(&a.path);
    }
    if (vesk::Error committed = tx.Commit()) return committed;
    for (const std::string* path : removed) kelmApplianceLog.logging.erase(*path);
    applied.clear();
    return {};
}

// Applies one pending change into `applied`. A vanished source or an entry
// below the device folder is passed over; the entry's row goes either way
// (removeApplied), unless the path changed again meanwhile.
vesk::Error backupEntry(int64_t hash, int kind, const std::string& root, std::vector<appliedEntry>& applied) {
    auto [rows, err] =
        common.db.Query("select path, cast(modified_at as char) from pending_backup where hash = ?", hash);
    if (err) return err;
    // A change of the path being recorded right now: the next run takes it.
    if (!rows.Next()) return {};
    const std::string path = rows.StringAt(0);
    const std::string recordedAt = rows.StringAt(1);
    {
        // A client may write the file while it is copied: forgotten here, its
        // next change writes the row anew instead of counting as recorded.
        std::lock_guard lock(kelmApplianceLog.loggingSync);
        kelmApplianceLog.logging.erase(path);
    }
    const std::string base = servicePath();
    const std::string joined = vesk::JoinPath(base, path);
    const std::string source = base + path;
    if (vesk::PathWithin(kelmApplianceBackupRestoreFolder(), joined)) {
        infolog.Printf("The path '%s' lies in the backup devices' folder, so we don't back it up", source);
    } else if (!vesk::ConfineFullPath(base, joined).ok() || joined == base) {
        warnlog.Printf("The path '%s' leads out of the storage, so we don't back it up", source);
    } else {
        auto dest = below(root, path);
        if (dest.err) return dest.err;
        const entryKind sourceKind = kindOf(joined);
        infolog.Printf("Try to backing up from '%s' to '%s'", source, dest.value);
        const bool destExists = vesk::files::Exists(dest.value);
        if (kind == kelmApplianceLogFileCreated || kind == kelmApplianceLogFileModified) {
            if (sourceKind == entryKind::missing) {
                infolog.Printf("The file '%s' seems disappeared, so we just ignore to back it up", source);
            } else {
                if (kind == kelmApplianceLogFileModified && destExists) {
                    if (vesk::Error e = deviceStillThere()) return e;
                    if (vesk::Error e = removeDestination(dest.value)) return e;
                }
                if (sourceKind == entryKind::folder) {
                    // A folder moved or created with its content records only its own path.
                    if (vesk::Error e = deviceStillThere()) return e;
                    if (vesk::Error e = mkdirBelow(root, dest.value)) return e;
                    if (vesk::Error e = copyBelow(joined, root, false)) return e;
                } else if (sourceKind == entryKind::file) {
                    if (vesk::Error e = copyOne(joined, root, dest.value)) return e;
                    if (vesk::Error e = kelmApplianceVerifyBackupFile(joined, dest.value)) return e;
                    infolog.Printf("The file '%s' has been backed up", source);
                }
            }
        } else if (kind == kelmApplianceLogFileDeleted && destExists) {
            if (vesk::Error e = deviceStillThere()) return e;
            if (vesk::Error e = removeDestination(dest.value)) return e;
            infolog.Printf("The file '%s' has been removed after all, so backed up the file '%s' also remove.",
                           source, dest.value);
        }
    }
    applied.push_back({hash, kind, path, recordedAt});
    return {};
}

// The work of a run once it holds the lock; false when it failed (reported).
bool runBody(bool fullbackup, runDevice& device) {
    const std::string root = kelmApplianceBackupRoot();
    std::string notAttached = root.empty() ? "" : notTheDevice(root, nullptr);
    if (!notAttached.empty()) errlog.Printf("%s", notAttached);
    if (root.empty() || !notAttached.empty() || !rootFolder(root, device.dev)) {
        runFailed("The backup storage didn't attached", "The backup storage didn't attached",
                  "The backup stroage didn't attached");
        return false;
    }
    device.root = root;
    struct stat storage {};
    device.ownFileSystem = ::stat(servicePath().c_str(), &storage) != 0 || storage.st_dev != device.dev;
    broadcast("kelm_appliance_backup_started");
    if (fullbackup) {
        infolog.Printf("Backing up for full storage");
        if (vesk::Error err = deviceStillThere()) {
            runFailed(err.text(), fmt::sprintf("Backup has an error. %s", err.text()), "Backup has an error");
            return false;
        }
        if (vesk::Error err = orDeviceGone(vesk::files::RemoveDirectoryEx(root, false))) {
            if (device.gone) {
                runFailed(err.text(), fmt::sprintf("Backup has an error. %s", err.text()), "Backup has an error");
                return false;
            }
            runFailed(fmt::sprintf("Can't remove folders and files of the backup storage. %s", err.text()),
                      fmt::sprintf("Can't remove folder and files of the backup storage. %s", err.text()),
                      "Can't remove folders and files of the backup storage");
            return false;
        }
        if (vesk::Error err = orDeviceGone(kelmApplianceBackupFolder(servicePath(), root))) {
            if (device.gone) {
                runFailed(err.text(), fmt::sprintf("Backup has an error. %s", err.text()), "Backup has an error");
                return false;
            }
            const std::string text = fmt::sprintf("Can't backup whole files. %s", err.text());
            runFailed(text, text, "Can't backup whole files");
            return false;
        }
        kelmApplianceResetLogging();
        return true;
    }

    infolog.Printf("Backing up for modified files after last backup");
    std::vector<std::pair<int64_t, int>> entries;
    {
        auto [rows, err] = common.db.Query("select hash, kind from pending_backup order by modified_at");
        checkErr(err);
        while (rows.Next()) entries.emplace_back(rows.Int64At(0), static_cast<int>(rows.Int64At(1)));
    }
    const double total = static_cast<double>(entries.size());
    infolog.Printf("The %s files has been modified after last backup", kelmApplianceCountText(total));
    vesk::Clock& clock = vesk::Clock::current();
    auto mark = clock.monotonic() + 1s;
    int64_t processed = 0;
    std::vector<appliedEntry> applied;
    const auto commitApplied = [&]() -> vesk::Error {
        if (vesk::Error err = flushCopies()) return err;
        return removeApplied(applied);
    };
    for (const auto& [hash, kind] : entries) {
        ++processed;
        if (clock.monotonic() - mark > 1s) {
            const std::string text = fmt::sprintf("%.1f", static_cast<double>(processed) / total * 100);
            broadcast("kelm_appliance_backup_progress", text);
            showOnScreen(fmt::sprintf("Backing up(%s%%)...", text), lcdGreen);
            infolog.Printf("Send push broadcast for the progressing '%s' of backing up", text);
            mark = clock.monotonic();
        }
        vesk::Error err = backupEntry(hash, kind, root, applied);
        // Changes come in the order they were made, folders mixed: a flush
        // per folder would be a flush per file. A full batch is flushed.
        if (!err && applied.size() >= copiesPerFlush) err = commitApplied();
        if (vesk::Error gone = orDeviceGone(err)) {
            runFailed(gone.text(), fmt::sprintf("Backup has an error. %s", gone.text()), "Backup has an error");
            return false;
        }
    }
    if (vesk::Error err = orDeviceGone(commitApplied())) {
        runFailed(err.text(), fmt::sprintf("Backup has an error. %s", err.text()), "Backup has an error");
        return false;
    }
    return true;
}

}  // namespace

std::string kelmApplianceBackupRestoreFolder() { return vesk::JoinPath(servicePath(), ".backup_restore"); }

std::string kelmApplianceBackupRoot() {
    const std::string recorded = common.props->StringEx(backupStorageKey, "");
    if (recorded.empty()) return "";
    const std::string devices = kelmApplianceBackupRestoreFolder();
    auto clean = vesk::ConfineFullPath(servicePath(), recorded);
    if (clean.err || clean.value == devices || !vesk::PathWithin(devices, clean.value)) {
        errlog.Printf("The backup storage '%s' is not a device folder below '%s'", recorded, devices);
        return "";
    }
    return clean.value;
}

std::string kelmApplianceCountText(double count) {
    char buf[64];
    // Exponent form from the seventh digit on, as the shortest general form does.
    const bool exponent = count != 0 && (count >= 1e6 || count <= -1e6 || (count < 1e-4 && count > -1e-4));
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, count,
                                   exponent ? std::chars_format::scientific : std::chars_format::fixed);
    return ec == std::errc() ? std::string(buf, end) : fmt::format("{}", count);
}

vesk::Error kelmApplianceBackupFiles(const std::string& baseFolder) {
    auto names = listFolder(vesk::CleanPath(baseFolder));
    if (names.err) return names.err;
    for (const std::string& name : names.value) {
        const std::string full = vesk::JoinPath(baseFolder, name);
        const entryKind kind = kindOf(full);
        if (kind == entryKind::folder) {
            if (vesk::Error err = kelmApplianceBackupFiles(full)) return err;
        } else if (kind == entryKind::file) {
            ++kelmApplianceBackupCount;
        }
    }
    return {};
}

vesk::Error kelmApplianceBackupFolderInternal(const std::string& baseFolder, const std::string& backupRestoreRoot) {
    return copyBelow(vesk::CleanPath(baseFolder), backupRestoreRoot, true);
}

vesk::Error kelmApplianceBackupFolder(const std::string& baseFolder, const std::string& backupRestoreRoot) {
    kelmApplianceBackupCount = 0;
    kelmApplianceBackedupCount = 0;
    (void)kelmApplianceBackupFiles(baseFolder);  // a short count only shortens the progress text
    return kelmApplianceBackupFolderInternal(baseFolder, backupRestoreRoot);
}

vesk::Error kelmApplianceVerifyBackupFile(const std::string& source, const std::string& dest) {
    struct stat src {}, dst {};
    if (::stat(source.c_str(), &src) != 0) {
        return failure(fmt::sprintf("Can't get the source file information to verify the backuped file. %s",
                                    vesk::io::ErrnoText(errno)));
    }
    if (::stat(dest.c_str(), &dst) != 0) {
        return failure(
            fmt::sprintf("Backup has been failed. Can't get the destination file information to verify the backup. %s",
                         vesk::io::ErrnoText(errno)));
    }
    if (S_ISDIR(src.st_mode)) {
        auto names = listFolder(source);
        if (names.err) return names.err;
        for (const std::string& name : names.value) {
            const std::string full = vesk::JoinPath(source, name);
            const entryKind kind = kindOf(full);
            if (kind != entryKind::folder && kind != entryKind::file) continue;  // never copied
            if (vesk::Error err = kelmApplianceVerifyBackupFile(full, vesk::JoinPath(dest, name))) return err;
        }
        return {};
    }
    if (src.st_size != dst.st_size) {
        return failure("Backup has been failed. The backuped file's size is not same with the source file");
    }
    return {};
}

void kelmApplianceBackup(bool fullbackup) {
    infolog.Printf("Started backing up");
    showOnScreen("Backing up...", lcdGreen);
    std::unique_lock lock(kelmApplianceLog.backingupSync);
    currentRun = ++runsSoFar;
    // The finish steps, on every way out: declared after the lock, so they run before it is released.
    struct finishSteps {
        ~finishSteps() {
            broadcast("kelm_appliance_backup_finished");
            common.kelmApplianceBackingup = false;
        }
    } finish;
    try {
        common.kelmApplianceBackupLastResult = false;
        common.kelmApplianceBackupLastError.set("");
        common.kelmApplianceBackingup = true;
        runDevice device;
        currentDevice = &device;
        struct forgetDevice {
            ~forgetDevice() { currentDevice = nullptr; }
        } forget;
        if (!runBody(fullbackup, device)) return;
        vesk::Clock::current().sleepFor(2s);
        // Only a run whose copies all reached the device is reported done.
        if (vesk::Error err = deviceStillThere(true)) {
            runFailed(err.text(), fmt::sprintf("Backup has an error. %s", err.text()), "Backup has an error");
            return;
        }
        showOnScreen("Backup finished", lcdGreen);
        infolog.Printf("Backup has finished");
        common.kelmApplianceBackupLastError.set("");
        common.kelmApplianceBackupLastResult = true;
    } catch (const std::exception& e) {
        // A raised failure (a database error) ends this run only.
        try {
            runFailed(e.what(), fmt::sprintf("Backup has an error. %s", e.what()), "Backup has an error");
        } catch (const std::exception& again) {
            criticallog.Printf("Can't report the failed backup. %s", again.what());
        }
    }
}

namespace {

// Runs go on detached tasks: a run that ends only frees its own task, and
// the process never waits on (or trips over) one at its exit.
std::mutex runsSync;
std::condition_variable runsEnded;
int runsGoing = 0;  // under runsSync

}  // namespace

void startKelmApplianceBackup(bool fullbackup) {
    {
        std::lock_guard lock(runsSync);
        ++runsGoing;
    }
    std::thread([fullbackup] {
        kelmApplianceBackup(fullbackup);
        std::lock_guard lock(runsSync);
        --runsGoing;
        runsEnded.notify_all();
    }).detach();
}

void waitKelmApplianceBackups() {
    {
        std::unique_lock lock(runsSync);
        runsEnded.wait(lock, [] { return runsGoing == 0; });
    }
    waitKelmApplianceBackupPushes();
}

void waitKelmApplianceBackupPushes() { pushes().waitSent(); }

}  // namespace vorn
