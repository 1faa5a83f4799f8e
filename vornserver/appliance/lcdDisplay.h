#pragma once
// The small appliance's screen over the serial LCD driver: the title and
// network facts (showMain), one status or information line on row 6 that
// other parts overwrite as things happen (a blinking status, a kept line or a
// line cleared after a while), up to three more information lines, and a short
// tail right-aligned on row 9. Every operation does nothing when there is no
// display, so callers never test for one.
//
// Many tasks draw at once (connections, the backup, the device watcher, the
// blink and auto-clear tasks). Each operation holds the screen lock for its
// whole work, so its cursor, colours and frames never mix with another's.
// Lock order: syncStatus, then the screen lock, then the driver's syncWrite.
// Waits go through vesk::Clock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vesk/base/clock.h"
#include "vesk/base/error.h"
#include "vornserver/appliance/lcdControl.h"

namespace vorn {

inline constexpr int lcdStatusRow = 6;
inline constexpr int lcdTailRow = 9;
// Information lines are padded with blanks to this many bytes.
inline constexpr size_t lcdInfoWidth = 26;
// The tail ends in the last of this many cells.
inline constexpr size_t lcdTailWidth = 24;
inline constexpr size_t lcdMaxInfos = 4;

class lcddisp {
public:
    // A screen without a display: draws nothing (callers' stand-ins build on it).
    lcddisp() = default;
    // A screen over `con` (none: no display) showing `buildstamp` on the main screen.
    lcddisp(std::shared_ptr<lcdControl> con, std::string buildstamp);
    virtual ~lcddisp();
    lcddisp(const lcddisp&) = delete;
    lcddisp& operator=(const lcddisp&) = delete;

    // Starts the auto-clear task: every second it clears the status row once
    // the clock is past clearStatusTime. It ends with the object.
    void doClearStatus();

    // Brightness in percent: level value x 64 / 100, its integer part cut to 8 bits.
    void backlight(double value);
    // Title, address, MAC address and build time on a cleared screen; the
    // cursor ends at 0, 5 with the text colour cyan.
    void showMain();
    // `status` as it is at 0, 6 in `color`; the colour stays set.
    void showStatus(const std::string& status, lcdColor color);
    // Blinks `status` on row 6 in `color` (a blink already running is stopped
    // and blanked first); returns at once.
    virtual void showStatusBlink(const std::string& status, lcdColor color);
    // Ends a blink and blanks its text; nothing when none runs.
    virtual void stopStatusBlink();
    // Up to four lines on rows 6 to 9, each padded with blanks to 26 bytes;
    // more lines are a programming error, raised through checkErr.
    void showInfos(const std::vector<std::string>& lines, lcdColor color);
    // One line on row 6, kept until it is overwritten.
    virtual void showInfo(const std::string& info, lcdColor color);
    // One line on row 6, cleared by the auto-clear task `showDuration` seconds later.
    virtual void showInfoWhile(const std::string& info, lcdColor color, int64_t showDuration);
    // The first 24 bytes of `tail`, right-aligned within the first 24 cells of
    // row 9 in its own colours; the screen's colours are kept.
    virtual void showTail(const std::string& tail, lcdColor fgColor, lcdColor bgColor);

    // After this moment the auto-clear task clears the status row.
    vesk::Clock::time_point clearStatusTime();

    // Where showMain takes the address from (the first address of an interface
    // that is up); tests put a source of their own.
    void useAddressSource(std::function<vesk::Result<std::string>()> source);

    // A display is attached (common.lcdcon).
    static bool present();

private:
    // These expect syncStatus held (the blink), or the screen lock held (the rest).
    void stopBlinkHeld();
    void showInfosHeld(const std::vector<std::string>& lines, lcdColor color);
    void showStatusHeld(const std::string& status, lcdColor color);
    // Stops a blink, then runs `draw` under the screen lock, with no new blink
    // able to start in between.
    void drawOverBlink(const std::function<void()>& draw);
    void blink(std::stop_token stop, std::string text, lcdColor color);
    void autoClear(std::stop_token stop);

    std::shared_ptr<lcdControl> con_;  // null: no display
    std::string buildstamp_;
    std::function<vesk::Result<std::string>()> addressSource_;

    std::mutex syncStatus;  // held while a blink is started or stopped; taken before the screen lock
    std::string status_;    // the blinking text, empty when nothing blinks; under syncStatus
    std::atomic<bool> stopBlink{false};
    std::mutex syncScreen;  // held for the whole of one drawing operation
    vesk::Clock::time_point clearStatusTime_;  // under syncScreen
    std::jthread blinkTask_;      // under syncStatus
    std::jthread autoClearTask_;  // last: stopped before anything it uses goes
};

// The screen of kelm_appliance_mode over common.lcdcon, whether or not a
// display was found, with its auto-clear task running.
std::shared_ptr<lcddisp> newLcdDisp(const std::string& buildstamp);

// Shows `text` on the info line of the server's screen (common.ldisp), when
// it has one.
void showOnScreen(const std::string& text, lcdColor color);

}  // namespace vorn
