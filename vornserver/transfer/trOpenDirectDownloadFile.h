#pragma once
// DDF1: opens the download of a whole stored file: the session's download slot
// takes its path and the answer gives the size the chunks add up to (the plain
// content's size for a stored container, as the chunks come plain).

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trOpenDirectDownloadFile : public sessionbase {
public:
    varText path;
    varInt64 size;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
