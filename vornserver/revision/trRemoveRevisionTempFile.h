#pragma once
// R9O5: removes a dated copy that R905 of this connection made.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trRemoveRevisionTempFile : public sessionbase {
public:
    varText path;  // the name R905 answered

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
