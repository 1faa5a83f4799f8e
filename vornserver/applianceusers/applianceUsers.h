#pragma once
// What the small appliance's user transactions (KASA, KAAU, KARU, KASU, KACP,
// KAUI) share: the guard every one but KASA runs first, the answer texts, the
// users' private folders and the logout of a removed user's connections.
//
// The appliance keeps exactly one administrator (ui_level 0) and any number
// of ordinary users (ui_level 1) in user_info. The administrator's login
// derives the file key from the administrator's own password; every other
// row holds the key wrapped under that user's password, so that any login
// brings the key back after a restart.

#include <optional>
#include <string>

#include "vornserver/protocol/var.h"

namespace vorn {

class session;

// Which sessions a transaction serves after the mode and login checks.
enum class applianceRole {
    administrator,  // the appliance's administrator only
    ordinaryUser,   // anybody but the administrator
};

// The refusal of the head checks, in order: not in kelm_appliance_mode, no
// login, the wrong role. Empty when the session may go on.
std::optional<std::string> applianceRefusal(const session& s, applianceRole role);

// The answer texts. A refusal's number tells the client its kind.
namespace applianceText {
inline constexpr const char* success = "0:success";
inline constexpr const char* notCompatible = "1:The system not compatible with the client";
inline constexpr const char* administratorSet = "2:The administrator of this system has been set already";
inline constexpr const char* databaseError = "3:Database error occurred";
inline constexpr const char* loginFirst = "4:Login first";
inline constexpr const char* administratorOnly = "5:Administrator only can do this";
inline constexpr const char* notFound = "6:Not found";
inline constexpr const char* invalidParameters = "7:Invalid paramters";
inline constexpr const char* cannotRemoveAdministrator = "7:Can't remove an administrator";
inline constexpr const char* cannotChangeAdministratorPassword = "7:Cannot change the administrator password";
}  // namespace applianceText

// Sets result ("1" for success) and resultText.
void applianceAnswer(varBool& result, varText& resultText, bool ok, const std::string& text);

// A password under which the held file key can be wrapped: the wrapping key
// is the password stretched to 16, 24 or 32 bytes, and a longer one would
// wrap the key to the empty text, leaving that user without a copy.
bool wrappablePassword(const std::string& password);

// The user's private folder `<service_path>/.private/<user ID>`; empty when
// the ID is not one path component ("", ".", "..", a "/" or a NUL in it) or
// the path would lead out of the storage root through a link.
std::string privateFolderOf(const std::string& userID);

// Makes the private folder with any missing parents (0766); a failure is
// logged and otherwise ignored.
void makePrivateFolder(const std::string& userID);

// Removes the private folder with everything in it, when there is one.
void removePrivateFolder(const std::string& userID);

// Adds or removes the user's image incoming folder and monitor. A failure
// (the "ftp" user cannot be looked up, say) is logged: the user's row is
// written already and the answer stands.
void addImagingUser(const std::string& userID);
void removeImagingUser(const std::string& userID);

// Every live connection of `userID` loses its login: a removed user keeps no
// access through a connection that is still open.
void logoutUser(const std::string& userID);

// One green information line on the appliance's screen, when there is one.
void showApplianceInfo(const std::string& text);

}  // namespace vorn
