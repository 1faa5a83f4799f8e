/*
 * Tells an administrator where the backed-up folders lie and copies nothing itself. The storage
 * path from the settings is used in two forms: with ServicePath cut off for the client's answer,
 * and in full for making missing folders on the server. No paths are filled in when the role check
 * fails, a backup is running or no storage is set.
 */
#include "vornserver/appliancebackup/trKelmApplianceRestore.h"

#include "vesk/files/files.h"
#include "vesk/props/props.h"
#include "vesk/util/path.h"
#include "vornserver/appliancebackup/applianceBackupText.h"
#include "vornserver/applianceusers/applianceUsers.h"
#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"

namespace vorn {

void trKelmApplianceRestore::setVars() {
    sessionbase::setVars();
    req = {&language};
    res.push_back(&restoreSharedPath);
    res.push_back(&restoreSharedLabel);
    res.push_back(&restorePrivatePath);
    res.push_back(&restorePrivateLabel);
    res.push_back(&totalSize);
}

bool trKelmApplianceRestore::process(session& s) {
    if (auto refusal = applianceRefusal(s, applianceRole::administrator)) {
        applianceAnswer(result, resultText, false, *refusal);
        return true;
    }
    if (common.kelmApplianceBackingup) {
        applianceAnswer(result, resultText, false, applianceBackupText::stillWorking);
        return true;
    }
    const std::string storage = common.props->StringEx(backupStorageKey, "");
    if (storage.empty()) {
        applianceAnswer(result, resultText, false, applianceBackupText::noRestoreStorage);
        return true;
    }
    const std::string& root = common.VornServerInfo.ServerInfo.ServicePath;
    // With ServicePath "/srv" and storage "/srv/usb1", substr(4) leaves "/usb1", so the client
    // gets "/usb1/.shared". A storage path that doesn't begin with the root is passed on
    // unchanged.
    const std::string rel = storage.starts_with(root) ? storage.substr(root.size()) : storage;
    restoreSharedPath.v = vesk::JoinPath(rel, ".shared");
    restorePrivatePath.v = vesk::JoinPath(rel, ".private");
    for (const char* folder : {".shared", ".private"}) {
        const std::string path = vesk::JoinPath(storage, folder);
        if (vesk::files::Exists(path)) continue;
        // A folder that can't be made is only logged: the loop goes on, and the request still
        // succeeds with both paths.
        if (vesk::Error err = vesk::files::MkdirAll(path, 0766)) {
            warnlog.Printf("Can't make the restore folder '%s'. %s", path, err.text());
        }
    }
    if (language.v == 1) {
        restoreSharedLabel.v = "Backup(Shared) - Kelm TORV";
        restorePrivateLabel.v = "Backup(Private) - Kelm TORV";
    } else {
        restoreSharedLabel.v = "백업(공유) - 켈름토르브";
        restorePrivateLabel.v = "백업(개인) - 켈름토르브";
    }
    totalSize.v = common.props->Int64Ex(backupStorageSizeKey, 0);
    applianceAnswer(result, resultText, true, applianceText::success);
    return true;
}

}  // namespace vorn
