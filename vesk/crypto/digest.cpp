/*
 * Computes hex digests of files and texts through OpenSSL's EVP interface. The path forms open the
 * file and join the descriptor forms in one reading loop, while texts are fed in a single step.
 * All of them drive a Digest object: construct, update, then hex once at the end. A library
 * failure sticks in that object, and a failed open or read ends the loop early; either way the
 * result is an empty string.
 */
#include "vesk/crypto/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "vesk/base/fd.h"
#include "vesk/crypto/hash.h"

namespace vesk {

namespace {

struct MdFree {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// One running digest; empty optional results stand for a failure of the library.
class Digest {
public:
    explicit Digest(const char* name)
        : md_(EVP_MD_fetch(nullptr, name, nullptr)), ctx_(EVP_MD_CTX_new()) {
        // An algorithm that no loaded provider offers makes the fetch return null, so both handles
        // are checked before the init call uses them.
        ok_ = md_ && ctx_ && EVP_DigestInit_ex2(ctx_.get(), md_.get(), nullptr) == 1;
    }

    bool update(const void* data, size_t len) {
        ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, len) == 1;
        return ok_;
    }

    std::optional<std::string> hex() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        // Finalising ends the running digest, so hex is good for one call per object.
        if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out, &len) != 1) return std::nullopt;
        return HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
    }

private:
    std::unique_ptr<EVP_MD, MdFree> md_;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx_;
    bool ok_ = false;
};

std::string fdDigest(const char* name, int fd) {
    if (fd < 0) return "";
    Digest digest(name);
    char buf[32 * 1024];
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(fd, buf, sizeof buf, at);
        // An interrupted read is repeated at the same position, because `at` moves on only after
        // its bytes are hashed.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return "";
        if (got == 0) break;
        if (!digest.update(buf, static_cast<size_t>(got))) return "";
        at += got;
    }
    return digest.hex().value_or("");
}

std::string fileDigest(const char* name, const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fdDigest(name, fd.get());
}

std::string textDigest(const char* name, std::string_view text) {
    Digest digest(name);
    // The result can be ignored here: hex checks the same ok_ flag and gives nothing after a
    // failed update.
    digest.update(text.data(), text.size());
    return digest.hex().value_or("");
}

}  // namespace

std::string FileRMD160(const std::string& path) { return fileDigest("RIPEMD160", path); }

std::string FileSHA256(const std::string& path) { return fileDigest("SHA256", path); }

std::string FileRMD160(int fd) { return fdDigest("RIPEMD160", fd); }

std::string FileSHA256(int fd) { return fdDigest("SHA256", fd); }

std::string SHA256String(std::string_view text) { return textDigest("SHA256", text); }

std::string MD5String(std::string_view text) { return textDigest("MD5", text); }

bool SameSecret(std::string_view a, std::string_view b) {
    // The sizes must be compared first, since CRYPTO_memcmp reads a.size() bytes from both sides.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vesk
