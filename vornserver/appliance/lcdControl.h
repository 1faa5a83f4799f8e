#pragma once
// The serial LCD of the small appliance. Only its opening is settled here; the
// drawing operations come with the appliance code, and until then no LCD can be
// opened and every LCD operation skips the display.

#include <memory>
#include <string>

#include "vesk/base/error.h"

namespace vorn {

class lcdControl {
public:
    virtual ~lcdControl() = default;
};

// The driver on `port`, or a null driver and the error.
vesk::Result<std::shared_ptr<lcdControl>> newLcdControl(const std::string& port);

}  // namespace vorn
