/*
 * Runs one 32-byte block through the shared 64-bit SEED rounds in place: the bytes become four
 * words, go through the rounds and are written back over the input.
 */
#include "vesk/crypto/seed_kisa.h"

#include "vesk/crypto/seed_rounds.h"

namespace vesk::seed {

namespace {

DWORD load(const BYTE* p) {
    DWORD w = 0;
    for (int i = 7; i >= 0; --i) w = w << 8 | p[i];
    return w;
}

void store(BYTE* p, DWORD w) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<BYTE>(w >> (8 * i));
}

template <bool Decrypting>
void transform(BYTE* b, const DWORD* K) {
    DWORD L0 = load(b), L1 = load(b + 8), R0 = load(b + 16), R1 = load(b + 24);
    Rounds<DWORD, Decrypting>(L0, L1, R0, R1, K);
    // The halves go back swapped, R before L, so that decryption finds them where its own rounds
    // expect them.
    store(b, R0);
    store(b + 8, R1);
    store(b + 16, L0);
    store(b + 24, L1);
}

}  // namespace

void SeedRoundKey(DWORD* pdwRoundKey, const BYTE* pbUserKey) {
    RoundKeys<DWORD>(load(pbUserKey), load(pbUserKey + 8), load(pbUserKey + 16), load(pbUserKey + 24), pdwRoundKey);
}

void SeedEncrypt(BYTE* pbData, const DWORD* pdwRoundKey) { transform<false>(pbData, pdwRoundKey); }

void SeedDecrypt(BYTE* pbData, const DWORD* pdwRoundKey) { transform<true>(pbData, pdwRoundKey); }

}  // namespace vesk::seed
