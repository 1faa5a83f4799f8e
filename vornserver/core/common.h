#pragma once
// The process-wide record `common`: the decoded configuration and the objects
// start-up makes from it. Start-up writes it on its own thread before any other
// task runs; afterwards the configuration is read without a lock, and only the
// fields marked below change at run time, each under its own rule.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vesk/base/clock.h"
#include "vesk/container/encrypt_file.h"
#include "vesk/database/xsql.h"
#include "vesk/props/props.h"
#include "vesk/statistic/statistic.h"
#include "vornserver/core/config.h"

namespace vorn {

// Objects of later subsystems, held by pointer so that a change to one of them
// never recompiles every file that reads `common`.
class wardlynApplianceHub;
class fileSearch;
class lcddisp;
class lcdControl;
class noentry;
namespace aqspace {
class AQSpace;
}

// A text that one task may replace while others read it.
class sharedText {
public:
    std::string get() const {
        std::lock_guard lock(sync_);
        return text_;
    }
    void set(std::string text) {
        std::lock_guard lock(sync_);
        text_ = std::move(text);
    }

private:
    mutable std::mutex sync_;
    std::string text_;
};

// An instant access of secure mode: the file handle bound to it (0: unbound)
// and when it was asked for.
struct instantAccess {
    int64_t handle = 0;
    vesk::Clock::time_point created;
};

// The most users whose failed collector login is remembered.
inline constexpr size_t loginFailsLimit = 4096;

struct commonRecord {
    config::vornServer VornServerInfo;
    config::lockPolicy LockPolicyInfo;
    std::string dbConnString;
    std::string clientVersion;  // lowest accepted client version
    std::string configPath;
    std::shared_ptr<wardlynApplianceHub> applianceHub;
    std::string kelmApplianceSharedFolder;
    std::string buildstamp;  // the build's UTC time and source revision, as -version prints them
    std::string githash;
    sharedText fileEncryptKey;  // set by the appliance administrator's login in kelm_appliance_mode
    // The container over the configured cipher; replaced as a whole by logins
    // while server-side encryption is on, null before the first of them.
    std::atomic<std::shared_ptr<const vesk::EncryptFile>> encryptFile;
    std::shared_ptr<fileSearch> search;
    int64_t sessionIDSeed = 0;  // under commonSync
    int64_t seedUID = 0;        // under commonSync
    // Guards sessionIDSeed and seedUID only; held for a few steps, never while
    // another lock is taken.
    std::mutex commonSync;
    std::shared_ptr<noentry> noenrty;
    std::shared_ptr<lcdControl> lcdcon;  // null: no LCD
    std::shared_ptr<lcddisp> ldisp;
    std::shared_ptr<aqspace::AQSpace> aqspace;
    std::shared_ptr<vesk::statistic::Statistic> stat;
    // The collector login's last failed token per user, both as SHA-256
    // digests, only for users that have collector tokens, and at most
    // loginFailsLimit of them: what callers send before a login cannot grow it.
    std::map<std::string, std::string> loginFails;
    std::mutex loginFailsSync;  // guards loginFails; taken alone
    vesk::xsql::DB db;          // the one shared pool
    std::shared_ptr<vesk::props::Props> props;
    std::atomic<bool> kelmApplianceBackingup{false};
    std::atomic<bool> kelmApplianceBackupLastResult{false};
    sharedText kelmApplianceBackupLastError;
    std::map<uint32_t, std::string> surveillancePrograms;  // StringHash of the upper-case name -> name
    std::set<std::string> basicTRs;   // codes the edition mode always accepts
    std::set<std::string> wendalTRs;  // the edition mode's own codes
    std::vector<std::string> xattrNamespaces;
    // The instant-access registry: "<process hash>:<physical path>" -> its
    // registration, and the handles bound to one. Both under
    // syncInstantAccessMode, which is taken alone.
    std::map<std::string, instantAccess> instantAccessModeProcesses;
    std::set<int64_t> instantAccessModeHandles;
    std::mutex syncInstantAccessMode;
};

extern commonRecord common;

// Names of the statistics counters registered by initCommon.
namespace statNames {
inline constexpr const char* ConnectsOfClient = "Connects of Client";
inline constexpr const char* ClientSessions = "Client Sessions";
inline constexpr const char* WebSessions = "Web Sessions";
inline constexpr const char* FolderSizeThreads = "Threads for scrutinizing a folder size";
inline constexpr const char* OpenFiles = "Open Files";
inline constexpr const char* ReadAFile = "Read a file";
inline constexpr const char* WriteAFile = "Write a file";
inline constexpr const char* CreateAFile = "Create a file";
inline constexpr const char* DeleteAFile = "Delete a file";
inline constexpr const char* LockAFile = "Lock a file";
inline constexpr const char* UnlockTheFile = "Unlock the file";
inline constexpr const char* CollectAFile = "Collect a file";
inline constexpr const char* ClientAddressList = "Client Address List";
inline constexpr const char* OpenFileList = "Open File List";
}  // namespace statNames

// The shared defaults, first of all at start-up: lowest client version,
// statistics counters, the edition mode's transaction sets, extended-attribute
// name spaces.
void initCommon();

// In secure mode: the surveillance programs from the administration's table,
// keyed by StringHash of the upper-case image name. A query failure is raised
// through checkErr.
void loadSurveillancePrograms();

}  // namespace vorn
