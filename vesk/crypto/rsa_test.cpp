#include "vesk/crypto/rsa.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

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
    static const KeyPair pair = rsaKeyPair();
    return pair;
}

TEST(Rsa, RoundTripWithPkcs1Keys) {
    const KeyPair& keys = sharedPair();
    ASSERT_NE(keys.publicPem.find("BEGIN PUBLIC KEY"), std::string::npos);
    ASSERT_NE(keys.privatePem.find("BEGIN RSA PRIVATE KEY"), std::string::npos);

    for (const std::string& data : {std::string("abcdefghijklmnop"), std::string(""), std::string(117, 'x')}) {
        auto sealed = vesk::RSAEncrypt(data, keys.publicPem);
        ASSERT_TRUE(sealed.ok()) << sealed.err.text();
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
    for (const char* edge : {"BEGIN ", "END "}) {
        const size_t at = relabelled.find(std::string(edge) + "PUBLIC KEY");
        relabelled.replace(at + std::string(edge).size(), 10, "CLIENT KEY");
    }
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
    auto refused = vesk::RSAEncrypt("x", encode(ec.get(), EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo"));
    EXPECT_FALSE(refused.ok());
    EXPECT_EQ(refused.value, "");

    // The private key where a public one belongs, and a PKCS#8 private key, do not parse.
    EXPECT_FALSE(vesk::RSAEncrypt("x", keys.privatePem).ok());
    Pkey rsa(EVP_RSA_gen(1024));
    EXPECT_FALSE(vesk::RSADecrypt("x", encode(rsa.get(), EVP_PKEY_KEYPAIR, "PrivateKeyInfo")).ok());

    // Data too long for the key; a cipher text of another key.
    EXPECT_FALSE(vesk::RSAEncrypt(std::string(118, 'x'), keys.publicPem).ok());
    auto other = vesk::RSAEncrypt("secret", encode(rsa.get(), EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo"));
    ASSERT_TRUE(other.ok());
    auto wrong = vesk::RSADecrypt(other.value, keys.privatePem);
    EXPECT_FALSE(wrong.ok());
    EXPECT_FALSE(wrong.err.text().empty());
}

}  // namespace
