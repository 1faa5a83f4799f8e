#include "vornserver/core/config.h"

namespace vorn::config {

// The built-in defaults of every section live here and nowhere else; the
// database account and the old client key among them are never logged.

void server::setDefaults() {
    LocalAddress = "localhost";
    Port = 10080;
    ServicePath = "/storage/teskora/T1";
    AncientSecurityKey = "d94e1b7a3f08c6e2";
    LockPolicy = "lockpolicy.xml";
    RevisionPath = "/storage/teskora/REV";
    ManualLockMode = true;
    UpdateFolderSizePoolSize = 10;
    UpdateFolderSizeIntervalMinutes = 10;
    UpdateFolderSizeRetrySeconds = 10;
    EffectSecondsWhenReduceTrash = 10;
    RevisionMaxSize = 1000;
    RevisionLimit = 10;
    ShowHiddenFiles = true;
    SecretFolderSupport = true;
    OrganizationFolderCreationProhibitionDepth = 2;
    BatchRunningTime = "22:00";
    FileHashAlgorithm = "SHA256";
    PDFConvertTimeout = 30;
    MaxClientConnections = 16384;
    MaxClientConnectionsPerAddress = 2048;
    ClientWorkers = 64;
    PreLoginFrameLimit = 16384;
    MaxOpenHandlesPerConnection = 64;
    MaxOpenHandles = 4096;
}

void server::fields(vesk::xml::Binder& b) {
    b.attr("local_address", LocalAddress);
    b.attr("port", Port);
    b.attr("service_path", ServicePath);
    b.attr("ancient_security_key", AncientSecurityKey);
    b.attr("lock_policy", LockPolicy);
    b.attr("revision_path", RevisionPath);
    b.attr("manual_lock_mode", ManualLockMode);
    b.attr("manual_access_mode", ManualAccessMode);
    b.attr("vault_mode", VaultMode);
    b.attr("secure_mode", SecureMode);
    b.attr("update_folder_size_pool_size", UpdateFolderSizePoolSize);
    b.attr("update_folder_size_interval_minutes", UpdateFolderSizeIntervalMinutes);
    b.attr("update_folder_size_retry_seconds", UpdateFolderSizeRetrySeconds);
    b.attr("effect_seconds_when_reduce_trash", EffectSecondsWhenReduceTrash);
    b.attr("revision_max_size", RevisionMaxSize);
    b.attr("revision_limit", RevisionLimit);
    b.attr("vault_service_mode", VaultServiceMode);
    b.attr("vault_cloud_mode", VaultCloudMode);
    b.attr("show_hidden_files", ShowHiddenFiles);
    b.attr("company_name", CompanyName);
    b.attr("secret_folder_support", SecretFolderSupport);
    b.attr("organization_folder_creation_prohibition", OrganizationFolderCreationProhibition);
    b.attr("organization_folder_creation_prohibition_depth", OrganizationFolderCreationProhibitionDepth);
    b.attr("wardlyn_mode", WardlynMode);
    b.attr("wardlyn_appliance_mode", WardlynApplianceMode);
    b.attr("kelm_appliance_mode", KelmApplianceMode);
    b.attr("kelm_wendal_mode", KelmWendalMode);
    b.attr("dpo_mode", DPOMode);
    b.attr("storage_size", StorageSize);
    b.attr("encrypt_file_image_transfer", EncryptFileImageTransfer);
    b.attr("batch_running_time", BatchRunningTime);
    b.attr("file_hash_algorithm", FileHashAlgorithm);
    b.attr("client_version", ClientVersion);
    b.attr("pdf_convert_timeout", PDFConvertTimeout);
    b.attr("max_client_connections", MaxClientConnections);
    b.attr("max_client_connections_per_address", MaxClientConnectionsPerAddress);
    b.attr("client_workers", ClientWorkers);
    b.attr("pre_login_frame_limit", PreLoginFrameLimit);
    b.attr("max_open_handles_per_connection", MaxOpenHandlesPerConnection);
    b.attr("max_open_handles", MaxOpenHandles);
}

void serversideEncryption::setDefaults() {
    FileEncrypt = true;
    EncryptMethod = "AES";
    TempPath = "/storage/temp";
}

void serversideEncryption::fields(vesk::xml::Binder& b) {
    b.attr("use_serverside_encryption", UseServersideEncryption);
    b.attr("file_encrypt", FileEncrypt);
    b.attr("encrypt_method", EncryptMethod);
    b.attr("temp_path", TempPath);
}

void statistic::setDefaults() {
    OrganizeActivityHistoryDays = 7;
    PersonalActivityHistoryDays = 7;
    MaxRecord = 30;
}

void statistic::fields(vesk::xml::Binder& b) {
    b.attr("organize_activity_history_days", OrganizeActivityHistoryDays);
    b.attr("personal_activity_history_days", PersonalActivityHistoryDays);
    b.attr("max_record", MaxRecord);
}

void kelmS::setDefaults() {
    TakeoutArchivePath = "/storage/teskora/TAP";
    RepresentedServicePort = 10080;
}

void kelmS::fields(vesk::xml::Binder& b) {
    b.attr("takeout_archive_path", TakeoutArchivePath);
    b.attr("represented_server_address", RepresentedServerAddress);
    b.attr("represented_service_port", RepresentedServicePort);
}

void dpo::setDefaults() {
    ProcessImagesPath = "process_images";
}

void dpo::fields(vesk::xml::Binder& b) { b.attr("process_images_path", ProcessImagesPath); }

void webServer::setDefaults() {
    LocalAddress = "localhost";
    Port = 10082;
    ServicePath = "web_service_path";
    SessionTimeout = 60;
    IconPath = "icons";
    MaxConnections = 16384;
    MaxConnectionsPerAddress = 1024;
    KeepAliveRequests = 1000;
    ListenBacklog = 0;
    Workers = 64;
}

void webServer::fields(vesk::xml::Binder& b) {
    b.attr("local_address", LocalAddress);
    b.attr("port", Port);
    b.attr("service_path", ServicePath);
    b.attr("session_timeout", SessionTimeout);
    b.attr("allow_ips", AllowIPs);
    b.attr("icon_path", IconPath);
    b.attr("max_connections", MaxConnections);
    b.attr("max_connections_per_address", MaxConnectionsPerAddress);
    b.attr("keep_alive_requests", KeepAliveRequests);
    b.attr("listen_backlog", ListenBacklog);
    b.attr("workers", Workers);
}

void vornHQ::setDefaults() {
    ServerAddress = "localhost";
    Port = 10050;
    MaxConnections = 10;
    ConnectTimeoutMs = 10000;
    ExchangeTimeoutMs = 30000;
}

void vornHQ::fields(vesk::xml::Binder& b) {
    b.attr("inproc", InProc);
    b.attr("server_address", ServerAddress);
    b.attr("port", Port);
    b.attr("max_connections", MaxConnections);
    b.attr("connect_timeout_ms", ConnectTimeoutMs);
    b.attr("exchange_timeout_ms", ExchangeTimeoutMs);
}

void database::setDefaults() {
    DSN = "kelm";
    User = "nelvo";
    Password = "pexo5807";
    MaxConnections = 100;
}

void database::fields(vesk::xml::Binder& b) {
    b.attr("dsn", DSN);
    b.attr("user", User);
    b.attr("password", Password);
    b.attr("protocol", Protocol);
    b.attr("max_connections", MaxConnections);
}

void notification::bind(vesk::xml::Binder& b) { b.attr("target_url", TargetURL); }

void push::setDefaults() {
    Enable = true;
    ServerAddress = "localhost";
    Port = 10098;
    PushPort = 10099;
    Domain = "KELM";
    ConnectTimeout = 10;
    Timeout = 60;
}

void push::fields(vesk::xml::Binder& b) {
    b.attr("enable", Enable);
    b.attr("server_address", ServerAddress);
    b.attr("port", Port);
    b.attr("push_port", PushPort);
    b.attr("domain", Domain);
    b.attr("mobile_push_url", MobilePushURL);
    b.attr("mobile_push_key", MobilePushKey);
    b.attr("connect_timeout", ConnectTimeout);
    b.attr("timeout", Timeout);
}

void logging::setDefaults() {
    Path = "logs";
    KeepDays = 5;
    PacketLogPath = "packet_log";
}

void logging::fields(vesk::xml::Binder& b) {
    b.attr("path", Path);
    b.attr("keep_days", KeepDays);
    b.attr("packet_log_path", PacketLogPath);
}

void indexing::setDefaults() {
    Enable = true;
    MaxRange = 1000;
    MaxResult = 100;
    Exts = "docx,pptx,xlsx,doc,ppt,xls,psd,psb,ai,hwp,txt,vsd,vsdx,jpg,pdf,gif,bmp,eps,png,mkv,mp4,avi";
}

void indexing::fields(vesk::xml::Binder& b) {
    b.attr("enable", Enable);
    b.attr("max_range", MaxRange);
    b.attr("max_result", MaxResult);
    b.attr("realtime_update", RealtimeUpdate);
    b.attr("all_files", AllFiles);
    b.attr("exts", Exts);
}

void wardlynAppliance::setDefaults() {
    AccessDuration = 300;
}

void wardlynAppliance::fields(vesk::xml::Binder& b) { b.attr("access_duration", AccessDuration); }

void kelmAppliance::setDefaults() {
    Mountpoint = "/storage";
    PrivateSize = 10;
    ResetSwitchGPIO = 19;
    DetectOnSwitchTime = 3000000000;
    UpdateClientTimeout = 300;
}

void kelmAppliance::fields(vesk::xml::Binder& b) {
    b.attr("mountpoint", Mountpoint);
    b.attr("private_size", PrivateSize);
    b.attr("reset_switch_gpio", ResetSwitchGPIO);
    b.attr("detect_on_switch_time", DetectOnSwitchTime);
    b.attr("update_client_timeout", UpdateClientTimeout);
}

void kelmWendal::setDefaults() {}

void kelmWendal::fields(vesk::xml::Binder& b) {
    b.attr("totp_enabled", TOTPEnabled);
    b.attr("native_worm", NativeWORM);
}

void imagingConfig::setDefaults() {
    IncomingPath = "/var/ftp/pub";
    JournalingServer = "localhost";
    KeepDuration = 24;
    JournalingConnectTimeout = 10;
    JournalingTimeout = 120;
}

void imagingConfig::fields(vesk::xml::Binder& b) {
    b.attr("enable", Enable);
    b.attr("incoming_path", IncomingPath);
    b.attr("journaling_server", JournalingServer);
    b.attr("keep_duration", KeepDuration);
    b.attr("journaling_connect_timeout", JournalingConnectTimeout);
    b.attr("journaling_timeout", JournalingTimeout);
}

void imagingJournaling::setDefaults() {
    Path = "/storage/.journaling";
    ThumbnailPath = "/storage/.journaling/thumbnail";
    MaxSize = 1;
}

void imagingJournaling::fields(vesk::xml::Binder& b) {
    b.attr("path", Path);
    b.attr("thumbnail_path", ThumbnailPath);
    b.attr("max_size", MaxSize);
}

void noentryTarget::bind(vesk::xml::Binder& b) {
    b.attr("ext", Ext);
    b.attr("notify", Notify);
}

void noentryConfig::setDefaults() {
    GracePeriod = 10;
}

void noentryConfig::fields(vesk::xml::Binder& b) {
    b.attr("grace_period", GracePeriod);
    b.list("target", Targets);
}

void lcdConfig::setDefaults() {
    Port = "/dev/ttyUSB0";
    Title = "Teskora Torv";
    Backlight = 100;
}

void lcdConfig::fields(vesk::xml::Binder& b) {
    b.attr("port", Port);
    b.attr("title", Title);
    b.attr("calibration_x", CalibrationX);
    b.attr("calibration_y", CalibrationY);
    b.attr("backlight", Backlight);
}

void collectInfo::setDefaults() {
    Enable = true;
    PushNotifyInterval = 300;
}

void collectInfo::fields(vesk::xml::Binder& b) {
    b.attr("enable", Enable);
    b.attr("stop_when_private_folder_full", StopWhenPrivateFolderFull);
    b.attr("push_notify_interval", PushNotifyInterval);
}

void vornServer::bind(vesk::xml::Binder& b) {
    b.child("server", ServerInfo);
    b.child("serverside_encryption", ServersideEncryption);
    b.child("statistic", StatisticInfo);
    b.child("kelm_s", KelmSInfo);
    b.child("dpo", DPOInfo);
    b.child("web_server", WebServerInfo);
    b.child("vorn_hq", VornHQInfo);
    b.child("database", DatabaseInfo);
    b.child("notification", NotificationInfo);
    b.child("push", PushInfo);
    b.child("log", LogInfo);
    b.child("indexing", IndexingInfo);
    b.child("wardlyn_appliance", WardlynAppliance);
    b.child("kelm_appliance", KelmAppliance);
    b.child("kelm_wendal", KelmWendal);
    b.child("imaging", Imaging);
    b.child("imaging_journaling", ImagingJournaling);
    b.child("no_entry", NoEntry);
    b.child("lcd", LCD);
    b.child("collect", Collect);
}

void document::bind(vesk::xml::Binder& b) {
    b.attr("ext", Ext);
    b.attr("module", Module);
    b.attr("alwaysWarning", AlwaysWarning);
}

void lockPolicy::bind(vesk::xml::Binder& b) { b.list("Document", DocumentInfos); }

}  // namespace vorn::config
