/*
 * Puts known values into the global configuration, requests SC01 and compares the whole document
 * as text, so that key order, value types, escaping and the final newline are all covered at once.
 * The fixture restores the configuration after each test.
 */
#include "vornserver/protocol/trGetServerConfiguration.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/server.h"
#include "vornserver/core/common.h"
#include "vornserver/protocol/drive_testing.h"

namespace vorn {
namespace {

class ServerConfigurationTest : public ::testing::Test {
protected:
    void SetUp() override {
        (void)vtest::serverEnv();
        // A full copy taken before the first change; TearDown writes it back, and it runs even
        // when a test has failed.
        saved = common.VornServerInfo;
        config::vornServer& info = common.VornServerInfo;
        config::server& server = info.ServerInfo;
        server.BatchRunningTime = "22:00";
        info.Collect.Enable = true;
        info.Collect.PushNotifyInterval = 300;
        info.Collect.StopWhenPrivateFolderFull = false;
        server.EffectSecondsWhenReduceTrash = 10;
        server.EncryptFileImageTransfer = false;
        server.FileHashAlgorithm = "SHA256";
        info.IndexingInfo.Enable = true;
        info.IndexingInfo.MaxRange = 1000;
        info.IndexingInfo.MaxResult = 100;
        info.IndexingInfo.Exts = "doc;<x>&y";
        server.ManualAccessMode = false;
        server.ManualLockMode = true;
        info.NoEntry.GracePeriod = 10;
        // Emptied so that the first comparison meets the empty list, whatever the environment had
        // configured.
        info.NoEntry.Targets.clear();
        server.RevisionLimit = 10;
        server.RevisionMaxSize = 1000;
        server.SecretFolderSupport = true;
        server.SecureMode = false;
        info.ServersideEncryption.UseServersideEncryption = false;
        info.ServersideEncryption.FileEncrypt = true;
        info.ServersideEncryption.EncryptMethod = "AES";
        server.ShowHiddenFiles = true;
        server.UpdateFolderSizeIntervalMinutes = 10;
        server.UpdateFolderSizePoolSize = 4;
        server.VaultCloudMode = false;
        server.VaultMode = true;
    }
    void TearDown() override { common.VornServerInfo = saved; }

    // Checks and consumes the two result fields, then returns the third text, the document. EXPECT
    // is used because ASSERT cannot stand in a function that returns a value.
    std::string answered() {
        session s;
        auto r = vtest::driveRequest(s, "SC01");
        EXPECT_TRUE(r.answered);
        vtest::WireReader in = r.reader();
        EXPECT_EQ(in.boolText(), "1");
        EXPECT_EQ(in.text(), "success");
        return in.text();
    }

    config::vornServer saved;
};

TEST_F(ServerConfigurationTest, TheDocumentHasItsKeysInOrderWithTheirTypes) {
    // Ends right after the key of the target list, and `tail` begins with the comma behind it, so
    // the list between them is the only part that differs between the two comparisons.
    const std::string head =
        R"({"batch_running_time":"22:00","collect_mode":true,"collect_push_notify_interval":300,)"
        R"("collect_stop_when_private_folder_full":false,"effect_seconds_when_reduce_trash":10,)"
        R"("encrypt_file_image_transfer":false,"file_hash_algorithm":"SHA256","indexing":true,)"
        R"("indexing_max_range":1000,"indexing_max_result":100,"indexing_targets":"doc;\u003cx\u003e\u0026y",)"
        R"("manual_access_mode":false,"manual_lock_mode":true,"no_entry_grace_period":10,"no_entry_targets":)";
    const std::string tail =
        R"(,"revision_limit":10,"revision_max_size":1000,"secret_folder_support":true,"secure_mode":false,)"
        R"("serverside_encryption":false,"serverside_encryption_file_encrypt":true,)"
        R"("serverside_encryption_method":"AES","show_hidden_files":true,)"
        R"("update_folder_size_interval_minutes":10,"update_folder_size_pool_size":4,"vault_cloud_mode":false,)"
        R"("vault_mode":true})"
        "\n";
    EXPECT_EQ(answered(), head + "[]" + tail);

    auto& targets = common.VornServerInfo.NoEntry.Targets;
    targets.resize(2);
    targets[0].Ext = "exe";
    targets[0].Notify = true;
    targets[1].Ext = "bat";
    targets[1].Notify = false;
    // The same test asks again after changing only the targets: the list keeps its configured
    // order, "exe" before "bat", and is not sorted as the keys are.
    EXPECT_EQ(answered(), head + R"([{"ext":"exe","notify":true},{"ext":"bat","notify":false}])" + tail);
}

}  // namespace
}  // namespace vorn
