/*
 * Drives MPLO requests through the test driver and checks both the two reply fields and the
 * session flag they leave behind. A session is prepared by hand with the UUID and issue time that
 * an earlier MPDI would have stored, so no MPDI request runs here. The table covers the order of
 * the checks and the age limit; the second test covers what a later failure does to a
 * confirmation.
 */
#include "vornserver/protocol/trMachinePrelogin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testing/server.h"
#include "vesk/base/clock.h"
#include "vornserver/protocol/drive_testing.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;

constexpr const char* issued = "0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";

TEST(MachinePrelogin, TheIssuedUUIDConfirmsWithinThreeSeconds) {
    (void)vtest::serverEnv();
    // The clock is shared by the whole table and never reset. Each case stamps its issue time from
    // the current value, so only its own age counts.
    auto clock = std::make_shared<vesk::TestClock>(vesk::localDateTime(2026, 3, 1, 10));
    vesk::ScopedClock scoped(clock);
    struct Case {
        const char* name;
        bool mpdi;                // a UUID was issued on the connection
        std::string sent;
        vesk::Clock::duration age;
        std::string result, text;
    };
    // The UUID is compared before the age. With nothing issued, an empty UUID equals the session's
    // unset one and gets as far as "Expired", while any other text stops at "Failed". At exactly 3
    // s the age is not greater than the limit, so the request still succeeds.
    const std::vector<Case> cases = {
        {"no MPDI, empty UUID", false, "", 0s, "0", "Expired"},
        {"no MPDI, some UUID", false, issued, 0s, "0", "Failed"},
        {"wrong UUID", true, "0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1b", 1s, "0", "Failed"},
        {"upper case", true, "0F8E7D6C-5B4A-4392-8170-6F5E4D3C2B1A", 1s, "0", "Failed"},
        {"after 2.9 s", true, issued, 2900ms, "1", "success"},
        {"after exactly 3 s", true, issued, 3s, "1", "success"},
        {"after 3.5 s", true, issued, 3500ms, "0", "Expired"},
    };
    for (const Case& c : cases) {
        session s;
        s.securityKey = "abcdefghijklmnop";
        if (c.mpdi) {
            s.machineUUID = issued;
            s.createdMachineUUID = clock->now();
        }
        clock->advance(c.age);
        auto r = vtest::driveRequest(s, "MPLO", vtest::WireWriter().text(c.sent), vtest::enciphered);
        ASSERT_TRUE(r.answered) << c.name;
        vtest::WireReader in = r.reader();
        EXPECT_EQ(in.boolText(), c.result) << c.name;
        EXPECT_EQ(in.text(), c.text) << c.name;
        EXPECT_EQ(s.confirmedMachine, c.result == "1") << c.name;
    }
}

TEST(MachinePrelogin, AConfirmedConnectionStaysConfirmed) {
    (void)vtest::serverEnv();
    session s;
    s.securityKey = "abcdefghijklmnop";
    s.machineUUID = issued;
    s.createdMachineUUID = vesk::Clock::current().now();
    ASSERT_EQ(vtest::driveRequest(s, "MPLO", vtest::WireWriter().text(issued), vtest::enciphered).reader().text(), "1");
    // The mismatch returns before the flag is touched, so the earlier confirmation survives.
    auto r = vtest::driveRequest(s, "MPLO", vtest::WireWriter().text("other"), vtest::enciphered);
    vtest::WireReader in = r.reader();
    EXPECT_EQ(in.boolText(), "0");
    EXPECT_TRUE(s.confirmedMachine);
}

}  // namespace
}  // namespace vorn
