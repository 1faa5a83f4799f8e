/*
 * Encrypts, decrypts and generates RSA keys through OpenSSL's EVP interface. A PEM key passes
 * through firstPemBlock, which removes the text armour, then decodeKey, which parses the DER and
 * accepts an RSA key alone, and then runPkcs1, which does the padded operation. A generated pair
 * already has its key handle and goes straight to runPkcs1. An error at one step is returned at
 * once and the later steps are not run.
 */
#include "vesk/crypto/rsa.h"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>

namespace vesk {

namespace {

struct OpenSslFree {
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, OpenSslFree>;

// The oldest queued library error as text (or `fallback`), the queue emptied
// so that no stale entry leaks into the next call on this thread.
Error libraryError(const char* fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fail(fallback);
    char text[256];
    // The text is cut to fit the buffer and is NUL-terminated in either case.
    ERR_error_string_n(code, text, sizeof text);
    return fail(text);
}

// The DER bytes of the first PEM block, whatever its label.
std::optional<std::string> firstPemBlock(std::string_view pem) {
    // The BIO reads the caller's bytes without copying them, so `pem` must outlive it.
    Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) return std::nullopt;
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    const bool found = PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1;
    std::optional<std::string> der;
    if (found) der.emplace(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    // OPENSSL_free accepts null, so these calls serve the path where no block was found as well.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    // A failed search queues a library error; it is dropped because the callers report a fixed
    // text of their own.
    ERR_clear_error();
    return der;
}

// Parses DER of the given structure ("SubjectPublicKeyInfo" or the RSA
// "type-specific" PKCS#1 form) into a key.
Result<Owned<EVP_PKEY>> decodeKey(const std::string& der, const char* structure, const char* keyType,
                                  int selection, const char* what) {
    // The decoder context keeps the address of this variable and stores the parsed key there, so
    // it must stay in scope until decoding is done.
    EVP_PKEY* key = nullptr;
    Owned<OSSL_DECODER_CTX> dctx(
        OSSL_DECODER_CTX_new_for_pkey(&key, "DER", structure, keyType, selection, nullptr, nullptr));
    if (!dctx) return {nullptr, libraryError(what)};
    const auto* in = reinterpret_cast<const unsigned char*>(der.data());
    size_t left = der.size();
    if (OSSL_DECODER_from_data(dctx.get(), &in, &left) != 1 || key == nullptr) {
        // Decoding may fail after a key was already stored, and nothing owns that key yet.
        EVP_PKEY_free(key);
        return {nullptr, libraryError(what)};
    }
    Owned<EVP_PKEY> owned(key);
    // RSAEncrypt passes no key type, so a well-formed key of another algorithm can get this far.
    if (!EVP_PKEY_is_a(owned.get(), "RSA")) return {nullptr, fail("not an RSA key")};
    return {std::move(owned), {}};
}

using PkeyInit = int (*)(EVP_PKEY_CTX*);
using PkeyRun = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);

Result<std::string> runPkcs1(EVP_PKEY* key, std::string_view in, PkeyInit init, PkeyRun run, const char* what) {
    Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    const auto* inBytes = reinterpret_cast<const unsigned char*>(in.data());
    size_t outLen = 0;
    // The order matters: init selects the operation, the padding can be set only after that, and
    // the run with a null output then asks for the buffer size.
    if (!ctx || init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        run(ctx.get(), nullptr, &outLen, inBytes, in.size()) != 1) {
        return {"", libraryError(what)};
    }
    std::string out(outLen, '\0');
    if (run(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLen, inBytes, in.size()) != 1) {
        return {"", libraryError(what)};
    }
    // The size asked for first is an upper bound. Decrypting a 32-byte secret under a 2048-bit key
    // can reserve 256 bytes, and the second run reports the 32 that are kept.
    out.resize(outLen);
    return {std::move(out), {}};
}

}  // namespace

Result<std::string> RSAEncrypt(std::string_view data, std::string_view publicKeyPem) {
    auto der = firstPemBlock(publicKeyPem);
    if (!der) return {"", fail("public key error")};
    auto key = decodeKey(*der, "SubjectPublicKeyInfo", nullptr, EVP_PKEY_PUBLIC_KEY, "public key parse error");
    if (!key.ok()) return {"", key.err};
    return runPkcs1(key.value.get(), data, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, "rsa encryption error");
}

Result<std::shared_ptr<const RSAKeyPair>> RSAKeyPair::Generate(int bits) {
    // The bit count is a variadic argument, so it is not converted automatically; the library
    // reads a size_t and the cast has to supply one.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
    if (key == nullptr) return {nullptr, libraryError("rsa key generation error")};
    // The constructor is private, which rules out make_shared. The new object takes over the key
    // and frees it in its destructor.
    return {std::shared_ptr<const RSAKeyPair>(new RSAKeyPair(key)), {}};
}

RSAKeyPair::~RSAKeyPair() { EVP_PKEY_free(key_); }

Result<std::string> RSAKeyPair::PublicKeyDER() const {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_PUBKEY allocates the buffer itself, and the caller has to free it.
    const int len = i2d_PUBKEY(key_, &der);
    if (len <= 0) return {"", libraryError("public key encoding error")};
    std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
    return {std::move(out), {}};
}

Result<std::string> RSAKeyPair::Decrypt(std::string_view cipherText) const {
    // runPkcs1 makes a new context for each call, so concurrent decryptions share nothing but the
    // key.
    return runPkcs1(key_, cipherText, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, "rsa decryption error");
}

Result<std::string> RSADecrypt(std::string_view cipherText, std::string_view privateKeyPem) {
    auto der = firstPemBlock(privateKeyPem);
    if (!der) return {"", fail("private key error")};
    // "type-specific" selects the PKCS#1 layout, so a PKCS#8 private key is refused here.
    auto key = decodeKey(*der, "type-specific", "RSA", EVP_PKEY_KEYPAIR, "private key parse error");
    if (!key.ok()) return {"", key.err};
    return runPkcs1(key.value.get(), cipherText, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, "rsa decryption error");
}

}  // namespace vesk
