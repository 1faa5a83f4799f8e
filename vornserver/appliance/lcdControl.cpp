/*
 * Turns drawing calls into the byte frames of the serial LCD. Clearing and writing text build
 * their data and hand it to `writeCommand`, which adds head and tail and sends the frame under the
 * lock. Moving the cursor sends nothing; a position reaches the display with the next text.
 */
#include "vornserver/appliance/lcdControl.h"

#include "vornserver/core/common.h"

namespace vorn {
namespace {

constexpr uint8_t frameHead = 0xAA;
constexpr char frameTail[] = {'\xCC', '\x33', '\xC3', '\x3C'};

// High and low byte of a position: quotient and remainder of a division by
// 256 that truncates toward zero, each cut to 8 bits (the 16-bit big-endian
// value for every position on the screen).
void appendPosition(std::string& out, int64_t value) {
    // 300 goes out as 0x01 0x2C. A position of -30 has quotient 0 and remainder -30, so it goes
    // out as 0x00 0xE2.
    out.push_back(static_cast<char>(static_cast<uint8_t>(value / 256)));
    out.push_back(static_cast<char>(static_cast<uint8_t>(value % 256)));
}

void appendColor(std::string& out, lcdColor c) {
    out.push_back(static_cast<char>(c >> 8));
    out.push_back(static_cast<char>(c & 0xFF));
}

}  // namespace

lcdControl::lcdControl(vesk::serial::Port port, int64_t calibrationX, int64_t calibrationY)
    : port_(std::move(port)), calibrationX_(calibrationX), calibrationY_(calibrationY) {}

vesk::Result<size_t> lcdControl::writeCommand(uint8_t command, std::string_view data) {
    std::string frame;
    // Six bytes surround the data: head, command and the four of the tail.
    frame.reserve(data.size() + 6);
    frame.push_back(static_cast<char>(frameHead));
    frame.push_back(static_cast<char>(command));
    frame.append(data);
    frame.append(frameTail, sizeof frameTail);
    std::lock_guard lock(syncWrite);
    if (!port_) return {0, vesk::fail("The LCD has no serial port")};
    auto written = port_->Write(frame);
    if (written.err) return {0, written.err};
    return {frame.size(), {}};
}

lcdControl& lcdControl::clear() {
    // The length is given because a plain literal would end at its first zero byte and send no
    // data.
    writeCommand(lcdCommandClearStart, std::string_view("\0\0\0\0", 4));
    writeCommand(lcdCommandClearEnd);
    return moveTo(0, 0);
}

lcdControl& lcdControl::writeString(std::string_view text) {
    std::string data;
    // Eleven bytes precede the text: four of position, three fixed, four of colour.
    data.reserve(11 + text.size());
    appendPosition(data, int64_t{cpH} * lcdCharWidth + calibrationX_);
    appendPosition(data, int64_t{cpV} * lcdCharHeight + calibrationY_);
    data.append("\x00\xC2\x02", 3);
    appendColor(data, textColor);
    appendColor(data, backColor);
    data.append(text);
    writeCommand(lcdCommandText, data);
    // The cursor moves even if the frame was lost, as the result of the write is not looked at.
    cpH += static_cast<int>(text.size());
    return *this;
}

lcdControl& lcdControl::moveTo(int column, int row) {
    cpH = column;
    cpV = row;
    return *this;
}

vesk::Result<std::shared_ptr<lcdControl>> newLcdControl(const std::string& port) {
    // Only asks whether there is any serial device; `port` itself need not be in the list.
    if (vesk::serial::ListPorts().empty()) return {nullptr, vesk::fail("No serial port found!")};
    auto opened = vesk::serial::Port::Open(port, {.baud = 115200, .dataBits = 8, .parity = false, .stopBits = 1});
    if (opened.err) return {nullptr, opened.err};
    const config::lcdConfig& lcd = common.VornServerInfo.LCD;
    return {std::make_shared<lcdControl>(std::move(opened.value), lcd.CalibrationX, lcd.CalibrationY), {}};
}

}  // namespace vorn
