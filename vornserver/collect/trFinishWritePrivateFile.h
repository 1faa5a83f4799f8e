#pragma once
// KSP3: delivers a collector upload onto its target in one step, after saving
// the target's previous content as a revision.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trFinishWritePrivateFile : public sessionbase {
public:
    varText path;  // the target, "<drive>:<rest>" on the collector's machine

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
