/*
 * Drives the key exchange and compares the reply with the key it leaves in the session. Each test
 * has one session of its own, so successive requests within a test see the key stored by the one
 * before. The last test turns to MPLO, whose payload is enciphered, to tell two issued keys apart.
 */
#include "vornserver/protocol/trGenerateSecurityKey.h"

#include <openssl/encoder.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "testing/server.h"
#include "vesk/base/io.h"
#include "vesk/crypto/rsa.h"
#include "vornserver/protocol/drive_testing.h"

namespace vorn {
namespace {

using vtest::WireWriter;

// Turns each pair of digits into one byte, the first digit being the high half: "4f" gives 0x4f.
// An odd last digit is dropped, because the loop needs i + 1 inside the string.
std::string unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(vesk::io::HexValue(hex[i]) << 4 | vesk::io::HexValue(hex[i + 1])));
    }
    return out;
}

// Gives a well-formed PEM public key that is not RSA, so that the exchange fails on the kind of
// key and not on parsing. The encoder allocates `data`, which is why the text is copied before
// OPENSSL_free.
std::string ecPublicKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_PUBLIC_KEY, "PEM", "SubjectPublicKeyInfo", nullptr);
    unsigned char* data = nullptr;
    size_t len = 0;
    EXPECT_EQ(OSSL_ENCODER_to_data(ctx, &data, &len), 1);
    std::string pem(reinterpret_cast<const char*>(data), len);
    OPENSSL_free(data);
    OSSL_ENCODER_CTX_free(ctx);
    EVP_PKEY_free(key);
    return pem;
}

class KeyExchangeTest : public ::testing::Test {
protected:
    void SetUp() override { (void)vtest::serverEnv(); }
    session s;
};

TEST_F(KeyExchangeTest, AnRsaKeyReceivesTheNewSessionKeyEnciphered) {
    const vtest::RsaKeys& keys = vtest::testRsaKeys();
    // As long as a generated key, 16 characters, but with hyphens, which the letters-only pattern
    // below rejects; a key left unchanged would therefore fail the test.
    s.securityKey = "previous-key-abc";
    auto r = driveRequest(s, "GSK1", vtest::gsk1Request(keys.publicPem));
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(r.code, "GSK1");
    vtest::WireReader in = r.reader();
    EXPECT_EQ(in.boolText(), "1");
    EXPECT_EQ(in.text(), "success");
    const std::string hex = in.text();
    EXPECT_TRUE(in.atEnd());
    // 512 digits are 256 bytes, the size of a ciphertext under a 2048-bit RSA key.
    EXPECT_TRUE(std::regex_match(hex, std::regex("[0-9a-f]{512}"))) << hex;
    auto opened = vesk::RSADecrypt(unhex(hex), keys.privatePem);
    ASSERT_TRUE(opened.ok()) << opened.err.text();
    EXPECT_TRUE(std::regex_match(opened.value, std::regex("[a-zA-Z]{16}"))) << opened.value;
    EXPECT_EQ(opened.value, s.securityKey);
}

TEST_F(KeyExchangeTest, AKeyThatCannotBeUsedIsAnsweredAndTheSessionKeyChangesAnyway) {
    struct Case {
        const char* name;
        std::string publicKey;
    };
    const std::vector<Case> cases = {
        {"empty", ""},
        {"no PEM", "this is no key"},
        {"PEM that does not parse", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"},
        {"EC key", ecPublicKey()},
    };
    for (const Case& c : cases) {
        // Set again for every case, since the case before has already replaced it.
        s.securityKey = "previous-key-abc";
        testing::internal::CaptureStdout();
        auto r = driveRequest(s, "GSK1", vtest::gsk1Request(c.publicKey));
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(r.answered) << c.name;
        vtest::WireReader in = r.reader();
        EXPECT_EQ(in.boolText(), "0") << c.name;
        EXPECT_EQ(in.text(), "Failed because of Encryption to key") << c.name;
        EXPECT_EQ(in.text(), "") << c.name;
        EXPECT_NE(out.find("GenerateSecurityKey has failed. "), std::string::npos) << c.name << out;
        EXPECT_EQ(out.find(s.securityKey), std::string::npos) << c.name;  // the key is never logged
        EXPECT_TRUE(std::regex_match(s.securityKey, std::regex("[a-zA-Z]{16}"))) << c.name;
    }
}

TEST_F(KeyExchangeTest, OnlyTheLatestKeyDeciphers) {
    const vtest::RsaKeys& keys = vtest::testRsaKeys();
    ASSERT_TRUE(driveRequest(s, "GSK1", vtest::gsk1Request(keys.publicPem)).answered);
    const std::string first = s.securityKey;
    ASSERT_TRUE(driveRequest(s, "GSK1", vtest::gsk1Request(keys.publicPem)).answered);
    const std::string second = s.securityKey;
    ASSERT_NE(first, second);

    // MPLO travels enciphered: the issued UUID confirms only when it arrives intact.
    s.machineUUID = "0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";
    s.createdMachineUUID = vesk::Clock::current().now();
    WireWriter w;
    w.text(s.machineUUID);
    s.securityKey = second;
    auto withSecond = driveRequest(s, "MPLO", w, vtest::enciphered);
    EXPECT_EQ(withSecond.reader().text(), "1");

    // The request above has set the flag; without this reset the last check would see its result.
    s.confirmedMachine = false;
    // Enciphered under the first key while init copies the second from the session. The steps are
    // called one by one up to process, as only its effect on the flag matters: the UUID arrives
    // garbled and confirms nothing.
    auto created = trcreate(vtest::wireFrame("MPLO", vtest::wireEncipher(first, w.data())));
    ASSERT_FALSE(created.err);
    created.value->init(s);
    created.value->setVars();
    created.value->setReq();
    ASSERT_TRUE(created.value->process(s));
    EXPECT_FALSE(s.confirmedMachine);
}

}  // namespace
}  // namespace vorn
