#pragma once
// Random letter strings for session and security keys.

#include <cstdint>
#include <functional>
#include <string>

namespace vesk {

// `length` letters of "a".."z" "A".."Z" drawn from the secure random source.
// Each 63-bit draw gives ten 6-bit values, lowest bits first; values 0..51
// pick a letter and fill the text from its end towards its front, 52..63 are
// skipped. Throws std::runtime_error when the random source fails, rather than
// hand out a guessable key.
std::string GenerateRandomString(int length);

// The letter-drawing rule of GenerateRandomString over the draws of `draw63`
// (non-negative 63-bit values).
std::string RandomLetters(int length, const std::function<uint64_t()>& draw63);

}  // namespace vesk
