#pragma once
// GWDI: the total and used bytes of the file system that holds one of the
// hub's mount folders (named as the device list names it). Served without a
// login; refused on a server that runs no hub.

#include <string>

#include "vesk/command/command.h"
#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trGetWardlynApplianceDiskInfo : public sessionbase {
public:
    varText mountpoint;
    varInt64 diskSize;
    varInt64 diskUsed;

    void setVars() override;
    bool process(session& s) override;
};

// The sizes of the folder `mountpoint` names below the storage root ("" the
// root itself, one leading "/" allowed), for the user of `s`. A name that
// leads out of the root (by ".." or through a link), a folder the user may
// not read and a missing one are measured as nothing: zeros, and df never
// runs on them; df runs in the folder judged.
vesk::command::DiskSizes mountFolderSizes(const session& s, const std::string& mountpoint);

}  // namespace vorn
