#pragma once
// The client side of the headquarters server: a small pool of TCP connections
// and `hqcall`, one command and its answer in the framed protocol. A frame is
// a 4-byte big-endian total length (the header included) and a JSON body; an
// answer frame must lie between 4 and 1,100,000 bytes.
//
// The protocol has no authentication and no encryption: the configured
// headquarters address must name a trusted host on a trusted network.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vesk/base/error.h"
#include "vesk/base/fd.h"

namespace vorn {

inline constexpr int64_t hqMaxFrame = 1100000;

// Connections to one headquarters address. Idle connections are kept up to
// the capacity; a connection in use is owned by its exchange alone, and there
// is no bound on how many are in use at once.
class hqPool {
public:
    struct settings {
        std::string address;
        int64_t port = 0;
        int64_t capacity = 0;  // most idle connections kept
        std::chrono::milliseconds connectLimit{10000};
    };

    // A pool holding one fresh connection: "invalid capacity settings" for a
    // capacity below 1, "factory is not able to fill the pool: %s" when that
    // connection cannot be made.
    static vesk::Result<std::shared_ptr<hqPool>> make(settings s);

    // An idle connection, else a new one.
    vesk::Result<vesk::UniqueFd> get();
    // Keeps the connection idle, or closes it when the pool is full.
    void put(vesk::UniqueFd fd);
    size_t idleCount();

private:
    explicit hqPool(settings s) : settings_(std::move(s)) {}
    vesk::Result<vesk::UniqueFd> dial();

    settings settings_;
    std::mutex sync_;  // guards idle_; taken alone
    std::vector<vesk::UniqueFd> idle_;
};

// The one process-wide pool, replaced whole after every transport failure;
// every exchange loads it once and keeps using what it loaded.
struct vornhqConnectionPoolRecord {
    std::atomic<std::shared_ptr<hqPool>> pool;
};
extern vornhqConnectionPoolRecord vornhqConnectionPool;

// Makes a new pool from the vorn_hq section and puts it in place of the old
// one; a failure is raised through checkErr.
void initVornHQConnectionPool();

// The request body of a command: {"command":..,"params":..} in byte order of
// the keys, the library's escaping, one newline.
vesk::Result<std::string> hqRequestBody(const std::string& cmd, const std::optional<nlohmann::json>& param);

// One exchange: the answer body (the answer frame without its header), or the
// failure. In process it refuses ("The server running as In-Proc mode"). A
// connection that cannot be had is raised through checkErr; every transport
// failure (write, read, a time limit passed, a bad length) discards the
// connection and replaces the pool before it is returned.
vesk::Result<std::string> hqcall(const std::string& cmd, const std::optional<nlohmann::json>& param);

}  // namespace vorn
