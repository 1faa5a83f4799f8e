#pragma once
// S102: sets a file's access and modification times from calendar fields in
// the server's local time zone.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trSetFileTime : public sessionbase {
public:
    varText path;
    varInt createYear, createMonth, createDay, createHour, createMinute, createSecond;
    varInt lastAccessYear, lastAccessMonth, lastAccessDay, lastAccessHour, lastAccessMinute, lastAccessSecond;
    varInt lastWriteYear, lastWriteMonth, lastWriteDay, lastWriteHour, lastWriteMinute, lastWriteSecond;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
