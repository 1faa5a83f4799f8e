#pragma once
// Messages pushed to users travel as the pair of their local-language and
// English texts.

#include <string>

#include "vesk/resources/resources.h"

namespace vorn {

// The message `eng` with its local text from resource.xml; a missing
// translation leaves `Local` empty, keeps the error in `Err` and logs it as a
// warning. Callers send both texts and do not stop on `Err`.
vesk::resources::StringResource stringResource(const std::string& eng);

}  // namespace vorn
