// The small appliance's backup of 10,000 small files (100 folders of 100
// files of 100 bytes): a full run and an incremental run of the same files
// through the real backup, beside the way each file was backed up before in
// the same run: the device looked up in the mount table by a `df` process,
// the copy flushed (file and folder) and followed by its 10 ms pause, and the
// file's pending row read and removed. Files per second and the ratio. Needs
// the private MariaDB.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "testing/fakebin.h"
#include "testing/server.h"
#include "testing/tempdir.h"
#include "vesk/command/command.h"
#include "vesk/database/mysqlx.h"
#include "vesk/files/files.h"
#include "vesk/props/props.h"
#include "vornserver/appliance/kelmApplianceBackup.h"
#include "vornserver/appliance/kelmApplianceLog.h"
#include "vornserver/appliance/kelmApplianceUSB.h"
#include "vornserver/core/common.h"
#include "vornserver/core/util.h"
#include "vornserver/schema/tables.h"

namespace {

namespace fs = std::filesystem;
using vorn::common;

constexpr int folders = 100;
constexpr int filesPerFolder = 100;
constexpr int files = folders * filesPerFolder;

std::string relative(int folder, int file) { return fmt::format("/.shared/d{:03}/f{:03}.txt", folder, file); }

void check(const vesk::Error& err, const char* what) {
    if (!err) return;
    std::fprintf(stderr, "bench_backup: %s: %s\n", what, err.text().c_str());
    std::exit(1);
}

void pendAll() {
    check(common.db.Exec("delete from pending_backup").err, "empty pending_backup");
    for (int d = 0; d < folders; ++d) {
        std::string sql = "insert into pending_backup(hash, path, kind, modified_at) values";
        vesk::xsql::Arguments args;
        for (int f = 0; f < filesPerFolder; ++f) {
            sql += f == 0 ? "(?, ?, ?, now())" : ",(?, ?, ?, now())";
            const std::string path = relative(d, f);
            args.insert(args.end(), {vesk::xsql::Value(static_cast<int64_t>(vorn::stringHash(path))),
                                     vesk::xsql::Value(path), vesk::xsql::Value(vorn::kelmApplianceLogFileCreated)});
        }
        check(common.db.Exec(sql, args).err, "fill pending_backup");
    }
}

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
    const vtest::ServerEnv& env = vtest::serverEnv();
    (void)env;
    vtest::TempDir top;
    const fs::path storage = top / "storage";
    const fs::path root = storage / ".backup_restore" / "usb_sdb1";
    fs::create_directories(root);
    for (int d = 0; d < folders; ++d) {
        fs::create_directories(storage / fmt::format(".shared/d{:03}", d));
        for (int f = 0; f < filesPerFolder; ++f) vtest::writeFile(storage / relative(d, f).substr(1), std::string(100, 'x'));
    }
    auto& info = common.VornServerInfo;
    info.ServerInfo.KelmApplianceMode = true;
    info.ServerInfo.ServicePath = storage.string();
    info.PushInfo.ServerAddress = "";
    check(vesk::mysqlx::CheckExistsTable(common.db, vorn::tables::pendingBackup.name,
                                         vorn::tables::pendingBackup.definitions)
              .err,
          "pending_backup");
    vorn::kelmApplianceLoggingInit();
    common.props = vesk::props::New(common.db);
    common.props->Reset();
    common.props->SetString(vorn::backupStorageKey, root.string()).Flush();

    // Before: per file, the mount table through the real df, the flushed copy
    // with its pause, and the row read and removed.
    pendAll();
    const fs::path before = top / "before";
    const int sample = 1000;  // a tenth of the files: the old way takes long
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < sample; ++i) {
        const std::string path = relative(i / filesPerFolder, i % filesPerFolder);
        (void)vesk::command::IsMounted("", root.string());
        check(vesk::files::MkdirAllButFile((before / path.substr(1)).string()), "mkdir");
        check(vesk::files::CopyFileEx(storage.string() + path, (before / path.substr(1)).string(), 8092, 1),
              "copy");
        const auto hash = static_cast<int64_t>(vorn::stringHash(path));
        auto [rows, err] =
            common.db.Query("select path, cast(modified_at as char) from pending_backup where hash = ?", hash);
        check(err, "select");
        check(common.db.Exec("delete from pending_backup where hash = ?", hash).err, "delete");
    }
    const double beforeRate = sample / seconds(start);

    // After: the real runs; df is asked only at a run's start and end.
    vtest::FakeBin fakes;
    fakes.program("df", "Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/sdb1 15000000 100 14999900 1% " +
                            root.string() + "\n");
    start = std::chrono::steady_clock::now();
    vorn::kelmApplianceBackup(true);
    const double fullRate = files / seconds(start);
    if (!common.kelmApplianceBackupLastResult) {
        std::fprintf(stderr, "bench_backup: the full run failed: %s\n", common.kelmApplianceBackupLastError.get().c_str());
        return 1;
    }
    pendAll();
    start = std::chrono::steady_clock::now();
    vorn::kelmApplianceBackup(false);
    const double incrementalRate = files / seconds(start);
    if (!common.kelmApplianceBackupLastResult) {
        std::fprintf(stderr, "bench_backup: the incremental run failed: %s\n",
                     common.kelmApplianceBackupLastError.get().c_str());
        return 1;
    }
    vorn::waitKelmApplianceBackups();

    std::printf("backup of %d files of 100 bytes in %d folders (files per second)\n", files, folders);
    std::printf("  before (df, flushed copy and pause, row per file; %d files): %10.0f\n", sample, beforeRate);
    std::printf("  full run:                                               %10.0f  (%.1fx)\n", fullRate,
                fullRate / beforeRate);
    std::printf("  incremental run:                                        %10.0f  (%.1fx)\n", incrementalRate,
                incrementalRate / beforeRate);
    return 0;
}
