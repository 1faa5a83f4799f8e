/*
 * Checks the passcode functions against published vectors and the gate against a test clock. Codes
 * for the validation cases are computed by totpCode itself, which the vectors pin down first, so
 * those cases test only the choice of steps and the handling of the text. The gate cases advance
 * the clock by hand to move failures into and out of the window.
 */
#include "vornserver/protection/passcode.h"

#include <gtest/gtest.h>

#include <memory>

namespace vorn {
namespace {

using namespace std::chrono_literals;

// The shared secret of RFC 6238's SHA-1 test vectors, raw and in base32.
const std::string rfcSecret = "12345678901234567890";
const std::string rfcBase32 = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

vesk::Clock::time_point at(int64_t unixSeconds) { return vesk::Clock::time_point(std::chrono::seconds(unixSeconds)); }

std::string codeAt(int64_t unixSeconds) { return totpCode(rfcSecret, unixSeconds).value; }

TEST(Passcode, RfcVectorsInSixDigits) {
    // The RFC gives eight digits; six are their last six.
    const struct {
        int64_t time;
        const char* code;
    } vectors[] = {{59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
                   {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"}};
    for (const auto& v : vectors) {
        auto code = totpCode(rfcSecret, v.time);
        ASSERT_FALSE(code.err) << code.err.text();
        EXPECT_EQ(code.value, v.code) << v.time;
    }
}

TEST(Passcode, SecretsInBase32) {
    EXPECT_EQ(encodeTotpSecret(rfcSecret), rfcBase32);
    const char* spellings[] = {"GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", "  gezdgnbvgy3tqojqgezdgnbvgy3tqojq\n"};
    for (const char* s : spellings) {
        auto raw = decodeTotpSecret(s);
        ASSERT_FALSE(raw.err) << s;
        EXPECT_EQ(raw.value, rfcSecret) << s;
    }
    // In turn: nothing, only blanks, an inner blank, a character outside the alphabet, digits
    // base32 does not use, and 36 characters that padding brings to 40, ending in a group of
    // nothing but "=".
    for (const char* bad : {"", "   ", "GEZDGNBV GY3TQOJQ", "GEZDGNB!", "0189", "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ===="}) {
        EXPECT_TRUE(decodeTotpSecret(bad).err) << "'" << bad << "'";
    }
    // Shorter secrets are padded before decoding: "MFRGG" is "abc".
    EXPECT_EQ(decodeTotpSecret("MFRGG").value, "abc");
    EXPECT_EQ(decodeTotpSecret("MFRGG===").value, "abc");
}

TEST(Passcode, ValidWithinOneStepEitherSide) {
    // 1111111110 is a multiple of 30, so this step runs to 1111111139. The step before starts at
    // 1111111080 and holds now - 30; now - 60 falls one step further back and is refused.
    const int64_t now = 1111111111;  // one second into its step
    const struct {
        std::string passcode;
        bool valid;
    } cases[] = {
        {codeAt(now), true},
        {codeAt(now - 30), true},   // 30 seconds old
        {codeAt(now + 30), true},   // the next step
        {codeAt(now - 60), false},
        {codeAt(now - 90), false},  // 90 seconds old
        {codeAt(now + 60), false},
        {"  " + codeAt(now) + "\t\n", true},  // blanks around it
        {codeAt(now) + "0", false},           // seven digits
        {codeAt(now).substr(1), false},       // five
        {"", false},
        {"12 456", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validPasscode(c.passcode, rfcBase32, at(now)), c.valid) << "'" << c.passcode << "'";
    }
    // A right code does not help when the secret fails to decode or is empty.
    EXPECT_FALSE(validPasscode(codeAt(now), "not base32!", at(now)));
    EXPECT_FALSE(validPasscode(codeAt(now), "", at(now)));
}

class PasscodeGate : public ::testing::Test {
protected:
    void SetUp() override { clock->set(at(1111111111)); }
    int64_t now() { return std::chrono::duration_cast<std::chrono::seconds>(clock->now().time_since_epoch()).count(); }

    // The order of the members counts: the clock must exist before ScopedClock installs it, and
    // outlives it on destruction. The gate is the fixture's own, not the one from passcodes(), so
    // failures do not carry over between cases.
    std::shared_ptr<vesk::TestClock> clock = std::make_shared<vesk::TestClock>(at(0));
    vesk::ScopedClock use{clock};
    passcodeGate gate;
};

TEST_F(PasscodeGate, FiveWrongCloseItForTheWindow) {
    for (int i = 0; i < passcodeFailureLimit; ++i) {
        // Asked before each attempt, with zero to four failures counted: the gate must still be
        // open.
        EXPECT_FALSE(gate.closed());
        EXPECT_FALSE(gate.check("000000", rfcBase32));
        clock->advance(1min);
    }
    // The failures were made at minutes 0 to 4 and it is now minute 5, so all five count and even
    // the right code is refused.
    EXPECT_TRUE(gate.closed());
    EXPECT_FALSE(gate.check(codeAt(now()), rfcBase32));
    // Refusals while closed do not keep it closed: the first wrong one leaves
    // the window ten minutes after it was made.
    clock->advance(4min);
    // Minute 9: the first failure is nine minutes old and still counts.
    EXPECT_FALSE(gate.check(codeAt(now()), rfcBase32));
    clock->advance(1min);
    // Minute 10: the first failure drops out, four remain, and the right code is accepted again.
    EXPECT_FALSE(gate.closed());
    EXPECT_TRUE(gate.check(codeAt(now()), rfcBase32));
}

TEST_F(PasscodeGate, WrongOnesSpreadWiderThanTheWindowNeverClose) {
    for (int i = 0; i < 3 * passcodeFailureLimit; ++i) {
        EXPECT_FALSE(gate.check("000000", rfcBase32));
        // At this spacing a failure reaches 600 seconds after four advances and is dropped, so at
        // most four are held at once, one below the limit.
        clock->advance(150s);
        EXPECT_FALSE(gate.closed()) << i;
    }
    EXPECT_TRUE(gate.check(codeAt(now()), rfcBase32));
    gate.reset();
}

}  // namespace
}  // namespace vorn
