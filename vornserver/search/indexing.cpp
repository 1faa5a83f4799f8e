// Filling and pruning the index: one file, a folder tree, vanished and trashed
// files, the full run and the reset.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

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

constexpr const char* masterInsert = "insert into indexing_file_master(filehash, path, filename, ext) values(?, ?, ?, ?)";
constexpr const char* folderTokenInsert =
    "insert into indexing_foldername_token(token, filehash, hits, order_hits) values(?, ?, ?, ?)";
constexpr const char* fileTokenInsert =
    "insert into indexing_filename_token(token, filehash, hits, order_hits) values(?, ?, ?, ?)";

void tooLong(const std::string& path, const std::string& token) {
    warnlog.Printf(
        "The '%s' includes a token '%s' which is too long, so the token will be ignored saved into the indexing table",
        path, token);
}

// A walk writes at most a pause's worth of files at once; the known hashes
// are asked for in statements of this many, the last one repeated to fill, so
// that one statement text serves every folder.
constexpr size_t knownHashesAsked = pauseEvery;

const std::string& knownHashes() {
    static const std::string sql = [] {
        std::string s = "select filehash from indexing_file_master where filehash in (?";
        for (size_t i = 1; i < knownHashesAsked; ++i) s += ", ?";
        return s + ")";
    }();
    return sql;
}

struct fileTokens {
    std::map<std::string, int64_t> folder, name;
};

// Rows of `width` arguments each, inserted by `single` (an insert of one row,
// "... values(?, ...)") grown to many rows. The statements hold at most 128
// rows and a power of two of them, so a connection keeps few statement texts
// prepared however full the folders are.
vesk::Error insertRows(const vesk::xsql::DB& tx, std::string_view single, size_t width,
                       const vesk::xsql::Arguments& args) {
    const std::string_view group = single.substr(single.rfind('('));
    const size_t rows = args.size() / width;
    for (size_t at = 0; at < rows;) {
        size_t n = 128;
        while (n > rows - at) n /= 2;
        std::string sql(single);
        for (size_t k = 1; k < n; ++k) {
            sql += ", ";
            sql += group;
        }
        const vesk::xsql::Arguments part(args.begin() + static_cast<ptrdiff_t>(at * width),
                                         args.begin() + static_cast<ptrdiff_t>((at + n) * width));
        if (vesk::Error err = tx.Exec(sql, part).err) return err;
        at += n;
    }
    return {};
}

void addTokenRows(vesk::xsql::Arguments& rows, const std::map<std::string, int64_t>& tokens, int64_t filehash) {
    for (const auto& [token, hits] : tokens) {
        if (token.size() > maxTokenBytes) continue;
        rows.emplace_back(token);
        rows.emplace_back(filehash);
        rows.emplace_back(hits);
        rows.emplace_back(static_cast<double>(hits / 1000));
    }
}

// The rows of new files in one transaction, the master rows first (arguments
// of four columns each); false, with nothing written, when any statement fails.
bool insertAtOnce(const vesk::xsql::DB& db, const vesk::xsql::Arguments& masters,
                  const vesk::xsql::Arguments& folders, const vesk::xsql::Arguments& names) {
    auto [tx, err] = db.Begin();
    if (err) return false;
    auto end = tx.EndOnExit();
    return !insertRows(tx, masterInsert, 4, masters) && !insertRows(tx, folderTokenInsert, 4, folders) &&
           !insertRows(tx, fileTokenInsert, 4, names) && !tx.Commit();
}

}  // namespace

bool fileSearchIndex::admitFile(const std::string& path, newFile& file) const {
    const std::string root = vesk::CleanPath(common.VornServerInfo.ServerInfo.ServicePath);
    const std::string clean = vesk::CleanPath(path);
    // Only files of the storage: archive copies and other folders stay out.
    if (clean == root || !vesk::PathWithin(root, clean)) return false;

    const vesk::Path pieces = vesk::NewPath(path);
    if (!common.VornServerInfo.IndexingInfo.AllFiles) {
        const std::string ext = lowerText(pieces.Ext());
        std::lock_guard lock(sync);
        if (!targetExts.contains(ext)) return false;
    }
    if (inTrash(path)) return false;

    // The folders below the storage root; the separators of the tokeniser
    // split them, so the slashes need no replacing.
    const std::string parent = clean.substr(0, clean.rfind('/'));
    file.path = path;
    file.filehash = stringHash(path);
    file.name = pieces.FileName();
    file.ext = pieces.Ext();
    file.folderText = parent.size() > root.size() ? parent.substr(root.size()) : std::string();
    file.nameOnly = pieces.FileNameOnly();
    return true;
}

void fileSearchIndex::fileIndexing(const std::string& path) {
    newFile file;
    if (admitFile(path, file)) writeFile(file);
}

void fileSearchIndex::writeFile(const newFile& file) {
    int64_t count = 0;
    if (db_.QueryRow("select count(*) from indexing_file_master where filehash = ?", file.filehash).Scan(count)) {
        count = 0;
    }
    if (count != 0) return;
    if (db_.Exec(masterInsert, file.filehash, file.path, file.name, file.ext).err) {
        warnlog.Printf("Can't indexing the file '%s'", file.path);
        return;
    }
    indexTokens(file.path, file.filehash, folderTokenInsert, file.folderText);
    indexTokens(file.path, file.filehash, fileTokenInsert, file.nameOnly);
    infolog.Printf("Indexing a file '%s' has been completed", file.path);
}

void fileSearchIndex::indexTokens(const std::string& path, int64_t filehash, const char* insert,
                                  std::string_view text) {
    for (const auto& [token, hits] : stringIndexing(text)) {
        if (token.size() > maxTokenBytes) {
            tooLong(path, token);
            continue;
        }
        if (db_.Exec(insert, token, filehash, hits, static_cast<double>(hits / 1000)).err) {
            warnlog.Printf("The '%s' include a token '%s' multiple times and only one will be insert into table", path,
                           token);
        }
    }
}

void fileSearchIndex::writeFiles(const std::vector<newFile>& files) {
    if (files.empty()) return;
    // The hashes of the folder's files that are in the index already; a failed
    // read knows none, as a failed count counts none.
    std::set<int64_t> known;
    for (size_t at = 0; at < files.size(); at += knownHashesAsked) {
        vesk::xsql::Arguments hashes;
        for (size_t i = 0; i < knownHashesAsked; ++i) {
            hashes.emplace_back(files[std::min(at + i, files.size() - 1)].filehash);  // the last one again to fill
        }
        auto [rows, err] = db_.Query(knownHashes(), hashes);
        while (!err && rows.Next()) known.insert(rows.Int64At(0));
    }
    // A second file of the same hash finds the first one's row, as it would
    // one by one.
    std::vector<const newFile*> fresh;
    std::vector<fileTokens> tokens;
    vesk::xsql::Arguments masters, folders, names;
    for (const newFile& file : files) {
        if (!known.insert(file.filehash).second) continue;
        fresh.push_back(&file);
        tokens.push_back({stringIndexing(file.folderText), stringIndexing(file.nameOnly)});
        masters.emplace_back(file.filehash);
        masters.emplace_back(file.path);
        masters.emplace_back(file.name);
        masters.emplace_back(file.ext);
        addTokenRows(folders, tokens.back().folder, file.filehash);
        addTokenRows(names, tokens.back().name, file.filehash);
    }
    if (fresh.empty()) return;
    if (!insertAtOnce(db_, masters, folders, names)) {
        // A row the database refused (a name it cannot store, a token that it
        // holds equal to another, a file another task indexed meanwhile) or a
        // transaction that did not hold: file by file, each refusal told.
        for (const newFile& file : files) writeFile(file);
        return;
    }
    for (size_t i = 0; i < fresh.size(); ++i) {
        for (const auto* map : {&tokens[i].folder, &tokens[i].name}) {
            for (const auto& [token, hits] : *map) {
                if (token.size() > maxTokenBytes) tooLong(fresh[i]->path, token);
            }
        }
        infolog.Printf("Indexing a file '%s' has been completed", fresh[i]->path);
    }
}

void fileSearchIndex::folderIndexing(const std::string& path) {
    auto [names, err] = vesk::files::ReadNames(path);
    if (err) {
        warnlog.Printf("Try to indexing a folder '%s' got an error : %s", path, err.text());
        return;
    }
    // The server's unfinished files are found by no search.
    std::erase_if(names, [](const std::string& n) { return vesk::ServerTemporaryName(n); });
    if (inTrash(path)) return;
    const std::string prefix = path.ends_with("/") ? path : path + "/";
    // New files wait here and go in together before each pause, each message
    // and each subfolder's walk, and at the end: rows, messages and pauses come
    // in the order of a walk that writes file by file.
    std::vector<newFile> waiting;
    const auto write = [&] {
        writeFiles(waiting);
        waiting.clear();
    };
    int64_t entries = 0;
    for (const std::string& name : names) {
        const std::string entry = prefix + name;
        if (++entries % pauseEvery == 0) {
            write();
            vesk::Clock::current().sleepFor(pause);
        }
        struct stat st {};
        if (::lstat(entry.c_str(), &st) != 0) {
            const int saved = errno;
            write();
            warnlog.Printf(
                "Try to indexing a path '%s'. Got an error when check whether the file is a symbolic link file or "
                "not : %s",
                entry, std::strerror(saved));
            return;
        }
        if (S_ISLNK(st.st_mode)) {
            std::string target(4096, '\0');
            const ssize_t n = ::readlink(entry.c_str(), target.data(), target.size());
            const int saved = errno;
            write();
            if (n < 0) {
                warnlog.Printf(
                    "Try to indexing a path '%s'. Get an error when retrieve information of the symbolic link file. %s",
                    entry, std::strerror(saved));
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
            write();
            folderIndexing(entry);
        } else if (!foldersAtOnce_) {
            fileIndexing(entry);
        } else if (newFile file; admitFile(entry, file)) {
            waiting.push_back(std::move(file));
        }
    }
    write();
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
