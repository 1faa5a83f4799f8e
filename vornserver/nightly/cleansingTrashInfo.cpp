#include "vornserver/nightly/cleansingTrashInfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

#include "vesk/base/clock.h"
#include "vesk/base/io.h"
#include "vesk/files/files.h"
#include "vesk/util/path.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/storage/fileTree.h"

namespace vorn {

namespace {

constexpr int pageSize = 100;
constexpr auto itemPause = std::chrono::milliseconds(10);
constexpr auto roundPause = std::chrono::milliseconds(200);
constexpr int recordWithoutFile = 1;
constexpr int itemWithoutRecord = 2;

void pause(std::chrono::milliseconds d) { vesk::Clock::current().sleepFor(d); }

// What lstat says of an entry: there, not there (nothing by that name, or a
// part of the path that is no folder), or unknown (any other failure).
enum class presence { there, absent, unknown };

// `name` is looked up in the folder open on `folder` (AT_FDCWD: a path).
presence examine(int folder, const std::string& name, struct stat& st, int& error) {
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return presence::there;
    error = errno;
    return error == ENOENT || error == ENOTDIR ? presence::absent : presence::unknown;
}

// The history column holds 20 characters; longer user IDs are cut there
// rather than failing the insert every night.
void addHistory(int type, const std::string& userID, int64_t size, const std::string& path,
                const std::string& trashPath) {
    checkErr(common.db
                 .Exec("insert into cleansing_trash_info_history(user_id, size, type, path, trash_path, issue_date) "
                       "values(left(?, 20), ?, ?, ?, ?, now())",
                       userID, size, type, path, trashPath)
                 .err);
}

struct trashRecord {
    int64_t id = 0;
    std::string userID, destPath, trashPath;
    int64_t size = 0;
};

// Each page starts after the last id seen, so deleted rows never shift it.
std::vector<trashRecord> recordPage(int64_t afterID) {
    auto [rows, err] = common.db.Query(
        "select id, ui_userid, ifnull(ti_destpath, ''), ifnull(ti_trashpath, ''), ti_size from trash_info "
        "where id > ? order by id limit ?",
        afterID, pageSize);
    checkErr(err);
    std::vector<trashRecord> page;
    while (rows.Next()) {
        page.push_back({rows.Int64At(0), rows.StringAt(1), rows.StringAt(2), rows.StringAt(3), rows.Int64At(4)});
    }
    return page;
}

void deleteRecords(const std::vector<int64_t>& ids) {
    std::string sql = "delete from trash_info where id in (";
    vesk::xsql::Arguments args;
    for (int64_t id : ids) {
        sql += args.empty() ? "?" : ", ?";
        args.emplace_back(id);
    }
    sql += ")";
    checkErr(common.db.Exec(sql, args).err);
}

// Phase 1: records whose item no longer exists.
void removeRecordsWithoutFile() {
    int64_t lastID = 0;
    for (;;) {
        const std::vector<trashRecord> page = recordPage(lastID);
        if (page.empty()) return;
        std::vector<int64_t> gone;
        for (const trashRecord& r : page) {
            lastID = r.id;
            struct stat st {};
            int error = 0;
            // The clean form, as the trash folders' entries are compared: a
            // record and its item are judged by the same spelling.
            const std::string item = r.trashPath.empty() ? r.trashPath : vesk::CleanPath(r.trashPath);
            switch (examine(AT_FDCWD, item, st, error)) {
                case presence::there:
                    break;
                case presence::absent:
                    addHistory(recordWithoutFile, r.userID, r.size, r.destPath, r.trashPath);
                    infolog.Printf(
                        "Missing trash file '%s' that exists on the record but in the file path. The record will be "
                        "removed",
                        r.trashPath);
                    gone.push_back(r.id);
                    break;
                case presence::unknown:
                    // Only an item known to be gone releases its record.
                    warnlog.Printf("Can't examine the trash file '%s' of a trash record, so the record is kept. %s",
                                   r.trashPath, vesk::io::ErrnoText(error));
                    break;
            }
            pause(itemPause);
        }
        if (!gone.empty()) {
            deleteRecords(gone);
            pause(roundPause);
        }
    }
}

// "!" escapes the LIKE wildcards of a name.
std::string likeLiteral(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '!' || c == '%' || c == '_') out += '!';
        out += c;
    }
    return out;
}

// Whether a trash_info row names the item at `fullPath` (a clean path whose
// folder is an existing trash folder). Rows are compared in their clean form,
// so a doubled or trailing "/" in a row still names its item; a row that names
// the very same item through a link does too. Every clean spelling of the
// path ends in "/<name>", so only rows holding that can match.
bool hasRecord(const std::string& fullPath, const struct stat& item) {
    const std::string name = likeLiteral(vesk::NewPath(fullPath).FileName());
    auto [rows, err] = common.db.Query(
        "select ti_trashpath from trash_info where ti_trashpath like ? escape '!' or ti_trashpath like ? escape '!'",
        "%/" + name, "%/" + name + "/%");
    checkErr(err);
    while (rows.Next()) {
        const std::string recorded = rows.StringAt(0);
        if (vesk::CleanPath(recorded) == fullPath) return true;
        struct stat st {};
        if (::lstat(recorded.c_str(), &st) == 0 && st.st_dev == item.st_dev && st.st_ino == item.st_ino) return true;
    }
    return false;
}

struct trashFolder {
    std::string repository;  // REPOSITORY_PATH/REPOSITORY_DEFAULT
    std::string path;
};

// Every trash folder the administration tables name, in the order the query
// gives them; rows whose parts are missing name none.
std::vector<trashFolder> trashFolders() {
    auto [rows, err] = common.db.Query(
        "select concat(r.gc_value, '/', d.gc_value), concat(r.gc_value, '/', d.gc_value, '/', left(f.ci_corpid, 1), "
        "'/.', f.ci_corpid, case f.fi_type when 137 then '/.organized/' when 265 then '/.private/' when 153 then "
        "'/.project/' else '-' end, f.fi_name, '/.trash') "
        "from folder_info f join global_conf r on r.gc_key = 'REPOSITORY_PATH' "
        "join global_conf d on d.gc_key = 'REPOSITORY_DEFAULT' "
        "where f.fi_type not in (13, 65537, 25, 73) and (f.fi_type & 512) = 0");
    checkErr(err);
    std::vector<trashFolder> folders;
    while (rows.Next()) {
        if (!rows.IsValidAt(0) || !rows.IsValidAt(1)) continue;
        folders.push_back({rows.StringAt(0), rows.StringAt(1)});
    }
    return folders;
}

// Removes the entry `name` of the trash folder open on `folder` (`path`
// names it) without following links: a folder with everything below it,
// anything else by its own name.
vesk::Error removeItem(int folder, const std::string& name, const std::string& path, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) {
        const vesk::HeldPath held{vesk::UniqueFd(::fcntl(folder, F_DUPFD_CLOEXEC, 0)), name, path};
        if (!removeHeld(held, path)) return vesk::fail("the folder could not be removed whole");
        return {};
    }
    if (::unlinkat(folder, name.c_str(), 0) != 0) return vesk::fail(vesk::io::ErrnoText(errno));
    return {};
}

// The trash folder is opened once and its items are examined and removed
// through that descriptor: a folder on its path swapped for a link after the
// listing cannot lead the removals to entries of the same names elsewhere.
void removeItemsWithoutRecord(const std::string& folder) {
    const vesk::UniqueFd listed(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!listed) return;
    auto names = vesk::files::ReadNamesAt(listed.get());
    if (!names.ok()) return;

    std::vector<missingRecord> missing;
    for (const std::string& name : names.value) {
        if (name == ".metadata") continue;
        const std::string full = vesk::JoinPath(folder, name);
        struct stat st {};
        int error = 0;
        const presence p = examine(listed.get(), name, st, error);
        if (p != presence::there) {
            // Gone since the listing; anything else is left for another night.
            if (p == presence::unknown) {
                warnlog.Printf("Can't examine the trash item '%s'. %s", full, vesk::io::ErrnoText(error));
            }
            continue;
        }
        if (!hasRecord(full, st)) {
            missing.push_back({full, static_cast<int64_t>(st.st_size)});
            infolog.Printf(
                "Missing trash record for '%s' that file exists on the trash folder. The file will be removed", full);
        }
        pause(itemPause);
    }

    for (const missingRecord& m : missing) {
        const std::string name = vesk::NewPath(m.targetFile).FileName();
        struct stat st {};
        int error = 0;
        if (examine(listed.get(), name, st, error) != presence::there) {
            warnlog.Printf("Can't get information of the missing trash '%s'", m.targetFile);
            continue;
        }
        // A delete moves its item first and records it afterwards: one that
        // landed since the listing has its record by now.
        if (hasRecord(m.targetFile, st)) {
            infolog.Printf("The trash item '%s' has been recorded meanwhile, so it is kept", m.targetFile);
            continue;
        }
        if (vesk::Error err = removeItem(listed.get(), name, m.targetFile, st)) {
            warnlog.Printf("Can't remove the trash item '%s' that has no record. %s", m.targetFile, err.text());
            continue;
        }
        addHistory(itemWithoutRecord, "", m.size, "", m.targetFile);
    }
    pause(roundPause);
}

}  // namespace

void cleansingTrashInfo() {
    infolog.Println("Starting the batch for cleansing trashes...");
    removeRecordsWithoutFile();
    for (const trashFolder& f : trashFolders()) {
        // The folder's parts are texts of the administration tables: a folder
        // they would place outside the repository is not touched.
        auto confined = vesk::ConfineFullPath(f.repository, f.path);
        if (!confined.ok()) {
            warnlog.Printf("The trash folder '%s' lies outside the repository '%s', so it is skipped", f.path,
                           f.repository);
            continue;
        }
        removeItemsWithoutRecord(confined.value);
    }
    infolog.Println("Finished the batch for cleansing trashes.");
}

}  // namespace vorn
