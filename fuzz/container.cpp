// Fuzz target: the encrypted file container reading a stored file whose bytes
// the input gives (its header, stored size and blocks), as a read, a write or
// a truncation of an enciphered file meets it. Reads give no more than asked;
// what a write has put is read back; a truncation is the stored size.
//
// Input: 4 bytes offset (mod 1 MiB), 2 bytes length, 1 byte flags (bit 0:
// write, bit 1: truncate to the offset), the rest the stored file.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "vesk/base/fd.h"
#include "vesk/container/aes_cipher.h"
#include "vesk/container/encrypt_file.h"

namespace {

const std::shared_ptr<vesk::EncryptFile>& container() {
    static const std::shared_ptr<vesk::EncryptFile> file = [] {
        auto cipher = std::make_unique<vesk::AES>();
        cipher->Init("fuzz-container-key-of-32-bytes!!");
        return vesk::CreateEncryptFile(std::move(cipher), "Veltrimaxoquandle");
    }();
    return file;
}

uint64_t bigEndian(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | p[i];
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 7) return 0;
    const uint64_t offset = bigEndian(data, 4) % (1u << 20);
    const uint64_t length = bigEndian(data + 4, 2);
    const uint8_t flags = data[6];
    const std::string_view stored(reinterpret_cast<const char*>(data + 7), size - 7);

    vesk::UniqueFd fd(::memfd_create("container", MFD_CLOEXEC));
    FUZZ_CHECK(fd);
    FUZZ_CHECK(::write(fd.get(), stored.data(), stored.size()) == static_cast<ssize_t>(stored.size()));
    const vesk::EncryptFile& ef = *container();

    const std::optional<uint64_t> header = ef.readHeader(fd.get());
    auto read = ef.Read(fd.get(), offset, length);
    if (read.ok()) FUZZ_CHECK(read.value.size() <= length);
    std::string into(length, '\0');
    auto counted = ef.ReadInto(fd.get(), offset, into.data(), into.size());
    if (counted.ok()) FUZZ_CHECK(counted.value <= length);

    if (header && (flags & 1) != 0) {
        const std::string text(stored.substr(0, length % 4096));
        if (!ef.Write(fd.get(), offset, text)) {
            auto back = ef.Read(fd.get(), offset, text.size());
            FUZZ_CHECK(text.empty() || (back.ok() && back.value == text));
        }
    }
    if (header && (flags & 2) != 0 && !ef.TruncateSize(fd.get(), offset)) {
        const std::optional<uint64_t> now = ef.readHeader(fd.get());
        FUZZ_CHECK(now && *now == offset);
    }
    return 0;
}
