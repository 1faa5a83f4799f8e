#pragma once
// The per-connection client state handed to every transaction. It holds what
// the transaction base reads so far (the session key and the logged-in user);
// the connection handler's session completes it.

#include <string>

namespace vorn {

class session {
public:
    std::string securityKey;  // the payload cipher key of this connection; empty before the key exchange
    std::string userID;       // the logged-in user; empty before the login
};

}  // namespace vorn
