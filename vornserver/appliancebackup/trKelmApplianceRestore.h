#pragma once
// KARS: where on the backup device the backed-up shared and private folders
// lie, as paths the client reaches through its drive, with their labels in
// the client's language and the device's size; the client copies them back
// itself. The two folders are made on the device when missing.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trKelmApplianceRestore : public sessionbase {
public:
    varInt language;  // 1 English, anything else Korean
    varText restoreSharedPath;
    varText restoreSharedLabel;
    varText restorePrivatePath;
    varText restorePrivateLabel;
    varInt64 totalSize;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
