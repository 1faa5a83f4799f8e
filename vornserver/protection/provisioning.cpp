/*
 * Makes the enrolment data for an authenticator app. newTotpKey draws random bytes, turns them
 * into base32 text and has totpKeyURI wrap that text; qrCodeImage draws a text as a square of grey
 * bytes, and encodePng packs that square. The caller chains these stages, and encodePng takes just
 * the buffer size that qrCodeImage produces. No state is shared between calls, and a failure comes
 * back as the error of the Result beside an empty value.
 */
#include "vornserver/protection/provisioning.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <memory>

#include "vesk/base/io.h"
#include "vesk/http/http.h"
#include "vornserver/protection/passcode.h"

namespace vorn {

namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::string percent(unsigned char c) {
    static const char hex[] = "0123456789ABCDEF";
    // High nibble first: 0xEA gives "%EA". The unsigned parameter keeps both indexes within 0 to
    // 15.
    return {'%', hex[c >> 4], hex[c & 15]};
}

// A path segment: ":" and "@" and the sub-delimiters may stand; "/" may not.
std::string escapePath(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (unreserved(c) || c == ':' || c == '@' || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' ||
            c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=') {
            out.push_back(static_cast<char>(c));
        } else {
            out += percent(c);
        }
    }
    return out;
}

struct qrDeleter {
    void operator()(QRcode* q) const { QRcode_free(q); }
};

}  // namespace

std::string totpKeyURI(const std::string& issuer, const std::string& account, const std::string& secret) {
    const vesk::http::Form query = {
        {"algorithm", {"SHA1"}}, {"digits", {"6"}}, {"issuer", {issuer}}, {"period", {"30"}}, {"secret", {secret}}};
    return "otpauth://totp/" + escapePath(issuer + ":" + account) + "?" + vesk::http::EncodeForm(query);
}

vesk::Result<totpKey> newTotpKey(const std::string& issuer, const std::string& account) {
    if (account.empty()) return {{}, vesk::fail("The account name is empty")};
    unsigned char raw[totpSecretBytes];
    // A result other than 1 means raw was not filled, so it must not become a secret.
    if (RAND_bytes(raw, sizeof raw) != 1) return {{}, vesk::fail("The secure random source failed")};
    totpKey key;
    key.secret = encodeTotpSecret(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
    OPENSSL_cleanse(raw, sizeof raw);
    // 20 bytes are 160 bits, and at 5 bits a character that makes 32 characters without padding.
    if (key.secret.size() != 32) return {{}, vesk::fail("Can't encode the secret")};
    key.uri = totpKeyURI(issuer, account, key.secret);
    return {std::move(key), {}};
}

vesk::Result<std::string> qrCodeImage(const std::string& text) {
    // Cleared first so that a stale errno isn't reported; EINVAL stands in if the library sets
    // none.
    errno = 0;
    std::unique_ptr<QRcode, qrDeleter> code(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
    if (!code) return {{}, vesk::fail("Can't encode the QR code: " + vesk::io::ErrnoText(errno ? errno : EINVAL))};
    const int width = code->width;
    const int n = width + 2 * qrQuietZone;
    std::string pixels(static_cast<size_t>(qrImageSize) * qrImageSize, '\xff');
    for (int y = 0; y < qrImageSize; ++y) {
        // With width 33, n is 41: y = 0 gives row -4 in the quiet zone, y = 20 gives 820 / 200 - 4
        // = 0, the first code row.
        const int my = y * n / qrImageSize - qrQuietZone;
        for (int x = 0; x < qrImageSize; ++x) {
            const int mx = x * n / qrImageSize - qrQuietZone;
            // The range test comes first because quiet-zone coordinates would index outside data;
            // bit 0 of a module byte is its darkness.
            if (mx >= 0 && my >= 0 && mx < width && my < width &&
                (code->data[static_cast<size_t>(my) * width + mx] & 1) != 0) {
                pixels[static_cast<size_t>(y) * qrImageSize + x] = '\0';
            }
        }
    }
    return {std::move(pixels), {}};
}

vesk::Result<std::string> encodePng(const std::string& pixels) {
    // libpng reads this many bytes from the buffer whatever its length, so a short one must stop
    // here.
    if (pixels.size() != static_cast<size_t>(qrImageSize) * qrImageSize) {
        return {{}, vesk::fail("The image has not the expected size")};
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = qrImageSize;
    image.height = qrImageSize;
    image.format = PNG_FORMAT_GRAY;
    png_alloc_size_t size = 0;
    std::string png;
    // The first call measures, the second writes.
    for (int pass = 0; pass < 2; ++pass) {
        if (!png_image_write_to_memory(&image, pass == 0 ? nullptr : png.data(), &size, 0, pixels.data(),
                                       qrImageSize, nullptr)) {
            std::string why = image.message;
            png_image_free(&image);
            return {{}, vesk::fail("Can't encode the PNG image: " + why)};
        }
        if (pass == 0) png.resize(size);
    }
    png.resize(size);
    return {std::move(png), {}};
}

}  // namespace vorn
