#pragma once
// The LCD tests' ground: the stand-in screen (a pseudo-terminal read back as
// frames) with a driver opened on it, on a test clock.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testing/lcdReader.h"
#include "vesk/base/clock.h"
#include "vesk/serial/serial.h"
#include "vornserver/appliance/lcdControl.h"

namespace vorn {

class LcdTestBase : public ::testing::Test {
protected:
    // A command the display does not know, written after a test's drawing:
    // once it is read back, everything drawn before it is in.
    static constexpr uint8_t marker = 0x7E;

    std::shared_ptr<vesk::TestClock> clock =
        std::make_shared<vesk::TestClock>(vesk::localDateTime(2026, 12, 15, 4, 0, 0));
    vesk::ScopedClock scopedClock{clock};
    vtest::LcdReader reader;

    std::shared_ptr<lcdControl> openDriver(int calibrationX = 0, int calibrationY = 0) {
        auto port = vesk::serial::Port::Open(reader.slavePath());
        EXPECT_FALSE(port.err) << port.err.text();
        return std::make_shared<lcdControl>(std::move(port.value), calibrationX, calibrationY);
    }

    // Waits until everything drawn through `con` so far has been read back
    // (after what was read is cleared, or the first marker would do).
    void settle(lcdControl& con) {
        con.writeCommand(marker);
        ASSERT_TRUE(reader.waitForCommand(marker));
    }

    // The frames drawn through `con` since the last call, without the marker.
    std::vector<vtest::LcdFrame> drawn(lcdControl& con) {
        settle(con);
        auto frames = reader.frames();
        reader.clear();
        if (!frames.empty() && frames.back().command == marker) frames.pop_back();
        return frames;
    }
    std::vector<vtest::LcdText> texts(lcdControl& con) {
        settle(con);
        auto t = reader.texts();
        reader.clear();
        return t;
    }
};

}  // namespace vorn
