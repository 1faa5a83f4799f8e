/*
 * Looks up the local text of an English message and pairs the two, logging a failed lookup instead
 * of raising it.
 */
#include "vornserver/core/stringResource.h"

#include "vornserver/core/loggers.h"

namespace vorn {

vesk::resources::StringResource stringResource(const std::string& eng) {
    vesk::Result<std::string> local = vesk::resources::Get(eng);
    vesk::resources::StringResource res{eng, local.err ? std::string() : local.value, local.err};
    if (res.Err) warnlog.Println(res.Err.text());
    return res;
}

}  // namespace vorn
