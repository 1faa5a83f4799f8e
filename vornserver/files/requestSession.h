#pragma once
// What every handle request checks before its own work: that the client
// session ID it names belongs to the connection's user, and the client version
// warning; with the statistics and reopen helpers the handle requests share.

#include <cstdint>
#include <string>

#include "vesk/base/error.h"
#include "vesk/base/fd.h"

namespace vorn {

class session;

// True when `sessionID` is registered for the session's logged-in user, asked
// of the registry on every request (checkSessionID). A refusal
// pushes the session-registration notice to the user and leaves the check's
// message ("Invalid session ID", "user ID mismatch") in `message`.
bool requestSessionValid(const session& s, const std::string& sessionID, std::string& message);

// The client reported another version than the one the server requires.
bool wrongClientVersion(const session& s);

// Tells the user that this client version is no longer served.
void pushClientVersionNotice(const std::string& userID);

// Adds to the named statistics counter, ignoring counters nobody registered.
void statCount(const char* name, bool up);
void statValue(const char* name, double value);
void statString(const char* name, const std::string& text, bool add);

// Flags of a descriptor opened again for a handle: the handle's access mode
// without create, exclusive or truncate, so that a request never brings back
// a file that has been removed since the open.
int reopenFlags(int handleFlags);

}  // namespace vorn
