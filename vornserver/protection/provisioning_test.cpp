/*
 * Checks the key URI against exact strings, then the random secrets, then the image path from text
 * through pixels to PNG. The image cases decode the finished PNG, compare it with the pixels that
 * went in and look for the text in it, so both stages are covered.
 */
#include "vornserver/protection/provisioning.h"

#include <gtest/gtest.h>

#include <set>

#include "vornserver/protection/passcode.h"
#include "vornserver/protection/protection_testing.h"

namespace vorn {
namespace {

TEST(Provisioning, KeyUri) {
    EXPECT_EQ(totpKeyURI("Vorn", "kim7@corp.example", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"),
              "otpauth://totp/Vorn:kim7@corp.example?algorithm=SHA1&digits=6&issuer=Vorn&period=30"
              "&secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
    // The path escaped as a path (no "/" of its own), the query as a form.
    EXPECT_EQ(totpKeyURI("Vorn Storage", "Kim Minji/Ops?", "AB"),
              "otpauth://totp/Vorn%20Storage:Kim%20Minji%2FOps%3F?algorithm=SHA1&digits=6&issuer=Vorn+Storage"
              "&period=30&secret=AB");
    // One character of three UTF-8 bytes becomes three escapes, one a byte.
    EXPECT_EQ(totpKeyURI("V", "\xea\xb9\x80", "AB"),
              "otpauth://totp/V:%EA%B9%80?algorithm=SHA1&digits=6&issuer=V&period=30&secret=AB");
}

TEST(Provisioning, FreshSecretsOfTwentyRandomBytes) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        auto key = newTotpKey(totpIssuer, "kim7");
        ASSERT_FALSE(key.err) << key.err.text();
        EXPECT_EQ(key.value.secret.size(), 32u);
        EXPECT_EQ(key.value.secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
        EXPECT_EQ(decodeTotpSecret(key.value.secret).value.size(), totpSecretBytes);
        // Rebuilding the URI from the returned secret proves that the two fields belong together.
        EXPECT_EQ(key.value.uri, totpKeyURI(totpIssuer, "kim7", key.value.secret));
        seen.insert(key.value.secret);
    }
    // A set drops duplicates, so eight entries mean that no two of the 160-bit secrets were equal.
    EXPECT_EQ(seen.size(), 8u);
    auto none = newTotpKey(totpIssuer, "");
    EXPECT_TRUE(none.err);
}

TEST(Provisioning, QrImageAsPng) {
    const struct {
        std::string text;
    } cases[] = {
        {totpKeyURI(totpIssuer, "kim7", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ")},
        {"0123456789"},                    // numeric mode
        {std::string(300, 'x') + "tail"},  // a large version
    };
    for (const auto& c : cases) {
        auto pixels = qrCodeImage(c.text);
        ASSERT_FALSE(pixels.err) << pixels.err.text();
        auto png = encodePng(pixels.value);
        ASSERT_FALSE(png.err) << png.err.text();
        EXPECT_EQ(png.value.substr(0, 8), "\x89PNG\r\n\x1a\n");
        auto img = wendaltest::readPng(png.value);
        EXPECT_EQ(img.width, static_cast<unsigned>(qrImageSize));
        EXPECT_EQ(img.height, static_cast<unsigned>(qrImageSize));
        EXPECT_EQ(img.pixels, pixels.value);
        EXPECT_TRUE(wendaltest::showsQrCode(img, c.text));
        // The same image must fail for a text one character longer, or the check above would prove
        // nothing.
        EXPECT_FALSE(wendaltest::showsQrCode(img, c.text + "!"));
    }
    // Five bytes instead of the 200 x 200 = 40000 that encodePng requires.
    EXPECT_TRUE(encodePng("short").err);
    // Beyond what a QR code holds.
    EXPECT_TRUE(qrCodeImage(std::string(5000, 'x')).err);
}

}  // namespace
}  // namespace vorn
