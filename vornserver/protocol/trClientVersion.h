#pragma once
// C902: the client version the server accepts (the login requires the
// client's version to equal it).

#include "vornserver/protocol/tr.h"

namespace vorn {

class trClientVersion : public base {
public:
    varBool result;
    varText resultText;
    varText clientVersion;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
