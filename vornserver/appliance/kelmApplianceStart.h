#pragma once
// The small appliance's own start: the state flags in the settings store, the
// data disk on its mount point (found and mounted, or a blank one partitioned,
// formatted and mounted by a background task that then reboots the machine),
// the shared and temporary folders, the change log, and the ready line on the
// screen. The server's start-up runs it in kelm_appliance_mode after the main
// screen is drawn and before the other services start.
//
// Flags in the settings store (every group of writes is flushed):
//   kelm_appliance_preparing_harddisk  true while a new disk is being prepared
//   kelm_appliance_storage_not_ready   true while it is, and when that failed
//   kelm_appliance_backup_restore_storage  emptied here; the device watcher sets it

#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "vesk/base/error.h"
#include "vornserver/appliance/kelmApplianceUSB.h"

namespace vorn {

// The device-name prefix of the appliance's disks.
inline constexpr const char* kelmApplianceDiskPrefix = "/dev/sd";

// The storage mount point of `servicePath`: everything up to, not including,
// the first "/" after its first character; the whole path when there is none.
// "/storage/teskora/T1" gives "/storage".
std::string storageMountPoint(const std::string& servicePath);

// Runs the appliance's start on the calling task. The background tasks it
// starts (the new-disk preparation) are handed to `tasks`; the caller stops
// and joins them when it ends. It makes the backup-device watcher (with
// `usb`'s options; the devices present now count as built-in) and returns it
// for the caller to run its detectDevicePlugs task; none when the start ends
// early because the found data disk did not mount.
std::shared_ptr<kelmApplianceUSB> initKelmAppliance(std::vector<std::jthread>& tasks,
                                                    kelmApplianceUSBOptions usb = {});

// The new-disk preparation: partitions and formats the first blank disk under
// `device`, mounts it on `mountpoint` and reboots. It reports through the
// flags, the screen and the log only. A stop request is honoured between its
// steps (tests stop it; nothing else does).
void initForNewHarddisk(std::stop_token stop, const std::string& device, const std::string& mountpoint);

// Empties the mount point for a fresh disk: removes the folder with
// everything in it (links removed as links, never followed) and makes it
// again (0766). Refused for "/", for anything that is not an absolute path,
// for a link, and for a folder that is a mount itself or holds one.
vesk::Error renewMountPoint(const std::string& mountpoint);

}  // namespace vorn
