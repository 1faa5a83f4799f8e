/*
 * Draws the main page, status, info lines and tail on the LCD, and runs two tasks: one blinks a
 * status, the other checks every second whether the clear time has passed. `syncStatus` covers the
 * blink task, its text and the address source; `syncScreen` covers the driver's cursor and colours
 * and the clear time. Where both are needed, `syncStatus` is taken first. Helpers ending in Held
 * rely on a lock of the caller, and the drawing methods do nothing without a driver.
 */
#include "vornserver/appliance/lcdDisplay.h"

#include <algorithm>
#include <cmath>

#include "vesk/command/command.h"
#include "vornserver/core/common.h"
#include "vornserver/core/errors.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;

constexpr auto blinkShown = 1s;
constexpr auto blinkHidden = 300ms;
constexpr auto autoClearPeriod = 1s;

// Calendar years added to the date, as "never" for the auto-clear task.
vesk::Clock::time_point tenYearsFrom(vesk::Clock::time_point t) {
    std::tm tm = vesk::localTime(t);
    tm.tm_year += 10;
    // Lets the conversion work out daylight saving for the new date instead of carrying over
    // today's.
    tm.tm_isdst = -1;
    // The fraction of a second, which std::tm cannot hold.
    const auto sub = t - std::chrono::time_point_cast<std::chrono::seconds>(t);
    return vesk::fromLocalTime(tm) + sub;
}

std::string blanks(size_t n) { return std::string(n, ' '); }

// The integer part of value x 64 / 100, cut to its low 8 bits.
uint8_t backlightLevel(double value) {
    // 100 gives 64 and 50 gives 32.
    const double level = std::trunc(value * 64 / 100);
    // NaN and infinity have no integer value, and converting them would be undefined.
    if (!std::isfinite(level)) return 0;
    // Reduced before the conversion to int, which a huge value would not fit. -100 gives -64,
    // which becomes 192.
    const double low = std::fmod(level, 256.0);  // keeps the sign; exact for whole numbers
    return static_cast<uint8_t>(static_cast<int>(low < 0 ? low + 256 : low));
}

}  // namespace

bool lcddisp::present() { return common.lcdcon != nullptr; }

// Starts no task. The clear time begins ten years ahead, so nothing falls due until
// `showInfoWhile` sets a nearer one.
lcddisp::lcddisp(std::shared_ptr<lcdControl> con, std::string buildstamp)
    : con_(std::move(con)),
      buildstamp_(std::move(buildstamp)),
      addressSource_(vesk::command::LocalAddress),
      clearStatusTime_(tenYearsFrom(vesk::Clock::current().now())) {}

lcddisp::~lcddisp() {
    // Assigning an empty jthread asks the old one to stop and joins it. Both tasks use members of
    // this object, so they must have ended before it goes.
    autoClearTask_ = {};
    std::lock_guard lock(syncStatus);
    if (blinkTask_.joinable()) {
        stopBlink = true;
        // Joining under `syncStatus` cannot block for good, as the blink task takes only
        // `syncScreen`.
        blinkTask_ = {};
    }
}

void lcddisp::doClearStatus() {
    // A second call keeps the running task.
    if (autoClearTask_.joinable()) return;
    autoClearTask_ = std::jthread([this](std::stop_token stop) { autoClear(stop); });
}

void lcddisp::autoClear(std::stop_token stop) {
    // A false answer means that a stop was asked for, which ends the task.
    while (vesk::Clock::current().sleepFor(autoClearPeriod, stop)) {
        if (!con_) continue;
        std::lock_guard screen(syncScreen);
        const auto now = vesk::Clock::current().now();
        if (now <= clearStatusTime_) continue;
        showStatusHeld("", lcdWhite);
        // Moved far ahead again, so that each deadline is acted on once.
        clearStatusTime_ = tenYearsFrom(now);
    }
}

void lcddisp::backlight(double value) {
    if (!con_) return;
    std::lock_guard screen(syncScreen);
    const char level = static_cast<char>(backlightLevel(value));
    con_->writeCommand(lcdCommandBacklight, std::string_view(&level, 1));
}

void lcddisp::showMain() {
    if (!con_) return;
    std::lock_guard status(syncStatus);
    stopBlinkHeld();
    // Address and MAC are fetched before `syncScreen` is taken, so a slow lookup does not hold up
    // the other tasks that draw. An unset source counts as an error and shows "Unknown".
    auto address = addressSource_ ? addressSource_() : vesk::Result<std::string>{"", vesk::fail("no address")};
    const std::string mac = vesk::command::GetMACAddress();
    const std::string& title = common.VornServerInfo.LCD.Title;

    std::lock_guard screen(syncScreen);
    lcdControl& c = *con_;
    c.clear();
    c.backColor = lcdBlack;
    c.textColor = lcdWhite;
    c.writeString(title);
    const auto line = [&](int row, const char* label, const std::string& value) {
        c.moveTo(0, row);
        c.textColor = lcdWhite;
        c.writeString(label);
        c.textColor = lcdCyan;
        c.writeString(value);
    };
    line(2, "IP:  ", address.err ? "Unknown" : address.value);
    line(3, "MAC: ", mac);
    line(4, "BT: ", buildstamp_);
    c.moveTo(0, 5);
}

// Needs `syncScreen` held and a driver present. The text colour stays changed afterwards.
void lcddisp::showStatusHeld(const std::string& status, lcdColor color) {
    con_->textColor = color;
    con_->moveTo(0, lcdStatusRow).writeString(status);
}

void lcddisp::showStatus(const std::string& status, lcdColor color) {
    if (!con_) return;
    std::lock_guard screen(syncScreen);
    showStatusHeld(status, color);
}

void lcddisp::showStatusBlink(const std::string& status, lcdColor color) {
    if (!con_) return;
    std::lock_guard held(syncStatus);
    // The old task has to be gone before the next two lines: its blanks are measured by the old
    // `status_`, and a cleared `stopBlink` would let it go on.
    stopBlinkHeld();
    status_ = status;
    stopBlink = false;
    blinkTask_ = std::jthread([this, status, color](std::stop_token stop) { blink(stop, status, color); });
}

// Works on its own copy of the text and takes `syncScreen` for each drawing only, so others can
// draw during the pauses.
void lcddisp::blink(std::stop_token stop, std::string text, lcdColor color) {
    vesk::Clock& clock = vesk::Clock::current();
    // As many blanks as the text has bytes, because the cursor counts bytes too.
    const std::string hidden = blanks(text.size());
    for (;;) {
        {
            std::lock_guard screen(syncScreen);
            if (stopBlink) return;
            showStatusHeld(text, color);
        }
        if (!clock.sleepFor(blinkShown, stop) || stopBlink) return;
        {
            std::lock_guard screen(syncScreen);
            showStatusHeld(hidden, color);
        }
        if (!clock.sleepFor(blinkHidden, stop) || stopBlink) return;
    }
}

void lcddisp::stopBlinkHeld() {
    if (!blinkTask_.joinable()) return;
    // The task is woken and joined: when it has ended it writes no more, and
    // the blanks below are the last word on its cells.
    stopBlink = true;
    blinkTask_.request_stop();
    // Must happen without `syncScreen`: the task may be waiting for that lock to draw, and the
    // join would then never return.
    blinkTask_.join();
    std::lock_guard screen(syncScreen);
    con_->moveTo(0, lcdStatusRow).writeString(blanks(status_.size()));
    status_.clear();
}

void lcddisp::stopStatusBlink() {
    if (!con_) return;
    std::lock_guard held(syncStatus);
    stopBlinkHeld();
}

// Draws one line per row from the status row down. Short lines are padded to `lcdInfoWidth` to
// cover what stood there; longer ones are not cut. The text colour is put back at the end.
void lcddisp::showInfosHeld(const std::vector<std::string>& lines, lcdColor color) {
    const lcdColor kept = con_->textColor;
    con_->textColor = color;
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        con_->moveTo(0, lcdStatusRow + static_cast<int>(i));
        con_->writeString(line.size() < lcdInfoWidth ? line + blanks(lcdInfoWidth - line.size()) : line);
    }
    con_->textColor = kept;
}

// Runs `draw` with both locks held, so it must stick to the Held helpers; the public drawing
// methods would take `syncScreen` a second time.
void lcddisp::drawOverBlink(const std::function<void()>& draw) {
    std::lock_guard held(syncStatus);
    stopBlinkHeld();
    std::lock_guard screen(syncScreen);
    draw();
}

// The number of lines is checked before the blinking is stopped or anything drawn. The clear time
// is left as it is.
void lcddisp::showInfos(const std::vector<std::string>& lines, lcdColor color) {
    if (!con_) return;
    if (lines.size() > lcdMaxInfos) checkErr(vesk::fail("lcddisp.showInfo support up to 4 strings"));
    drawOverBlink([&] { showInfosHeld(lines, color); });
}

void lcddisp::showInfo(const std::string& info, lcdColor color) {
    if (!con_) return;
    drawOverBlink([&] {
        // Cancels a deadline left by an earlier `showInfoWhile`, which would otherwise cut this
        // text short.
        clearStatusTime_ = tenYearsFrom(vesk::Clock::current().now());
        showInfosHeld({info}, color);
    });
}

void lcddisp::showInfoWhile(const std::string& info, lcdColor color, int64_t showDuration) {
    if (!con_) return;
    drawOverBlink([&] {
        showInfosHeld({info}, color);
        // In seconds. Set under the same lock as the drawing, so the auto-clear task cannot meet
        // the new text with an old deadline. With 5 it falls due at the first check later than
        // five seconds from now.
        clearStatusTime_ = vesk::Clock::current().now() + std::chrono::seconds(showDuration);
    });
}

void lcddisp::showTail(const std::string& tail, lcdColor fgColor, lcdColor bgColor) {
    if (!con_) return;
    // The cut also keeps the unsigned subtraction below from wrapping round.
    const std::string shown = tail.substr(0, std::min(tail.size(), lcdTailWidth));
    std::lock_guard screen(syncScreen);
    lcdControl& c = *con_;
    const lcdColor fg = c.textColor;
    const lcdColor bg = c.backColor;
    c.moveTo(0, lcdTailRow).writeString(blanks(lcdTailWidth));
    // Written for its effect on the cursor: a tail of 5 bytes then starts at column `lcdTailWidth`
    // - 5 and ends at the right edge.
    c.moveTo(0, lcdTailRow).writeString(blanks(lcdTailWidth - shown.size()));
    c.textColor = fgColor;
    c.backColor = bgColor;
    c.writeString(shown);
    c.textColor = fg;
    c.backColor = bg;
}

vesk::Clock::time_point lcddisp::clearStatusTime() {
    std::lock_guard screen(syncScreen);
    return clearStatusTime_;
}

void lcddisp::useAddressSource(std::function<vesk::Result<std::string>()> source) {
    // `showMain` calls the source under this lock, so it cannot be replaced in the middle of a
    // call.
    std::lock_guard held(syncStatus);
    addressSource_ = std::move(source);
}

void showOnScreen(const std::string& text, lcdColor color) {
    if (auto disp = common.ldisp) disp->showInfo(text, color);
}

std::shared_ptr<lcddisp> newLcdDisp(const std::string& buildstamp) {
    auto screen = std::make_shared<lcddisp>(common.lcdcon, buildstamp);
    // Started even without a driver; the task then only sleeps from one check to the next.
    screen->doClearStatus();
    return screen;
}

}  // namespace vorn
