#pragma once
// System facts and disk changes through outside programs: network addresses,
// file-system types, mounts, the preparation of a new data disk, and the two
// general "run and read" helpers. Programs are run from argument lists (no
// shell) with our environment and working directory; the one exception is the
// generated partitioning script, run by /bin/sh on purpose. Nothing here logs.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vesk/base/error.h"
#include "vesk/process/process.h"

namespace vesk::command {

// File-system type codes of MountType and MountDevice.
inline constexpr int TypeUnknown = 0, TypeFAT32 = 1, TypeNTFS = 3;

struct MountTypeInfo {
    int code = TypeUnknown;
    std::string text = "Unknown";
};

struct MountedInfo {
    bool found = false;
    std::string mountPoint;
    long long total = 0;  // 1K blocks
    long long used = 0;   // 1K blocks
    Error err;
};

// The IPv4 address of the first interface that is up and not a loopback.
Result<std::string> LocalAddress();

// The first MAC address that ifconfig prints, or "".
std::string GetMACAddress();

// The file-system type of a partition, from the fdisk listing of its disk.
MountTypeInfo MountType(const std::string& device);

// Whether df lists a device whose name begins with `devicePrefix` mounted on
// `mountpoint` itself: a system disk on "/" is no data disk on "/storage".
bool IsMounted(const std::string& devicePrefix, const std::string& mountpoint);

// The mount points of this process's mount table (/proc/self/mountinfo), in
// its order; empty when the table cannot be read.
std::vector<std::string> MountPoints();

// Where `device` is mounted and its size, from df.
MountedInfo GetMountedInfo(const std::string& device);

// Whether "sudo fdisk -l device" shows a partition table with a Boot column.
Result<bool> CheckDiskPartition(const std::string& device);

// Unmounted "/dev/sd" devices that carry a signature and no partition table,
// in blkid's order.
std::vector<std::string> FindUnmountedHarddisk();

// Partitions the first new disk under `devicePrefix` with one primary
// partition over the whole disk and formats it as ext3; returns the partition.
// A new disk has no partition table, no file-system signature and no mounted
// partition; anything else is never touched. The mount point is not consulted.
Result<std::string> MakeHarddiskReady(const std::string& devicePrefix, const std::string& mountpoint);

// The options every removable device (a stick plugged by anyone) is mounted
// with: its files must never run, act as devices or gain privileges here.
inline constexpr const char* RemovableMountOptions = "nosuid,nodev,noexec";

// Mounts `device` at `mountpoint` (created when missing) with the options of
// its file-system type, followed by `extraOptions` (comma-separated mount
// options, e.g. RemovableMountOptions; none when empty).
Result<MountTypeInfo> MountDevice(const std::string& device, const std::string& mountpoint,
                                  const std::string& extraOptions = "");

Error UnmountDevice(const std::string& mountpoint);

// Total and used bytes of a file system.
struct DiskSizes {
    int64_t total = 0;
    int64_t used = 0;
    bool operator==(const DiskSizes&) const = default;
};

// The sizes of the file system that holds `path`, from "df <path>": zeros
// when df prints no usable line (a missing path, a failing df).
DiskSizes PathSizes(const std::string& path);
// The same for the folder open on `folderFd` (O_PATH will do): "df ." run in
// that folder, so no name is looked up again.
DiskSizes FolderSizes(int folderFd);

// Runs the commands as one pipeline and returns the last one's output; a
// non-zero exit status of the last one is an error. Every command is waited for.
Result<std::string> PipeCommands(const std::vector<process::Command>& commands);

// Runs the program and returns its output split at every "\n" (an output that
// ends in a newline gives an empty last element); no lines on failure. With
// `dirFd`, the program works in that folder (process::Command::dirFd).
Result<std::vector<std::string>> OutputEx(const std::string& name, const std::vector<std::string>& args,
                                          int dirFd = -1);

// Exposed for tests: the parsers behind the functions above.
namespace parse {
std::vector<std::string> Fields(const std::string& line);  // split at runs of white space
std::vector<std::string> Lines(const std::string& output);  // split at every "\n"
std::string MacAddress(const std::string& ifconfigOutput);
MountTypeInfo TypeOfDevice(const std::string& fdiskOutput, const std::string& device);
bool HasDeviceWithPrefix(const std::string& dfOutput, const std::string& devicePrefix, const std::string& mountpoint);
// The mount points (fifth field, octal escapes such as "\040" decoded) of a mountinfo table.
std::vector<std::string> MountInfoPoints(const std::string& mountinfo);
MountedInfo Mounted(const std::string& dfOutput, const std::string& device);
// df's second line: its second and third fields in KiB, as bytes; a missing
// field, or one that is no decimal number of bytes an int64 holds, counts 0.
DiskSizes DfSizes(const std::string& dfOutput);
bool HasBootPartitionTable(const std::string& fdiskOutput, const std::string& device);
// Disk paths of the "Disk <path>:" lines whose path begins with `devicePrefix`, in listing order,
// each with whether its section of the listing shows a partition table or partitions.
std::vector<std::pair<std::string, bool>> Disks(const std::string& fdiskOutput, const std::string& devicePrefix);

struct Interface {
    std::string name;
    bool up = false;
    bool loopback = false;
    std::vector<std::string> ipv4;  // dotted quads, in the system's order
};
// The first IPv4 address that is not a loopback address on an interface that is up and no loopback.
Result<std::string> FirstAddress(const std::vector<Interface>& interfaces);
}  // namespace parse

}  // namespace vesk::command
