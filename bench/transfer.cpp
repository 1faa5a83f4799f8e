// One large file written and read back through the real server, 1 MiB per
// write and read request, then a smaller one 4 KiB per request, plain and with
// server-side encryption at rest, each against the same exchange made one
// request at a time over loopback without a server, and against that exchange
// with a bare peer that writes the bytes into a fresh file and sends them back
// from it (what any server must do at least); bulk TCP over 127.0.0.1 and dd
// writing a fresh file and flushing it on the same disk stand beside.
// The server is this build's vornserver on a private database of the MariaDB
// that scripts/bench starts; the end-to-end tests' wire client logs in and
// opens, and the timed requests go out as the baseline's do (LeanFiles).
//
// Everything runs on a quiet machine and again on a loaded one (harness.h).
// VORN_BENCH_TRANSFER_MB sets the large file's size (default 2048),
// VORN_BENCH_TRANSFER_CALLS the number of 4 KiB calls (default 20000),
// VORN_BENCH_LOAD the busy processes. The storage is the temporary folder
// (TMPDIR=/dev/shm puts it on tmpfs).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/benchClient.h"
#include "bench/harness.h"
#include "testing/database.h"
#include "testing/listener.h"
#include "testing/realServer.h"
#include "testing/wireClient.h"
#include "testing/wireFiles.h"
#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vesk/process/process.h"

namespace {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;
using vbench::readExact;

constexpr size_t chunk = 1 << 20;
constexpr size_t smallCall = 4096;
constexpr int repetitions = 3;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "bench_transfer: %s\n", what.c_str());
    std::exit(1);
}

double mbps(uint64_t bytes, steady::time_point start) {
    return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(steady::now() - start).count();
}

// Bulk TCP over loopback: one sender, one receiver, 1 MiB writes.
double loopbackRate(uint64_t bytes) {
    vtest::Listener listener(1);
    sockaddr_in a = vesk::io::LoopbackAddress(static_cast<uint16_t>(listener.port()));
    std::thread receiver([&] {
        vesk::UniqueFd c(::accept(listener.fd(), nullptr, nullptr));
        std::vector<char> buf(chunk);
        for (uint64_t got = 0; got < bytes;) {
            const ssize_t n = ::read(c.get(), buf.data(), buf.size());
            if (n <= 0) break;
            got += static_cast<uint64_t>(n);
        }
    });
    vesk::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("loopback connect");
    const std::string data(chunk, 'x');
    const auto start = steady::now();
    for (uint64_t sent = 0; sent < bytes; sent += chunk) {
        if (vesk::Error e = vesk::io::WriteAll(s.get(), data)) die(e.text());
    }
    receiver.join();
    return mbps(bytes, start);
}

struct Rates {
    double write = 0, read = 0;
};

// The same exchange as the server's without a server: requests of `call`
// bytes each answered by 16 bytes (writes), then 32-byte requests each
// answered by `call` bytes (reads), one at a time over loopback. What the
// round trips alone cost. With a `file`, the peer also does the storage's
// share as bare as it goes: it writes each request's bytes into that fresh
// file at their place before it answers, and sends each read's bytes from it
// with sendfile (no copy through the peer), so the file's pages are written
// and read as the server's are. With `copied` as well, it reads each read's
// bytes from the file into its buffer and sends them from there, as any
// server must that changes them on the way (deciphers them).
Rates lockstepRates(uint64_t bytes, size_t call, const fs::path& file = {}, bool copied = false) {
    vtest::Listener listener(1);
    sockaddr_in a = vesk::io::LoopbackAddress(static_cast<uint16_t>(listener.port()));
    const uint64_t chunks = bytes / call;
    std::thread peer([&] {
        vesk::UniqueFd c(::accept(listener.fd(), nullptr, nullptr));
        int on = 1;
        ::setsockopt(c.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        vesk::UniqueFd stored;
        if (!file.empty()) {
            stored.reset(::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            if (!stored) die("open " + file.string());
        }
        std::vector<char> buf(call);
        for (uint64_t i = 0; i < chunks; ++i) {
            if (!readExact(c.get(), buf.data(), call)) return;
            if (stored && vesk::io::PwriteAll(stored.get(), {buf.data(), call}, static_cast<int64_t>(i * call))) {
                die("bare write");
            }
            if (vesk::io::WriteAll(c.get(), std::string(16, 'a'))) return;
        }
        for (uint64_t i = 0; i < chunks; ++i) {
            if (!readExact(c.get(), buf.data(), 32)) return;
            if (!stored) {
                if (vesk::io::WriteAll(c.get(), {buf.data(), call})) return;
                continue;
            }
            off_t at = static_cast<off_t>(i * call);
            if (copied) {
                const auto got = vesk::io::PreadFull(stored.get(), buf.data(), call, at);
                if (!got.ok() || got.value != call || vesk::io::WriteAll(c.get(), {buf.data(), call})) return;
                continue;
            }
            for (size_t left = call; left > 0;) {
                const ssize_t n = ::sendfile(c.get(), stored.get(), &at, left);
                if (n <= 0) return;
                left -= static_cast<size_t>(n);
            }
        }
    });
    vesk::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("loopback connect");
    int on = 1;
    ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::vector<char> buf(call);
    const std::string request(call, 'x');
    Rates r;
    auto start = steady::now();
    for (uint64_t i = 0; i < chunks; ++i) {
        if (vesk::io::WriteAll(s.get(), request) || !readExact(s.get(), buf.data(), 16)) die("lock-step write");
    }
    r.write = mbps(chunks * call, start);
    start = steady::now();
    for (uint64_t i = 0; i < chunks; ++i) {
        if (vesk::io::WriteAll(s.get(), std::string(32, 'r')) || !readExact(s.get(), buf.data(), call)) {
            die("lock-step read");
        }
    }
    r.read = mbps(chunks * call, start);
    peer.join();
    if (!file.empty()) fs::remove(file);
    return r;
}

// The timed requests go out as the lock-step loopback's do: each frame sent
// with one writev from bytes built once, each answer read into one kept
// buffer, so the figure holds the server's work and not the wire client's
// encoding and copies. Every answer is still checked.
class LeanFiles {
public:
    LeanFiles(int fd, std::string sessionID) : fd_(fd), sessionID_(std::move(sessionID)), answer_(chunk + 4096) {}

    bool write(int64_t handle, uint64_t offset, std::string_view data) {
        vtest::WireWriter w;
        w.int64(handle).text(sessionID_).int32(low(offset)).int32(high(offset)).int32(static_cast<int32_t>(data.size()));
        vtest::WireWriter tail;
        tail.int32(static_cast<int32_t>(data.size()));
        const std::string head = frameHead("W101", w.data().size() + data.size() + tail.data().size()) + w.data();
        iovec parts[] = {{const_cast<char*>(head.data()), head.size()},
                         {const_cast<char*>(data.data()), data.size()},
                         {const_cast<char*>(tail.data().data()), tail.data().size()}};
        if (!sendAll(parts, 3)) return false;
        const std::string_view a = answer();
        return answerOk(a) && a.size() >= 4 && big32(a.substr(a.size() - 4)) == data.size();
    }

    bool read(int64_t handle, uint64_t offset, uint32_t count) {
        vtest::WireWriter w;
        w.int64(handle).text(sessionID_).int32(low(offset)).int32(high(offset)).int32(static_cast<int32_t>(count));
        const std::string frame = frameHead("R101", w.data().size()) + w.data();
        iovec part{const_cast<char*>(frame.data()), frame.size()};
        if (!sendAll(&part, 1)) return false;
        const std::string_view a = answer();
        return answerOk(a) && a.size() >= 4 && big32(a.substr(a.size() - 4)) == count;
    }

private:
    static int32_t low(uint64_t v) { return static_cast<int32_t>(v & 0xffffffffu); }
    static int32_t high(uint64_t v) { return static_cast<int32_t>(v >> 32); }
    static uint32_t big32(std::string_view b) {
        const auto* u = reinterpret_cast<const unsigned char*>(b.data());
        return uint32_t{u[0]} << 24 | uint32_t{u[1]} << 16 | uint32_t{u[2]} << 8 | uint32_t{u[3]};
    }
    static std::string frameHead(std::string_view code, size_t payload) {
        vtest::WireWriter w;
        w.int32(static_cast<int32_t>(payload + 8)).raw(code);
        return w.data();
    }
    // The answer starts with the boolean "1" (a 16-bit length, then the text).
    static bool answerOk(std::string_view a) { return a.size() >= 3 && a.substr(0, 3) == std::string_view("\0\1" "1", 3); }

    bool sendAll(iovec* parts, int count) {
        while (count > 0) {
            const ssize_t n = ::writev(fd_, parts, count);
            if (n <= 0) return false;
            for (size_t done = static_cast<size_t>(n); done > 0 && count > 0;) {
                const size_t step = std::min(done, parts->iov_len);
                parts->iov_base = static_cast<char*>(parts->iov_base) + step;
                parts->iov_len -= step;
                done -= step;
                if (parts->iov_len == 0) {
                    ++parts;
                    --count;
                }
            }
        }
        return true;
    }

    // The payload of the next answer, in the kept buffer.
    std::string_view answer() {
        char head[8];
        if (!readExact(fd_, head, sizeof head)) return {};
        const uint32_t length = big32({head, 4});
        if (length < 8 || length - 8 > answer_.size()) return {};
        if (!readExact(fd_, answer_.data(), length - 8)) return {};
        return {answer_.data(), length - 8};
    }

    int fd_;
    std::string sessionID_;
    std::vector<char> answer_;
};

// Every timed write starts with no dirty pages left from the run before:
// otherwise the kernel's writeback of earlier gigabytes throttles whichever
// writer comes next, and the figures say more about the order of the runs than
// about the writers.
void settleDisk() { ::sync(); }

// dd on the storage disk: a fresh file, as the server's writes make one, and
// flushed before dd ends, so that the figure is the disk's and not the page
// cache's (on tmpfs the flush costs nothing).
Rates ddRates(const fs::path& dir, uint64_t megabytes) {
    const fs::path file = dir / "dd.bin";
    fs::remove(file);
    const auto run = [](std::vector<std::string> args) {
        auto child = vesk::process::Child::start({"dd", std::move(args), ""}, vesk::process::Stdio::null(),
                                                 vesk::process::Stdio::null(), vesk::process::Stdio::null());
        if (child.err) die(child.err.text());
        child.value.wait();
    };
    Rates r;
    settleDisk();
    auto start = steady::now();
    run({"if=/dev/zero", "of=" + file.string(), "bs=1M", "count=" + std::to_string(megabytes), "conv=fsync"});
    r.write = mbps(megabytes << 20, start);
    start = steady::now();
    run({"if=" + file.string(), "of=/dev/null", "bs=1M"});
    r.read = mbps(megabytes << 20, start);
    fs::remove(file);
    return r;
}

// The server's rates and their ratios to the lock-step loopback, each ratio
// taken against a lock-step run made just before the server's: a machine
// whose speed drifts over the minutes of the benchmark moves both alike.
struct ServerRates {
    Rates rate, ofStep, ofFileStep;
    double readOfCopyStep = 0;
    std::vector<double> stepWrites, stepReads, fileStepWrites, fileStepReads, copyStepReads;
};

// `bytes` written and read back through the server in calls of `call` bytes.
ServerRates serverRates(bool encrypted, uint64_t bytes, size_t call) {
    vtest::RealServer server;
    if (encrypted) {
        server.set("serverside_encryption", "use_serverside_encryption", "true");
        server.set("serverside_encryption", "file_encrypt", "true");
        // A key stored as plain hex digits is used as it stands.
        serverrun::storeSetting("file_encryption_key", std::string(64, '5'));
    }
    server.start();
    vbench::BenchClient client(server.port());
    vtest::WireClient& c = client.wire;
    vtest::WireFiles& files = client.files;
    LeanFiles lean(c.fd(), files.sessionID);

    const std::string data(call, 'v');
    const uint64_t calls = bytes / call;
    std::vector<double> writes, reads, writeRatios, readRatios, fileWriteRatios, fileReadRatios, copyReadRatios;
    ServerRates out;
    for (int rep = 0; rep < repetitions; ++rep) {
        const Rates step = lockstepRates(bytes, call);
        out.stepWrites.push_back(step.write);
        out.stepReads.push_back(step.read);
        settleDisk();
        const Rates fileStep = lockstepRates(bytes, call, server.storageRoot() / "bare.bin");
        out.fileStepWrites.push_back(fileStep.write);
        out.fileStepReads.push_back(fileStep.read);
        settleDisk();
        const Rates copyStep = lockstepRates(bytes, call, server.storageRoot() / "bare.bin", true);
        out.copyStepReads.push_back(copyStep.read);
        const std::string path = "/big.bin";
        vtest::WireAnswer h = files.open(path, {.existOnly = false});
        if (!h.ok) die("open: " + h.text);
        settleDisk();
        auto start = steady::now();
        for (uint64_t i = 0; i < calls; ++i) {
            if (!lean.write(h.value, i * call, data)) die("write refused or answered wrong");
        }
        writes.push_back(mbps(bytes, start));
        writeRatios.push_back(writes.back() / step.write);
        fileWriteRatios.push_back(writes.back() / fileStep.write);
        files.close(h.value, 0, bytes);
        h = files.open(path, {.readonly = true});
        if (!h.ok) die("open: " + h.text);
        start = steady::now();
        for (uint64_t i = 0; i < calls; ++i) {
            if (!lean.read(h.value, i * call, static_cast<uint32_t>(call))) die("read refused or answered wrong");
        }
        reads.push_back(mbps(bytes, start));
        readRatios.push_back(reads.back() / step.read);
        fileReadRatios.push_back(reads.back() / fileStep.read);
        copyReadRatios.push_back(reads.back() / copyStep.read);
        files.close(h.value, bytes, 0);
        fs::remove(server.storageRoot() / path.substr(1));
    }
    out.rate = {vbench::median(writes), vbench::median(reads)};
    out.ofStep = {vbench::median(writeRatios), vbench::median(readRatios)};
    out.ofFileStep = {vbench::median(fileWriteRatios), vbench::median(fileReadRatios)};
    out.readOfCopyStep = vbench::median(copyReadRatios);
    return out;
}

// Prints the server's figures for calls of one size beside their lock-step
// baseline (the median of every lock-step run made for them).
void report(const char* what, const ServerRates& plain, const ServerRates& sealed, double loop, const Rates& dd) {
    const auto both = [&](std::vector<double> a, const std::vector<double>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return vbench::median(a);
    };
    const Rates step{both(plain.stepWrites, sealed.stepWrites), both(plain.stepReads, sealed.stepReads)};
    const Rates fileStep{both(plain.fileStepWrites, sealed.fileStepWrites),
                         both(plain.fileStepReads, sealed.fileStepReads)};
    const double copyStepRead = both(plain.copyStepReads, sealed.copyStepReads);
    std::printf("%s: baseline, lock-step loopback (the same requests and answers, one at a time): write %8.1f MB/s   "
                "read %8.1f MB/s; the same with a bare peer writing and sending the file: write %8.1f MB/s   read "
                "%8.1f MB/s (sendfile), %8.1f MB/s (read into its buffer and sent from there)\n",
                what, step.write, step.read, fileStep.write, fileStep.read, copyStepRead);
    for (const auto& [name, s] : {std::pair<const char*, ServerRates>{"plain    ", plain}, {"encrypted", sealed}}) {
        const Rates& r = s.rate;
        std::printf("  %s  write %8.1f MB/s (%.2f of lock-step, %.2f of lock-step with the file; %.2f of bulk, %.2f "
                    "of dd)   read %8.1f MB/s (%.2f of lock-step, %.2f of lock-step with the file sent by sendfile, %.2f "
                    "read and sent; %.2f of bulk, %.2f of dd)\n",
                    name, r.write, s.ofStep.write, s.ofFileStep.write, r.write / loop, r.write / dd.write, r.read,
                    s.ofStep.read, s.ofFileStep.read, s.readOfCopyStep, r.read / loop, r.read / dd.read);
    }
}

}  // namespace

int main() {
    const auto megabytes = static_cast<uint64_t>(vbench::envNumber("VORN_BENCH_TRANSFER_MB", 2048));
    const auto smallCalls = static_cast<uint64_t>(vbench::envNumber("VORN_BENCH_TRANSFER_CALLS", 20000));

    const fs::path disk = fs::temp_directory_path();
    // Every figure on a quiet machine, then again with the machine busy: a
    // server whose tasks wait for each other loses most there.
    for (const bool loaded : {false, true}) {
        std::unique_ptr<vbench::Load> load = loaded ? std::make_unique<vbench::Load>() : nullptr;
        std::vector<double> tcp, ddWrite, ddRead;
        for (int rep = 0; rep < repetitions; ++rep) {
            tcp.push_back(loopbackRate(megabytes << 20));
            const Rates d = ddRates(disk, megabytes);
            ddWrite.push_back(d.write);
            ddRead.push_back(d.read);
        }
        const double loop = vbench::median(tcp);
        const Rates dd{vbench::median(ddWrite), vbench::median(ddRead)};
        const ServerRates plain = serverRates(false, megabytes << 20, chunk);
        const ServerRates sealed = serverRates(true, megabytes << 20, chunk);
        const ServerRates plainSmall = serverRates(false, smallCalls * smallCall, smallCall);
        const ServerRates sealedSmall = serverRates(true, smallCalls * smallCall, smallCall);
        const double loadSeen = vbench::Load::average();
        load.reset();

        // The ratio that counts is against the lock-step loopback: one request
        // and its answer at a time is the exchange the protocol makes. Bulk TCP
        // and dd stand beside it as the ceilings of the link and the disk.
        std::printf("-- %s (load average %.1f)\n", vbench::loadName(loaded), loadSeen);
        std::printf("storage in %s; median of %d runs; a ratio to the lock-step loopback is the median of each run's "
                    "against the lock-step run just before it\n",
                    disk.c_str(), repetitions);
        std::printf("beside them: bulk loopback TCP %8.1f MB/s   dd write (fresh file, flushed) %8.1f MB/s   dd read "
                    "%8.1f MB/s\n",
                    loop, dd.write, dd.read);
        report(fmt::format("one {} MiB file, 1 MiB per request", megabytes).c_str(), plain, sealed, loop, dd);
        report(fmt::format("{} calls of 4 KiB", smallCalls).c_str(), plainSmall, sealedSmall, loop, dd);
        std::fflush(stdout);
    }
    vtest::dropTestDatabase();
    return 0;
}
