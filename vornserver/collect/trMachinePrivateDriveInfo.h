#pragma once
// MPDI: the private drive of a machine account, and a new machine UUID that
// the machine pre-login confirms. Served before a login; always enciphered.

#include "vornserver/protocol/tr.h"

namespace vorn {

class trMachinePrivateDriveInfo : public base {
public:
    varText machineID;
    varBool result;
    varText resultText;
    varText corpID;
    varText path;
    varText trashPath;
    varText label;
    varInt64 size;  // bytes
    varInt32 pathID;
    varInt32 trashPathID;
    varText UUID;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
