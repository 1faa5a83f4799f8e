#pragma once
// The SEED variant of stored files: SEED's key schedule and rounds with every
// word held in 64 bits and never masked, four little-endian words to a
// 32-byte block. Bits 0-31 of the words pass through SEED's rounds; most of
// bits 32-63 pass through unchanged. Files stored with it read back only
// through exactly this arithmetic, so it is part of the stored format.

#include <cstdint>

namespace vesk::seed {

using DWORD = uint64_t;
using BYTE = uint8_t;

inline constexpr int BlockBytes = 32;
inline constexpr int RoundKeyCount = 32;

// Fills the 32 round keys from the 32 bytes at pbUserKey.
void SeedRoundKey(DWORD* pdwRoundKey, const BYTE* pbUserKey);

// Encrypts or decrypts the 32-byte block at pbData in place.
void SeedEncrypt(BYTE* pbData, const DWORD* pdwRoundKey);
void SeedDecrypt(BYTE* pbData, const DWORD* pdwRoundKey);

}  // namespace vesk::seed
