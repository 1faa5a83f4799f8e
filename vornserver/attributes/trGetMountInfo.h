#pragma once
// GMIF: the organisation drive of a user, found by user ID and drive name.
// Served before a login; the payload is always enciphered.

#include "vornserver/protocol/tr.h"

namespace vorn {

class trGetMountInfo : public base {
public:
    varText id;    // user ID
    varText name;  // drive name
    varBool result;
    varText resultText;
    varText corporationID;
    varText folderID;
    varText servicePath;
    varInt64 size;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
