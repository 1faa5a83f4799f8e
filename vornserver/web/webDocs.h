#pragma once
// The route dispatcher of the web interface: the one callback the web service
// hands every request to.

#include <string>

#include "vesk/web/web.h"

namespace vorn {

// Calls the route whose name equals `path` exactly; a path that names no route
// is answered with a failure.
void docHandler(const std::string& path, vesk::web::Param& param, vesk::web::Session& session);

}  // namespace vorn
