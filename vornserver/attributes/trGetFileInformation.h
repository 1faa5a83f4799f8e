#pragma once
// G101: a file's Windows-style information (flags, times, size) with its lock
// state, and whether the client must treat it as read-only.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trGetFileInformation : public sessionbase {
public:
    varText path;
    varText sessionID;
    varBool directory;
    varBool normal;
    varBool readonly;
    varInt createYear, createMonth, createDay, createHour, createMinute, createSecond;
    varInt lastAccessYear, lastAccessMonth, lastAccessDay, lastAccessHour, lastAccessMinute, lastAccessSecond;
    varInt lastWriteYear, lastWriteMonth, lastWriteDay, lastWriteHour, lastWriteMinute, lastWriteSecond;
    varInt32 endOfFileHigh;
    varInt32 endOfFileLow;
    varBool locked;
    varText lockOwner;
    varText clientMountedLetter;
    varBool symLink;
    varBool accessFile;
    varBool coauthorFile;
    varText ownerCoauthorFile;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
