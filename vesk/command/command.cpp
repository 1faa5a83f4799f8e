/*
 * Answers questions about addresses, disks and mounts, and prepares and mounts disks, mostly by
 * running system programs and reading what they print. The functions in parse work on text or
 * plain values alone, so they can be exercised without a device; the functions after them collect
 * the input and pass it on. MakeHarddiskReady is the longest path: it lists the disks, picks one
 * that isNewDisk accepts, then partitions and formats it. Depending on the function, a failure
 * shows as an error, an empty value or a zero.
 */
#include "vesk/command/command.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fmt/printf.h>
#include <limits>
#include <memory>
#include <set>

#include "vesk/files/files.h"
#include "vesk/util/strutils.h"
#include "vesk/base/io.h"

namespace vesk::command {

namespace parse {

// Splits at runs of white space, so column padding yields no empty fields and a blank line gives
// an empty list. The casts matter: isspace is undefined for a negative char.
std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

std::vector<std::string> Lines(const std::string& output) { return strutils::Split(output, "\n"); }

std::string MacAddress(const std::string& ifconfigOutput) {
    for (const std::string& line : Lines(ifconfigOutput)) {
        // Two ifconfig layouts are known: one has the address as the word after "ether", the other
        // puts it last on a line with "HWaddr". The search respects case, so "Ethernet" on an
        // HWaddr line does not count as "ether".
        bool ether = line.find("ether") != std::string::npos;
        if (!ether && line.find("HWaddr") == std::string::npos) continue;
        std::vector<std::string> parts = strutils::Split(strutils::TrimSpace(line), " ");
        if (ether) return parts.size() >= 2 ? parts[1] : "";
        return parts.back();
    }
    return "";
}

MountTypeInfo TypeOfDevice(const std::string& fdiskOutput, const std::string& device) {
    std::string last;
    for (const std::string& line : Lines(fdiskOutput)) {
        // Later matches replace earlier ones, so the last line that names the device decides the
        // type.
        if (line.find(device) != std::string::npos) last = line;
    }
    if (last.find("FAT32") != std::string::npos) return {TypeFAT32, "FAT32"};
    if (last.find("NTFS") != std::string::npos) return {TypeNTFS, "NTFS"};
    return {};
}

bool HasDeviceWithPrefix(const std::string& dfOutput, const std::string& devicePrefix, const std::string& mountpoint) {
    for (const std::string& line : Lines(dfOutput)) {
        std::vector<std::string> f = Fields(line);
        // A df row has six columns, the mount point last. The heading is dropped by the prefix
        // test, not by its length.
        if (f.size() < 6 || !f[0].starts_with(devicePrefix)) continue;
        // A mount point with blanks spans the last fields.
        std::string mounted = f[5];
        // "/media/my disk" arrives as f[5] "/media/my" and f[6] "disk" and is joined with one
        // space; a run of several blanks in the name cannot be restored.
        for (size_t i = 6; i < f.size(); ++i) mounted += " " + f[i];
        if (mounted == mountpoint) return true;
    }
    return false;
}

std::vector<std::string> MountInfoPoints(const std::string& mountinfo) {
    std::vector<std::string> points;
    for (const std::string& line : Lines(mountinfo)) {
        std::vector<std::string> f = Fields(line);
        // The mount point is the fifth field of a mountinfo line; shorter lines are skipped.
        if (f.size() < 5) continue;
        const std::string& raw = f[4];
        std::string point;
        for (size_t i = 0; i < raw.size(); ++i) {
            // The kernel writes blanks and backslashes in this table as a backslash and three
            // octal digits: "\040" becomes 0*64 + 4*8 + 0 = 32, a space. A backslash without three
            // octal digits after it is kept as it stands.
            if (raw[i] == '\\' && i + 3 < raw.size() &&
                std::all_of(raw.begin() + static_cast<long>(i) + 1, raw.begin() + static_cast<long>(i) + 4,
                            [](char c) { return c >= '0' && c <= '7'; })) {
                point += static_cast<char>((raw[i + 1] - '0') * 64 + (raw[i + 2] - '0') * 8 + (raw[i + 3] - '0'));
                // Skips the three digits; the loop's own step passes the backslash.
                i += 3;
            } else {
                point += raw[i];
            }
        }
        points.push_back(std::move(point));
    }
    return points;
}

namespace {

// A decimal number with an optional sign and nothing else.
bool readInteger(const std::string& text, long long& value) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    // from_chars accepts a minus sign but no plus sign, so a plus is stepped over first.
    if (begin != end && *begin == '+') ++begin;
    auto [ptr, ec] = std::from_chars(begin, end, value);
    // Requiring ptr == end turns down text with a tail, such as "12K".
    return ec == std::errc() && ptr == end && begin != end;
}

}  // namespace

// Reads just the second line, the first being df's heading; fields 1 and 2 are the total and used
// sizes in blocks of 1024 bytes. Anything missing or unreadable counts as 0, so a 0 may also mean
// that nothing was measured.
DiskSizes DfSizes(const std::string& dfOutput) {
    const std::vector<std::string> lines = Lines(dfOutput);
    if (lines.size() < 2) return {};
    const std::vector<std::string> fields = Fields(lines[1]);
    auto bytes = [&](size_t i) -> int64_t {
        long long kib = 0;
        if (i >= fields.size() || !readInteger(fields[i], kib)) return 0;
        // Checked before multiplying, since a signed overflow would be undefined. A count of 100
        // gives 102400 bytes.
        if (kib < 0 || kib > std::numeric_limits<int64_t>::max() / 1024) return 0;
        return static_cast<int64_t>(kib) * 1024;
    };
    return {bytes(1), bytes(2)};
}

// Takes the first row whose device matches exactly. Unlike DfSizes, it leaves the sizes in df's
// blocks and does not convert them to bytes.
MountedInfo Mounted(const std::string& dfOutput, const std::string& device) {
    MountedInfo info;
    for (const std::string& line : Lines(dfOutput)) {
        std::vector<std::string> f = Fields(line);
        if (f.size() < 6 || f[0] != device) continue;
        info.found = true;
        info.mountPoint = f[5];
        // An unreadable total silently becomes 0, while an unreadable used count also sets err;
        // found stays true in both cases.
        if (!readInteger(f[1], info.total)) info.total = 0;
        if (!readInteger(f[2], info.used)) {
            info.used = 0;
            info.err = fail(fmt::sprintf("invalid number of used blocks '%s'", f[2]));
        }
        return info;
    }
    return info;
}

// The heading with "Device" and "Boot" settles the answer; a later row for the device merely ends
// the scan sooner.
bool HasBootPartitionTable(const std::string& fdiskOutput, const std::string& device) {
    bool table = false;
    for (const std::string& line : Lines(fdiskOutput)) {
        std::vector<std::string> f = Fields(line);
        if (f.size() < 3) continue;
        if (!table) {
            table = f[0] == "Device" && f[1] == "Boot";
        } else if (f[0] == device) {
            return true;
        }
    }
    return table;
}

namespace {

bool isDiskLine(const std::vector<std::string>& f) {
    // The length test keeps "Disklabel" lines from passing as the start of a disk's section.
    if (f.size() < 2 || f[0].size() != 4) return false;
    std::string first = f[0];
    for (char& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return first == "disk";
}

// Whether `name` is `disk` followed by a partition number ("/dev/sdb1", "/dev/nvme0n1p2").
bool isPartitionOf(std::string_view name, std::string_view disk) {
    // For "/dev/sdb", the name "/dev/sdb1" leaves "1" and passes, "/dev/sdba" leaves "a" and
    // fails, and the disk itself is not its own partition. For "/dev/nvme0n1p2" the "p" is dropped
    // before the digits are tested.
    if (!name.starts_with(disk) || name.size() == disk.size()) return false;
    std::string_view rest = name.substr(disk.size());
    if (rest.front() == 'p') rest.remove_prefix(1);
    return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Walks the fdisk listing as sections, each opened by a line like "Disk /dev/sdb: ...". The flag
// paired with a disk turns true once its section shows any sign of a partition table.
std::vector<std::pair<std::string, bool>> Disks(const std::string& fdiskOutput, const std::string& devicePrefix) {
    std::vector<std::pair<std::string, bool>> disks;
    bool inSection = false;  // inside the section of a disk taken into `disks`
    for (const std::string& line : Lines(fdiskOutput)) {
        std::vector<std::string> f = Fields(line);
        // The slash matters: "Disk identifier:" also begins with "Disk" but belongs to the section
        // already open.
        if (isDiskLine(f) && f[1].starts_with("/")) {
            // A disk with another prefix closes the section, so its rows are not credited to the
            // disk before it.
            inSection = f[1].starts_with(devicePrefix);
            if (inSection) {
                std::string disk = f[1];
                if (disk.ends_with(":")) disk.pop_back();
                disks.emplace_back(disk, false);
            }
            continue;
        }
        // inSection is true only after a disk was added, which is what makes disks.back() valid
        // below.
        if (!inSection || f.empty()) continue;
        bool table = line.starts_with("Disklabel type:") || f[0] == "Device" ||
                     isPartitionOf(f[0], disks.back().first);
        if (table) disks.back().second = true;
    }
    return disks;
}

// The order of the interfaces decides which address wins. Addresses starting with "127." are
// passed over even on an interface not flagged as loopback.
Result<std::string> FirstAddress(const std::vector<Interface>& interfaces) {
    for (const Interface& i : interfaces) {
        if (!i.up || i.loopback) continue;
        for (const std::string& address : i.ipv4) {
            if (!address.starts_with("127.")) return {address, {}};
        }
    }
    return {"", fail("are you connected to the network?")};
}

}  // namespace parse

namespace {

// The program's standard output, also when it ended with a failure (what it
// printed before is still its listing); empty when it could not start.
std::string outputOf(const std::string& program, const std::vector<std::string>& args) {
    return process::run(process::Command{program, args}).value.out;
}

std::set<std::string> mountedDevices(const std::string& dfOutput, const std::string& prefix) {
    std::set<std::string> devices;
    for (const std::string& line : parse::Lines(dfOutput)) {
        // Both prefixes in use start with a slash, so a matching line has at least one field and
        // [0] exists.
        if (line.starts_with(prefix)) devices.insert(parse::Fields(line)[0]);
    }
    return devices;
}

// freeifaddrs releases the whole linked list, so the owner must hold its head, not an entry within
// it.
struct IfAddrs {
    void operator()(ifaddrs* a) const { ::freeifaddrs(a); }
};
struct IfNames {
    void operator()(struct if_nameindex* n) const { ::if_freenameindex(n); }
};

// The IPv4 form of an address, if it has one.
bool ipv4Text(const sockaddr* sa, std::string& text) {
    char buf[INET_ADDRSTRLEN];
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        text = ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        // An IPv4-mapped IPv6 address carries the IPv4 address in its last four bytes, hence the
        // offset 12 below; other IPv6 addresses have no IPv4 form.
        if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return false;
        text = ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], buf, sizeof buf);
        return true;
    }
    return false;
}

// The script that feeds fdisk its answers: one new primary partition 1 over
// the whole disk, then write the table.
constexpr const char* partitionScript =
    R"(sed -e 's/\s*\([\+0-9a-zA-Z]*\).*/\1/' << EOF | fdisk ${1})"
    "\n n\n p\n 1\n \n \n w\nEOF\n";
// Relative to the working directory, so that directory must not change between writing the script
// and running it.
constexpr const char* scriptName = "mkhdready.sh";

// Writes the script under its fixed name in the working directory. Whatever
// stood under that name goes first, and the new file is created exclusively
// without following a link, so nothing planted there is what runs.
Error writePartitionScript() {
    auto cannot = [](int err) {
        return fail(fmt::sprintf("Can't create the file '%s': %s", scriptName, io::ErrnoText(err)));
    };
    // ENOENT only means there was nothing to remove; any other failure would leave the old file in
    // the way of O_EXCL.
    if (::unlink(scriptName) != 0 && errno != ENOENT) return cannot(errno);
    UniqueFd fd(::open(scriptName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
    if (!fd) return cannot(errno);
    // The mode given to open is reduced by the process's umask; fchmod sets it in full.
    if (::fchmod(fd.get(), 0755) != 0) return cannot(errno);
    std::string_view text = partitionScript;
    while (!text.empty()) {
        ssize_t n = ::write(fd.get(), text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes written sets no errno and would repeat forever, so it is reported as EIO.
        if (n <= 0) return cannot(n < 0 ? errno : EIO);
        text.remove_prefix(static_cast<size_t>(n));
    }
    // Closed by hand because close can report a late write error; release() first keeps UniqueFd
    // from closing the descriptor again.
    if (::close(fd.release()) != 0) return cannot(errno);
    return {};
}

// A disk is new when nothing is on it: no partition table in the listing, no
// mounted device of it, and no signature (file system or table) that blkid
// can find. blkid answers 2 when it finds nothing; anything else, or a
// complaint of its own (such as no access to the device), keeps the disk.
bool isNewDisk(const std::string& disk, bool listedTable, const std::set<std::string>& mounted) {
    if (listedTable) return false;
    for (const std::string& device : mounted) {
        // A mounted partition rules out its whole disk, since the new table would replace the one
        // it depends on.
        if (device == disk || parse::isPartitionOf(device, disk)) return false;
    }
    process::RunOptions options;
    options.captureStderr = true;
    auto probe = process::run(process::Command{"blkid", {"-p", disk}}, options);
    return !probe.value.status.lost && probe.value.status.signal == 0 && probe.value.status.code == 2 &&
           probe.value.out.empty() && probe.value.err.empty();
}

}  // namespace

// Joins two system lists by interface name: if_nameindex gives the interfaces and their order,
// getifaddrs their flags and addresses. FirstAddress then chooses.
Result<std::string> LocalAddress() {
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0) return {"", fail("getifaddrs: " + io::ErrnoText(errno))};
    std::unique_ptr<ifaddrs, IfAddrs> addrs(raw);
    std::unique_ptr<struct if_nameindex, IfNames> names(::if_nameindex());
    if (!names) return {"", fail("if_nameindex: " + io::ErrnoText(errno))};

    std::vector<parse::Interface> interfaces;
    // The array has no count; an entry with index 0 ends it.
    for (const struct if_nameindex* n = names.get(); n->if_index != 0; ++n) {
        parse::Interface i;
        i.name = n->if_name;
        // getifaddrs has an entry for each address, so one interface can match several times and
        // collect several IPv4 addresses.
        for (const ifaddrs* a = addrs.get(); a != nullptr; a = a->ifa_next) {
            if (a->ifa_name == nullptr || i.name != a->ifa_name) continue;
            i.up = (a->ifa_flags & IFF_UP) != 0;
            i.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
            std::string text;
            // ifa_addr is null for an interface entry without an address, so it is tested before
            // ipv4Text reads the family.
            if (a->ifa_addr != nullptr && ipv4Text(a->ifa_addr, text)) i.ipv4.push_back(text);
        }
        interfaces.push_back(std::move(i));
    }
    return parse::FirstAddress(interfaces);
}

std::string GetMACAddress() {
    auto r = process::run(process::Command{"ifconfig", {}});
    if (!r.ok()) return "";
    return parse::MacAddress(r.value.out);
}

MountTypeInfo MountType(const std::string& device) {
    if (device.empty()) return {};
    std::string disk = device;
    // fdisk is asked about the whole disk, while the search is for the partition: "/dev/sdb1"
    // lists "/dev/sdb" and looks for the "/dev/sdb1" row.
    if (std::isdigit(static_cast<unsigned char>(disk.back()))) disk.pop_back();
    return parse::TypeOfDevice(outputOf("fdisk", {"-l", disk}), device);
}

bool IsMounted(const std::string& devicePrefix, const std::string& mountpoint) {
    return parse::HasDeviceWithPrefix(outputOf("df", {"-h"}), devicePrefix, mountpoint);
}

std::vector<std::string> MountPoints() {
    UniqueFd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    // A table that cannot be opened or read gives an empty list, which callers cannot tell from
    // one without mounts.
    if (!fd) return {};
    Result<std::string> table = process::readAll(fd.get());
    if (!table.ok()) return {};
    return parse::MountInfoPoints(table.value);
}

MountedInfo GetMountedInfo(const std::string& device) {
    auto r = process::run(process::Command{"df", {}});
    MountedInfo info = parse::Mounted(r.value.out, device);
    // df's own failure counts only when the device's row is missing. When df succeeds without
    // listing the device, err stays empty, so callers must look at found.
    if (!info.found) info.err = r.err;
    return info;
}

// Goes through sudo, unlike the other fdisk calls. On an error the false in the result says
// nothing about the disk.
Result<bool> CheckDiskPartition(const std::string& device) {
    auto r = process::run(process::Command{"sudo", {"fdisk", "-l", device}});
    if (!r.ok()) return {false, r.err};
    return {parse::HasBootPartitionTable(r.value.out, device), {}};
}

// Starts from the devices blkid reports, drops the mounted ones and keeps those whose fdisk
// listing shows no boot partition table. A device without any signature is absent from blkid's
// list and so from this one.
std::vector<std::string> FindUnmountedHarddisk() {
    std::set<std::string> mounted = mountedDevices(outputOf("df", {}), "/dev/sd");
    auto blkid = process::run(process::Command{"blkid", {}});
    std::vector<std::string> found;
    if (!blkid.ok()) return found;
    for (const std::string& line : parse::Lines(blkid.value.out)) {
        std::vector<std::string> f = parse::Fields(line);
        if (f.empty()) continue;
        // blkid prints "/dev/sdb1: UUID=..."; this removes the colon.
        std::string device = f[0].substr(0, f[0].size() - 1);
        if (!device.starts_with("/dev/sd") || mounted.count(device) != 0) continue;
        Result<bool> partitioned = CheckDiskPartition(device);
        // A device whose check failed is left out, not taken for unpartitioned.
        if (partitioned.ok() && !partitioned.value) found.push_back(device);
    }
    return found;
}

Result<std::string> MakeHarddiskReady(const std::string& devicePrefix, const std::string& /*mountpoint*/) {
    std::vector<std::pair<std::string, bool>> disks = parse::Disks(outputOf("fdisk", {"-l"}), devicePrefix);
    std::set<std::string> mounted;
    // The prefix "/" collects every device given by a path, so a mount is noticed whatever the
    // kind of disk.
    if (!disks.empty()) mounted = mountedDevices(outputOf("df", {}), "/");
    std::string disk;
    for (const auto& [candidate, listedTable] : disks) {
        if (isNewDisk(candidate, listedTable, mounted)) {
            disk = candidate;
            break;
        }
    }
    // Nothing has been written up to here; the steps below change the disk and are not undone when
    // a later one fails.
    if (disk.empty()) return {"", fail("There is no new disk can be formatted")};

    if (Error e = writePartitionScript()) return {"", e};
    // The disk becomes the script's ${1}, the device fdisk works on. It runs through /bin/sh, by
    // the relative path it was written under.
    auto partitioned = process::run(process::Command{"/bin/sh", {std::string("./") + scriptName, disk}});
    if (!partitioned.ok()) {
        return {"", fail(fmt::sprintf("Can't execute the '%s %s': %s", scriptName, disk, partitioned.err.text()))};
    }
    std::string partition = disk + "1";
    auto formatted = process::run(process::Command{"mkfs.ext3", {partition}});
    if (!formatted.ok()) {
        return {"", fail(fmt::sprintf("Can't format device '%s': %s", partition, formatted.err.text()))};
    }
    return {partition, {}};
}

Result<MountTypeInfo> MountDevice(const std::string& device, const std::string& mountpoint,
                                  const std::string& extraOptions) {
    struct stat st;
    if (::stat(mountpoint.c_str(), &st) != 0) files::MkdirAll(mountpoint, 0766);
    // The result is ignored on purpose: umount fails when nothing is mounted there, which is the
    // ordinary case.
    process::run(process::Command{"umount", {mountpoint}});
    MountTypeInfo type = MountType(device);
    std::string options = type.code == TypeFAT32 ? "iocharset=utf8" : "";
    // The comma is added only after an earlier option: FAT32 with "ro" gives "iocharset=utf8,ro",
    // any other type just "ro".
    if (!extraOptions.empty()) options += (options.empty() ? "" : ",") + extraOptions;
    std::vector<std::string> args;
    if (!options.empty()) args = {"-o", options};
    args.push_back(device);
    args.push_back(mountpoint);
    auto mounted = process::run(process::Command{"mount", args});
    // The type is returned even when mount fails, so callers must test the error.
    return {type, mounted.err};
}

Error UnmountDevice(const std::string& mountpoint) {
    return process::run(process::Command{"umount", {mountpoint}}).err;
}

DiskSizes PathSizes(const std::string& path) {
    // A failing df may still print the line of the paths it could measure.
    return parse::DfSizes(process::run(process::Command{"df", {path}}).value.out);
}

// Measures "." relative to an open folder, so no path to it is needed.
DiskSizes FolderSizes(int folderFd) {
    return parse::DfSizes(process::run(process::Command{"df", {"."}, "", false, folderFd}).value.out);
}

// Starts the commands left to right, each reading its predecessor's output, and returns what the
// last one prints. The first reads from the null device. Only the last command's exit status
// counts; a failure earlier in the chain shows up only through the output.
Result<std::string> PipeCommands(const std::vector<process::Command>& commands) {
    if (commands.empty()) return {"", fail("no command to run")};
    std::vector<process::Child> earlier;
    UniqueFd previous;  // the read end feeding the next command
    for (size_t i = 0; i + 1 < commands.size(); ++i) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return {"", fail("pipe: " + io::ErrnoText(errno))};
        // writeEnd closes at the end of each round. Were this process to keep it open, the next
        // command would never see the end of its input.
        UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
        process::Stdio in = previous ? process::Stdio::fd(previous.get()) : process::Stdio::null();
        // A command that cannot start just leaves the next one an empty input.
        auto started = process::Child::start(commands[i], in, process::Stdio::fd(writeEnd.get()));
        if (started.ok()) earlier.push_back(std::move(started.value));
        previous = std::move(readEnd);
    }
    process::Command last = commands.back();
    Result<std::string> result;
    auto started = process::Child::start(last, previous ? process::Stdio::fd(previous.get()) : process::Stdio::null(),
                                         process::Stdio::pipe());
    previous.reset();  // only the commands hold the pipes now, so each sees its neighbour end
    if (!started.ok()) {
        result.err = started.err;
    } else {
        // Output is read to its end before waiting: a command blocked on a full pipe would never
        // exit, and wait() would hang.
        Result<std::string> out = process::readAll(started.value.stdoutPipe().get());
        process::ExitStatus status = started.value.wait();
        result.value = std::move(out.value);
        // A read error takes precedence over the exit status; in both cases the output read so far
        // stays in the result.
        if (!out.ok()) {
            result.err = out.err;
        } else if (!status.success()) {
            result.err = fail(status.text());
        }
    }
    // Waited for last, when the final command no longer needs their output, so that no ended child
    // is left uncollected.
    for (process::Child& c : earlier) c.wait();
    return result;
}

// Unlike outputOf, this drops the output when the program fails and returns only the error.
Result<std::vector<std::string>> OutputEx(const std::string& name, const std::vector<std::string>& args,
                                          int dirFd) {
    process::Command command{name, args};
    command.dirFd = dirFd;
    auto r = process::run(command);
    if (!r.ok()) return {{}, r.err};
    return {parse::Lines(r.value.out), {}};
}

}  // namespace vesk::command
