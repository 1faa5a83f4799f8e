#pragma once
// GRQ1: starts a general request job (copy, move, remove into the trash,
// compress) over many paths and answers at once; the job reports to the push
// server.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trGeneralRequest : public sessionbase {
public:
    varText command;
    varText instanceID;
    varText param;
    varText response;  // always sent empty

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
