#pragma once
// R903: the facts of one revision: size, time, user and comment.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trGetRevisionInfo : public sessionbase {
public:
    varText path;
    varInt seq;
    varInt32 sizeLow;
    varInt32 sizeHigh;
    varText createdAt;
    varText userID;
    varText userName;
    varText comment;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
