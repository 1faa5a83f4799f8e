#pragma once
// Display names of user IDs for log lines and answers, cached for the life of
// the process: filled once at start-up, then grown by the names fetched on a
// miss, never reloaded.

#include <map>
#include <mutex>
#include <string>

namespace vorn {

// User ID -> display name; guarded by userNamesSync.
extern std::map<std::string, std::string> userNames;
// Serialises loadUserNames and getUserName; a miss holds it for one database
// round trip. Taken alone, or after the folder-size queue's lock.
extern std::mutex userNamesSync;

// Fills the cache from vault_user_master in vault mode, else from user_info.
// A row that does not read as two texts is left out; a failed query leaves the
// cache empty, so every name is then asked one at a time.
void loadUserNames();

// The display name of `userID`: "" for an empty ID (no lock taken). A miss
// outside vault mode asks user_info; an ID it does not know (or a failed
// query) gives the ID in parentheses and is asked again next time. In vault
// mode a miss gives "".
std::string getUserName(const std::string& userID);

}  // namespace vorn
