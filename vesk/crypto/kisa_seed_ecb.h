#pragma once
// One key of the SEED variant (seed_kisa.h) and the flat interface over it:
// each 32-byte block is encrypted on its own into a block the caller owns.

#include <array>
#include <memory>

#include "vesk/crypto/seed_kisa.h"

namespace vesk {

using SeedBlock = std::array<seed::BYTE, seed::BlockBytes>;

// Keyed once by init, before it is shared; encrypt and decrypt only read the
// round keys, so one object may serve many tasks at once.
class KisaSeedEcb {
public:
    KisaSeedEcb() = default;
    virtual ~KisaSeedEcb() = default;
    KisaSeedEcb(const KisaSeedEcb&) = delete;
    KisaSeedEcb& operator=(const KisaSeedEcb&) = delete;

    // The round keys from the first 32 bytes of the NUL-terminated userKey. A
    // shorter text counts as zero-padded to 32 bytes: nothing past its end is read.
    void init(const char* userKey);

    // A new block holding the 32 bytes at `data` encrypted (decrypted).
    SeedBlock encrypt(const seed::BYTE* data) const;
    SeedBlock decrypt(const seed::BYTE* data) const;

protected:
    std::array<seed::DWORD, seed::RoundKeyCount> roundKey{};
};

// The flat interface's handle: it owns its object.
using KISA_INSTANCE = std::unique_ptr<KisaSeedEcb>;

KISA_INSTANCE newKisaSeedEcb();
// The operations below need a handle that newKisaSeedEcb made and that was not released.
void kisaSeedEcbInit(const KISA_INSTANCE& instance, const char* userKey);
SeedBlock kisaSeedEcbEncrypt(const KISA_INSTANCE& instance, const seed::BYTE* data);
SeedBlock kisaSeedEcbDecrypt(const KISA_INSTANCE& instance, const seed::BYTE* data);
// Destroys the object and leaves the handle null; a null handle does nothing.
void kisaSeedEcbRelease(KISA_INSTANCE& instance);

}  // namespace vesk
