#pragma once
// The instant-access registry of secure mode: the agent on a client asks that
// one process (by its process hash) may read one file's real content; the
// permission holds when the process opens the file within 3 seconds of the
// request, and for as long as the handle it then binds stays open. The two
// tables live in `common` under `syncInstantAccessMode`; nothing is stored.

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>

namespace vorn {

// Seconds an unbound registration stays fresh, and the wait after a close
// before an unbound registration is dropped.
inline constexpr double instantAccessWindowSeconds = 3.0;
inline constexpr int instantAccessSnoozeMilliseconds = 300;

// The registration key: "<process hash>:<physical path>".
std::string instantAccessKey(uint32_t processHash, const std::string& path);

// The most registrations kept at once. The agent may ask before it logs in,
// so what callers ask cannot grow the registry without bound.
inline constexpr size_t instantAccessLimit = 4096;

// A new unbound registration; false when one with the key exists already
// (bound or not, fresh or expired), or when the registry is full even after
// its expired unbound registrations are dropped.
bool registerInstantAccessMode(uint32_t processHash, const std::string& path);

// Whether a fresh registration exists; an expired one is dropped (with its
// handle) and answers false.
bool isInstantAccessMode(uint32_t processHash, const std::string& path);

// Binds the handle to an unbound registration; false without one or when it
// is bound already.
bool setInstantAccessModeFileHandle(uint32_t processHash, const std::string& path, int64_t handle);

// Whether the handle is bound to a registration.
bool isInstantAccessModeFileHandle(int64_t handle);

// At every close of a handle: unbinds the registration and starts a task that
// drops it 300 ms later unless it has been bound again meanwhile.
void unregisterInstantAccessMode(uint32_t processHash, const std::string& path);

// The body of that task: waits through vesk::Clock, then drops the
// registration if it is still unbound. A stop request ends the wait and
// leaves the registration alone.
void snoozeUnregisterInstantAccessMode(uint32_t processHash, const std::string& path, std::stop_token stop = {});

// Waits until every snooze task started so far has ended (tests move the clock
// first). The tasks are stopped and joined before the registry goes away.
void joinSnoozeUnregisterTasks();

// For the nightly batch: drops every unbound registration older than the window.
void cleansingGarbageInstantAccess();

}  // namespace vorn
