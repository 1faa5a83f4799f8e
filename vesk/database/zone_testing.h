#pragma once
// Tests: runs a block in a given time zone (a POSIX TZ text such as "<+09>-9",
// nine hours ahead of UTC), restoring the zone afterwards.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace vtest {

class ScopedZone {
public:
    explicit ScopedZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedZone() {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    ScopedZone(const ScopedZone&) = delete;
    ScopedZone& operator=(const ScopedZone&) = delete;

private:
    std::optional<std::string> old_;
};

}  // namespace vtest
