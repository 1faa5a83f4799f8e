#pragma once
// C901: the keep-alive. A client sends it well within the read deadline to
// keep an idle connection open; it always succeeds.

#include "vornserver/protocol/sessionbase.h"

namespace vorn {

class trCheckConnection : public sessionbase {
public:
    bool process(session& s) override;
};

}  // namespace vorn
