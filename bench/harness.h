#pragma once
// What the benchmark programs share: the median of repeated runs and the
// timing of several tasks that start together.

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vbench {

// The baselines' cipher: a bare pair of OpenSSL ECB contexts, keyed once, no
// padding.
class BareEcb {
public:
    BareEcb(const EVP_CIPHER* cipher, const std::string& key) {
        const auto* k = reinterpret_cast<const unsigned char*>(key.data());
        if (!enc_ || !dec_ || EVP_CipherInit_ex2(enc_, cipher, k, nullptr, 1, nullptr) != 1 ||
            EVP_CipherInit_ex2(dec_, cipher, k, nullptr, 0, nullptr) != 1) {
            throw std::runtime_error("EVP");
        }
        EVP_CIPHER_CTX_set_padding(enc_, 0);
        EVP_CIPHER_CTX_set_padding(dec_, 0);
    }
    ~BareEcb() {
        EVP_CIPHER_CTX_free(enc_);
        EVP_CIPHER_CTX_free(dec_);
    }
    BareEcb(const BareEcb&) = delete;
    BareEcb& operator=(const BareEcb&) = delete;

    EVP_CIPHER_CTX* enc() const { return enc_; }
    EVP_CIPHER_CTX* dec() const { return dec_; }

private:
    EVP_CIPHER_CTX* enc_ = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec_ = EVP_CIPHER_CTX_new();
};

// Microseconds per step of `count` steps begun at `start`.
inline double microsecondsPer(int count, std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / count;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Seconds that `tasks` tasks take to call `step(task, i)` for i in [0, perTask),
// all released at the same moment.
inline double timeTasks(int tasks, int perTask, const std::function<void(int, int)>& step) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < tasks; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < perTask; ++i) step(t, i);
        });
    }
    while (ready.load() < tasks) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    go = true;
    for (auto& th : threads) th.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace vbench
