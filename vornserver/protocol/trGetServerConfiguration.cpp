/*
 * Builds a JSON document from the global configuration and sends it behind the usual result
 * fields. Nothing is cached: each request reads the settings anew, so a changed setting shows in
 * the next answer.
 */
#include "vornserver/protocol/trGetServerConfiguration.h"

#include <nlohmann/json.hpp>

#include "vesk/json/json.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"

namespace vorn {

void trGetServerConfiguration::setVars() {
    // Puts the result flag and its text in first; the document follows as the third variable,
    // which is the order a client reads.
    sessionbase::setVars();
    res.push_back(&response);
}

std::string serverConfigurationDocument() {
    const config::vornServer& info = common.VornServerInfo;
    const config::server& server = info.ServerInfo;
    // Made an array explicitly: a default json value is null, and a server without targets would
    // then send null where clients get [].
    nlohmann::json targets = nlohmann::json::array();
    for (const config::noentryTarget& t : info.NoEntry.Targets) {
        targets.push_back({{"ext", t.Ext}, {"notify", t.Notify}});
    }
    // The json object sorts its keys itself, so the order of the entries here does not shape the
    // output. The key names are what clients look up; renaming one breaks them.
    const nlohmann::json doc = {
        {"batch_running_time", server.BatchRunningTime},
        {"collect_mode", info.Collect.Enable},
        {"collect_push_notify_interval", info.Collect.PushNotifyInterval},
        {"collect_stop_when_private_folder_full", info.Collect.StopWhenPrivateFolderFull},
        {"effect_seconds_when_reduce_trash", server.EffectSecondsWhenReduceTrash},
        {"encrypt_file_image_transfer", server.EncryptFileImageTransfer},
        {"file_hash_algorithm", server.FileHashAlgorithm},
        {"indexing", info.IndexingInfo.Enable},
        {"indexing_max_range", info.IndexingInfo.MaxRange},
        {"indexing_max_result", info.IndexingInfo.MaxResult},
        {"indexing_targets", info.IndexingInfo.Exts},
        {"manual_access_mode", server.ManualAccessMode},
        {"manual_lock_mode", server.ManualLockMode},
        {"no_entry_grace_period", info.NoEntry.GracePeriod},
        {"no_entry_targets", targets},
        {"revision_limit", server.RevisionLimit},
        {"revision_max_size", server.RevisionMaxSize},
        {"secret_folder_support", server.SecretFolderSupport},
        {"secure_mode", server.SecureMode},
        {"serverside_encryption", info.ServersideEncryption.UseServersideEncryption},
        {"serverside_encryption_file_encrypt", info.ServersideEncryption.FileEncrypt},
        {"serverside_encryption_method", info.ServersideEncryption.EncryptMethod},
        {"show_hidden_files", server.ShowHiddenFiles},
        {"update_folder_size_interval_minutes", server.UpdateFolderSizeIntervalMinutes},
        {"update_folder_size_pool_size", server.UpdateFolderSizePoolSize},
        {"vault_cloud_mode", server.VaultCloudMode},
        {"vault_mode", server.VaultMode},
    };
    auto encoded = vesk::json::Encode(doc);
    checkErr(encoded.err);
    return encoded.value;
}

bool trGetServerConfiguration::process(session&) {
    // Built before succeed(), so an encoding error is raised before any success is set.
    response.v = serverConfigurationDocument();
    return succeed();
}

}  // namespace vorn
