// Filling and pruning the index: one file, a folder tree, vanished and trashed
// files, the full run and the reset.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "vesk/base/clock.h"
#include "vesk/files/files.h"
#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/core/util.h"
#include "vornserver/search/fileSearchIndex.h"

namespace vorn {

namespace {

constexpr size_t maxTokenBytes = 80;
// Walks and prunes yield this long after every `pauseEvery` entries, so that a
// full run leaves the disk and the database to the clients now and then.
constexpr auto pause = std::chrono::milliseconds(1);
constexpr int64_t pauseEvery = 100;

bool inTrash(std::string_view path) { return path.find(".trash") != std::string_view::npos; }

}  // namespace

void fileSearchIndex::fileIndexing(const std::string& path) {
    const std::string root = vesk::CleanPath(common.VornServerInfo.ServerInfo.ServicePath);
    const std::string clean = vesk::CleanPath(path);
    // Only files of the storage: archive copies and other folders stay out.
    if (clean == root || !vesk::PathWithin(root, clean)) return;

    const vesk::Path pieces = vesk::NewPath(path);
    if (!common.VornServerInfo.IndexingInfo.AllFiles) {
        const std::string ext = lowerText(pieces.Ext());
        std::lock_guard lock(sync);
        if (!targetExts.contains(ext)) return;
    }
    if (inTrash(path)) return;

    // The folders below the storage root; the separators of the tokeniser
    // split them, so the slashes need no replacing.
    const std::string parent = clean.substr(0, clean.rfind('/'));
    const std::string folderText = parent.size() > root.size() ? parent.substr(root.size()) : std::string();

    const int64_t filehash = stringHash(path);
    int64_t count = 0;
    if (db_.QueryRow("select count(*) from indexing_file_master where filehash = ?", filehash).Scan(count)) count = 0;
    if (count != 0) return;
    if (db_.Exec("insert into indexing_file_master(filehash, path, filename, ext) values(?, ?, ?, ?)", filehash, path,
                 pieces.FileName(), pieces.Ext())
            .err) {
        warnlog.Printf("Can't indexing the file '%s'", path);
        return;
    }
    indexTokens(path, filehash,
                "insert into indexing_foldername_token(token, filehash, hits, order_hits) values(?, ?, ?, ?)",
                folderText);
    indexTokens(path, filehash,
                "insert into indexing_filename_token(token, filehash, hits, order_hits) values(?, ?, ?, ?)",
                pieces.FileNameOnly());
    infolog.Printf("Indexing a file '%s' has been completed", path);
}

void fileSearchIndex::indexTokens(const std::string& path, int64_t filehash, const char* insert,
                                  std::string_view text) {
    for (const auto& [token, hits] : stringIndexing(text)) {
        if (token.size() > maxTokenBytes) {
            warnlog.Printf(
                "The '%s' includes a token '%s' which is too long, so the token will be ignored saved into the "
                "indexing table",
                path, token);
            continue;
        }
        if (db_.Exec(insert, token, filehash, hits, static_cast<double>(hits / 1000)).err) {
            warnlog.Printf("The '%s' include a token '%s' multiple times and only one will be insert into table", path,
                           token);
        }
    }
}

void fileSearchIndex::folderIndexing(const std::string& path) {
    auto [names, err] = vesk::files::ReadNames(path);
    if (err) {
        warnlog.Printf("Try to indexing a folder '%s' got an error : %s", path, err.text());
        return;
    }
    if (inTrash(path)) return;
    const std::string prefix = path.ends_with("/") ? path : path + "/";
    int64_t entries = 0;
    for (const std::string& name : names) {
        const std::string entry = prefix + name;
        if (++entries % pauseEvery == 0) vesk::Clock::current().sleepFor(pause);
        struct stat st {};
        if (::lstat(entry.c_str(), &st) != 0) {
            warnlog.Printf(
                "Try to indexing a path '%s'. Got an error when check whether the file is a symbolic link file or "
                "not : %s",
                entry, std::strerror(errno));
            return;
        }
        if (S_ISLNK(st.st_mode)) {
            std::string target(4096, '\0');
            const ssize_t n = ::readlink(entry.c_str(), target.data(), target.size());
            if (n < 0) {
                warnlog.Printf(
                    "Try to indexing a path '%s'. Get an error when retrieve information of the symbolic link file. %s",
                    entry, std::strerror(errno));
                return;
            }
            target.resize(static_cast<size_t>(n));
            if (entry.starts_with(target)) {
                infolog.Printf("Try to indexing a symbolic '%s' but this is a recursive link so we just ignore it",
                               entry);
            }
            // A walk never follows a link: one could lead out of the storage
            // or back into the folders above it.
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            folderIndexing(entry);
        } else {
            fileIndexing(entry);
        }
    }
}

void fileSearchIndex::removeHashes(const std::vector<int64_t>& hashes, const char* progress) {
    static const char* const deletes[] = {
        "delete from indexing_tag_token where filehash = ?",
        "delete from indexing_filename_token where filehash = ?",
        "delete from indexing_foldername_token where filehash = ?",
        "delete from indexing_file_master where filehash = ?",
    };
    for (size_t k = 0; k < hashes.size(); ++k) {
        infolog.Printf(progress, hashes[k], k + 1, hashes.size());
        for (const char* sql : deletes) checkErr(db_.Exec(sql, hashes[k]).err);
    }
}

void fileSearchIndex::checkMissingFiles() {
    std::vector<int64_t> missing;
    {
        auto [rows, err] = db_.Query("select path, filehash from indexing_file_master");
        if (err) {
            errlog.Printf("Can't access indexing_file_master. %s", err.text());
            return;
        }
        int64_t read = 0;
        while (rows.Next()) {
            const std::string path = rows.String("path");
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0) {
                missing.push_back(rows.Int64("filehash"));
                infolog.Printf("Found the missing file '%s' in the indexing and it will be removed from the indexing",
                               path);
            }
            if (++read % pauseEvery == 0) vesk::Clock::current().sleepFor(pause);
        }
    }
    removeHashes(missing, "Removing the missing file which has hash '%d' from the indexing. Progressing(%d/%d)");
}

void fileSearchIndex::removeTrash() {
    std::vector<int64_t> trashed;
    {
        auto [rows, err] = db_.Query("select filehash from indexing_file_master where path like '%.trash%'");
        if (err) {
            errlog.Printf("Can't access indexing_file_master. %s", err.text());
            return;
        }
        while (rows.Next()) trashed.push_back(rows.Int64("filehash"));
    }
    removeHashes(trashed, "Removing the file has hash '%d' from the indexing. Progressing(%d/%d)");
}

void fileSearchIndex::indexing(const std::string& path, const std::vector<std::string>& exts) {
    {
        std::lock_guard lock(sync);
        for (const std::string& ext : exts) targetExts.insert(lowerText(ext));
    }
    checkMissingFiles();
    folderIndexing(path);
}

void fileSearchIndex::reset() {
    checkErr(db_.Exec("truncate table indexing_foldername_token").err);
    checkErr(db_.Exec("truncate table indexing_filename_token").err);
    checkErr(db_.Exec("truncate table indexing_file_master").err);
}

}  // namespace vorn
