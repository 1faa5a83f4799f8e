#pragma once
// Imaging devices and their journal on the web interface.
//
// On a journaling server a device asks to be registered, an administrator
// approves it (which hands the device a new secret key, sealed with the
// device's public key) or rejects it, the device logs in with a short-lived
// token made with that key and uploads every scan, which is kept with a
// thumbnail until the journal's size cap pushes the oldest out. On a device
// the journaling server's answer to its registration arrives and its key is
// stored. The tables exist only on the small appliance with imaging on;
// elsewhere every imaging route answers a refusal.
//
// Secret keys (32 bytes) are stored protected under the server's
// key-encryption key; a key stored as 64 plain hex digits is still read.
// Neither keys nor tokens are ever logged.

#include <cstdint>
#include <string>
#include <string_view>

#include "vesk/base/clock.h"
#include "vesk/base/error.h"

namespace vorn {

// The refusal of every imaging route where the imaging tables do not exist.
inline constexpr const char* imagingNotServed = "Imaging journaling is not served by this server";

// Whether this server keeps imaging devices and a journal: the small
// appliance with imaging enabled.
bool imagingJournalServed();

// A device's secret key in its stored form, and back; reading takes the
// protected form and 64 plain hex digits, and refuses anything else.
vesk::Result<std::string> protectImagingKey(std::string_view key);
vesk::Result<std::string> readImagingKey(const std::string& stored);

// How far a token's time may lie from the server's, either way.
inline constexpr int64_t imagingTokenSeconds = 60;

// Checks a device's login token (hex digits of the AES-ECB ciphertext of
// "<mac>:<Unix seconds>" under `key`) at `now`: "" when it admits the device
// `mac`, else the refusal ("Invalid token! - Code 1" ...).
std::string imagingTokenRefusal(const std::string& mac, std::string_view key, const std::string& tokenHex,
                                vesk::Clock::time_point now);

// Whether a user ID and an extension (with its dot) keep the stored names
// inside their month folders.
bool journalNameSafe(const std::string& userID, const std::string& ext);

// Journals one image of `userID`: the image and its thumbnail (by the
// outside program "convert") stored in the month folders, the row written
// and the totals raised, evicting the oldest entries while the cap leaves no
// room. Evicted rows and totals change inside the upload's transaction; their
// files go only after the commit. "" on success, else the refusal; nothing is
// stored or removed then. A database failure outside the refusals is raised.
std::string journalImage(const std::string& userID, const std::string& ext, std::string_view content);

}  // namespace vorn
