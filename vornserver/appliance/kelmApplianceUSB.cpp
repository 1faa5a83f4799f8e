/*
 * Mounts USB disks that appear in the device folder, records the latest one as the backup device
 * and cleans up when it is pulled. A task started by start() polls in detectDevicePlugs; each poll
 * compares the folder with `builtinDevices` and `devices`, then hands new entries to addNewDevice
 * and vanished ones to removeDevice. Both methods keep `devices`, the settings store, the clients
 * and the screen in step. No lock guards the tables, so once the task runs nothing else may touch
 * them.
 */
#include "vornserver/appliance/kelmApplianceUSB.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "vesk/base/clock.h"
#include "vesk/command/command.h"
#include "vesk/files/files.h"
#include "vesk/props/props.h"
#include "vesk/util/path.h"
#include "vornserver/appliance/diskNames.h"
#include "vornserver/appliance/lcdDisplay.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/notify/appliancePush.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;

constexpr auto pollInterval = 300ms;
// A device another mounter had: its unmount is given this long to settle.
constexpr auto remountPause = 1s;

constexpr const char* resetMarker = "Reset Teskora Torv";

}  // namespace

std::string kelmApplianceUSB::mountPointOf(const std::string& name) {
    const std::string root = vesk::CleanPath(common.VornServerInfo.ServerInfo.ServicePath);
    // With the service path "/storage/teskora/T1" and the entry "sdb1" this gives
    // "/storage/teskora/T1/.backup_restore/usb_sdb1".
    return vesk::JoinPath(vesk::JoinPath(root, ".backup_restore"), "usb_" + name);
}

std::string kelmApplianceUSB::diskNameOf(const std::string& name) {
    // The cast matters: isdigit is undefined for a negative char.
    if (!name.empty() && std::isdigit(static_cast<unsigned char>(name.back()))) return name.substr(0, name.size() - 1);
    return name;
}

kelmApplianceUSB::kelmApplianceUSB(kelmApplianceUSBOptions options) : options_(std::move(options)) {
    auto names = vesk::files::ReadNames(options_.dev);
    checkErr(names.err);
    for (const std::string& name : names.value) {
        // Partitions are kept beside their disks because a poll looks up the exact entry name, not
        // the disk.
        if (isDiskName(name)) builtinDevices.insert(name);
    }
}

kelmApplianceUSB::~kelmApplianceUSB() { stop(); }

void kelmApplianceUSB::start() {
    // The token is taken before the thread begins, so the task never reads stop_. An earlier task
    // must have been joined first: assigning over a joinable std::thread terminates the program.
    task_ = std::thread([this, stop = stop_.get_token()] { detectDevicePlugs(stop); });
}

void kelmApplianceUSB::stop() {
    // A stop request cannot be taken back, so a watcher that was stopped does not poll again when
    // started anew. The joinable check lets the destructor repeat the call after an explicit stop.
    stop_.request_stop();
    if (task_.joinable()) task_.join();
}

void kelmApplianceUSB::detectDevicePlugs(std::stop_token stop) {
    while (!stop.stop_requested()) {
        // A failure ends this poll only: the appliance keeps watching its ports.
        try {
            detectDevicePlugsOnce();
        } catch (const std::exception& e) {
            criticallog.Printf("The backup device watcher failed. %s", e.what());
        }
        if (!vesk::Clock::current().sleepFor(pollInterval, stop)) break;
    }
}

void kelmApplianceUSB::detectDevicePlugsOnce() {
    // Collected first and detached later, because removeDevice erases from `devices` and would
    // invalidate the iterator of this loop.
    std::vector<std::string> gone;
    for (const auto& [name, mountPoint] : devices) {
        if (!vesk::files::Exists(vesk::JoinPath(options_.dev, name))) gone.push_back(name);
    }
    auto names = vesk::files::ReadNames(options_.dev);
    if (names.err) {
        // Nothing is judged plugged or pulled from a folder that cannot be read.
        errlog.Printf("Can't list the devices in '%s'. %s", options_.dev, names.err.text());
        return;
    }
    // By disk: a later partition of the same disk replaces an earlier one, so a
    // partitioned disk gives its last partition and a bare disk itself.
    std::map<std::string, std::string> candidates;
    for (const std::string& name : names.value) {
        if (!isDiskName(name) || builtinDevices.contains(name)) continue;
        const std::string disk = diskNameOf(name);
        if (!devices.contains(disk)) candidates[disk] = name;
    }
    for (const auto& [disk, name] : candidates) {
        if (!addNewDevice(name)) {
            errlog.Printf("The device %s has been detected its newly plugin, but failed to attach it", name);
        }
    }
    for (const std::string& name : gone) {
        if (!removeDevice(name)) {
            errlog.Printf("The device %s has been detected its unplugged, but failed to detach it", name);
        }
    }
}

bool kelmApplianceUSB::addNewDevice(const std::string& name) {
    const std::string mountPoint = mountPointOf(name);
    const std::string device = vesk::JoinPath(options_.dev, name);
    // Clients can make links in the storage: a link on the way to the mount
    // point would have the stick mounted (and written) wherever it leads.
    struct stat st {};
    // lstat does not follow links, so a link in the last place is seen as one and refused. A mount
    // point that does not exist yet passes.
    if (!vesk::ConfineFullPath(common.VornServerInfo.ServerInfo.ServicePath, mountPoint).ok() ||
        (::lstat(mountPoint.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))) {
        errlog.Printf("Failed to mount a device '%s'. %s", name, "Its mount point '" + mountPoint + "' is no folder");
        return false;
    }
    // Entered before the mount is tried, so the failure paths below have to erase it again for the
    // next poll to start afresh.
    devices[name] = mountPoint;

    const vesk::command::MountedInfo mounted = vesk::command::GetMountedInfo(device);
    if (mounted.found && !mounted.err) {
        // An attached partition also ends here on later polls: it is kept as "sdb1" while the poll
        // looks up its disk "sdb", so it is handed in again. Returning now avoids a second mount,
        // broadcast and screen line.
        if (mounted.mountPoint == mountPoint) return true;
        (void)vesk::command::UnmountDevice(mounted.mountPoint);
        vesk::Clock::current().sleepFor(remountPause);
    }
    auto type = vesk::command::MountDevice(device, mountPoint, vesk::command::RemovableMountOptions);
    if (type.err) {
        errlog.Printf("Failed to mount a device '%s'. %s", name, type.err.text());
        devices.erase(name);
        return false;
    }
    const long long total = vesk::command::GetMountedInfo(device).total;
    infolog.Printf("Mounted the device '%s' to '%s' as %s", name, mountPoint, type.value.text);

    // What cannot be looked at or recorded is given up for now and met again next poll.
    auto giveUp = [&](const std::string& why) {
        errlog.Printf("Can't use the device '%s' mounted at '%s'. %s", name, mountPoint, why);
        (void)vesk::command::UnmountDevice(mountPoint);
        devices.erase(name);
        return false;
    };
    auto entries = vesk::files::ReadNamesNoFollow(mountPoint);
    if (entries.err) return giveUp(entries.err.text());
    if (std::find(entries.value.begin(), entries.value.end(), resetMarker) != entries.value.end()) {
        infolog.Printf("Detected the file '%s'. Start the factory resetting...", resetMarker);
        kelmAppliancePushBroadcast("kelm_appliance_reset");
        if (options_.factoryReset) options_.factoryReset();
        // Returns before the settings are written, so a reset device is not recorded as backup
        // storage. It stays mounted and in the table.
        return true;
    }
    // A store that raises must not leave a mounted device that no setting points to, so the
    // exception is turned into a detach.
    try {
        common.props->SetString(backupStorageKey, mountPoint).SetInt64(backupStorageSizeKey, total).Flush();
    } catch (const std::exception& e) {
        return giveUp(e.what());
    }
    kelmAppliancePushBroadcast("kelm_appliance_backup_restore_enabled");
    showOnScreen("Backup device is ready", lcdCyan);
    return true;
}

bool kelmApplianceUSB::removeDevice(const std::string& name) {
    auto found = devices.find(name);
    if (found == devices.end()) return false;
    // A copy, since the table entry is erased before the path is used for the last time.
    const std::string mountPoint = found->second;
    const std::string backupStorage = common.props->StringEx(backupStorageKey, "");
    tracelog.Printf("backupStorage=%s, mountName=%s", backupStorage, mountPoint);
    // A later device overwrites the record: after sdb1 and then sdc1 it names usb_sdc1, and
    // pulling sdb1 leaves it as it is.
    if (backupStorage == mountPoint) {
        common.props->SetString(backupStorageKey, "").Flush();
        kelmAppliancePushBroadcast("kelm_appliance_backup_restore_disabled");
        showOnScreen("Backup device released", lcdCyan);
    }
    vesk::Error err = vesk::command::UnmountDevice(mountPoint);
    // Erased even when the unmount failed: the device is gone, and the failure is only reported,
    // not tried again.
    devices.erase(found);
    if (err) {
        errlog.Printf("Failed to unmount a device '%s', %s", name, err.text());
        return false;
    }
    // Only an empty folder goes: a stick still mounted there keeps it.
    (void)::rmdir(mountPoint.c_str());
    infolog.Printf("Unmounted the device '%s' from '%s'", name, mountPoint);
    return true;
}

std::shared_ptr<kelmApplianceUSB> newKelmApplianceUSB(kelmApplianceUSBOptions options) {
    return std::make_shared<kelmApplianceUSB>(std::move(options));
}

}  // namespace vorn
