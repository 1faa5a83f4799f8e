#include "vornserver/web/webDocs.h"

#include <fmt/printf.h>

namespace vorn {

void docHandler(const std::string& path, vesk::web::Param& param, vesk::web::Session& session) {
    (void)session;
    // Web routes: each route name is compared with `path` here and its route called.
    param.Fail(fmt::sprintf("Unrecognized document '%s' requested!", path));
}

}  // namespace vorn
