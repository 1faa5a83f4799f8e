/*
 * Declares an answer without request fields of its own; setVars appends the members to the
 * response and process fills them from the database.
 */
#pragma once
// CT03: the organisation-wide collect policy.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trGetCollectPolicy : public sessionbase {
public:
    varInt32 runningType;
    varInt32 interval;
    varInt32 uploadTerm;
    varInt32 targetStorageType;
    varText targetStorage;
    varInt32 removeSource;
    varInt32 fullScan;
    varBool collectsRemovable;
    varBool collectsFixed;
    varBool collectsRemote;
    varBool collectsCDROM;
    varBool collectsRAMDisk;
    // Kept as text in the database and parsed to a 16-bit number.
    varInt targetDetermineType;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
