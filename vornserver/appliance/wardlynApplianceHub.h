#pragma once
// The USB storage hub of the web-protection appliance (wardlyn_appliance_mode):
// every partition plugged into the appliance is mounted at a folder of its own
// directly below the storage root ("zizadezedo_<device>") and reported to the
// push server; the appliance's own disks, recorded in builtin_storages at the
// mode's first start, are never touched.
//
// A poller task looks at the device folder every 300 ms (on vesk::Clock):
// partitions that appeared are mounted, mounted ones whose device has gone are
// unmounted; a failed mount or unmount is logged and tried again in the next
// pass. Each mount and unmount is reported on a task of its own, so reports
// may reach the push server in any order. Nothing on these tasks ends the
// process: a failure is logged and the next pass goes on.
//
// A link standing at a mount folder's name is never mounted over.
//
// Lock order: syncDevices is taken alone (the mount programs run under it).

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "vesk/command/command.h"
#include "vesk/database/xsql.h"

namespace vorn {

// Where the hub looks for devices: the device folder, whose entries beginning
// with "sd" are disks and partitions, and the folder of label links.
struct wardlynHubPaths {
    std::string dev = "/dev";
    std::string byLabel = "/dev/disk/by-label";
};

// The mount folder's name of a device: "zizadezedo_" and the device name.
std::string wardlynMountFolderName(const std::string& device);

class wardlynApplianceHub {
public:
    // An empty hub over the database and the storage root; nothing loaded,
    // no poller yet.
    wardlynApplianceHub(vesk::xsql::DB db, std::string servicePath, wardlynHubPaths paths = {});
    // Ends the poller when it still runs (without the release's wait).
    ~wardlynApplianceHub();
    wardlynApplianceHub(const wardlynApplianceHub&) = delete;
    wardlynApplianceHub& operator=(const wardlynApplianceHub&) = delete;

    // The appliance's own devices into `devices`: read from builtin_storages,
    // or, at the mode's first start (no row), written there first: the marker
    // "tavik" and every "sd" entry of the device folder. A failing query,
    // insert or listing is raised through checkErr (start-up ends).
    void loadDevices();

    // Starts the poller (detectDevicePlugs) as a task of its own.
    void start();
    // Asks the poller to stop and waits, looking every 500 ms, until it has
    // ended its pass; the partitions stay mounted.
    void release();

    // The poller: passes until stopRequested, 300 ms apart; sets stopped at the end.
    void detectDevicePlugs(std::stop_token stop);
    // One pass of the poller, callable alone.
    void detectDevicePlugsOnce();

    // Mounts the partition /dev/<name> at its folder and reports it; false
    // (nothing changed) when the mount fails.
    bool addNewDevice(const std::string& name);
    // Unmounts the folder of a mounted partition and reports it; false when
    // the name is not mounted here or the unmount fails (the entry stays).
    bool removeDevice(const std::string& name);
    // Posts the mount or unmount report, with the partition's label looked up
    // now; a failed post is one error line.
    void pushReport(const std::string& name, const std::string& folderName, bool mounted) const;

    // {"devices":[{"label":..,"path":<folder name>},...]} and a newline, one
    // entry per mounted partition.
    std::string newDevices();
    // The label of a device (the part of `name` after its last "/"): the
    // label link whose target ends in that name, else "".
    std::string mountLabel(const std::string& name) const;
    // The total and used bytes of the file system that holds `path` (df);
    // zeros when df gives nothing usable.
    static vesk::command::DiskSizes mountpointSize(const std::string& path);
    // The same for the folder open on `folderFd`, measured where it is held.
    static vesk::command::DiskSizes mountpointSize(int folderFd);

    // Device name -> mount folder name; "" marks a built-in device. Written
    // only by loadDevices and the poller, under syncDevices.
    std::map<std::string, std::string> devices;
    std::mutex syncDevices;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> stopped{false};

private:
    vesk::xsql::DB db_;
    std::string servicePath_;
    wardlynHubPaths paths_;
    std::stop_source stopSource_;
    std::thread poller_;
};

// The hub of the running server: made over common's database and storage
// root, its built-in devices loaded and its poller started.
std::shared_ptr<wardlynApplianceHub> createWardlynApplianceHub(const wardlynHubPaths& paths = {});

}  // namespace vorn
