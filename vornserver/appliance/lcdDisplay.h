#pragma once
// The small appliance's screen over the serial LCD driver (common.lcdcon):
// so far the information line and the tail field that client sessions use.
// Every operation does nothing when there is no display, so callers never
// test for one.

#include <cstdint>
#include <memory>
#include <string>

namespace vorn {

// Colours of the display (16-bit RGB 5-6-5).
using lcdColor = uint16_t;
inline constexpr lcdColor lcdBlack = 0x0000;
inline constexpr lcdColor lcdGreen = 0x07E0;
inline constexpr lcdColor lcdYellow = 0xFFE0;

// The longest tail text.
inline constexpr size_t lcdTailWidth = 24;

class lcddisp {
public:
    virtual ~lcddisp() = default;

    // Shows one information line in the colour and keeps it shown.
    virtual void showInfo(const std::string& info, lcdColor color);
    // Shows a text of at most 24 characters right-aligned in the tail field,
    // in its own colours.
    virtual void showTail(const std::string& tail, lcdColor fgColor, lcdColor bgColor);

    // A display is attached.
    static bool present();
};

// The screen object of kelm_appliance_mode, made whether or not a display was found.
std::shared_ptr<lcddisp> newLcdDisp();

}  // namespace vorn
