/*
 * Tests RSA encryption and decryption with PEM keys, the ways they fail, and key pairs generated
 * in the process. Keys are made at run time and written as PEM by the encode helper, in the
 * layouts the functions under test expect or, for the failure cases, in others. One 1024-bit pair
 * is shared by the PEM tests, and further keys are made where a second, foreign key is needed. The
 * last test wraps a generated pair's DER as PEM so that RSAEncrypt can seal to it.
 */
#include "vesk/crypto/rsa.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string encode(EVP_PKEY* key, int selection, const char* structure) {
    OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, selection, "PEM", structure, nullptr);
    unsigned char* data = nullptr;
    size_t len = 0;
    const bool ok = ctx && OSSL_ENCODER_to_data(ctx, &data, &len) == 1;
    OSSL_ENCODER_CTX_free(ctx);
    // A failed encoding gives an empty text, which the functions under test then report as a
    // missing PEM block.
    std::string pem = ok ? std::string(reinterpret_cast<char*>(data), len) : "";
    OPENSSL_free(data);
    return pem;
}

struct KeyPair {
    std::string publicPem;   // SubjectPublicKeyInfo
    std::string privatePem;  // PKCS#1
};

KeyPair rsaKeyPair() {
    Pkey key(EVP_RSA_gen(1024));
    return {encode(key.get(), EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo"),
            encode(key.get(), EVP_PKEY_KEYPAIR, "type-specific")};
}

const KeyPair& sharedPair() {
    // Built on first use and kept for the whole run, since generating a key is slow.
    static const KeyPair pair = rsaKeyPair();
    return pair;
}

TEST(Rsa, RoundTripWithPkcs1Keys) {
    const KeyPair& keys = sharedPair();
    ASSERT_NE(keys.publicPem.find("BEGIN PUBLIC KEY"), std::string::npos);
    ASSERT_NE(keys.privatePem.find("BEGIN RSA PRIVATE KEY"), std::string::npos);

    // 117 bytes is the longest text a 1024-bit key can take: 128 bytes of modulus less 11 of
    // PKCS#1 v1.5 padding.
    for (const std::string& data : {std::string("abcdefghijklmnop"), std::string(""), std::string(117, 'x')}) {
        auto sealed = vesk::RSAEncrypt(data, keys.publicPem);
        ASSERT_TRUE(sealed.ok()) << sealed.err.text();
        // The sealed size is that of the modulus, 1024 / 8, whatever the length of the data.
        EXPECT_EQ(sealed.value.size(), 128u);
        auto opened = vesk::RSADecrypt(sealed.value, keys.privatePem);
        ASSERT_TRUE(opened.ok()) << opened.err.text();
        EXPECT_EQ(opened.value, data);
    }
    // Random padding: the same data never seals the same way twice.
    EXPECT_NE(vesk::RSAEncrypt("k", keys.publicPem).value, vesk::RSAEncrypt("k", keys.publicPem).value);
}

TEST(Rsa, OnlyTheFirstPemBlockCountsWhateverItsLabel) {
    const KeyPair& keys = sharedPair();
    std::string relabelled = keys.publicPem;
    // Both edges must change together, because the PEM reader looks for an END line with the same
    // label as the BEGIN line.
    for (const char* edge : {"BEGIN ", "END "}) {
        const size_t at = relabelled.find(std::string(edge) + "PUBLIC KEY");
        // 10 is the length of "PUBLIC KEY"; the offset skips the edge word so that it stays in
        // place.
        relabelled.replace(at + std::string(edge).size(), 10, "CLIENT KEY");
    }
    // The trailing block is a valid key of a different pair. Had it been used, the shared private
    // key could not recover the payload below.
    const std::string withTrailer = "leading text\n" + relabelled + rsaKeyPair().publicPem;
    auto sealed = vesk::RSAEncrypt("payload", withTrailer);
    ASSERT_TRUE(sealed.ok()) << sealed.err.text();
    EXPECT_EQ(vesk::RSADecrypt(sealed.value, keys.privatePem).value, "payload");
}

TEST(Rsa, Failures) {
    const KeyPair& keys = sharedPair();
    EXPECT_EQ(vesk::RSAEncrypt("x", "no pem here").err.text(), "public key error");
    EXPECT_EQ(vesk::RSADecrypt("x", "").err.text(), "private key error");

    // A well-formed key of another kind is refused, not used.
    Pkey ec(EVP_EC_gen("P-256"));
    // The elliptic curve key is a valid SubjectPublicKeyInfo, so it parses and is turned away by
    // the check for RSA.
    auto refused = vesk::RSAEncrypt("x", encode(ec.get(), EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo"));
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.value, "");

    // The private key where a public one belongs, and a PKCS#8 private key, do not parse.
    EXPECT_FALSE(vesk::RSAEncrypt("x", keys.privatePem).ok());
    Pkey rsa(EVP_RSA_gen(1024));
    EXPECT_FALSE(vesk::RSADecrypt("x", encode(rsa.get(), EVP_PKEY_KEYPAIR, "PrivateKeyInfo")).ok());

    // Data too long for the key; a cipher text of another key.
    EXPECT_FALSE(vesk::RSAEncrypt(std::string(118, 'x'), keys.publicPem).ok());
    // Sealing to the second key succeeds, so the failure below comes from opening it with the
    // wrong private key.
    auto other = vesk::RSAEncrypt("secret", encode(rsa.get(), EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo"));
    ASSERT_TRUE(other.ok());
    auto wrong = vesk::RSADecrypt(other.value, keys.privatePem);
    EXPECT_FALSE(wrong.ok());
    EXPECT_FALSE(wrong.err.text().empty());
}

}  // namespace

namespace {

// The PEM text of a public key's DER, as a peer would keep it.
std::string pemOf(const std::string& der) {
    // Base64 takes 4 characters for each started group of 3 bytes, and EVP_EncodeBlock adds a NUL:
    // 5 bytes need 4 * 2 + 1 = 9.
    std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                  reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
    // The returned count leaves out the NUL, so this trims it from the text.
    b64.resize(static_cast<size_t>(n));
    return "-----BEGIN PUBLIC KEY-----\n" + b64 + "\n-----END PUBLIC KEY-----\n";
}

TEST(RsaKeyPair, FreshPairsSealAndOpenTheirOwnSecretsOnly) {
    auto first = vesk::RSAKeyPair::Generate(2048);
    auto second = vesk::RSAKeyPair::Generate(2048);
    ASSERT_FALSE(first.err) << first.err.text();
    ASSERT_FALSE(second.err) << second.err.text();
    auto der = first.value->PublicKeyDER();
    ASSERT_FALSE(der.err);
    EXPECT_NE(der.value, second.value->PublicKeyDER().value);

    // The DER is a SubjectPublicKeyInfo of a 2048-bit RSA key.
    const auto* p = reinterpret_cast<const unsigned char*>(der.value.data());
    // d2i_PUBKEY moves the pointer past what it parsed, which is why it gets a separate `p`.
    Pkey parsed(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.value.size())));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(EVP_PKEY_is_a(parsed.get(), "RSA"));
    EXPECT_EQ(EVP_PKEY_get_bits(parsed.get()), 2048);

    const std::string secret(32, '\x5a');
    auto sealed = vesk::RSAEncrypt(secret, pemOf(der.value));
    ASSERT_FALSE(sealed.err) << sealed.err.text();
    // 2048 / 8 = 256 bytes, although the secret has 32.
    EXPECT_EQ(sealed.value.size(), 256u);
    auto opened = first.value->Decrypt(sealed.value);
    ASSERT_FALSE(opened.err) << opened.err.text();
    EXPECT_EQ(opened.value, secret);
    EXPECT_TRUE(second.value->Decrypt(sealed.value).err);
    // Five bytes cannot be a cipher text of a 2048-bit key, which has the full 256.
    EXPECT_TRUE(first.value->Decrypt("short").err);
}

}  // namespace
