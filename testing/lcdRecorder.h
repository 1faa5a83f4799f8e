#pragma once
// A stand-in for the appliance's screen: records what the server shows on it.
// ScopedLcdRecorder puts a recorder in `common.ldisp` and a present display in
// `common.lcdcon` for its lifetime (or, with present = false, none, so that
// nothing may be shown) and puts the previous objects back.

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "vornserver/appliance/lcdControl.h"
#include "vornserver/appliance/lcdDisplay.h"
#include "vornserver/core/common.h"

namespace vtest {

struct LcdLine {
    std::string field;  // "info", "infoWhile", "tail", "blink" or "stopBlink"
    std::string text;
    vorn::lcdColor fg = 0;
    vorn::lcdColor bg = 0;  // the tail's background; 0 for information lines
    int64_t seconds = 0;    // how long a line shown for a while stays ("infoWhile")

    friend bool operator==(const LcdLine&, const LcdLine&) = default;
    friend std::ostream& operator<<(std::ostream& out, const LcdLine& l) {
        return out << l.field << " '" << l.text << "' " << l.fg << "/" << l.bg << " " << l.seconds << "s";
    }
};

class LcdRecorder : public vorn::lcddisp {
public:
    void showInfo(const std::string& info, vorn::lcdColor color) override { add({"info", info, color, 0}); }
    void showInfoWhile(const std::string& info, vorn::lcdColor color, int64_t seconds) override {
        add({"infoWhile", info, color, 0, seconds});
    }
    void showTail(const std::string& tail, vorn::lcdColor fg, vorn::lcdColor bg) override {
        add({"tail", tail, fg, bg});
    }
    void showStatusBlink(const std::string& status, vorn::lcdColor color) override { add({"blink", status, color}); }
    void stopStatusBlink() override { add({"stopBlink", ""}); }

    std::vector<LcdLine> lines() {
        std::lock_guard lock(sync_);
        return lines_;
    }

private:
    void add(LcdLine line) {
        // A screen without a display shows nothing: the recorder says so by
        // recording only while one is present.
        if (!present()) return;
        std::lock_guard lock(sync_);
        lines_.push_back(std::move(line));
    }

    std::mutex sync_;
    std::vector<LcdLine> lines_;
};

class ScopedLcdRecorder {
public:
    explicit ScopedLcdRecorder(bool present = true)
        : recorder_(std::make_shared<LcdRecorder>()), oldDisp_(vorn::common.ldisp), oldCon_(vorn::common.lcdcon) {
        vorn::common.ldisp = recorder_;
        vorn::common.lcdcon = present ? std::make_shared<vorn::lcdControl>() : nullptr;
    }
    ~ScopedLcdRecorder() {
        vorn::common.ldisp = oldDisp_;
        vorn::common.lcdcon = oldCon_;
    }
    ScopedLcdRecorder(const ScopedLcdRecorder&) = delete;
    ScopedLcdRecorder& operator=(const ScopedLcdRecorder&) = delete;

    std::vector<LcdLine> lines() { return recorder_->lines(); }

private:
    std::shared_ptr<LcdRecorder> recorder_;
    std::shared_ptr<vorn::lcddisp> oldDisp_;
    std::shared_ptr<vorn::lcdControl> oldCon_;
};

}  // namespace vtest
