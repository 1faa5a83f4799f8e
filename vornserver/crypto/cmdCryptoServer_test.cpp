// The offline conversions of the real program, killed half-way: what the
// killed run wrote on the way is gone after the next start, and the stored
// file keeps its form, so no plain text stays behind.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/tempdir.h"
#include "vesk/base/fd.h"
#include "vornserver/startup/serverRun_testing.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using serverrun::ServerRun;

constexpr off_t kBigSize = off_t{256} << 20;

bool sealed(const fs::path& file) {
    std::string head(17, '\0');
    vesk::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    return fd && ::read(fd.get(), head.data(), head.size()) == 17 && head == "Veltrimaxoquandle";
}

void clearSettings() {
    ASSERT_FALSE(
        serverrun::testDB()
            .Exec("delete from global_props where name in ('file_encryption_key', 'file_encryption')")
            .err);
}

TEST(OfflineConversionsOnTheServer, AKilledRunLeavesNothingAfterTheNextStart) {
    ServerRun run;
    run.useDatabase();
    run.set("serverside_encryption", "use_serverside_encryption", "true");
    run.set("serverside_encryption", "file_encrypt", "true");
    const fs::path root = run.dir() / "storage/T1";
    fs::create_directories(root / "sub");
    vtest::writeFile(root / "top.doc", "a small file on top");
    const fs::path big = root / "sub/big.doc";
    {
        // Large enough that the kill lands while it is converted; sparse, so
        // it takes no room as long as it is plain.
        vesk::UniqueFd fd(::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::ftruncate(fd.get(), kBigSize), 0);
        ASSERT_EQ(::pwrite(fd.get(), "plain text", 10, 0), 10);
    }
    const std::vector<std::string> convert = {"-config", run.conf().string(), "-R"};
    const auto action = [&](const char* option) {
        std::vector<std::string> args = convert;
        args.push_back(option);
        args.push_back(root.string());
        return args;
    };
    const auto nextStartClears = [&] {
        run.start();
        ASSERT_TRUE(run.waitForListening()) << run.output();
        ASSERT_TRUE(run.waitFor("unfinished temporary files left by an earlier run")) << run.output();
        EXPECT_TRUE(vtest::temporaryFiles(root).empty());
        run.stop();
    };

    // Killed in the middle of -encrypt: the file stays plain, and the partial
    // container goes with the next start.
    run.start(action("-encrypt"));
    ASSERT_TRUE(serverrun::eventually([&] { return vtest::temporaryFileWritten(root / "sub"); })) << run.output();
    ASSERT_EQ(::kill(run.pid(), SIGKILL), 0);
    run.ended();
    EXPECT_FALSE(vtest::temporaryFiles(root / "sub").empty());
    EXPECT_FALSE(sealed(big));
    EXPECT_EQ(fs::file_size(big), static_cast<uintmax_t>(kBigSize));
    nextStartClears();
    EXPECT_FALSE(sealed(big));

    // A run left to finish seals both files.
    run.start(action("-encrypt"));
    EXPECT_EQ(run.ended().code, 0) << run.output();
    ASSERT_TRUE(sealed(big));
    ASSERT_TRUE(sealed(root / "top.doc"));

    // Killed in the middle of -decrypt: the file stays a container, and the
    // partial plain text goes with the next start.
    run.start(action("-decrypt"));
    ASSERT_TRUE(serverrun::eventually([&] { return vtest::temporaryFileWritten(root / "sub"); })) << run.output();
    ASSERT_EQ(::kill(run.pid(), SIGKILL), 0);
    run.ended();
    EXPECT_FALSE(vtest::temporaryFiles(root / "sub").empty());
    nextStartClears();
    EXPECT_TRUE(sealed(big));
    clearSettings();
}

}  // namespace
}  // namespace vorn
