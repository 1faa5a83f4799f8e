#pragma once
// F101: opens a listing of a folder. The folder's entry names are kept in the
// session as a cursor under a new handle, and the first entry that the
// listing filter passes is answered.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trFindFirstFile : public sessionbase {
public:
    varText dir;        // the folder, relative to the storage root
    varText find;       // the name pattern
    varText sessionID;  // read, not used

    varInt32 handle;
    varBool found;
    varText name;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
