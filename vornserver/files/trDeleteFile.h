#pragma once
// D101: a client deletes a file or a folder, into the trash or for good
// (globalDeleteFile decides).

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trDeleteFile : public sessionbase {
public:
    varText path;
    varText sessionID;
    varBool forceDelete;
    varBool silenceDelete;
    varText trashFolder;
    varText folderID;
    varText trashID;
    varText mountedPath;  // read and not used
    varInt64 ticketID;    // read and not used
    varText clientMountedLetter;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
