/*
 * Brings up the appliance's storage at server start. initKelmAppliance derives the mount point
 * from the service path, and findDataDisk finds it mounted, mounts an unmounted disk, or starts
 * initForNewHarddisk on a background thread, which formats a disk, renews the mount folder, mounts
 * and reboots. Both sides report through the same two property flags and the screen. A found disk
 * that fails to mount ends the start before the change log is initialised.
 */
#include "vornserver/appliance/kelmApplianceStart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <fmt/printf.h>
#include <utility>

#include "vesk/base/io.h"
#include "vesk/command/command.h"
#include "vesk/files/files.h"
#include "vesk/process/process.h"
#include "vesk/props/props.h"
#include "vesk/util/path.h"
#include "vornserver/appliance/kelmApplianceLog.h"
#include "vornserver/appliance/lcdControl.h"
#include "vornserver/appliance/lcdDisplay.h"
#include "vornserver/core/common.h"
#include "vornserver/core/loggers.h"

namespace vorn {

namespace {

constexpr const char* preparingHarddisk = "kelm_appliance_preparing_harddisk";
constexpr const char* storageNotReady = "kelm_appliance_storage_not_ready";
constexpr const char* backupRestoreStorage = "kelm_appliance_backup_restore_storage";

// The two flags are set in one Change and read as a pair: (true, true) while a disk is prepared,
// (false, true) when there is no usable storage, (false, false) once it is mounted.
void setDiskFlags(bool preparing, bool notReady) {
    common.props->Change([&](vesk::props::Props::Changes& c) {
        c.SetBool(preparingHarddisk, preparing).SetBool(storageNotReady, notReady);
    });
}

void clearBackupRestoreStorage() {
    common.props->Change([](vesk::props::Props::Changes& c) { c.SetString(backupRestoreStorage, ""); });
}

// A folder of the appliance's storage; a failure is logged and the start goes on.
void makeStorageFolder(const std::string& folder) {
    if (vesk::Error err = vesk::files::MkdirAll(folder, 0766)) {
        errlog.Printf(
            "Can't create the folder '%s'. %s. You should create the storage path '%s' manually and set current user "
            "has permission of it if you test the Kelm Appliance in the desktop machine.",
            folder, err.text(), common.VornServerInfo.ServerInfo.ServicePath);
    }
}

// Where a data disk can be mounted: an absolute folder other than the root.
// An empty service path leaves none, and "/" would put the disk over the system.
bool usableMountPoint(const std::string& mountpoint) { return mountpoint.starts_with("/") && mountpoint != "/"; }

// Adds the preparation to the caller's threads. std::jthread passes its stop token as the first
// argument, and the mount point is captured by value because the thread can outlive the caller's
// string. An exception leaving the thread function would call std::terminate, hence the catch.
void startNewHarddiskTask(std::vector<std::jthread>& tasks, const std::string& mountpoint) {
    if (common.ldisp) common.ldisp->showStatusBlink("Formatting Disk...", lcdRed);
    tasks.emplace_back([mountpoint](std::stop_token stop) {
        // The task's failure ends the task, never the server.
        try {
            initForNewHarddisk(stop, kelmApplianceDiskPrefix, mountpoint);
        } catch (const std::exception& e) {
            criticallog.Printf("The preparation of a new hard disk has been stopped by an error. %s", e.what());
        }
    });
}

// Decides how the start goes on: failedMount ends it at once, noMountPoint skips the shared
// folder, ready and preparing take the full path. The value is also ready when imaging is enabled
// and no disk is looked for.
enum class diskStep { ready, preparing, failedMount, noMountPoint };

// Step 3 of the start: the data disk on its mount point, or the new-disk task.
diskStep findDataDisk(std::vector<std::jthread>& tasks, const std::string& mountpoint) {
    if (!usableMountPoint(mountpoint)) {
        errlog.Printf("The storage mount point '%s' of the service path '%s' can't hold a data disk", mountpoint,
                      common.VornServerInfo.ServerInfo.ServicePath);
        setDiskFlags(false, true);
        showOnScreen("Storage is not ready!", lcdRed);
        return diskStep::noMountPoint;
    }
    if (vesk::command::IsMounted(kelmApplianceDiskPrefix, mountpoint)) {
        common.props->SetBool(storageNotReady, false).Flush();
        return diskStep::ready;
    }
    warnlog.Printf("Detected the mountpoint '%s' doesn't mounted, so we try to find the unmounted disk", mountpoint);
    const std::vector<std::string> disks = vesk::command::FindUnmountedHarddisk();
    if (disks.empty()) {
        infolog.Println("We can't find the unmounted disk, so we try to formatting a new disk if it possible");
        startNewHarddiskTask(tasks, mountpoint);
        return diskStep::preparing;
    }
    infolog.Println("Found the unmounted disks as follow");
    for (const std::string& disk : disks) infolog.Printf("\t%s seems an unmounted disk", disk);
    infolog.Printf("Now we try to mount the disk '%s'", disks.front());
    // Only the first disk found is tried. Success needs no flag change, since initKelmAppliance
    // cleared both before this step.
    if (!vesk::command::MountDevice(disks.front(), mountpoint).err) return diskStep::ready;
    // The disk holds data that did not mount: the preparation formats only a
    // blank disk, so it is never what gets formatted.
    startNewHarddiskTask(tasks, mountpoint);
    return diskStep::failedMount;
}

}  // namespace

// The search starts at index 1 to skip the leading slash, so "/data/vorn" gives "/data" and
// "/data" gives itself. "/" and the relative "data/vorn" give "/" and "data", which
// usableMountPoint rejects.
std::string storageMountPoint(const std::string& servicePath) {
    if (servicePath.empty()) return "";
    const size_t slash = servicePath.find('/', 1);
    return slash == std::string::npos ? servicePath : servicePath.substr(0, slash);
}

// Returns the USB watcher, or null when a found disk did not mount. The caller has to keep `tasks`
// alive while a disk is prepared: destroying a std::jthread requests a stop and waits for the
// thread.
std::shared_ptr<kelmApplianceUSB> initKelmAppliance(std::vector<std::jthread>& tasks, kelmApplianceUSBOptions usb) {
    const auto& info = common.VornServerInfo;
    const std::string& servicePath = info.ServerInfo.ServicePath;
    common.props->Change([](vesk::props::Props::Changes& c) {
        c.SetBool(preparingHarddisk, false).SetBool(storageNotReady, false).SetString(backupRestoreStorage, "");
    });
    const std::string mountpoint = storageMountPoint(servicePath);
    diskStep step = diskStep::ready;
    if (!info.Imaging.Enable) step = findDataDisk(tasks, mountpoint);
    if (step == diskStep::failedMount) return nullptr;

    clearBackupRestoreStorage();
    // Without a storage to mount, the shared folder would land on the system disk
    // (or, for an empty service path, in the working folder).
    if (step != diskStep::noMountPoint && servicePath.starts_with("/")) {
        makeStorageFolder(vesk::JoinPath(servicePath, common.kelmApplianceSharedFolder));
    }
    makeStorageFolder(info.ServersideEncryption.TempPath);
    kelmApplianceLoggingInit();
    auto watcher = newKelmApplianceUSB(std::move(usb));

    if (step == diskStep::noMountPoint) return watcher;  // "Storage is not ready!" stays on the screen
    if (info.Imaging.Enable) {
        showOnScreen("Waiting a someone login", lcdMagenta);
    } else {
        showOnScreen("Ready to service.", lcdGreen);
    }
    return watcher;
}

// The stop token is looked at only between steps, so a step already running, such as formatting,
// is finished first.
void initForNewHarddisk(std::stop_token stop, const std::string& device, const std::string& mountpoint) {
    setDiskFlags(true, true);
    infolog.Println("New hard disk detected. Try to partitioning and formatting it");
    if (stop.stop_requested()) return;
    vesk::Result<std::string> partition = vesk::command::MakeHarddiskReady(device, mountpoint);
    if (!partition.ok()) {
        setDiskFlags(false, true);
        showOnScreen("Storage is not ready!", lcdRed);
        warnlog.Printf("Partitioning and formatting has been failed for the new hard disk. %s", partition.err.text());
        return;
    }
    infolog.Printf("The new device %s has been created a partition and formatted", partition.value);
    if (stop.stop_requested()) return;
    vesk::Error err = renewMountPoint(mountpoint);
    // Mounting is tried only on a renewed folder; a refusal by renewMountPoint and a failed mount
    // end in the same branch below.
    if (!err) err = vesk::command::MountDevice(partition.value, mountpoint).err;
    if (err) {
        setDiskFlags(false, true);
        showOnScreen("New disk couldn't ready!", lcdRed);
        errlog.Printf("Mount the new hard disk has been failed. %s", err.text());
        return;
    }
    if (common.ldisp) common.ldisp->stopStatusBlink();
    showOnScreen("Rebooting...", lcdBlue);
    infolog.Printf("The new device %s has been mounted as %s", partition.value, mountpoint);
    setDiskFlags(false, false);
    // Has to follow the mount: with the service path "/data/vorn" and the mount point "/data", the
    // folder is then made on the new disk and not underneath it.
    makeStorageFolder(common.VornServerInfo.ServerInfo.ServicePath);
    if (stop.stop_requested()) return;
    auto rebooted = vesk::process::run(vesk::process::Command{"reboot", {}});
    if (!rebooted.ok()) errlog.Printf("Can't reboot the system. %s", rebooted.err.text());
}

// Replaces the mount point by a newly made folder. The checks come before the removal, which must
// not reach into a disk mounted at or below the folder.
vesk::Error renewMountPoint(const std::string& mountpoint) {
    auto refuse = [&](const std::string& why) {
        return vesk::fail(fmt::sprintf("Can't renew the mount point '%s': %s", mountpoint, why));
    };
    if (!usableMountPoint(mountpoint)) return refuse("it is no folder below the root");
    struct stat st;
    // lstat looks at the path itself, so a symbolic link is seen as a link and not as its target.
    // A missing path (ENOENT) is no failure, it only needs creating.
    if (::lstat(mountpoint.c_str(), &st) != 0) {
        if (errno != ENOENT) return refuse(vesk::io::ErrnoText(errno));
    } else {
        if (S_ISLNK(st.st_mode)) return refuse("it is a symbolic link");
        for (const std::string& point : vesk::command::MountPoints()) {
            // The added slash keeps siblings apart: for "/data", a mount at "/data/usb" refuses
            // the renewal, while one at "/data2" does not.
            if (point == mountpoint || point.starts_with(mountpoint + "/")) {
                return refuse(fmt::sprintf("'%s' is mounted there", point));
            }
        }
        if (!S_ISDIR(st.st_mode)) return refuse("it is no folder");
        if (vesk::Error err = vesk::files::RemoveDirectory(mountpoint)) return err;
    }
    return vesk::files::MkdirAll(mountpoint, 0766);
}

}  // namespace vorn
