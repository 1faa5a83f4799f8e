#pragma once
// KAMI: how a client lays out its drives on the appliance: the shared folder
// (none with imaging, where only the private folder is served), the user's
// private folder, their labels in the client's language (1 English, else
// Korean) and their sizes.

#include "vornserver/protocol/tr.h"

namespace vorn {

class trKelmApplianceMountInfo : public base {
public:
    // Request.
    varInt language;
    varText userID;
    // Response.
    varBool result;
    varText resultText;
    varText sharedFolderPath;
    varText sharedFolderBasePath;
    varText sharedFolderLabel;
    varInt64 sharedFolderSize;
    varInt64 sharedFolderUsedSize;
    varText privateFolderPath;
    varText privateFolderLabel;
    varInt64 privateFolderSize;

    trKelmApplianceMountInfo() { cipher = trCipher::always; }

    void setVars() override;
    bool process(session& s) override;
};

// `gib` GiB in bytes, held at the int64 range.
int64_t gibBytes(int64_t gib);

}  // namespace vorn
