#pragma once
// Fake outside programs for tests: shell scripts installed into a fresh folder
// that is put first on PATH, so code that runs "fdisk", "mount", "ps" ... by
// name meets them instead of the real ones. Each fake prints a canned answer,
// exits with a chosen status and records its arguments, standard input and
// process number (the script is testing/fakebin/fake.sh).
//
// The programs that change or probe the machine's disks, mounts and power
// (fdisk, sudo, mkfs.ext3, mount, umount, blkid, reboot) and the office
// converter (xvfb-run, libreoffice) are always installed, answering with
// status 127 until a test gives them an answer, so a test can never reach the
// real ones by omission.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/tempdir.h"

namespace vtest {

struct FakeCall {
    std::vector<std::string> args;  // the arguments after the program name
    std::string input;              // what it read on standard input
    int pid = 0;
};

class FakeBin {
public:
    FakeBin();   // installs the guarding fakes and puts the folder first on PATH
    ~FakeBin();  // restores PATH
    FakeBin(const FakeBin&) = delete;
    FakeBin& operator=(const FakeBin&) = delete;

    // `name` prints `output` and exits with `status` (replacing an earlier answer).
    void program(const std::string& name, const std::string& output, int status = 0);

    // Shell code sourced by `name` before it prints its canned output: it sees
    // the arguments as "$@", its record folder as $call and the fake folder as
    // $dir, and may print, wait or exit on its own.
    void hook(const std::string& name, const std::string& shellCode);

    // "fdisk" answering nothing, and "mount", "umount" and "df" keeping and
    // listing the fake table of mounts (fakeMountHook and its companions below).
    void mountTable();

    // "fuser" as it answers for a file that no process holds open: status 1,
    // nothing printed.
    void fuserFree();
    // "fuser" as it answers for a file in use: a process number printed and
    // status 0, for the paths that contain `part` (every path when empty);
    // free for the others.
    void fuserBusy(const std::string& part = "");
    // "fuser" failing on its own: a message on standard error, status 2.
    void fuserFailing();

    // The recorded calls of `name` in the order they began.
    std::vector<FakeCall> calls(const std::string& name) const;

    // Waits (polling every few milliseconds, at most `limit`) until `name` has
    // been called `count` times and the last of these calls has recorded its
    // arguments; returns whether it has.
    bool waitForCalls(const std::string& name, size_t count,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    const std::filesystem::path& dir() const { return dir_.path(); }

    // Whether a FakeBin exists in this process now.
    static bool active();

private:
    void install(const std::string& name);

    TempDir dir_;
    std::string oldPath_;
    bool hadPath_ = false;
};

// A hook for `xvfb-run` that plays the office converter: it writes
// "PDF of <document>\n" as <outdir><name>.pdf and says so, as a conversion
// that succeeds does.
inline const char* const convertToPDFHook = R"(name=${7##*/}; name=${name%.*}
printf 'PDF of %s\n' "$7" > "$6$name.pdf"
echo "convert $7 -> $6$name.pdf using filter : writer_pdf_Export")";

// Hooks for `mount`, `umount` and `df` that keep a table of what is "mounted"
// in the fake folder (the file "mounted"), which df lists, 15000000 1K blocks
// for every device: nothing is really mounted. With the file "break" in the
// fake folder, a mount leaves a file where the device's root folder would be,
// so its root cannot be read.
inline const char* const fakeMountHook = R"(for a; do dev=$mp; mp=$a; done
echo "$dev 15000000 100 14999900 1% $mp" >> "$dir/mounted"
if [ -f "$dir/break" ]; then rmdir "$mp"; echo x > "$mp"; fi)";
inline const char* const fakeUmountHook = R"(if [ -f "$dir/mounted" ]; then
  while read -r d t u a p m; do [ "$m" = "$1" ] || echo "$d $t $u $a $p $m"; done < "$dir/mounted" > "$dir/mounted.new"
  mv "$dir/mounted.new" "$dir/mounted"
fi)";
inline const char* const fakeDfHook = R"(echo "Filesystem 1K-blocks Used Available Use% Mounted on"
if [ -f "$dir/mounted" ]; then cat "$dir/mounted"; fi)";

// A realistic listing of a system program kept in testing/fakebin/canned/.
std::string cannedOutput(const std::string& fileName);

}  // namespace vtest
