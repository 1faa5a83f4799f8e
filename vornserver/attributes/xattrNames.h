#pragma once
// Extended-attribute names as clients see them and as they are stored. Names of
// the configured name spaces (`xattrNamespaces` of common), which the file
// system would not take under their own names, are stored under "user.kelmx."
// and shown without it.

#include <string>

namespace vorn {

inline constexpr const char* xattrPrivatePrefix = "user.kelmx.";

// The client name with the private prefix in front when it begins with a
// configured name space (a plain text prefix: "com.applesauce" matches
// "com.apple"); otherwise unchanged.
std::string storedXattrName(const std::string& clientName);

// The stored name without the private prefix; any other name unchanged.
std::string shownXattrName(const std::string& storedName);

// Whether the stored name lies in the user name space, the only one clients
// reach (security.*, trusted.* and system.* never reach the kernel).
bool userXattrName(const std::string& storedName);

}  // namespace vorn
