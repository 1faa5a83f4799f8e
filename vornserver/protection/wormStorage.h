#pragma once
// The wipe of the WORM storage: the one way to empty a native WORM storage,
// for the command line's -resetworm and the MSRW transaction.

#include "vesk/base/error.h"

namespace vorn {

// Empties the storage root of everything whose name does not begin with ".",
// never following a link. Refuses an empty, relative or "/" root.
vesk::Error resetWORM();

}  // namespace vorn
