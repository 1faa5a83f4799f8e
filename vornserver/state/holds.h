#pragma once
// The in-process hold operations over the hold-file registry: read and write
// holds of open files, and whether a user may write, delete, move or rename a
// path that other users hold. Co-authoring files record no holds and refuse
// no writer.

#include <cstdint>
#include <string>

namespace vorn {

// Records a hold unless the file is co-authoring. `registerOnDB` is not used
// in process: holds live in memory only.
void hqHoldFile(int64_t handle, int holdType, const std::string& fileName, const std::string& userID,
                bool registerOnDB);

// Takes the write hold unless another user holds exactly that path (any of
// its holds); always granted for a co-authoring file, which records nothing.
bool hqReserveWriteHoldFile(int64_t handle, const std::string& userID, const std::string& fileName);

void hqReleaseHoldFile(int64_t handle);           // the handle's hold
void hqDropHoldFile(const std::string& fileName);  // every hold of exactly that path
void hqReleaseHoldFiles(const std::string& userID);

// True when no other user holds the path or anything below it.
bool hqCanWriteHoldFile(const std::string& userID, const std::string& fileName);

}  // namespace vorn
