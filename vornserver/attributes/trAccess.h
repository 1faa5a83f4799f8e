#pragma once
// ACCS: the access call on a server path, with the write test turned into a
// refusal where the server's protection rules forbid writing.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trAccess : public sessionbase {
public:
    varText path;
    varInt mode;  // the access bits: 1 execute, 2 write, 4 read, 0 existence
    varInt resultValue;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
