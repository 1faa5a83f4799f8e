#include "testing/fakebin.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

namespace vtest {

namespace {

const char* const guarded[] = {"fdisk", "sudo", "mkfs.ext3", "mount", "umount", "blkid", "reboot", "xvfb-run",
                               "libreoffice"};

const std::filesystem::path fakeDir = std::filesystem::path(VORN_SOURCE_DIR) / "testing" / "fakebin";

// Written with close-on-exec, so a program started meanwhile by another thread
// cannot hold the file open for writing (which would make it unrunnable).
void writeWhole(const std::filesystem::path& file, const std::string& content, mode_t mode) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw std::runtime_error("cannot create " + file.string());
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("cannot write " + file.string());
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    ::chmod(file.c_str(), mode);
}

std::vector<std::string> splitNul(const std::string& data) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t pos; (pos = data.find('\0', start)) != std::string::npos; start = pos + 1) {
        parts.push_back(data.substr(start, pos - start));
    }
    return parts;
}

std::atomic<int> liveFakeBins{0};

}  // namespace

bool FakeBin::active() { return liveFakeBins.load() > 0; }

FakeBin::FakeBin() {
    ++liveFakeBins;
    for (const char* name : guarded) {
        program(name, "", 127);
        hook(name, "echo \"fake $me: no answer given in this test\" >&2");
    }
    if (const char* old = ::getenv("PATH")) {
        hadPath_ = true;
        oldPath_ = old;
    }
    std::string path = dir_.str() + (hadPath_ ? ":" + oldPath_ : "");
    ::setenv("PATH", path.c_str(), 1);
}

FakeBin::~FakeBin() {
    --liveFakeBins;
    if (hadPath_) {
        ::setenv("PATH", oldPath_.c_str(), 1);
    } else {
        ::unsetenv("PATH");
    }
}

void FakeBin::install(const std::string& name) {
    std::filesystem::path target = dir_ / name;
    if (std::filesystem::exists(target)) return;
    writeWhole(target, readFile(fakeDir / "fake.sh"), 0755);
}

void FakeBin::program(const std::string& name, const std::string& output, int status) {
    install(name);
    writeWhole(dir_ / (name + ".out"), output, 0644);
    writeWhole(dir_ / (name + ".status"), std::to_string(status) + "\n", 0644);
    std::filesystem::remove(dir_ / (name + ".hook"));
}

void FakeBin::hook(const std::string& name, const std::string& shellCode) {
    install(name);
    writeWhole(dir_ / (name + ".hook"), shellCode + "\n", 0644);
}

void FakeBin::mountTable() {
    program("fdisk", "");
    program("mount", "");
    hook("mount", fakeMountHook);
    program("umount", "");
    hook("umount", fakeUmountHook);
    program("df", "");
    hook("df", fakeDfHook);
}

void FakeBin::fuserFree() { program("fuser", "", 1); }

void FakeBin::fuserBusy(const std::string& part) {
    std::string quoted;
    for (char c : part) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    program("fuser", "", 1);
    hook("fuser", "case \"$1\" in *'" + quoted + "'*) echo \"$1:\" >&2; printf ' 4242'; exit 0;; esac");
}

void FakeBin::fuserFailing() {
    program("fuser", "", 2);
    hook("fuser", "echo 'fuser: cannot read /proc' >&2");
}

std::vector<FakeCall> FakeBin::calls(const std::string& name) const {
    std::vector<FakeCall> result;
    for (int n = 1;; ++n) {
        std::filesystem::path call = dir_ / (name + ".calls") / std::to_string(n);
        if (!std::filesystem::exists(call)) break;
        FakeCall c;
        c.args = splitNul(readFile(call / "args"));
        c.input = readFile(call / "stdin");
        std::string pid = readFile(call / "pid");
        c.pid = pid.empty() ? 0 : std::stoi(pid);
        result.push_back(std::move(c));
    }
    return result;
}

bool FakeBin::waitForCalls(const std::string& name, size_t count, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::filesystem::path call = dir_ / (name + ".calls") / std::to_string(count);
        // The process number is written once the arguments are complete.
        if (!readFile(call / "pid").empty()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string cannedOutput(const std::string& fileName) {
    std::filesystem::path file = fakeDir / "canned" / fileName;
    if (!std::filesystem::exists(file)) throw std::runtime_error("no canned output " + file.string());
    return readFile(file);
}

}  // namespace vtest
