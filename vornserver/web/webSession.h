#pragma once
// The web interface's per-browser session object, made by the web service's
// session factory and released by its sweeper.

#include <memory>

#include "vesk/web/web.h"

namespace vorn {

class webSession : public vesk::web::CustomSession {
public:
    // Counts the web session down; takes no lock of the web service.
    void Release() override;
};

// The session factory: a new session, counted in the statistic "Web Sessions".
// Takes no lock of the web service.
std::shared_ptr<vesk::web::CustomSession> newWebSession();

}  // namespace vorn
