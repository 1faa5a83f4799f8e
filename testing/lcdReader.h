#pragma once
// A stand-in for the appliance's serial LCD: a pseudo-terminal pair whose
// slave end the driver opens as its serial port (slavePath()), while a task
// reads everything written to it from the master end. The bytes are kept as
// they came and parsed into frames (head AA, command, data, tail CC 33 C3 3C);
// text frames (command 98) are read back into the cell, colours and text they
// draw.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "vesk/base/fd.h"

namespace vtest {

struct LcdFrame {
    uint8_t command = 0;
    std::string data;

    friend bool operator==(const LcdFrame&, const LcdFrame&) = default;
};

// One text drawn: the cell of its first character (from the pixel position,
// calibration taken off), its colours and its bytes.
struct LcdText {
    int row = 0;
    int column = 0;
    uint16_t fg = 0;
    uint16_t bg = 0;
    std::string text;

    friend bool operator==(const LcdText&, const LcdText&) = default;
    friend std::ostream& operator<<(std::ostream& out, const LcdText& t) {
        return out << "(" << t.row << "," << t.column << " " << std::hex << t.fg << "/" << t.bg << std::dec << " '"
                   << t.text << "')";
    }
};

class LcdReader {
public:
    // `calibrationX` and `calibrationY`: the pixels the driver adds to every position.
    explicit LcdReader(int calibrationX = 0, int calibrationY = 0);
    ~LcdReader();
    LcdReader(const LcdReader&) = delete;
    LcdReader& operator=(const LcdReader&) = delete;

    const std::string& slavePath() const { return slavePath_; }

    // Everything received so far, as it came.
    std::string bytes() const;
    // The whole frames received so far; bytes that make no frame are skipped.
    std::vector<LcdFrame> frames() const;
    // The text frames among them, in order.
    std::vector<LcdText> texts() const;
    // Forgets what was received so far.
    void clear();

    // Waits (real time, at most `limit`) until at least `n` whole frames have come.
    bool waitForFrames(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // Waits (real time, at most `limit`) until a frame of `command` has come:
    // a test writes a frame of its own after what it drew to know all of it is in.
    bool waitForCommand(uint8_t command, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // Parses `bytes` into frames (exposed for the reader's own test).
    static std::vector<LcdFrame> parse(const std::string& bytes);

private:
    void run(std::stop_token stop);

    int calibrationX_;
    int calibrationY_;
    vesk::UniqueFd master_;
    vesk::UniqueFd slave_;  // kept open so the line never hangs up between the driver's writes
    std::string slavePath_;
    mutable std::mutex sync_;  // guards received_
    mutable std::condition_variable changed_;
    std::string received_;
    std::jthread reader_;
};

}  // namespace vtest
