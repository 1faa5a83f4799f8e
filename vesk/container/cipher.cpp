/*
 * Adapts a cipher's string-returning operations to the buffer-to-buffer worker interface, at the
 * cost of a temporary string per call.
 */
#include "vesk/container/cipher.h"

#include <cstring>

namespace vesk {

namespace {

// A worker over a cipher that offers only the copying operations.
class CopyingWorker final : public BlockWorker {
public:
    explicit CopyingWorker(const Cipher& cipher) : cipher_(cipher) {}

    bool Encrypt(const char* in, char* out, size_t len) override {
        return take(cipher_.Encrypt(std::string_view(in, len)), out, len);
    }
    bool Decrypt(const char* in, char* out, size_t len) override {
        return take(cipher_.Decrypt(std::string_view(in, len)), out, len);
    }

private:
    static bool take(const std::string& result, char* out, size_t len) {
        // With 16-byte blocks, a 20-byte request comes back padded to 32, so it fails here with
        // `out` untouched.
        if (result.size() != len) return false;
        std::memcpy(out, result.data(), len);
        return true;
    }

    // Not owned: the cipher must outlive the worker.
    const Cipher& cipher_;
};

}  // namespace

std::unique_ptr<BlockWorker> Cipher::NewWorker() const {
    if (BlockSize() <= 0) return nullptr;
    return std::make_unique<CopyingWorker>(*this);
}

}  // namespace vesk
