#include "vornserver/appliance/lcdDisplay.h"

#include "vornserver/core/common.h"

namespace vorn {

bool lcddisp::present() { return common.lcdcon != nullptr; }

// The driver has no drawing operations yet; until it does, a present display
// keeps what it shows.
void lcddisp::showInfo(const std::string&, lcdColor) {}

void lcddisp::showTail(const std::string&, lcdColor, lcdColor) {}

std::shared_ptr<lcddisp> newLcdDisp() { return std::make_shared<lcddisp>(); }

}  // namespace vorn
