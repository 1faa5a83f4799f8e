#pragma once
// The HTTP service's limits as the `web_server` section sets them.

#include "vesk/web/web.h"
#include "vornserver/core/config.h"

namespace vorn {

// A value not above 0 (an attribute left empty) keeps the library's default:
// a cap of 0 would refuse every connection.
vesk::web::ServiceOptions webServiceOptions(const config::webServer& section);

}  // namespace vorn
