#pragma once
// The small appliance's backup-device watcher (kelm_appliance_mode): a USB
// disk or stick plugged in after the start is mounted at
// <service_path>/.backup_restore/usb_<entry> (options "nosuid,nodev,noexec")
// and becomes the backup and restore device: its mount point and size (1K
// blocks, as df counts them) go into the settings store, a broadcast tells the
// clients and the screen says so. A pulled device is unmounted and, when it
// was the backup device, the record is cleared. A device whose root holds an
// entry "Reset Teskora Torv" is no backup device: it starts the factory reset.
//
// Start-up makes the watcher and starts its task, two calls:
//
//     auto usb = newKelmApplianceUSB({.factoryReset = [] { globalFactoryReset(); }});
//     usb->start();
//     ...
//     usb->stop();  // or let the last owner go: the destructor stops it too
//
// The task polls every 300 ms (on vesk::Clock) and never dies: a failing
// device listing, an unreadable device root, a failing reset or store is
// logged, the device left detached (unmounted) and tried again next poll.
//
// Only the polling task uses the object once it runs; tests drive one poll
// at a time with detectDevicePlugsOnce instead of start.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

namespace vorn {

// The settings the watcher keeps: the backup device's mount point ("" when
// there is none) and its size in 1K blocks.
inline constexpr const char* backupStorageKey = "kelm_appliance_backup_restore_storage";
inline constexpr const char* backupStorageSizeKey = "kelm_appliance_backup_restore_storage_size";

struct kelmApplianceUSBOptions {
    std::string dev = "/dev";  // the device folder; disks and partitions are its entries beginning with "sd"
    // The factory reset a reset device starts, on the polling task; none: nothing is reset.
    std::function<void()> factoryReset;
};

class kelmApplianceUSB {
public:
    // Reads the device folder into builtinDevices; a failure is raised through checkErr.
    explicit kelmApplianceUSB(kelmApplianceUSBOptions options);
    ~kelmApplianceUSB();  // stop()
    kelmApplianceUSB(const kelmApplianceUSB&) = delete;
    kelmApplianceUSB& operator=(const kelmApplianceUSB&) = delete;

    // Starts detectDevicePlugs on a task of its own.
    void start();
    // Ends the task after its poll under way and waits for it; devices stay mounted.
    void stop();

    // The polling task's body: a poll, then 300 ms, until a stop is asked.
    void detectDevicePlugs(std::stop_token stop);
    // One poll: attaches new devices and detaches gone ones.
    void detectDevicePlugsOnce();

    // Attaches /dev/<name>: true when it is attached now (or was already, or
    // it was a reset device), false when it failed (it stays detached).
    bool addNewDevice(const std::string& name);
    // Detaches a device of the table: true when it was unmounted.
    bool removeDevice(const std::string& name);

    // <service_path>/.backup_restore/usb_<name>.
    static std::string mountPointOf(const std::string& name);
    // The entry name less one trailing digit ("sdb1" -> "sdb", "sdb" -> "sdb").
    static std::string diskNameOf(const std::string& name);

    std::set<std::string> builtinDevices;        // "sd" entries there at the start: never attached
    std::map<std::string, std::string> devices;  // attached entry name -> mount point

private:
    kelmApplianceUSBOptions options_;
    std::stop_source stop_;
    std::thread task_;
};

// The watcher of the running server, with its built-in devices read.
std::shared_ptr<kelmApplianceUSB> newKelmApplianceUSB(kelmApplianceUSBOptions options = {});

}  // namespace vorn
