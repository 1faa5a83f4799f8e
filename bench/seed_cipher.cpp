// Throughput of the SEED variant's in-place block worker, against the AES
// worker of the container (vector AES where the processor has it, else
// OpenSSL) as the baseline, over the same buffer.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "vesk/container/aes_cipher.h"
#include "vesk/container/kisaseed.h"

namespace {

constexpr size_t bufferBytes = size_t{8} << 20;
constexpr int repetitions = 7;

double medianMBps(vesk::BlockWorker& worker, std::string& buf) {
    std::vector<double> rates;
    for (int i = 0; i < repetitions; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!worker.Encrypt(buf.data(), buf.data(), buf.size())) return 0;
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        rates.push_back(static_cast<double>(buf.size()) / (1 << 20) / took.count());
    }
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
}

}  // namespace

int main() {
    const std::string key(32, '\x5a');
    std::string buf(bufferBytes, '\x11');

    auto seed = vesk::newKisaSeed();
    seed->Init(key);
    vesk::AES aes;
    aes.Init(key);
    auto seedWorker = seed->NewWorker();
    auto aesWorker = aes.NewWorker();
    if (!seedWorker || !aesWorker) return 1;

    const double ours = medianMBps(*seedWorker, buf);
    const double baseline = medianMBps(*aesWorker, buf);
    std::printf("SEED variant encrypt, 8 MiB in place: %.1f MiB/s\n", ours);
    std::printf("baseline AES-256-ECB worker (the container's): %.1f MiB/s\n", baseline);
    std::printf("ratio ours/baseline: %.3f\n", baseline > 0 ? ours / baseline : 0.0);
    return 0;
}
