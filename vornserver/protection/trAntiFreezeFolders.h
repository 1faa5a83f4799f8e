#pragma once
// MAFF: the anti-freeze folders, as client paths, while the protect switch is off.

#include "vornserver/protection/freezeTr.h"

namespace vorn {

class trAntiFreezeFolders : public freezeTr {
public:
    varText folderPath;  // one row's element
    varArray folders;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
