#pragma once
// What an authenticator app needs to learn a new passcode secret: the secret
// itself (20 random bytes as base32), the key URI that carries it with the
// issuer and account, and that URI as a QR code image in PNG.

#include <string>

#include "vesk/base/error.h"

namespace vorn {

// The issuer an authenticator shows beside the account.
inline constexpr const char* totpIssuer = "Vorn";
inline constexpr size_t totpSecretBytes = 20;
// The image is square, this many pixels a side, with the standard quiet zone
// of light modules around the code.
inline constexpr int qrImageSize = 200;
inline constexpr int qrQuietZone = 4;

struct totpKey {
    std::string secret;  // base32, 32 characters
    std::string uri;
};

// "otpauth://totp/<issuer>:<account>?algorithm=SHA1&digits=6&issuer=..&period=30&secret=..":
// the path escaped as a path, the query form-encoded with its keys in order.
std::string totpKeyURI(const std::string& issuer, const std::string& account, const std::string& secret);

// A fresh secret from the secure random source and its key URI; an error for
// an empty account name or a failing random source.
vesk::Result<totpKey> newTotpKey(const std::string& issuer, const std::string& account);

// The QR code of `text` at error-correction level M, encoding modes chosen
// from the content, as qrImageSize x qrImageSize grey pixels (0 dark, 255
// light, rows top down): pixel (x, y) shows module (x * n / qrImageSize,
// y * n / qrImageSize) of the code with its quiet zone, n modules a side.
vesk::Result<std::string> qrCodeImage(const std::string& text);

// Grey pixels as made by qrCodeImage, encoded as PNG.
vesk::Result<std::string> encodePng(const std::string& pixels);

}  // namespace vorn
