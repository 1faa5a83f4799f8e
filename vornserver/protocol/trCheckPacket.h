#pragma once
// CHCK: the echo with which a client tests the framing: the request's text
// comes back unchanged, without result fields.

#include "vornserver/protocol/tr.h"

namespace vorn {

class trCheckPacket : public base {
public:
    varText text;     // request
    varText textOut;  // response

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
