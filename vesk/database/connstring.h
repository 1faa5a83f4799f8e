#pragma once
// The connection string of the pool:
//
//     user:password@protocol/database?parseTime=true&loc=Local
//
// `protocol` is "tcp(host:port)", "tcp(host)" (port 3306), "unix(socket path)",
// or empty (TCP to 127.0.0.1:3306). The user part may be left out; the password
// may hold ':' and '@' (the last '@' ends it). Parameters: `parseTime` (date and
// datetime columns are always delivered as times), `loc` ("Local" or "UTC": the
// zone of date and datetime values), `charset` (default utf8mb4), `maxIdleConns`, `maxOpenConns` (0: no cap).

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "vesk/base/error.h"

namespace vesk::xsql {

struct ConnSettings {
    std::string user;
    std::string password;
    bool unixSocket = false;
    std::string host = "127.0.0.1";  // TCP
    unsigned port = 3306;            // TCP
    std::string socket;              // unix
    std::string database;
    bool utc = false;  // zone of date/datetime values: local unless loc=UTC
    std::string charset = "utf8mb4";
    size_t maxIdleConns = 64;
    // Connections open at once, idle ones included; 0: no cap. A statement that
    // finds every place taken waits up to `maxOpenWait` for one.
    size_t maxOpenConns = 0;
    std::chrono::milliseconds maxOpenWait{30000};
};

// Parses the connection string; errors name the faulty part, never the password.
Result<ConnSettings> ParseConnString(std::string_view text);

}  // namespace vesk::xsql
