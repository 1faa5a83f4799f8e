/*
 * Exercises the WORM settings and the storage wipe as requests with wire-encoded fields, using
 * real files under the test storage root. Each outcome gives the transaction with its answer and
 * tells whether the wrong-passcode pause was taken. The tests share the server's settings, mode
 * flag and storage root, so they set the mode they need and the root is emptied after each one.
 */
#include "vornserver/protection/trSetupWendalWorm.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/tempdir.h"
#include "vornserver/protection/protection_testing.h"
#include "vornserver/protection/trResetWorm.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

class WendalWorm : public wendaltest::wendalFixture {
protected:
    wendaltest::outcome<trSetupWendalWorm> msnw(int16_t days, int16_t hour, int16_t minute,
                                                const std::string& passcode) {
        // The values follow the order of the transaction's request list: days, hour, minute,
        // passcode.
        return run<trSetupWendalWorm>(s, "MSNW", {vtest::i16(days), vtest::i16(hour), vtest::i16(minute), vtest::text(passcode)});
    }
    wendaltest::outcome<trResetWorm> msrw(const std::string& passcode) {
        return run<trResetWorm>(s, "MSRW", {vtest::text(passcode)});
    }
    // Leaves the storage root empty for the next case.
    void TearDown() override {
        // Removes dot entries too, which the wipe under test would leave behind.
        for (const auto& e : fs::directory_iterator(vtest::serverEnv().storageRoot)) fs::remove_all(e.path());
        wendalFixture::TearDown();
    }
};

TEST_F(WendalWorm, NumbersAreCheckedBeforeThePasscode) {
    // Each row breaks one limit by the smallest step or by sign: hour 24 and minute 60 are just
    // past the end, -1 just before the start.
    const struct {
        int16_t days, hour, minute;
        const char* text;
    } cases[] = {
        {0, 2, 30, "The parameter 'preserveDays' is invalid"},
        {-7, 2, 30, "The parameter 'preserveDays' is invalid"},
        {1, -1, 30, "The parameter 'autoRemoveBatchHour' is invalid"},
        {1, 24, 30, "The parameter 'autoRemoveBatchHour' is invalid"},
        {1, 23, -1, "The parameter 'autoRemoveBatchMinute' is invalid"},
        {1, 23, 60, "The parameter 'autoRemoveBatchMinute' is invalid"},
    };
    // The second round has a secret stored, and the answers must stay the same: the number checks
    // come before the secret is looked up.
    for (bool withSecret : {false, true}) {
        if (withSecret) storeSecret(secret);
        for (const auto& c : cases) {
            auto r = msnw(c.days, c.hour, c.minute, "000000");
            EXPECT_FALSE(r.paused);
            EXPECT_EQ(r.tr->result.v, "0");
            EXPECT_EQ(r.tr->resultText.v, c.text);
        }
    }
    // Twelve refused requests, six rows in two rounds, must not have counted as wrong passcodes,
    // or the gate could be closed by now.
    EXPECT_FALSE(passcodes().closed());
    EXPECT_EQ(stored(wendalKeys::wormPreserveDays), "<missing>");
}

TEST_F(WendalWorm, SettingsNeedASecretAndItsPasscode) {
    // The code is valid for the secret, but none is stored yet, so the refusal comes without a
    // pause.
    auto none = msnw(30, 2, 45, passcodeAt(secret));
    EXPECT_FALSE(none.paused);
    EXPECT_EQ(none.tr->resultText.v, "You have to set the TOTP up before setting the preserve days");

    storeSecret(secret);
    // A code computed for an offset of -90 no longer matches, so this takes the path with the
    // pause and stores nothing.
    auto wrong = msnw(30, 2, 45, passcodeAt(secret, -90));
    EXPECT_TRUE(wrong.paused);
    EXPECT_EQ(wrong.tr->resultText.v, "Invalid a passcode!");
    EXPECT_EQ(stored(wendalKeys::wormPreserveDays), "<missing>");

    // An ordinary setting, then the lowest values allowed, then the highest: 32767 is the largest
    // number a 16-bit field can carry.
    const struct {
        int16_t days, hour, minute;
    } valid[] = {{30, 2, 45}, {1, 0, 0}, {32767, 23, 59}};
    for (const auto& v : valid) {
        auto r = msnw(v.days, v.hour, v.minute, passcodeAt(secret));
        EXPECT_FALSE(r.paused);
        EXPECT_EQ(r.tr->result.v, "1");
        EXPECT_EQ(r.tr->resultText.v, "success");
        EXPECT_EQ(stored(wendalKeys::wormPreserveDays), std::to_string(v.days));
        EXPECT_EQ(stored(wendalKeys::wormBatchHour), std::to_string(v.hour));
        EXPECT_EQ(stored(wendalKeys::wormBatchMinute), std::to_string(v.minute));
    }
}

TEST_F(WendalWorm, WipeOnlyInTheEditionMode) {
    common.VornServerInfo.ServerInfo.KelmWendalMode = false;
    // Secret and passcode are both good here, leaving the mode as the sole reason for the refusal.
    storeSecret(secret);
    vtest::writeFile(fs::path(vtest::serverEnv().storageRoot) / "keep.txt", "x");
    auto r = msrw(passcodeAt(secret));
    EXPECT_FALSE(r.paused);
    EXPECT_EQ(r.tr->result.v, "0");
    EXPECT_EQ(r.tr->resultText.v, "Resetting the storage is available only in the Kelm Wendal mode");
    EXPECT_TRUE(fs::exists(fs::path(vtest::serverEnv().storageRoot) / "keep.txt"));
}

TEST_F(WendalWorm, WipeNeedsASecretAndItsPasscode) {
    common.VornServerInfo.ServerInfo.KelmWendalMode = true;
    const fs::path root = vtest::serverEnv().storageRoot;
    vtest::writeFile(root / "keep.txt", "x");

    auto none = msrw(passcodeAt(secret));
    EXPECT_FALSE(none.paused);
    EXPECT_EQ(none.tr->resultText.v, "You have to set the TOTP up before the factory resetting");

    storeSecret(secret);
    // Three digits can't match a generated code, so the request reaches the gate and is paused.
    auto wrong = msrw("123");
    EXPECT_TRUE(wrong.paused);
    EXPECT_EQ(wrong.tr->result.v, "0");
    EXPECT_EQ(wrong.tr->resultText.v, "Invalid a passcode!");
    // The file must survive both refusals.
    EXPECT_TRUE(fs::exists(root / "keep.txt"));
}

TEST_F(WendalWorm, WipeKeepsDotEntriesAndNeverFollowsALink) {
    common.VornServerInfo.ServerInfo.KelmWendalMode = true;
    storeSecret(secret);
    const fs::path root = vtest::serverEnv().storageRoot;
    // Stands for data beyond the storage root that is reachable only through the links made below.
    vtest::TempDir outside;
    vtest::writeFile(outside / "precious.txt", "keep me");
    fs::create_directories(root / "sub" / "deeper");
    vtest::writeFile(root / "sub" / "deeper" / "b.txt", "b");
    vtest::writeFile(root / "a.txt", "a");
    vtest::writeFile(root / ".hidden", "h");
    fs::create_directories(root / ".dotdir");
    vtest::writeFile(root / ".dotdir" / "c.txt", "c");
    // One link sits at the top and one inside a folder, because the top-level entries and the
    // recursive removal both have to delete the link itself and not its target.
    fs::create_directory_symlink(outside.path(), root / "link-out");
    fs::create_directory_symlink(outside.path(), root / "sub" / "inner-link");

    auto r = msrw(passcodeAt(secret));
    EXPECT_FALSE(r.paused);
    EXPECT_EQ(r.tr->resultText.v, "success");
    EXPECT_EQ(r.tr->result.v, "1");

    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(root)) left.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".dotdir", ".hidden"}));
    // A kept dot folder keeps its contents as well; the rule about dots applies to the entry
    // directly under the root.
    EXPECT_EQ(vtest::readFile(root / ".dotdir" / "c.txt"), "c");
    EXPECT_EQ(vtest::readFile(outside / "precious.txt"), "keep me");
    // The settings stay.
    EXPECT_EQ(readTotpSecret(stored(wendalKeys::totpKey)).value, secret);
}

TEST_F(WendalWorm, WipeRefusesARootThatIsNoStorageFolder) {
    common.VornServerInfo.ServerInfo.KelmWendalMode = true;
    storeSecret(secret);
    const std::string saved = common.VornServerInfo.ServerInfo.ServicePath;
    // None of these names a usable storage folder: no path, a relative one, the file system root
    // in two spellings, and a path that resolves to that root.
    for (const std::string configured : {"", "relative/T1", "/", "//", "/tmp/.."}) {
        common.VornServerInfo.ServerInfo.ServicePath = configured;
        auto r = msrw(passcodeAt(secret));
        EXPECT_EQ(r.tr->result.v, "0") << configured;
        // Compares the common beginning only, since the reason after it may differ from case to
        // case.
        EXPECT_TRUE(r.tr->resultText.v.starts_with("Resetting the WORM storage has been failed. ")) << configured;
    }
    // The path is shared server state; the EXPECT checks above don't leave the test early, so this
    // line is reached after a mismatch too.
    common.VornServerInfo.ServerInfo.ServicePath = saved;
}

}  // namespace
}  // namespace vorn
