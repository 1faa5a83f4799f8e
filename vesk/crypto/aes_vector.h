#pragma once
// AES in ECB mode on the processor's vector AES instructions (VAES), two
// blocks to an instruction and eight blocks under way at once: about twice
// the speed of the library's own ECB where the processor has them. The
// library stays in use everywhere else.

#include <cstddef>
#include <memory>
#include <string_view>

namespace vesk::aesvector {

// The round keys of one key, both ways.
struct Schedule;

// Whether this processor (and its system) runs the vector AES instructions.
bool Available();

// Frees what Expand made.
struct ScheduleFree {
    void operator()(Schedule* keys) const;
};
using SchedulePtr = std::unique_ptr<Schedule, ScheduleFree>;

// The schedule of a key of 16, 24 or 32 bytes; empty when the key has another
// length or the processor lacks the instructions.
SchedulePtr Expand(std::string_view key);

// `len` bytes (whole 16-byte blocks) from `in` to `out`, which may be the same
// buffer but must not overlap otherwise.
void Encrypt(const Schedule& keys, const void* in, void* out, size_t len);
void Decrypt(const Schedule& keys, const void* in, void* out, size_t len);

}  // namespace vesk::aesvector
