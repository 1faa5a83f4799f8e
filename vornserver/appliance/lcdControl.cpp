#include "vornserver/appliance/lcdControl.h"

namespace vorn {

vesk::Result<std::shared_ptr<lcdControl>> newLcdControl(const std::string& port) {
    return {nullptr, vesk::fail("There is no LCD driver for '" + port + "'")};
}

}  // namespace vorn
