#pragma once
// The records that vornserver.conf and the lock-policy file decode into.
//
// Every section starts at zero values, so a section missing from the file stays
// empty. When the file has the section's element, the element is decoded over
// the section's defaults: a missing attribute gets its default, an attribute
// given empty its zero value, and a section given twice counts only as the
// later element says.
// `notification`, `noentryTarget`, `lockPolicy` and `document` have no defaults:
// what an element leaves out keeps what it had.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vesk/xml/xml.h"

namespace vorn::config {

// A section decodes into a fresh record holding its defaults and replaces
// itself with it whole only when the element decoded without error.
template <class T>
struct section : vesk::xml::Record {
    void bind(vesk::xml::Binder& b) final {
        T fresh;
        fresh.setDefaults();
        fresh.fields(b);
        if (!b.failed()) static_cast<T&>(*this) = std::move(fresh);
    }
};

struct server : section<server> {
    std::string LocalAddress;
    int64_t Port = 0;
    std::string ServicePath;
    std::string AncientSecurityKey;
    std::string LockPolicy;
    std::string RevisionPath;
    bool ManualLockMode = false;
    bool ManualAccessMode = false;
    bool VaultMode = false;
    bool SecureMode = false;
    int64_t UpdateFolderSizePoolSize = 0;
    int64_t UpdateFolderSizeIntervalMinutes = 0;
    // Seconds before a folder whose measurement failed on the database is
    // queued again.
    int64_t UpdateFolderSizeRetrySeconds = 0;
    int64_t EffectSecondsWhenReduceTrash = 0;
    int64_t RevisionMaxSize = 0;
    int64_t RevisionLimit = 0;
    bool VaultServiceMode = false;
    bool VaultCloudMode = false;
    bool ShowHiddenFiles = false;
    std::string CompanyName;
    bool SecretFolderSupport = false;
    bool OrganizationFolderCreationProhibition = false;
    int64_t OrganizationFolderCreationProhibitionDepth = 0;
    bool WardlynMode = false;
    bool WardlynApplianceMode = false;
    bool KelmApplianceMode = false;
    bool KelmWendalMode = false;
    bool DPOMode = false;
    int64_t StorageSize = 0;
    bool EncryptFileImageTransfer = false;
    std::string BatchRunningTime;
    std::string FileHashAlgorithm;
    std::string ClientVersion;
    int64_t PDFConvertTimeout = 0;
    // What the client port lets clients hold: connections in all and from
    // one address, the tasks that serve frames, the largest frame before a
    // login, and the stored files kept open for handles, per connection and
    // in all (a handle beyond them reopens its file when used).
    int64_t MaxClientConnections = 0;
    int64_t MaxClientConnectionsPerAddress = 0;
    int64_t ClientWorkers = 0;
    int64_t PreLoginFrameLimit = 0;
    int64_t MaxOpenHandlesPerConnection = 0;
    int64_t MaxOpenHandles = 0;

    void setDefaults();
    void fields(vesk::xml::Binder& b);
};

struct serversideEncryption : section<serversideEncryption> {
    bool UseServersideEncryption = false;
    bool FileEncrypt = false;
    std::string EncryptMethod;
    std::string TempPath;

    void setDefaults();
    void fields(vesk::xml::Binder& b);
};

struct statistic : section<statistic> {
    int64_t OrganizeActivityHistoryDays = 0;
    int64_t PersonalActivityHistoryDays = 0;
    int64_t MaxRecord = 0;

    void setDefaults();
    void fields(vesk::xml::Binder& b);
};

// Takeout settings of secure mode.
struct kelmS : section<kelmS> {
    std::string TakeoutArchivePath;
    std::string RepresentedServerAddress;
    int64_t RepresentedServicePort = 0;

    void setDefaults();
    void fields(vesk::xml::Binder& b);
};

struct dpo : section<dpo> {
    std::string ProcessImagesPath;

    void setDefaults();
    void fields(vesk::xml::Binder& b);
};

struct webServer : section<webServer> {
    std::string LocalAddress;
    int64_t Port = 0;
    std::string ServicePath;
    int64_t SessionTimeout = 0;
    std::string AllowIPs;
    std::string IconPath;
    // Limits of the HTTP service (vesk::web::ServiceOptions).
    int64_t MaxConnections = 0;     // open connections; beyond them new ones are closed at once
    int64_t MaxConnectionsPerAddress = 0;  // open connections of one client address
    int64_t KeepAliveRequests = 0;  // requests one connection carries
    int64_t ListenBacklog = 0;      // connects waiting to be accepted; 0: the system's largest
    int64_t Workers = 0;            // tasks serving requests whose head has come

    void setDefaults();
    void fields(vesk::xml::Binder& b);
};

struct vornHQ : section<vornHQ> {
    bool InProc = false;
    std::string ServerAddress;
    int64_t Port = 0;
    int64_t MaxConnections = 0;
    // Limits of one connection attempt and of one whole exchange, in
    // milliseconds; 0 or less takes the default (10 s, 30 s).
    int64_t ConnectTimeoutMs = 0;
    int64_t ExchangeTimeoutMs = 0;

    void setDefaults();
    void fields(vesk::xml::Binder& b);
};

// The parts of the MySQL connection string.
struct database : section<database> {
    std::string DSN;
    std::string User;
    std::string Password;
    std::string Protocol;
    // Connections open at once (0: no cap); the private MariaDB allows 151.
    int MaxConnections = 0;

    void setDefaults();
    void fields(vesk::xml::Binder& b);
};

struct notification : vesk::xml::Record {
    std::string TargetURL;

    void bind(vesk::xml::Binder& b) override;
};

struct push : section<push> {
    bool Enable = false;
    std::string ServerAddress;
    int64_t Port = 0;
    int64_t PushPort = 0;
    std::string Domain;
    // The mobile push service's send endpoint (empty: no mobile pushes) and the
    // sender credential it wants; the credential is never logged or shown.
    std::string MobilePushURL;
    std::string MobilePushKey;
    // Limits of every outbound post (notification target, push server, mobile
    // push service), in seconds; 0 or less takes the built-in default.
    int64_t ConnectTimeout = 0;
    int64_t Timeout = 0;

    void setDefaults();
    void fields(vesk::xml::Binder& b);
};

struct logging : section<logging> {
    std::string Path;
    int64_t KeepDays = 0;
    std::string PacketLogPath;

    void setDefaults();
    void fields(vesk::xml::Binder& b);
};

struct indexing : section<indexing> {
    bool Enable = false;
    int64_t MaxRange = 0;
    int64_t MaxResult = 0;
    bool RealtimeUpdate = false;
    bool AllFiles = false;
    std::string Exts;

    void setDefaults();
    void fields(vesk::xml::Binder& b);
};

struct wardlynAppliance : section<wardlynAppliance> {
    int64_t AccessDuration = 0;

    void setDefaults();
    void fields(vesk::xml::Binder& b);
};

struct kelmAppliance : section<kelmAppliance> {
    std::string Mountpoint;
    int64_t PrivateSize = 0;
    int64_t ResetSwitchGPIO = 0;
    int64_t DetectOnSwitchTime = 0;
    // Seconds one run of the update program may take before it is killed.
    int64_t UpdateClientTimeout = 0;

    void setDefaults();
    void fields(vesk::xml::Binder& b);
};

struct kelmWendal : section<kelmWendal> {
    bool TOTPEnabled = false;
    bool NativeWORM = false;

    void setDefaults();
    void fields(vesk::xml::Binder& b);
};

struct imagingConfig : section<imagingConfig> {
    bool Enable = false;
    std::string IncomingPath;
    std::string JournalingServer;
    int64_t KeepDuration = 0;
    // Limits of one journaling post, in seconds; 0 or less takes the built-in default.
    int64_t JournalingConnectTimeout = 0;
    int64_t JournalingTimeout = 0;

    void setDefaults();
    void fields(vesk::xml::Binder& b);
};

struct imagingJournaling : section<imagingJournaling> {
    std::string Path;
    std::string ThumbnailPath;
    int64_t MaxSize = 0;

    void setDefaults();
    void fields(vesk::xml::Binder& b);
};

// One banned extension (without the dot, any letter case).
struct noentryTarget : vesk::xml::Record {
    std::string Ext;
    bool Notify = false;

    void bind(vesk::xml::Binder& b) override;
};

struct noentryConfig : section<noentryConfig> {
    int64_t GracePeriod = 0;
    std::vector<noentryTarget> Targets;

    void setDefaults();
    void fields(vesk::xml::Binder& b);
};

struct lcdConfig : section<lcdConfig> {
    std::string Port;
    std::string Title;
    int64_t CalibrationX = 0;
    int64_t CalibrationY = 0;
    double Backlight = 0;

    void setDefaults();
    void fields(vesk::xml::Binder& b);
};

struct collectInfo : section<collectInfo> {
    bool Enable = false;
    bool StopWhenPrivateFolderFull = false;
    int64_t PushNotifyInterval = 0;

    void setDefaults();
    void fields(vesk::xml::Binder& b);
};

// The configuration root, element `vorn_server`.
struct vornServer : vesk::xml::Record {
    server ServerInfo;
    serversideEncryption ServersideEncryption;
    statistic StatisticInfo;
    kelmS KelmSInfo;
    dpo DPOInfo;
    webServer WebServerInfo;
    vornHQ VornHQInfo;
    database DatabaseInfo;
    notification NotificationInfo;
    push PushInfo;
    logging LogInfo;
    indexing IndexingInfo;
    wardlynAppliance WardlynAppliance;
    kelmAppliance KelmAppliance;
    kelmWendal KelmWendal;
    imagingConfig Imaging;
    imagingJournaling ImagingJournaling;
    noentryConfig NoEntry;
    lcdConfig LCD;
    collectInfo Collect;

    void bind(vesk::xml::Binder& b) override;
};

// One lock-policy entry; the server hands these to clients and applies none.
struct document : vesk::xml::Record {
    std::string Ext;
    std::string Module;
    bool AlwaysWarning = false;

    void bind(vesk::xml::Binder& b) override;
};

// The lock-policy file, element `LockPolicy`; the entries of every such element
// are collected in file order.
struct lockPolicy : vesk::xml::Record {
    std::vector<document> DocumentInfos;

    void bind(vesk::xml::Binder& b) override;
};

}  // namespace vorn::config
