/*
 * Checks the system helpers by putting fake programs in place of the real ones and comparing both
 * the parsed answer and the argument lists that were run. A test installs a fake with program(),
 * optionally refines it with hook(), calls the helper and then reads the recorded calls back. The
 * call records add up over a test, so several checks count calls as well as look at the last one.
 * The disk preparation tests share a fixture that also moves the process into a temporary
 * directory, because the partitioning script is written there. The parsers are also fed text
 * directly, without running a program.
 */
#include "vesk/command/command.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "testing/fakebin.h"
#include "testing/tempdir.h"

namespace {

namespace fs = std::filesystem;
namespace command = vesk::command;
using Args = std::vector<std::string>;

// Runs the test inside a fresh working directory (the partitioning script is
// written into the working directory).
class InTempWorkingDir {
public:
    // The old directory is saved by the initializer before the body changes it. The working
    // directory belongs to the whole process, so a test that holds this object cannot share the
    // process with another one running at the same time.
    InTempWorkingDir() : old_(fs::current_path()) { fs::current_path(dir_.path()); }
    // This body runs before the members are destroyed, so the process has already left the
    // temporary directory when dir_ goes away.
    ~InTempWorkingDir() { fs::current_path(old_); }
    const vtest::TempDir& dir() const { return dir_; }

private:
    vtest::TempDir dir_;
    fs::path old_;
};

// The address comes back exactly as printed: lower case stays lower case and upper case stays
// upper case. A listing without a hardware address gives an empty string.
TEST(Parse, MacAddressFromBothIfconfigForms) {
    EXPECT_EQ(command::parse::MacAddress(vtest::cannedOutput("ifconfig-new.txt")), "08:00:27:4e:66:a1");
    EXPECT_EQ(command::parse::MacAddress(vtest::cannedOutput("ifconfig-old.txt")), "00:1C:42:9A:0B:7F");
    EXPECT_EQ(command::parse::MacAddress("lo: flags=73<UP,LOOPBACK,RUNNING>  mtu 65536\n"), "");
    EXPECT_EQ(command::parse::MacAddress("        ether 11:22:33:44:55:66  txqueuelen 1000  (Ethernet)\n"),
              "11:22:33:44:55:66");
}

TEST(GetMACAddress, RunsIfconfigAndFallsBackToEmpty) {
    vtest::FakeBin fakes;
    fakes.program("ifconfig", vtest::cannedOutput("ifconfig-new.txt"));
    EXPECT_EQ(command::GetMACAddress(), "08:00:27:4e:66:a1");
    fakes.program("ifconfig", vtest::cannedOutput("ifconfig-old.txt"));
    EXPECT_EQ(command::GetMACAddress(), "00:1C:42:9A:0B:7F");
    EXPECT_EQ(fakes.calls("ifconfig").back().args, Args{});
    // The exit status outweighs the output here: the same listing that gave an address above gives
    // an empty string once ifconfig ends with 1.
    fakes.program("ifconfig", vtest::cannedOutput("ifconfig-new.txt"), 1);
    EXPECT_EQ(command::GetMACAddress(), "");
}

TEST(MountType, ListsTheDiskAndReadsTheLastLineOfTheDevice) {
    vtest::FakeBin fakes;
    fakes.program("fdisk", vtest::cannedOutput("fdisk-mbr.txt"));
    // `listed` is the disk that fdisk is asked about. One trailing digit is dropped, so
    // "/dev/sdb1" becomes "/dev/sdb" but "/dev/sdb12" becomes "/dev/sdb1"; a name without a digit
    // at its end is passed on unchanged.
    const struct {
        std::string device, listed;
        int code;
        std::string text;
    } cases[] = {
        {"/dev/sdb1", "/dev/sdb", 1, "FAT32"},    // W95 FAT32 (LBA)
        {"/dev/sdb2", "/dev/sdb", 3, "NTFS"},     // HPFS/NTFS/exFAT
        {"/dev/sdb3", "/dev/sdb", 0, "Unknown"},  // FAT16
        {"/dev/sdb12", "/dev/sdb1", 0, "Unknown"},
        {"/dev/sdb", "/dev/sdb", 0, "Unknown"},  // its last line is the FAT16 partition
        {"/dev/sda1", "/dev/sda", 0, "Unknown"},
    };
    // Counts the calls expected so far. As the record keeps growing, comparing it with ++n proves
    // that each lookup runs fdisk exactly once.
    size_t n = 0;
    for (const auto& c : cases) {
        command::MountTypeInfo t = command::MountType(c.device);
        EXPECT_EQ(t.code, c.code) << c.device;
        EXPECT_EQ(t.text, c.text) << c.device;
        auto calls = fakes.calls("fdisk");
        ASSERT_EQ(calls.size(), ++n);
        EXPECT_EQ(calls.back().args, (Args{"-l", c.listed}));
    }
    fakes.program("fdisk", "", 1);
    EXPECT_EQ(command::MountType("/dev/sdb1").text, "Unknown");
}

TEST(IsMounted, ADeviceWithThePrefixMountedOnTheMountPointItself) {
    vtest::FakeBin fakes;
    fakes.program("df", vtest::cannedOutput("df-h.txt"));
    // The system disk on "/" is no data disk on "/storage".
    EXPECT_FALSE(command::IsMounted("/dev/sd", "/storage"));
    EXPECT_EQ(fakes.calls("df").back().args, Args{"-h"});
    EXPECT_TRUE(command::IsMounted("/dev/sd", "/boot"));
    EXPECT_TRUE(command::IsMounted("/dev/sd", "/"));
    EXPECT_FALSE(command::IsMounted("/dev/nvme", "/"));
    EXPECT_FALSE(command::IsMounted("/dev/sd", "/dev"));  // udev is no /dev/sd device
    // The second mount point contains a space, so it spreads over two white-space fields. The
    // parser has to take everything after the "Use%" column as the mount point, or "/mnt/my disk"
    // would not match.
    fakes.program("df", "Filesystem Size Used Avail Use% Mounted on\n/dev/sdb1 1T 1G 1T 1% /storage\n"
                        "/dev/sdc1 1T 1G 1T 1% /mnt/my disk\n");
    EXPECT_TRUE(command::IsMounted("/dev/sd", "/storage"));
    // The comparison is for the whole path: with only "/storage" mounted, neither a folder below
    // it nor the shorter "/stor" counts as mounted.
    EXPECT_FALSE(command::IsMounted("/dev/sd", "/storage/teskora"));
    EXPECT_FALSE(command::IsMounted("/dev/sd", "/stor"));
    EXPECT_TRUE(command::IsMounted("/dev/sd", "/mnt/my disk"));
    // The header names no device.
    fakes.program("df", "Filesystem      Size  Used Avail Use% Mounted on\ntmpfs  1G  0  1G  0% /run\n");
    EXPECT_FALSE(command::IsMounted("/dev/sd", "/run"));
    fakes.program("df", "", 1);
    EXPECT_FALSE(command::IsMounted("/dev/sd", "/storage"));
}

TEST(MountPoints, ReadsTheMountTableWithItsEscapes) {
    // The mount point is the fifth field; the fourth is the root within the file system and is "/"
    // on each full line here. The doubled backslash puts the four characters \040 into the text,
    // and octal 40 is 32, a space. The last line has only two fields and must be skipped.
    const std::string table =
        "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
        "23 22 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n"
        "40 22 8:17 / /mnt/my\\040disk rw - vfat /dev/sdb1 rw\n"
        "short line\n";
    EXPECT_EQ(command::parse::MountInfoPoints(table), (Args{"/", "/proc", "/mnt/my disk"}));
    // This process's own table always has the root.
    const Args points = command::MountPoints();
    EXPECT_NE(std::find(points.begin(), points.end(), "/"), points.end());
}

TEST(GetMountedInfo, ReadsDfInKilobytes) {
    vtest::FakeBin fakes;
    fakes.program("df", vtest::cannedOutput("df.txt"));
    command::MountedInfo info = command::GetMountedInfo("/dev/sdb1");
    EXPECT_TRUE(info.found);
    EXPECT_EQ(info.mountPoint, "/media/usb");
    EXPECT_EQ(info.total, 10474496);
    EXPECT_EQ(info.used, 2348032);
    EXPECT_FALSE(info.err);
    EXPECT_EQ(fakes.calls("df").back().args, Args{});

    // A device that df does not list is a normal answer, not an error: found stays false and err
    // stays empty as long as df itself succeeded.
    info = command::GetMountedInfo("/dev/sdz1");
    EXPECT_FALSE(info.found);
    EXPECT_FALSE(info.err);

    // The line matches the device, so it is reported as found, but "12x" and "34y" are not
    // numbers: both sizes stay 0 and err is set. Callers therefore have to look at err as well as
    // found. The text has no header, which shows that the first line is not skipped.
    fakes.program("df", "/dev/sdc1 12x 34y 1 1% /mnt\n");
    info = command::GetMountedInfo("/dev/sdc1");
    EXPECT_TRUE(info.found);
    EXPECT_EQ(info.total, 0);
    EXPECT_EQ(info.used, 0);
    EXPECT_TRUE(info.err);

    // A df that fails still counts for what it listed; without a line its failure shows.
    fakes.program("df", vtest::cannedOutput("df.txt"), 1);
    EXPECT_TRUE(command::GetMountedInfo("/dev/sdb1").found);
    info = command::GetMountedInfo("/dev/sdz1");
    EXPECT_FALSE(info.found);
    EXPECT_EQ(info.err.text(), "exit status 1");
}

TEST(CheckDiskPartition, TrueOnlyForATableWithABootColumn) {
    vtest::FakeBin fakes;
    fakes.program("sudo", vtest::cannedOutput("fdisk-mbr.txt"));
    auto r = command::CheckDiskPartition("/dev/sdb");
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(r.value);
    EXPECT_EQ(fakes.calls("sudo").back().args, (Args{"fdisk", "-l", "/dev/sdb"}));

    // A disk with a GPT does have a partition table, but fdisk prints no Boot column for it, so
    // the answer is false. False from this function must not be read as "the disk is empty".
    fakes.program("sudo", vtest::cannedOutput("fdisk-gpt.txt"));
    r = command::CheckDiskPartition("/dev/sda");
    EXPECT_TRUE(r.ok());
    EXPECT_FALSE(r.value);

    fakes.program("sudo", "Disk /dev/sdc: 931.51 GiB, 1000204886016 bytes, 1953525168 sectors\n");
    r = command::CheckDiskPartition("/dev/sdc");
    EXPECT_TRUE(r.ok());
    EXPECT_FALSE(r.value);

    fakes.program("sudo", "", 1);
    r = command::CheckDiskPartition("/dev/sdc");
    EXPECT_FALSE(r.value);
    EXPECT_EQ(r.err.text(), "exit status 1");
}

TEST(FindUnmountedHarddisk, UnmountedSignaturesWithoutPartitionTable) {
    vtest::FakeBin fakes;
    fakes.program("df", vtest::cannedOutput("df.txt"));
    fakes.program("blkid", vtest::cannedOutput("blkid.txt"));
    // sudo fdisk -l <device>: /dev/sdb2 and /dev/sdc list no table.
    fakes.program("sudo", "");
    // The recorded arguments are "fdisk", "-l" and the device, so $3 is the device, and the fake
    // answers with a headline for whichever device was asked about.
    fakes.hook("sudo", "echo \"Disk $3: 10 GiB, 10737418240 bytes, 20971520 sectors\"");
    EXPECT_EQ(command::FindUnmountedHarddisk(), (Args{"/dev/sdb2", "/dev/sdc"}));
    auto sudo = fakes.calls("sudo");
    // Only the two devices that end up in the result reached fdisk; the others in the blkid
    // listing were dropped earlier, without a sudo call.
    ASSERT_EQ(sudo.size(), 2u);
    EXPECT_EQ(sudo[0].args, (Args{"fdisk", "-l", "/dev/sdb2"}));
    EXPECT_EQ(sudo[1].args, (Args{"fdisk", "-l", "/dev/sdc"}));

    // A partitioned disk and a device whose check fails are left out.
    fakes.hook("sudo",
               "case \"$3\" in /dev/sdc) cat \"$dir/mbr\"; exit 0;; /dev/sdb2) exit 1;; esac");
    // The hook above prints this file for /dev/sdc. Its Boot column marks the disk as partitioned,
    // while /dev/sdb2 drops out because its check ends with status 1, so nothing is left.
    vtest::writeFile(fakes.dir() / "mbr",
                     "Device     Boot Start      End  Sectors  Size Id Type\n/dev/sdc1  2048 4096 2048 1M 83 Linux\n");
    EXPECT_EQ(command::FindUnmountedHarddisk(), Args{});

    fakes.program("blkid", vtest::cannedOutput("blkid.txt"), 2);
    EXPECT_EQ(command::FindUnmountedHarddisk(), Args{});
}

// The exact text of the generated script, where ${1} is the disk. sed strips the leading white
// space and keeps the first word of each line, so " n" reaches fdisk as "n" and a line holding one
// space becomes an empty line, which accepts fdisk's default. fdisk is last in the pipeline, so
// its exit status becomes that of the script.
const char* const expectedScript =
    "sed -e 's/\\s*\\([\\+0-9a-zA-Z]*\\).*/\\1/' << EOF | fdisk ${1}\n"
    " n\n"
    " p\n"
    " 1\n"
    " \n"
    " \n"
    " w\n"
    "EOF\n";

// Shared setting for the disk preparation tests: fake programs plus a private working directory,
// in which /dev/sdc is the one disk that qualifies as new. Tests change single fakes to break one
// condition at a time.
class MakeHarddiskReadyTest : public ::testing::Test {
protected:
    vtest::FakeBin fakes;
    InTempWorkingDir wd;

    void SetUp() override {
        fakes.program("fdisk", vtest::cannedOutput("fdisk-mbr.txt"));
        fakes.program("df", vtest::cannedOutput("df.txt"));
        fakes.program("mkfs.ext3", "");
        // blkid -p finds nothing on /dev/sdc (status 2), something on every other device.
        fakes.program("blkid", "");
        // blkid is called as "blkid -p device", so $2 is the device. Status 2 without a message is
        // the answer that marks a disk as free of signatures; the other devices print one and end
        // with 0.
        fakes.hook("blkid", "[ \"$2\" = /dev/sdc ] && exit 2; echo \"$2: PTTYPE=\\\"dos\\\"\"");
    }

    size_t calls(const std::string& name) { return fakes.calls(name).size(); }
};

TEST_F(MakeHarddiskReadyTest, PartitionsAndFormatsTheNewDisk) {
    auto r = command::MakeHarddiskReady("/dev/sd", "/storage");
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ(r.value, "/dev/sdc1");

    // The script is left in the working directory after a successful run, which is what lets the
    // test compare its content and its mode.
    EXPECT_EQ(vtest::readFile(wd.dir() / "mkhdready.sh"), expectedScript);
    EXPECT_EQ(fs::status(wd.dir() / "mkhdready.sh").permissions(), static_cast<fs::perms>(0755));

    auto fdisk = fakes.calls("fdisk");
    // The first call is the listing made by the function itself, the second comes from inside the
    // script. Both are recorded because the shell inherits the environment that leads to the
    // fakes.
    ASSERT_EQ(fdisk.size(), 2u);
    EXPECT_EQ(fdisk[0].args, Args{"-l"});
    // The script fed fdisk: new, primary, number 1, default first and last sector, write.
    EXPECT_EQ(fdisk[1].args, Args{"/dev/sdc"});
    EXPECT_EQ(fdisk[1].input, "n\np\n1\n\n\nw\n");
    EXPECT_EQ(fakes.calls("mkfs.ext3").at(0).args, Args{"/dev/sdc1"});
    // The disks with a table were not even probed.
    auto blkid = fakes.calls("blkid");
    ASSERT_EQ(blkid.size(), 1u);
    EXPECT_EQ(blkid[0].args, (Args{"-p", "/dev/sdc"}));
}

// With no disk under the prefix, the function stops after the listing: df and blkid are not asked,
// and no script is written.
TEST_F(MakeHarddiskReadyTest, NoMatchingDiskRunsNothingElse) {
    auto r = command::MakeHarddiskReady("/dev/hd", "/storage");
    EXPECT_EQ(r.err.text(), "There is no new disk can be formatted");
    EXPECT_EQ(calls("fdisk"), 1u);
    EXPECT_EQ(calls("df") + calls("blkid") + calls("mkfs.ext3"), 0u);
    EXPECT_FALSE(fs::exists(wd.dir() / "mkhdready.sh"));
}

TEST_F(MakeHarddiskReadyTest, NeverTouchesADiskThatIsInUse) {
    // /dev/sdc is the only disk without a partition table, so each row has to rule it out for a
    // different reason. The two mounted rows keep blkid at a silent status 2, which leaves df as
    // the only evidence. In the permission row the status is also 2, but the message on standard
    // error means that the probe did not really look at the disk.
    const struct {
        const char* why;
        std::string df;
        std::string blkidHook;
    } cases[] = {
        {"a file system on the whole disk", vtest::cannedOutput("df.txt"),
         "echo \"$2: UUID=\\\"0b1c\\\" TYPE=\\\"ext3\\\"\""},
        {"mounted", vtest::cannedOutput("df.txt") + "/dev/sdc 961302560 1024 912431568 1% /data\n", "exit 2"},
        {"a mounted partition", vtest::cannedOutput("df.txt") + "/dev/sdc1 961302560 1024 912431568 1% /data\n",
         "exit 2"},
        {"no access to probe it", vtest::cannedOutput("df.txt"), "echo \"error: $2: Permission denied\" >&2; exit 2"},
        {"blkid missing its answer", vtest::cannedOutput("df.txt"), "exit 4"},
    };
    for (const auto& c : cases) {
        fakes.program("df", c.df);
        fakes.hook("blkid", c.blkidHook);
        auto r = command::MakeHarddiskReady("/dev/sd", "/storage");
        EXPECT_EQ(r.err.text(), "There is no new disk can be formatted") << c.why;
    }
    EXPECT_EQ(calls("mkfs.ext3"), 0u);
    // One listing per row, five in all. A started script would have added an fdisk call with the
    // disk as its argument and broken the count.
    EXPECT_EQ(calls("fdisk"), std::size(cases));  // only the listings
    EXPECT_FALSE(fs::exists(wd.dir() / "mkhdready.sh"));
}

TEST_F(MakeHarddiskReadyTest, TakesTheFirstDiskThatIsNew) {
    fakes.program("fdisk", vtest::cannedOutput("fdisk-mbr.txt") +
                               "\nDisk /dev/sdd: 931.51 GiB, 1000204886016 bytes, 1953525168 sectors\n");
    // /dev/sdc now shows a file system, so it is passed over and the search goes on to the
    // appended /dev/sdd. One rejected disk must not end the search.
    fakes.hook("blkid", "[ \"$2\" = /dev/sdd ] && exit 2; echo \"$2: TYPE=\\\"ext4\\\"\"");
    auto r = command::MakeHarddiskReady("/dev/sd", "/storage");
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ(r.value, "/dev/sdd1");
    EXPECT_EQ(fakes.calls("fdisk").back().args, Args{"/dev/sdd"});
}

TEST_F(MakeHarddiskReadyTest, APlantedScriptIsReplacedNotFollowed) {
    vtest::writeFile(wd.dir() / "victim", "keep me");
    // The script's name already exists as a link to another file. Writing through it would
    // overwrite that file, so the link itself has to be replaced by a regular file while "victim"
    // keeps its content.
    fs::create_symlink(wd.dir() / "victim", wd.dir() / "mkhdready.sh");
    ASSERT_TRUE(command::MakeHarddiskReady("/dev/sd", "/storage").ok());
    EXPECT_EQ(vtest::readFile(wd.dir() / "victim"), "keep me");
    EXPECT_FALSE(fs::is_symlink(wd.dir() / "mkhdready.sh"));
    EXPECT_EQ(vtest::readFile(wd.dir() / "mkhdready.sh"), expectedScript);
}

TEST_F(MakeHarddiskReadyTest, Failures) {
    fs::create_directory(wd.dir() / "mkhdready.sh");
    // The file inside keeps the directory from being empty, so it cannot simply be removed to make
    // room for the script, and creating the script fails.
    vtest::writeFile(wd.dir() / "mkhdready.sh" / "x", "");
    EXPECT_EQ(command::MakeHarddiskReady("/dev/sd", "/storage").err.text(),
              "Can't create the file 'mkhdready.sh': Is a directory");
    fs::remove_all(wd.dir() / "mkhdready.sh");

    // Only the call with the disk as first argument fails; the listing call has "-l" there and
    // still works. The failure therefore comes from the script, and formatting must not follow.
    fakes.hook("fdisk", "[ \"$1\" = /dev/sdc ] && exit 1");
    EXPECT_EQ(command::MakeHarddiskReady("/dev/sd", "/storage").err.text(),
              "Can't execute the 'mkhdready.sh /dev/sdc': exit status 1");
    EXPECT_EQ(calls("mkfs.ext3"), 0u);

    // Installing the program again also drops the failing hook, so this run gets past partitioning
    // and reaches the failing mkfs.ext3.
    fakes.program("fdisk", vtest::cannedOutput("fdisk-mbr.txt"));
    fakes.program("mkfs.ext3", "", 1);
    EXPECT_EQ(command::MakeHarddiskReady("/dev/sd", "/storage").err.text(),
              "Can't format device '/dev/sdc1': exit status 1");
}

TEST(MountDevice, MountOptionsFollowTheFileSystemType) {
    vtest::FakeBin fakes;
    vtest::TempDir dir;
    fakes.program("fdisk", vtest::cannedOutput("fdisk-mbr.txt"));
    fakes.program("mount", "");
    fakes.program("umount", "", 32);  // nothing mounted there: ignored
    // Neither "new" nor "mnt" exists yet, so the mount has to create the parent directory as well.
    const std::string mp = (dir / "new/mnt").string();
    // Only FAT32 brings an option of its own. Without options, "-o" is left out altogether instead
    // of being passed with an empty value.
    const struct {
        std::string device;
        int code;
        std::string text;
        Args mountArgs;
    } cases[] = {
        {"/dev/sdb1", 1, "FAT32", {"-o", "iocharset=utf8", "/dev/sdb1", mp}},
        {"/dev/sdb2", 3, "NTFS", {"/dev/sdb2", mp}},
        {"/dev/sdb3", 0, "Unknown", {"/dev/sdb3", mp}},
    };
    for (const auto& c : cases) {
        auto r = command::MountDevice(c.device, mp);
        EXPECT_TRUE(r.ok()) << r.err.text();
        EXPECT_EQ(r.value.code, c.code);
        EXPECT_EQ(r.value.text, c.text);
        EXPECT_EQ(fakes.calls("mount").back().args, c.mountArgs);
        EXPECT_EQ(fakes.calls("umount").back().args, Args{mp});
    }
    EXPECT_TRUE(fs::is_directory(mp));

    fakes.program("mount", "", 32);
    // A failed mount still returns the detected type next to the error, so r.value is filled in
    // even when r.ok() is false.
    auto r = command::MountDevice("/dev/sdb2", mp);
    EXPECT_EQ(r.err.text(), "exit status 32");
    EXPECT_EQ(r.value.code, 3);
}

TEST(MountDevice, RemovableDevicesGetTheirOptionsAfterTheTypes) {
    vtest::FakeBin fakes;
    vtest::TempDir dir;
    fakes.program("fdisk", vtest::cannedOutput("fdisk-mbr.txt"));
    fakes.program("mount", "");
    fakes.program("umount", "");
    const std::string mp = (dir / "stick").string();
    // All options go into a single "-o" value. For FAT32 the type's own option comes first and the
    // extra ones follow after a comma; for the other two the value is just the extra options.
    const struct {
        std::string device;
        Args mountArgs;
    } cases[] = {
        {"/dev/sdb1", {"-o", "iocharset=utf8,nosuid,nodev,noexec", "/dev/sdb1", mp}},
        {"/dev/sdb2", {"-o", "nosuid,nodev,noexec", "/dev/sdb2", mp}},
        {"/dev/sdb3", {"-o", "nosuid,nodev,noexec", "/dev/sdb3", mp}},
    };
    for (const auto& c : cases) {
        auto r = command::MountDevice(c.device, mp, command::RemovableMountOptions);
        EXPECT_TRUE(r.ok()) << r.err.text();
        EXPECT_EQ(fakes.calls("mount").back().args, c.mountArgs);
    }
}

TEST(DfSizes, SecondLineInKilobytes) {
    // Each field is judged on its own, so "x12 7" gives 0 and 7 * 1024 = 7168. The upper limit is
    // tested from both sides: 9007199254740992 is 2^53, and times 1024 that is 2^63, one more than
    // an int64 holds, so it counts as 0; one block less still fits. A leading "+" is accepted, and
    // a third line is ignored.
    const struct {
        std::string output;
        command::DiskSizes want;
    } cases[] = {
        {"", {0, 0}},
        {"Filesystem 1K-blocks Used Available Use% Mounted on\n", {0, 0}},
        {"Filesystem 1K-blocks Used Available Use% Mounted on", {0, 0}},
        {"Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/sdb1 1000 250 750 25% /s\n", {1024000, 256000}},
        {"Filesystem 1K-blocks Used\n/dev/sdb1 1000\n", {1024000, 0}},
        {"Filesystem\n/dev/sdb1 x12 7\n", {0, 7168}},
        {"Filesystem\n/dev/sdb1 -5 12k\n", {0, 0}},
        {"Filesystem\n/dev/sdb1 9007199254740992 99999999999999999999\n", {0, 0}},
        {"Filesystem\n/dev/sdb1 9007199254740991 +3\n", {9007199254740991LL * 1024, 3072}},
        {"Filesystem\n  /dev/sdb1\t 4   2\n/dev/sdc1 8 8\n", {4096, 2048}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(command::parse::DfSizes(c.output), c.want) << c.output;
    }
}

TEST(PathSizes, RunsDfOnThePath) {
    vtest::FakeBin fakes;
    fakes.program("df", "Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/sdb1 10 4 6 40% /s\n");
    EXPECT_EQ(command::PathSizes("/s/x"), (command::DiskSizes{10240, 4096}));
    EXPECT_EQ(fakes.calls("df").back().args, Args{"/s/x"});
    // df prints the line of a path it could measure even when another fails.
    fakes.program("df", "Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/sdb1 10 4 6 40% /s\n", 1);
    EXPECT_EQ(command::PathSizes("/s/x"), (command::DiskSizes{10240, 4096}));
    fakes.program("df", "", 1);
    EXPECT_EQ(command::PathSizes("/missing"), (command::DiskSizes{0, 0}));
}

TEST(UnmountDevice, ReportsTheUmountFailure) {
    vtest::FakeBin fakes;
    fakes.program("umount", "");
    // An Error converts to true when it holds a failure, so false here means that umount
    // succeeded.
    EXPECT_FALSE(command::UnmountDevice("/media/usb"));
    EXPECT_EQ(fakes.calls("umount").back().args, Args{"/media/usb"});
    fakes.program("umount", "", 32);
    EXPECT_EQ(command::UnmountDevice("/media/usb").text(), "exit status 32");
}

TEST(PipeCommands, ChainsTheCommands) {
    vtest::FakeBin fakes;
    fakes.program("ps",
                  "UID          PID    PPID  C STIME TTY          TIME CMD\n"
                  "root         812       1  0 09:12 ?        00:00:00 /usr/sbin/cron -f\n"
                  "kelm       40211   40190  3 09:30 ?        00:00:02 /usr/lib/libreoffice/program/soffice.bin "
                  "--headless --convert-to pdf --outdir /d/ /d/a.docx\n");
    // The backslash makes grep take the dot literally. Only the last line of the fake listing
    // matches, so the header and the cron line are filtered out.
    auto r = command::PipeCommands({{"ps", {"-ef"}}, {"grep", {"soffice\\.bin"}}});
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ(r.value,
              "kelm       40211   40190  3 09:30 ?        00:00:02 /usr/lib/libreoffice/program/soffice.bin "
              "--headless --convert-to pdf --outdir /d/ /d/a.docx\n");
    auto ps = fakes.calls("ps");
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_EQ(ps[0].args, Args{"-ef"});
    // Waited for: no zombie of the first command is left.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(ps[0].pid)));

    // grep selecting nothing fails with its status 1.
    r = command::PipeCommands({{"ps", {"-ef"}}, {"grep", {"nothing-like-this"}}});
    EXPECT_EQ(r.err.text(), "exit status 1");

    // No shell is involved: the program printf receives the characters \n and turns them into
    // newlines itself. The lines c, b, a are sorted to a, b, c and head keeps the first two.
    r = command::PipeCommands({{"printf", {"c\\nb\\na\\n"}}, {"sort", {}}, {"head", {"-n", "2"}}});
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ(r.value, "a\nb\n");
}

TEST(PipeCommands, OneCommandAndStartFailures) {
    vtest::FakeBin fakes;
    fakes.program("tool", "alone\n");
    auto r = command::PipeCommands({{"tool", {"x"}}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value, "alone\n");
    EXPECT_EQ(fakes.calls("tool").at(0).args, Args{"x"});

    // An earlier command that cannot start leaves the next an empty input.
    r = command::PipeCommands({{"no-such-program-here", {}}, {"wc", {"-c"}}});
    ASSERT_TRUE(r.ok()) << r.err.text();
    EXPECT_EQ(r.value, "0\n");

    // The order matters: a missing first command is tolerated above, but a missing last command is
    // an error, as there is no output to return.
    r = command::PipeCommands({{"tool", {}}, {"no-such-program-here", {}}});
    EXPECT_EQ(r.err.text(), "exec: \"no-such-program-here\": No such file or directory");
    EXPECT_FALSE(command::PipeCommands({}).ok());
}

TEST(OutputEx, SplitsAtEveryNewline) {
    vtest::FakeBin fakes;
    fakes.program("du", "1234\t/storage/teskora/T1\n");
    auto r = command::OutputEx("du", {"/storage/teskora/T1", "--max-depth=0"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value, (Args{"1234\t/storage/teskora/T1", ""}));
    EXPECT_EQ(fakes.calls("du").at(0).args, (Args{"/storage/teskora/T1", "--max-depth=0"}));

    fakes.program("two", "one\ntwo\n");
    EXPECT_EQ(command::OutputEx("two", {}).value.size(), 3u);
    fakes.program("two", "one\ntwo");
    // Without a newline at the end there is no empty last element: "one\ntwo" gives two lines,
    // while "one\ntwo\n" gave three.
    EXPECT_EQ(command::OutputEx("two", {}).value, (Args{"one", "two"}));

    fakes.program("du", "partial\n", 1);
    r = command::OutputEx("du", {"/x"});
    EXPECT_EQ(r.err.text(), "exit status 1");
    // The line that was printed before the failure is dropped, so callers never work with half an
    // output.
    EXPECT_TRUE(r.value.empty());
}

TEST(LocalAddress, FirstIPv4OfAnUpInterfaceThatIsNoLoopback) {
    using I = command::parse::Interface;
    const std::vector<I> interfaces = {
        {"lo", true, true, {"127.0.0.1"}},
        {"eth0", false, false, {"10.0.0.5"}},        // down
        {"eth1", true, false, {}},                   // IPv6 only
        {"eth2", true, false, {"127.1.2.3", "192.168.0.7", "192.168.0.8"}},
        {"eth3", true, false, {"172.16.0.1"}},
    };
    auto r = command::parse::FirstAddress(interfaces);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value, "192.168.0.7");
    r = command::parse::FirstAddress({interfaces[0], interfaces[1], interfaces[2]});
    EXPECT_EQ(r.err.text(), "are you connected to the network?");

    // On this machine: either an address that is no loopback, or the text.
    r = command::LocalAddress();
    // The result depends on the machine's network, so both outcomes are accepted, but each has to
    // have its proper form.
    if (r.ok()) {
        in_addr a;
        EXPECT_EQ(inet_pton(AF_INET, r.value.c_str(), &a), 1) << r.value;
        EXPECT_FALSE(r.value.starts_with("127.")) << r.value;
    } else {
        EXPECT_EQ(r.err.text(), "are you connected to the network?");
    }
}

TEST(Parse, FieldsAndLines) {
    EXPECT_EQ(command::parse::Fields("  a\tb   c \n"), (Args{"a", "b", "c"}));
    EXPECT_EQ(command::parse::Lines("a\nb\n"), (Args{"a", "b", ""}));
    // Splitting empty text gives one empty line, not an empty list, so code that walks the lines
    // has to cope with it.
    EXPECT_EQ(command::parse::Lines(""), Args{""});
}

TEST(Parse, DisksOfTheFdiskListing) {
    using D = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(command::parse::Disks(vtest::cannedOutput("fdisk-mbr.txt"), "/dev/sd"),
              (D{{"/dev/sda", true}, {"/dev/sdb", true}, {"/dev/sdc", false}}));
    EXPECT_EQ(command::parse::Disks(vtest::cannedOutput("fdisk-gpt.txt"), "/dev/sd"), (D{{"/dev/sda", true}}));
    // The headline is recognised in capitals too, and a disk with nothing after its headline is
    // listed as having no table.
    EXPECT_EQ(command::parse::Disks("DISK /dev/sdx: 1 GiB\n", "/dev/sd"), (D{{"/dev/sdx", false}}));
    EXPECT_EQ(command::parse::Disks(vtest::cannedOutput("fdisk-mbr.txt"), "/dev/sdc"), (D{{"/dev/sdc", false}}));
}

}  // namespace
