#pragma once
// The server's five loggers, bound to the log writer's levels.

#include "vesk/log/log.h"

namespace vorn {

inline vesk::Logger& tracelog = vesk::Trace;
inline vesk::Logger& infolog = vesk::Info;
inline vesk::Logger& warnlog = vesk::Warn;
inline vesk::Logger& errlog = vesk::Err;
inline vesk::Logger& criticallog = vesk::Critical;

}  // namespace vorn
