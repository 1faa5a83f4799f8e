#pragma once
// The driver of the small appliance's serial LCD: frames each command, keeps
// the text cursor (in cells of 12 x 24 pixels) and the colours the next text
// is drawn in. Several tasks draw, so each frame goes out in one write under
// `syncWrite`; the cursor and colours belong to the screen (lcddisp), which
// changes them only under its own lock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/base/error.h"
#include "vesk/serial/serial.h"

namespace vorn {

// Colours of the display (16-bit RGB 5-6-5, sent high byte first).
using lcdColor = uint16_t;
inline constexpr lcdColor lcdBlack = 0x0000;
inline constexpr lcdColor lcdRed = 0xF800;
inline constexpr lcdColor lcdGreen = 0x07E0;
inline constexpr lcdColor lcdYellow = 0xFFE0;
inline constexpr lcdColor lcdBlue = 0x001F;
inline constexpr lcdColor lcdMagenta = 0xF81F;
inline constexpr lcdColor lcdCyan = 0x07FF;
inline constexpr lcdColor lcdWhite = 0xFFFF;

inline constexpr int lcdCharWidth = 12;   // pixels of one cell
inline constexpr int lcdCharHeight = 24;

// Command codes of the display.
inline constexpr uint8_t lcdCommandClearStart = 0x40;
inline constexpr uint8_t lcdCommandClearEnd = 0x52;
inline constexpr uint8_t lcdCommandBacklight = 0x5F;
inline constexpr uint8_t lcdCommandText = 0x98;

class lcdControl {
public:
    // A driver over no port: every frame fails to go out (callers' tests).
    lcdControl() = default;
    // A driver over an open port; the calibration (pixels) is added to every position.
    lcdControl(vesk::serial::Port port, int64_t calibrationX, int64_t calibrationY);
    virtual ~lcdControl() = default;

    // Next text's colours and cursor cell; white on black at 0, 0 at first.
    lcdColor textColor = lcdWhite;
    lcdColor backColor = lcdBlack;
    int cpH = 0;  // column
    int cpV = 0;  // row

    // One frame: AA, the command, the data, CC 33 C3 3C, in one write. Answers
    // the frame's length, or 0 and the port's error (a lost frame is not sent
    // again; the display shows what it got).
    vesk::Result<size_t> writeCommand(uint8_t command, std::string_view data = {});

    // Clears the screen and puts the cursor at 0, 0.
    lcdControl& clear();
    // Draws the text's bytes at the cursor in the current colours and moves the
    // cursor right by the number of bytes (not characters).
    lcdControl& writeString(std::string_view text);
    // Puts the cursor at a cell.
    lcdControl& moveTo(int column, int row);

private:
    std::mutex syncWrite;  // held while one frame is written
    std::optional<vesk::serial::Port> port_;
    int64_t calibrationX_ = 0;
    int64_t calibrationY_ = 0;
};

// The driver on the serial device `port` (115200 baud, 8N1, raw), with the
// `lcd` calibration of the configuration. Fails with "No serial port found!"
// when the system lists no serial device, or with the port's own error.
vesk::Result<std::shared_ptr<lcdControl>> newLcdControl(const std::string& port);

}  // namespace vorn
