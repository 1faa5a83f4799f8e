/*
 * Wraps and unwraps secrets with OpenSSL under a key that is kept in a file. Loading accepts only
 * a regular file of the exact key size; when the file is absent, a fresh key is written, linked
 * into place and read back through the same load. Protecting wraps, encodes and prefixes in that
 * order, and unprotecting undoes this in reverse, checking the shape of the text before any
 * decryption. The functions share no state and report failures as error values.
 */
#include "vornserver/core/secretKey.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/printf.h>
#include <memory>

#include "vesk/base/fd.h"
#include "vesk/base/io.h"
#include "vesk/crypto/aes.h"
#include "vesk/crypto/hash.h"

namespace vorn {

namespace {

constexpr std::string_view protectedPrefix = "kw1:";

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// RFC 3394 over AES-256 in either direction; empty on any refusal (for an
// unwrap: a wrong key or a damaged text, told apart by nobody).
std::string keyWrap(std::string_view kek, std::string_view in, bool wrapping) {
    if (kek.size() != keyEncryptionKeySize) return {};
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return {};
    EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    const auto* key = reinterpret_cast<const unsigned char*>(kek.data());
    // The null IV selects the standard's default initial value, which the unwrap checks to detect
    // a wrong key or damage.
    int ok = wrapping ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_wrap(), nullptr, key, nullptr)
                      : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_wrap(), nullptr, key, nullptr);
    if (ok != 1) return {};
    // Wrapping adds 8 bytes, so a 32-byte secret gives 40 in a buffer of 48; the resize at the end
    // cuts the buffer to what was written.
    std::string out(in.size() + 16, '\0');
    int len = 0;
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    const auto* src = reinterpret_cast<const unsigned char*>(in.data());
    ok = wrapping ? EVP_EncryptUpdate(ctx.get(), dst, &len, src, static_cast<int>(in.size()))
                  : EVP_DecryptUpdate(ctx.get(), dst, &len, src, static_cast<int>(in.size()));
    if (ok != 1 || len <= 0) return {};
    int tail = 0;
    ok = wrapping ? EVP_EncryptFinal_ex(ctx.get(), dst + len, &tail) : EVP_DecryptFinal_ex(ctx.get(), dst + len, &tail);
    if (ok != 1) return {};
    out.resize(static_cast<size_t>(len + tail));
    return out;
}

std::string base64Encode(std::string_view bytes) {
    // Four characters per started group of 3 bytes, plus one for the NUL that EVP_EncodeBlock
    // appends: 40 bytes give 4 * 14 = 56 characters in a buffer of 57.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                              reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(len));
    return text;
}

// Strict base64 (padded, no white space); nullopt-like empty result with false.
bool base64Decode(std::string_view text, std::string& out) {
    if (text.empty() || text.size() % 4 != 0) return false;
    size_t pad = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        // Padding may stand in the last two places only and nothing else may follow it: "QQ=="
        // passes, "Q===" and "QQ=Q" do not. EVP_DecodeBlock alone would tolerate white space at
        // the ends.
        if (c == '=') {
            if (i + 2 < text.size()) return false;
            ++pad;
        } else if (pad != 0 || !(alnum || c == '+' || c == '/')) {
            return false;
        }
    }
    std::string bytes(text.size() / 4 * 3, '\0');
    int len = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                              reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // EVP_DecodeBlock counts each '=' as a zero byte of output, so the padding is taken off: 56
    // characters ending in "==" decode to 42 bytes, of which 40 are kept.
    if (len < 0 || static_cast<size_t>(len) < pad) return false;
    bytes.resize(static_cast<size_t>(len) - pad);
    out = std::move(bytes);
    return true;
}

vesk::Error fileError(const std::string& path, const char* what, int err) {
    return vesk::Error(err == ENOENT ? vesk::ErrKind::NotFound : vesk::ErrKind::Other,
                       fmt::sprintf("Can't %s the key file '%s': %s", what, path, vesk::io::ErrnoText(err)));
}

// Writes the fresh key to a temporary sibling and links it under the final
// name, so that no reader ever sees a partly written key and an existing
// file is never replaced.
vesk::Error createKeyFile(const std::string& path) {
    auto key = vesk::GenerateAESKey(256);
    if (key.err) return key.err;
    // The temporary name extends `path`, so both names lie in one folder and link() does not have
    // to cross file systems.
    std::string temp = vesk::MakeUniqueName(path + ".new" + std::to_string(::getpid()) + ".");
    vesk::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fileError(temp, "create", errno);
    vesk::Error err = vesk::io::WriteAll(fd.get(), key.value);
    // The bytes must reach the disk before the final name exists, or a crash could leave that name
    // on an incomplete key.
    if (!err && ::fsync(fd.get()) != 0) err = vesk::io::SystemError(errno);
    if (!fd.close() && !err) err = vesk::io::SystemError(errno);
    if (err) {
        ::unlink(temp.c_str());
        return vesk::fail(fmt::sprintf("Can't write the key file '%s': %s", temp, err.text()));
    }
    int linked = ::link(temp.c_str(), path.c_str());
    // Saved here because the unlink that follows may overwrite errno.
    int linkErr = errno;
    ::unlink(temp.c_str());
    // EEXIST: another server made it first; its key is the one to use.
    if (linked != 0 && linkErr != EEXIST) return fileError(path, "create", linkErr);
    return {};
}

}  // namespace

vesk::Result<std::string> loadKeyEncryptionKey(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging when the path names a FIFO, which the regular-file
    // check then refuses.
    vesk::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return {{}, fileError(path, "open", errno)};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return {{}, fileError(path, "read", errno)};
    if (!S_ISREG(st.st_mode)) return {{}, vesk::fail(fmt::sprintf("The key file '%s' is not a regular file", path))};
    // One byte more than a key is requested, so a 33-byte file is noticed and refused instead of
    // being cut to 32.
    std::string key(keyEncryptionKeySize + 1, '\0');
    auto got = vesk::io::ReadFull(fd.get(), key.data(), key.size());
    if (got.err) return {{}, vesk::fail(fmt::sprintf("Can't read the key file '%s': %s", path, got.err.text()))};
    if (got.value != keyEncryptionKeySize) {
        return {{}, vesk::fail(fmt::sprintf("The key file '%s' does not hold a key of %d bytes", path,
                                            static_cast<int>(keyEncryptionKeySize)))};
    }
    key.resize(keyEncryptionKeySize);
    return {std::move(key), {}};
}

vesk::Result<std::string> loadOrCreateKeyEncryptionKey(const std::string& path) {
    auto loaded = loadKeyEncryptionKey(path);
    // A key that loaded leaves here, and so does any error other than a missing file: replacing a
    // damaged or unreadable file would lose the secrets wrapped under its key.
    if (!loaded.err.Is(vesk::ErrKind::NotFound)) return loaded;
    if (vesk::Error err = createKeyFile(path)) return {{}, err};
    // Read back from the file because another process may have linked its own key first.
    return loadKeyEncryptionKey(path);
}

bool isProtectedSecret(std::string_view stored) { return stored.starts_with(protectedPrefix); }

vesk::Result<std::string> protectSecret(std::string_view kek, std::string_view secret) {
    if (secret.size() < 16 || secret.size() % 8 != 0) {
        return {{}, vesk::fail("A secret to wrap must be a multiple of 8 bytes, at least 16")};
    }
    std::string wrapped = keyWrap(kek, secret, true);
    if (wrapped.empty()) return {{}, vesk::fail("Can't wrap the secret under the key-encryption key")};
    return {std::string(protectedPrefix) + base64Encode(wrapped), {}};
}

vesk::Result<std::string> unprotectSecret(std::string_view kek, std::string_view stored) {
    std::string wrapped;
    // A wrap is 8 bytes longer than its secret, so the 16-byte minimum makes 24 the shortest
    // length; "kw1:QUJD" decodes to 3 bytes and stops here.
    if (!isProtectedSecret(stored) || !base64Decode(stored.substr(protectedPrefix.size()), wrapped) ||
        wrapped.size() < 24 || wrapped.size() % 8 != 0) {
        return {{}, vesk::fail("The stored secret is not in the wrapped form")};
    }
    std::string secret = keyWrap(kek, wrapped, false);
    if (secret.empty()) return {{}, vesk::fail("The key-encryption key does not unwrap the stored secret")};
    return {std::move(secret), {}};
}

}  // namespace vorn
