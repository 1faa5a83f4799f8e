/*
 * Opens a pseudo-terminal pair and collects on a background thread what is written to the slave.
 * The thread appends to one buffer under a mutex and signals each arrival. Frames and texts are
 * not stored: they are parsed anew from that buffer on each query or wake-up.
 */
#include "testing/lcdReader.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

namespace vtest {
namespace {

constexpr char frameTail[] = "\xCC\x33\xC3\x3C";
// Given apart because sizeof the literal would also count its closing zero byte.
constexpr size_t frameTailSize = 4;

}  // namespace

LcdReader::LcdReader(int calibrationX, int calibrationY) : calibrationX_(calibrationX), calibrationY_(calibrationY) {
    master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master_ || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0) {
        throw std::runtime_error("cannot open a pseudo-terminal");
    }
    char name[128];
    if (::ptsname_r(master_.get(), name, sizeof name) != 0) throw std::runtime_error("cannot name the pseudo-terminal");
    slavePath_ = name;
    slave_.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave_) throw std::runtime_error("cannot open the pseudo-terminal's slave");
    // Raw until the driver sets the line up itself, so no byte is ever translated.
    termios tio{};
    if (::tcgetattr(slave_.get(), &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(slave_.get(), TCSANOW, &tio);
    }
    // Started last, when both ends are open and the members it uses are ready.
    reader_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

LcdReader::~LcdReader() {
    reader_.request_stop();
    if (reader_.joinable()) reader_.join();
}

void LcdReader::run(std::stop_token stop) {
    char buf[4096];
    while (!stop.stop_requested()) {
        pollfd p{master_.get(), POLLIN, 0};
        // The 20 ms timeout lets the loop notice a stop request even when nothing is written.
        const int ready = ::poll(&p, 1, 20);
        if (ready <= 0) continue;
        const ssize_t n = ::read(master_.get(), buf, sizeof buf);
        if (n <= 0) continue;
        std::lock_guard lock(sync_);
        received_.append(buf, static_cast<size_t>(n));
        changed_.notify_all();
    }
}

std::string LcdReader::bytes() const {
    std::lock_guard lock(sync_);
    return received_;
}

// For 00 AA 01 05 CC 33 C3 3C the head is at 1 and the tail at 4, giving command 01 with the one
// data byte 05. The scan resumes after the tail, so an AA inside the data starts no frame. A frame
// whose tail has not come yet ends the parse and is found by a later one.
std::vector<LcdFrame> LcdReader::parse(const std::string& bytes) {
    std::vector<LcdFrame> frames;
    size_t at = 0;
    while ((at = bytes.find('\xAA', at)) != std::string::npos) {
        if (at + 1 >= bytes.size()) break;
        const size_t tail = bytes.find(std::string(frameTail, frameTailSize), at + 2);
        if (tail == std::string::npos) break;
        frames.push_back({static_cast<uint8_t>(bytes[at + 1]), bytes.substr(at + 2, tail - at - 2)});
        at = tail + frameTailSize;
    }
    return frames;
}

std::vector<LcdFrame> LcdReader::frames() const { return parse(bytes()); }

std::vector<LcdText> LcdReader::texts() const {
    std::vector<LcdText> out;
    for (const LcdFrame& f : frames()) {
        // The text starts at byte 11, after x, y, three bytes not read here and the two colours; a
        // shorter frame cannot hold these.
        if (f.command != 0x98 || f.data.size() < 11) continue;
        const auto byte = [&](size_t i) { return static_cast<uint8_t>(f.data[i]); };
        // Big-endian and signed, so a position left of or above the origin stays negative.
        const int x = static_cast<int16_t>(byte(0) << 8 | byte(1));
        const int y = static_cast<int16_t>(byte(2) << 8 | byte(3));
        LcdText t;
        // A cell is 12 pixels wide and 24 high: x = 28 with a calibration of 4 gives column 2.
        t.column = (x - calibrationX_) / 12;
        t.row = (y - calibrationY_) / 24;
        t.fg = static_cast<uint16_t>(byte(7) << 8 | byte(8));
        t.bg = static_cast<uint16_t>(byte(9) << 8 | byte(10));
        t.text = f.data.substr(11);
        out.push_back(std::move(t));
    }
    return out;
}

void LcdReader::clear() {
    std::lock_guard lock(sync_);
    received_.clear();
}

bool LcdReader::waitForFrames(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(sync_);
    // Parses received_ directly, because frames() would lock the mutex already held here. After
    // clear() the count starts again from zero.
    return changed_.wait_for(lock, limit, [&] { return parse(received_).size() >= n; });
}

bool LcdReader::waitForCommand(uint8_t command, std::chrono::milliseconds limit) const {
    std::unique_lock lock(sync_);
    return changed_.wait_for(lock, limit, [&] {
        for (const LcdFrame& f : parse(received_)) {
            if (f.command == command) return true;
        }
        return false;
    });
}

}  // namespace vtest
