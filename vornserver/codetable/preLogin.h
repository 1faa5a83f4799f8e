#pragma once
// The login gate: the codes a connection may send before a login succeeds.
// Every other code is refused on a connection that is not logged in, as an
// unknown code is.

#include <string_view>

namespace vorn {

// Whether `code` is served before a login.
bool serverPreLogin(std::string_view code);

}  // namespace vorn
