#pragma once
// The edition mode's settings in the settings store (protect switch, setup
// state, passcode secret, auto-melting and WORM values), the lock that makes
// one edition transaction's reload, reads, changes and flush a single step,
// and the stored form of the passcode secret.

#include <mutex>
#include <string>

#include "vesk/base/error.h"
#include "vesk/props/props.h"

namespace vorn {

namespace wendalKeys {
inline constexpr const char* protectSwitch = "protect_switch";
inline constexpr const char* settleSetup = "settle_setup_wendal_mode";
inline constexpr const char* totpKey = "TOTP_key";
inline constexpr const char* enableAutoMelting = "enable_auto_melting";
inline constexpr const char* autoMeltingDetectCondition = "auto_melting_detect_condition";
inline constexpr const char* autoMeltingInterval = "auto_melting_interval";
inline constexpr const char* autoMeltingGoal = "auto_melting_goal";
inline constexpr const char* wormPreserveDays = "worm_preserve_days";
inline constexpr const char* wormBatchHour = "worm_auto_remove_batch_hour";
inline constexpr const char* wormBatchMinute = "worm_auto_remove_batch_minute";
}  // namespace wendalKeys

// Held by an edition transaction from its reload to its flush; never across
// the pause after a wrong passcode. Taken before the passcode gate's lock
// and before the settings store's own.
std::mutex& wendalSettingsSync();

// Only the exact text "off" is off; a missing switch counts as on.
bool protectSwitchIsOff(vesk::props::Props& props);

// The settled flag (missing counts as false).
bool setupSettled(vesk::props::Props& props);

// The stored form of a base32 secret: "kw1:" and the base64 of its key wrap
// under the key-encryption key of the configuration folder (made when
// missing).
vesk::Result<std::string> protectTotpSecret(const std::string& base32);

// The base32 secret from its stored form; a value without the prefix is
// taken as plain base32. An error when the wrapped form cannot be opened.
vesk::Result<std::string> readTotpSecret(const std::string& stored);

// The passcode check of every edition transaction: the stored secret opened
// and the passcode put through the process's gate. A stored secret that
// cannot be opened is logged (never its value) and opens nothing. The caller
// pauses after a refusal.
bool passcodeOpens(const std::string& passcode, const std::string& storedKey);

}  // namespace vorn
