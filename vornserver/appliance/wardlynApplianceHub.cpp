/*
 * Keeps plugged-in partitions mounted below the storage root and reports each change. `devices` is
 * the shared state that decides what happens: a partition name not in it is new, an empty folder
 * marks a built-in device that is left alone, and a folder name means mounted. loadDevices fills
 * in the built-in names before the poller starts. Each pass then compares the map with the device
 * folder and calls addNewDevice and removeDevice, which change the map only after the mount or
 * unmount has succeeded. newDevices turns the same map into JSON.
 */
#include "vornserver/appliance/wardlynApplianceHub.h"

#include <sys/stat.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vesk/base/clock.h"
#include "vesk/files/files.h"
#include "vesk/json/json.h"
#include "vesk/util/path.h"
#include "vornserver/appliance/diskNames.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"
#include "vornserver/core/loggers.h"
#include "vornserver/notify/appliancePush.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;

constexpr auto passInterval = 300ms;
constexpr auto releaseInterval = 500ms;

// The marker of a first start that has run: the table is never empty again,
// even on an appliance without any "sd" device of its own.
constexpr const char* builtinMarker = "tavik";

std::string lastElement(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The label link in `byLabel` whose target ends in `device`, else "".
std::string labelOf(const std::string& byLabel, const std::string& device) {
    // Only last elements are compared, so a link target such as "../../sdb1" matches the device
    // "sdb1".
    const std::string name = lastElement(device);
    auto entries = vesk::files::ReadNames(byLabel);
    if (entries.err) return "";
    for (const std::string& entry : entries.value) {
        std::error_code ec;
        const std::filesystem::path target = std::filesystem::read_symlink(vesk::JoinPath(byLabel, entry), ec);
        // An entry that is no link sets ec and is passed over; the first matching link wins.
        if (!ec && lastElement(target.string()) == name) return entry;
    }
    return "";
}

void postReport(const std::string& byLabel, const std::string& name, const std::string& folderName, bool mounted) {
    wardlynAppliancePushReport(mounted ? "mount" : "unmount", labelOf(byLabel, name), folderName);
}

// The report goes off the poller's task: a slow push server never holds up
// the next pass.
void startReport(const std::string& byLabel, const std::string& name, const std::string& folderName, bool mounted) {
    // The lambda copies its strings and postReport uses no hub member, so the detached task may
    // outlive the hub.
    std::thread([=] { postReport(byLabel, name, folderName, mounted); }).detach();
}

}  // namespace

std::string wardlynMountFolderName(const std::string& device) { return "zizadezedo_" + device; }

wardlynApplianceHub::wardlynApplianceHub(vesk::xsql::DB db, std::string servicePath, wardlynHubPaths paths)
    : db_(std::move(db)), servicePath_(std::move(servicePath)), paths_(std::move(paths)) {}

wardlynApplianceHub::~wardlynApplianceHub() {
    // The flag is set before the wake-up, or the woken poller could still read false and begin
    // another pass. The join is needed because destroying a joinable std::thread ends the process.
    stopRequested = true;
    stopSource_.request_stop();
    if (poller_.joinable()) poller_.join();
}

void wardlynApplianceHub::loadDevices() {
    std::lock_guard lock(syncDevices);
    auto [count, err] = db_.QueryCol("select count(*) from builtin_storages");
    checkErr(err);
    if (count.Int64At(0) > 0) {
        auto [rows, readErr] = db_.Query("select name from builtin_storages");
        checkErr(readErr);
        while (rows.Next()) devices[rows.StringAt(0)] = "";
        return;
    }
    // With this row in the table, later starts take the branch above and do not record sticks
    // plugged in by then as built-in.
    checkErr(db_.Exec("insert into builtin_storages(name) values(?)", builtinMarker).err);
    devices[builtinMarker] = "";
    auto names = vesk::files::ReadNames(paths_.dev);
    checkErr(names.err);
    for (const std::string& name : names.value) {
        if (!isDiskName(name)) continue;
        checkErr(db_.Exec("insert into builtin_storages(name) values(?)", name).err);
        devices[name] = "";
    }
}

void wardlynApplianceHub::start() {
    poller_ = std::thread([this, stop = stopSource_.get_token()] { detectDevicePlugs(stop); });
}

void wardlynApplianceHub::release() {
    stopRequested = true;
    stopSource_.request_stop();
    // Without a poller nothing would set `stopped`, and the wait below would not end.
    if (!poller_.joinable()) return;  // never started, or released already
    while (!stopped) vesk::Clock::current().sleepFor(releaseInterval);
    if (poller_.joinable()) poller_.join();
}

void wardlynApplianceHub::detectDevicePlugs(std::stop_token stop) {
    while (!stopRequested) {
        // A failure ends this pass only: the appliance keeps publishing sticks.
        try {
            detectDevicePlugsOnce();
        } catch (const std::exception& e) {
            criticallog.Printf("The USB device poller failed. %s", e.what());
        }
        if (stopRequested) break;
        vesk::Clock::current().sleepFor(passInterval, stop);
    }
    // release sleeps until this is set, so a new way out of the loop must pass here too.
    stopped = true;
}

void wardlynApplianceHub::detectDevicePlugsOnce() {
    auto listed = vesk::files::ReadNames(paths_.dev);
    if (listed.err) {
        // Nothing is judged gone or new from a folder that cannot be read.
        errlog.Printf("Can't list the devices in '%s'. %s", paths_.dev, listed.err.text());
        return;
    }
    // The names are only collected under the lock: addNewDevice and removeDevice take the same
    // mutex, which is not recursive.
    std::vector<std::string> gone, plugged;
    {
        std::lock_guard lock(syncDevices);
        for (const auto& [name, folder] : devices) {
            struct stat st {};
            // Only entries with a folder are tested, so a built-in device that vanishes stays in
            // the map and is not taken for new when it returns.
            if (!folder.empty() && ::stat(vesk::JoinPath(paths_.dev, name).c_str(), &st) != 0) gone.push_back(name);
        }
        for (const std::string& name : listed.value) {
            if (isPartitionName(name) && !devices.contains(name)) plugged.push_back(name);
        }
    }
    for (const std::string& name : plugged) {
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

// The name is not looked up in `devices` here: callers must pass one that is not in it, as the
// poller does, or a built-in mark would be overwritten. For "sdb1" and a storage root "/srv" the
// folder is "/srv/zizadezedo_sdb1".
bool wardlynApplianceHub::addNewDevice(const std::string& name) {
    std::lock_guard lock(syncDevices);
    const std::string device = vesk::JoinPath(paths_.dev, name);
    const std::string folderName = wardlynMountFolderName(name);
    const std::string folder = servicePath_ + "/" + folderName;
    // Clients may make links in the storage: a link standing at the folder's
    // name would have the stick mounted over the folder it names.
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and not report a link.
    if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        errlog.Printf("The mount folder '%s' is a symbolic link", folder);
        return false;
    }
    auto mounted = vesk::command::MountDevice(device, folder, vesk::command::RemovableMountOptions);
    if (mounted.err) return false;
    infolog.Printf("Mounted %s by %s as %s", folder, device, mounted.value.text);
    // Entered only after the mount, so a failed one leaves the name unknown and the next pass
    // tries again.
    devices[name] = folderName;
    startReport(paths_.byLabel, name, folderName, true);
    return true;
}

bool wardlynApplianceHub::removeDevice(const std::string& name) {
    std::lock_guard lock(syncDevices);
    auto found = devices.find(name);
    // A built-in device has no folder of its own: the storage root is never unmounted.
    if (found == devices.end() || found->second.empty()) return false;
    // A copy, because erasing the entry destroys the string that the report still needs.
    const std::string folderName = found->second;
    const std::string folder = servicePath_ + "/" + folderName;
    if (vesk::command::UnmountDevice(folder)) return false;
    infolog.Printf("Unmounted %s", folder);
    devices.erase(found);
    startReport(paths_.byLabel, name, folderName, false);
    return true;
}

// Posts on the caller's own task and so returns after the attempt, unlike startReport.
void wardlynApplianceHub::pushReport(const std::string& name, const std::string& folderName, bool mounted) const {
    postReport(paths_.byLabel, name, folderName, mounted);
}

std::string wardlynApplianceHub::newDevices() {
    nlohmann::json list = nlohmann::json::array();
    {
        std::lock_guard lock(syncDevices);
        for (const auto& [name, folder] : devices) {
            // With sda -> "" and sdb1 -> "zizadezedo_sdb1" the list gets one entry, for sdb1; with
            // nothing mounted it stays an empty array.
            if (!folder.empty()) list.push_back({{"label", mountLabel(name)}, {"path", folder}});
        }
    }
    auto text = vesk::json::Encode({{"devices", std::move(list)}});
    // Texts and a flat list always encode; invalid UTF-8 in a label becomes U+FFFD.
    checkErr(text.err);
    return text.value;
}

std::string wardlynApplianceHub::mountLabel(const std::string& name) const { return labelOf(paths_.byLabel, name); }

vesk::command::DiskSizes wardlynApplianceHub::mountpointSize(const std::string& path) {
    return vesk::command::PathSizes(path);
}

vesk::command::DiskSizes wardlynApplianceHub::mountpointSize(int folderFd) {
    return vesk::command::FolderSizes(folderFd);
}

std::shared_ptr<wardlynApplianceHub> createWardlynApplianceHub(const wardlynHubPaths& paths) {
    auto hub = std::make_shared<wardlynApplianceHub>(common.db, common.VornServerInfo.ServerInfo.ServicePath, paths);
    // Loading comes first: a poller started on an empty map would take the appliance's own
    // partitions for new ones and try to mount them.
    hub->loadDevices();
    hub->start();
    return hub;
}

}  // namespace vorn
