#include "vesk/crypto/aes_vector.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>

namespace vesk::aesvector {

struct Schedule {
    int rounds = 0;      // 10, 12 or 14
    __m128i enc[15]{};   // the encryption round keys
    __m128i dec[15]{};   // the equivalent inverse cipher's, in the order they are used
};

// The round keys are the key by another name: cleared before the memory goes back.
void ScheduleFree::operator()(Schedule* keys) const {
    OPENSSL_cleanse(keys, sizeof *keys);
    delete keys;
}

// Asked of the processor itself: not every compiler's built-in knows VAES.
bool Available() {
    static const bool available = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
        const bool aes = c & bit_AES, osSaves = c & bit_OSXSAVE, avx = c & bit_AVX;
        if (!aes || !osSaves || !avx) return false;
        // The system saves the vector registers' upper halves across task switches.
        unsigned low = 0, high = 0;
        __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        if ((low & 0x6) != 0x6) return false;
        if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
        return (b & bit_AVX2) != 0 && (c & bit_VAES) != 0;
    }();
    return available;
}

namespace {

// The S-box of each byte of `w`: the last round of a state whose four
// columns are all `w` and whose round key is zero, where ShiftRows moves
// nothing.
__attribute__((target("aes,sse4.1"))) uint32_t subWord(uint32_t w) {
    const __m128i state = _mm_aesenclast_si128(_mm_set1_epi32(static_cast<int>(w)), _mm_setzero_si128());
    return static_cast<uint32_t>(_mm_cvtsi128_si32(state));
}

// The key expansion of FIPS-197 over little-endian words (a word's first
// byte in its low bits), then the inverse cipher's keys through InvMixColumns.
__attribute__((target("aes,sse4.1"))) void expand(const unsigned char* key, size_t len, Schedule& keys) {
    static constexpr uint8_t rcon[] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};
    const size_t nk = len / 4;
    const size_t rounds = nk + 6;
    uint32_t w[60];
    std::memcpy(w, key, len);
    for (size_t i = nk; i < 4 * (rounds + 1); ++i) {
        uint32_t t = w[i - 1];
        if (i % nk == 0) {
            t = subWord((t >> 8) | (t << 24)) ^ rcon[i / nk - 1];
        } else if (nk > 6 && i % nk == 4) {
            t = subWord(t);
        }
        w[i] = w[i - nk] ^ t;
    }
    keys.rounds = static_cast<int>(rounds);
    for (size_t r = 0; r <= rounds; ++r) keys.enc[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 4 * r));
    keys.dec[0] = keys.enc[rounds];
    for (size_t r = 1; r < rounds; ++r) keys.dec[r] = _mm_aesimc_si128(keys.enc[rounds - r]);
    keys.dec[rounds] = keys.enc[0];
    OPENSSL_cleanse(w, sizeof w);
}

#define VESK_VECTOR_AES __attribute__((target("aes,avx2,vaes")))

// The instructions of each way, for the one loop below.
struct Encrypting {
    VESK_VECTOR_AES static __m256i round(__m256i x, __m256i k) { return _mm256_aesenc_epi128(x, k); }
    VESK_VECTOR_AES static __m256i last(__m256i x, __m256i k) { return _mm256_aesenclast_epi128(x, k); }
    VESK_VECTOR_AES static __m128i round(__m128i x, __m128i k) { return _mm_aesenc_si128(x, k); }
    VESK_VECTOR_AES static __m128i last(__m128i x, __m128i k) { return _mm_aesenclast_si128(x, k); }
};
struct Decrypting {
    VESK_VECTOR_AES static __m256i round(__m256i x, __m256i k) { return _mm256_aesdec_epi128(x, k); }
    VESK_VECTOR_AES static __m256i last(__m256i x, __m256i k) { return _mm256_aesdeclast_epi128(x, k); }
    VESK_VECTOR_AES static __m128i round(__m128i x, __m128i k) { return _mm_aesdec_si128(x, k); }
    VESK_VECTOR_AES static __m128i last(__m128i x, __m128i k) { return _mm_aesdeclast_si128(x, k); }
};

// Eight blocks at a time in four registers of two, then block by block.
// Eight registers of data ran at a third of the speed: with the round keys
// they no longer fit in the sixteen the processor has.
template <class Way>
VESK_VECTOR_AES void run(const __m128i* roundKeys, int rounds, const char* in, char* out, size_t len) {
    __m256i k[15];
    for (int r = 0; r <= rounds; ++r) k[r] = _mm256_broadcastsi128_si256(roundKeys[r]);
    size_t i = 0;
    for (; i + 128 <= len; i += 128) {
        const auto* from = reinterpret_cast<const __m256i*>(in + i);
        __m256i x0 = _mm256_xor_si256(_mm256_loadu_si256(from), k[0]);
        __m256i x1 = _mm256_xor_si256(_mm256_loadu_si256(from + 1), k[0]);
        __m256i x2 = _mm256_xor_si256(_mm256_loadu_si256(from + 2), k[0]);
        __m256i x3 = _mm256_xor_si256(_mm256_loadu_si256(from + 3), k[0]);
        for (int r = 1; r < rounds; ++r) {
            x0 = Way::round(x0, k[r]);
            x1 = Way::round(x1, k[r]);
            x2 = Way::round(x2, k[r]);
            x3 = Way::round(x3, k[r]);
        }
        auto* to = reinterpret_cast<__m256i*>(out + i);
        _mm256_storeu_si256(to, Way::last(x0, k[rounds]));
        _mm256_storeu_si256(to + 1, Way::last(x1, k[rounds]));
        _mm256_storeu_si256(to + 2, Way::last(x2, k[rounds]));
        _mm256_storeu_si256(to + 3, Way::last(x3, k[rounds]));
    }
    for (; i + 16 <= len; i += 16) {
        __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), roundKeys[0]);
        for (int r = 1; r < rounds; ++r) x = Way::round(x, roundKeys[r]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), Way::last(x, roundKeys[rounds]));
    }
}

}  // namespace

SchedulePtr Expand(std::string_view key) {
    if (!Available() || (key.size() != 16 && key.size() != 24 && key.size() != 32)) return nullptr;
    SchedulePtr keys(new Schedule);
    expand(reinterpret_cast<const unsigned char*>(key.data()), key.size(), *keys);
    return keys;
}

void Encrypt(const Schedule& keys, const void* in, void* out, size_t len) {
    run<Encrypting>(keys.enc, keys.rounds, static_cast<const char*>(in), static_cast<char*>(out), len);
}

void Decrypt(const Schedule& keys, const void* in, void* out, size_t len) {
    run<Decrypting>(keys.dec, keys.rounds, static_cast<const char*>(in), static_cast<char*>(out), len);
}

}  // namespace vesk::aesvector

#else

// Other processors: the library serves.
namespace vesk::aesvector {

struct Schedule {};
void ScheduleFree::operator()(Schedule* keys) const { delete keys; }
bool Available() { return false; }
SchedulePtr Expand(std::string_view) { return nullptr; }
void Encrypt(const Schedule&, const void*, void*, size_t) {}
void Decrypt(const Schedule&, const void*, void*, size_t) {}

}  // namespace vesk::aesvector

#endif
