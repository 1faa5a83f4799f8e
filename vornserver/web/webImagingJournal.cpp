// The imaging journal's store: images and thumbnails in month folders, one
// row each, and the master row's totals under the size cap.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/printf.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <vector>

#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vesk/crypto/hash.h"
#include "vesk/database/value.h"
#include "vesk/files/files.h"
#include "vesk/process/process.h"
#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/imagingJournal.h"
#include "vornserver/core/loggers.h"
#include "vornserver/web/webImaging.h"

namespace vorn {

namespace {

constexpr mode_t folderMode = 0766;
constexpr mode_t fileMode = 0666;

// Uploads of this process change the journal one at a time; the master row,
// read for update, does the same between servers sharing the database.
std::mutex journalSync;

// The files of one upload, removed again unless the upload was recorded.
class newFiles {
public:
    newFiles() = default;
    newFiles(const newFiles&) = delete;
    newFiles& operator=(const newFiles&) = delete;
    ~newFiles() {
        if (kept_) return;
        for (const std::string& p : paths_) ::unlink(p.c_str());
    }
    void add(const std::string& path) { paths_.push_back(path); }
    void keep() { kept_ = true; }

private:
    std::vector<std::string> paths_;
    bool kept_ = false;
};

// `root` joined with the year and month of `now` in local time.
std::string monthFolder(const std::string& root, vesk::Clock::time_point now) {
    const std::tm tm = vesk::localTime(now);
    return vesk::JoinPath(root, fmt::format("{:04d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1));
}

std::string parentOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

vesk::Error writeNewFile(const std::string& path, std::string_view content) {
    if (vesk::Error err = vesk::files::MkdirAll(parentOf(path), folderMode)) return err;
    vesk::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fileMode));
    if (!fd) return vesk::io::SystemError(errno);
    if (vesk::Error err = vesk::io::WriteAll(fd.get(), content)) return err;
    if (::close(fd.release()) != 0) return vesk::io::SystemError(errno);
    return {};
}

// Runs "convert -thumbnail 200 <image> <thumbnail>"; the thumbnail's size.
vesk::Result<int64_t> makeThumbnail(const std::string& image, const std::string& thumbnail) {
    if (vesk::Error err = vesk::files::MkdirAll(parentOf(thumbnail), folderMode)) return {0, err};
    vesk::process::RunOptions options;
    options.captureStderr = true;
    auto run = vesk::process::run({"convert", {"-thumbnail", "200", image, thumbnail}}, options);
    if (run.err) return {0, run.err};
    struct stat info {};
    if (::lstat(thumbnail.c_str(), &info) != 0) return {0, vesk::io::SystemError(errno)};
    return {static_cast<int64_t>(info.st_size), {}};
}

// One journal entry pushed out by the cap.
struct evicted {
    std::string path;
    std::string thumbnail;  // empty when the entry had none
};

// Removes an evicted entry's file once its row is gone for good: "" when it
// is gone (a file already gone counts as removed), else why not. Paths outside
// the journal's folder are never touched.
std::string removeJournalFile(const std::string& root, const std::string& path) {
    if (!vesk::PathWithin(vesk::CleanPath(root), vesk::CleanPath(path)))
        return "The path lies outside the journal's folder";
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return vesk::io::ErrnoText(errno);
    return "";
}

}  // namespace

bool journalNameSafe(const std::string& userID, const std::string& ext) {
    return userID.find('/') == std::string::npos && userID.find("..") == std::string::npos &&
           ext.find('/') == std::string::npos && userID.find('\0') == std::string::npos &&
           ext.find('\0') == std::string::npos;
}

std::string journalImage(const std::string& userID, const std::string& ext, std::string_view content) {
    const config::imagingJournaling& settings = common.VornServerInfo.ImagingJournaling;
    const vesk::Clock::time_point now = vesk::Clock::current().now();
    const std::string image = vesk::JoinPath(monthFolder(settings.Path, now), vesk::MakeUniqueName(userID + "_") + ext);
    const std::string thumbnail =
        vesk::JoinPath(monthFolder(settings.ThumbnailPath, now), vesk::MakeUniqueName(userID + "_thumb_") + ".png");
    const auto size = static_cast<int64_t>(content.size());

    newFiles written;
    written.add(image);
    if (vesk::Error err = writeNewFile(image, content)) {
        return fmt::sprintf("Can't write the journaling file. %s", err.text());
    }
    written.add(thumbnail);
    auto thumbSize = makeThumbnail(image, thumbnail);
    if (thumbSize.err)
        return fmt::sprintf("Can't generate a thumbnail of the journaling file. %s", thumbSize.err.text());

    std::lock_guard lock(journalSync);
    auto [tx, err] = common.db.Begin();
    checkErr(err);
    auto end = tx.EndOnExit();

    int64_t total = 0, files = 0;
    const vesk::Error master =
        tx.QueryRow("select total_size, files from imaging_journaling_master limit 1 for update").Scan(total, files);
    if (master.Is(vesk::ErrKind::NoRows)) {
        checkErr(tx.Exec("insert into imaging_journaling_master(total_size, files) values(0, 0)").err);
    } else {
        checkErr(master);
    }

    // The oldest entries make room for the image; the thumbnail is not counted.
    const int64_t cap = maxJournalingSize();
    std::vector<evicted> gone;
    while (cap != 0 && cap - total < size) {
        auto [oldest, qerr] = tx.Query(
            "select id, path, size, thumbnail_path, thumbnail_size from imaging_journaling order by id limit 1");
        if (qerr) return qerr.text();
        if (!oldest.Next()) break;
        evicted e{oldest.StringAt(1), oldest.StringAt(3)};
        const int64_t entrySize = oldest.Int64At(2);
        const int64_t entryThumbSize = oldest.Int64At(4);
        if (auto del = tx.Exec("delete from imaging_journaling where id = ?", oldest.Int64At(0)); del.err) {
            return del.err.text();
        }
        if (!e.thumbnail.empty() && entryThumbSize > 0) total -= entryThumbSize;
        total -= entrySize;
        --files;
        gone.push_back(std::move(e));
    }
    if (cap != 0 && cap - total < size) {
        return fmt::sprintf("The journal has no room for a file of %d bytes within its %d bytes", size, cap);
    }

    if (auto ins = tx.Exec("insert into imaging_journaling(user, path, size, thumbnail_path, thumbnail_size, "
                           "created_at) values(?, ?, ?, ?, ?, ?)",
                           userID, image, size, thumbnail, thumbSize.value, vesk::xsql::Now());
        ins.err) {
        return ins.err.text();
    }
    total += size + thumbSize.value;
    ++files;
    if (auto upd = tx.Exec("update imaging_journaling_master set total_size = ?, files = ?", total, files); upd.err) {
        return upd.err.text();
    }
    if (vesk::Error commit = tx.Commit()) return commit.text();
    written.keep();

    for (const evicted& e : gone) {
        if (!e.thumbnail.empty()) {
            if (const std::string why = removeJournalFile(settings.ThumbnailPath, e.thumbnail); !why.empty()) {
                errlog.Printf("Can't remove the journal thumbnail file '%s'. %s", e.thumbnail, why);
            }
        }
        if (const std::string why = removeJournalFile(settings.Path, e.path); !why.empty()) {
            errlog.Printf("Can't remove the journal file '%s'. %s", e.path, why);
        }
    }
    return "";
}

}  // namespace vorn
