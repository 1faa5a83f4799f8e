// The encrypted container's range writes and reads at 4 KiB, 64 KiB and 1 MiB
// calls against a bare baseline doing the same work by hand: one AES-ECB
// cipher keyed once (the container's own, so that the two differ by the
// container's bookkeeping and not by the cipher's instructions), pwrite/pread
// of the blocks behind the same header, and the plain size stored in the
// header whenever a write grows it, as the container stores it. The headline
// rows are the ContainerFile each file handle of the server keeps open; the
// calls that take a descriptor and read the header each time (conversions,
// size changes, the web's reads) follow.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "vesk/container/aes_cipher.h"
#include "vesk/container/encrypt_file.h"
#include "vesk/crypto/aes.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t totalBytes = size_t{32} << 20;  // per pass
constexpr int repetitions = 7;
const std::string signature = "Veltrimaxoquandle";
const std::string key(32, 'k');

[[noreturn]] void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

// Seconds one pass takes.
double timed(const std::function<void()>& pass) {
    const auto start = Clock::now();
    pass();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The baseline: what any code must do at the least to keep AES-ECB blocks of
// a file, with nothing of the container's bookkeeping.
class Bare {
public:
    void write(int fd, const std::string& data, size_t pos) {
        buf_.resize(data.size());
        if (!ecb_.Encrypt(data.data(), buf_.data(), data.size())) die("encrypt");
        if (::pwrite(fd, buf_.data(), buf_.size(), static_cast<off_t>(25 + pos)) != static_cast<ssize_t>(buf_.size())) {
            die("pwrite");
        }
        if (pos + data.size() > size_) {
            size_ = pos + data.size();
            const std::string stored = vesk::Int64ToBytes(size_);
            if (::pwrite(fd, stored.data(), stored.size(), 17) != static_cast<ssize_t>(stored.size())) die("pwrite");
        }
    }

    // A new file: nothing stored yet.
    void restart() { size_ = 0; }

    void read(int fd, char* out, size_t len, size_t pos) {
        buf_.resize(len);
        if (::pread(fd, buf_.data(), len, static_cast<off_t>(25 + pos)) != static_cast<ssize_t>(len)) die("pread");
        if (!ecb_.Decrypt(buf_.data(), out, len)) die("decrypt");
    }

private:
    vesk::AesEcb ecb_ = *vesk::AesEcb::Make(key);
    std::string buf_;
    size_t size_ = 0;  // the stored plain size
};

void report(const char* what, size_t callSize, const std::vector<double>& ours, const std::vector<double>& bare) {
    const double mbOurs = totalBytes / vbench::median(ours) / 1e6;
    const double mbBare = totalBytes / vbench::median(bare) / 1e6;
    std::printf("container %-15s %4zu KiB calls: ours %8.1f MB/s  baseline %8.1f MB/s  ratio %.2f\n", what,
                callSize / 1024, mbOurs, mbBare, mbOurs / mbBare);
}

}  // namespace

int main() {
    char dirTemplate[] = "/tmp/bench_container.XXXXXX";
    const char* dir = ::mkdtemp(dirTemplate);
    if (dir == nullptr) die("mkdtemp");
    const std::string oursPath = std::string(dir) + "/ours";
    const std::string barePath = std::string(dir) + "/bare";
    const int oursFd = ::open(oursPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int bareFd = ::open(barePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (oursFd < 0 || bareFd < 0) die("open");

    auto aes = std::make_unique<vesk::AES>();
    aes->Init(key);
    auto ef = vesk::CreateEncryptFile(std::move(aes), signature);
    Bare bare;

    std::printf("%zu MiB per pass, median of %d passes\n", totalBytes >> 20, repetitions);
    for (size_t callSize : {size_t{4} << 10, size_t{64} << 10, size_t{1} << 20}) {
        std::string data(callSize, '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
        std::vector<char> out(callSize);

        // Each write pass starts from an empty file and fills it front to back.
        std::vector<double> oursWrite, bareWrite, oursRead, bareRead, fdWrite, fdRead;
        for (int rep = 0; rep < repetitions; ++rep) {
            oursWrite.push_back(timed([&] {
                if (::ftruncate(oursFd, 0) != 0 || !ef->WriteHeader(oursFd, 0)) die("header");
                vesk::ContainerFile file(ef, oursFd);
                for (size_t pos = 0; pos < totalBytes; pos += callSize) {
                    if (file.Write(pos, data)) die("container write");
                }
            }));
            bareWrite.push_back(timed([&] {
                if (::ftruncate(bareFd, 0) != 0 || ::pwrite(bareFd, signature.data(), 17, 0) != 17) die("header");
                bare.restart();
                for (size_t pos = 0; pos < totalBytes; pos += callSize) bare.write(bareFd, data, pos);
            }));
            fdWrite.push_back(timed([&] {
                if (::ftruncate(oursFd, 0) != 0 || !ef->WriteHeader(oursFd, 0)) die("header");
                for (size_t pos = 0; pos < totalBytes; pos += callSize) {
                    if (ef->Write(oursFd, pos, data)) die("container write");
                }
            }));
        }
        for (int rep = 0; rep < repetitions; ++rep) {
            oursRead.push_back(timed([&] {
                vesk::ContainerFile file(ef, oursFd);
                for (size_t pos = 0; pos < totalBytes; pos += callSize) {
                    auto n = file.ReadInto(pos, out.data(), callSize);
                    if (n.err || n.value != callSize) die("container read");
                }
            }));
            bareRead.push_back(timed([&] {
                for (size_t pos = 0; pos < totalBytes; pos += callSize) bare.read(bareFd, out.data(), callSize, pos);
            }));
            fdRead.push_back(timed([&] {
                for (size_t pos = 0; pos < totalBytes; pos += callSize) {
                    auto n = ef->ReadInto(oursFd, pos, out.data(), callSize);
                    if (n.err || n.value != callSize) die("container read");
                }
            }));
        }
        report("write (handle)", callSize, oursWrite, bareWrite);
        report("read (handle)", callSize, oursRead, bareRead);
        report("write (by fd)", callSize, fdWrite, bareWrite);
        report("read (by fd)", callSize, fdRead, bareRead);
    }

    // Large reads with their pieces shared with the read helpers against the
    // same reads worked by the caller alone, alternating pass by pass, on a
    // quiet machine and beside busy processes: sharing must never lose.
    {
        const size_t callSize = size_t{1} << 20;
        std::vector<char> out(callSize);
        auto pass = [&](bool share) {
            vesk::EncryptFile::ShareLargeReads(share);
            return timed([&] {
                vesk::ContainerFile file(ef, oursFd);
                for (size_t pos = 0; pos < totalBytes; pos += callSize) {
                    auto n = file.ReadInto(pos, out.data(), callSize);
                    if (n.err || n.value != callSize) die("container read");
                }
            });
        };
        for (bool loaded : {false, true}) {
            std::unique_ptr<vbench::Load> load;
            if (loaded) load = std::make_unique<vbench::Load>();
            std::vector<double> shared, alone;
            // Each kind goes first in every other pair.
            for (int rep = 0; rep < 3 * repetitions; ++rep) {
                if (rep % 2 == 0) {
                    shared.push_back(pass(true));
                    alone.push_back(pass(false));
                } else {
                    alone.push_back(pass(false));
                    shared.push_back(pass(true));
                }
            }
            // The ratio is the median of each pair's (a pass of each kind in
            // a row): busy processes come and go, and a pass of one kind may
            // meet them more often than the other's.
            std::vector<double> pairs;
            for (size_t i = 0; i < shared.size(); ++i) pairs.push_back(alone[i] / shared[i]);
            const double mbShared = totalBytes / vbench::median(shared) / 1e6;
            const double mbAlone = totalBytes / vbench::median(alone) / 1e6;
            std::printf("container read, 1024 KiB calls, %s: pieces shared %8.1f MB/s  caller alone %8.1f MB/s  ratio "
                        "(median of pairs) %.2f\n",
                        vbench::loadName(loaded), mbShared, mbAlone, vbench::median(pairs));
        }
        vesk::EncryptFile::ShareLargeReads(true);
    }

    ::close(oursFd);
    ::close(bareFd);
    ::unlink(oursPath.c_str());
    ::unlink(barePath.c_str());
    ::rmdir(dir);
    return 0;
}
