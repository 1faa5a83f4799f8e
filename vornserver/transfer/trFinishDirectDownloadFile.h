#pragma once
// DDF3: ends the session's download of the file it names.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trFinishDirectDownloadFile : public sessionbase {
public:
    varText path;

    void setVars() override;
    bool process(session& s) override;
};

}  // namespace vorn
