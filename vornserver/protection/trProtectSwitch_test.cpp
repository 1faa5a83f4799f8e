/*
 * Drives the protect switch and the setup around it through whole requests: helpers pack the
 * fields, run hands back the TR with its reply and whether it paused, and the stored settings show
 * what was kept. State carries through the settings and the shared passcode gate, so order matters
 * within a test: a secret has to be stored before a passcode can turn the switch off, and settling
 * with a secret turns the switch on and blocks a new setup until it is off again.
 */
#include "vornserver/protection/trProtectSwitch.h"

#include <gtest/gtest.h>

#include "vornserver/core/secretKey.h"
#include "vornserver/protection/protection_testing.h"
#include "vornserver/protection/trProtectSwitchStatus.h"
#include "vornserver/protection/trResetWorm.h"
#include "vornserver/protection/trSettleSetupWendalMode.h"
#include "vornserver/protection/trSetupWendalMode.h"
#include "vornserver/protection/trSetupWendalWorm.h"
#include "vornserver/protocol/codeTable.h"
#include "vornserver/protocol/trcreate.h"
#include "vornserver/state/userNames.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;

class ProtectSwitch : public wendaltest::wendalFixture {
protected:
    void SetUp() override {
        wendalFixture::SetUp();
        // Passcodes are allowed by policy here; the tests of the policy itself clear the flag
        // again.
        common.VornServerInfo.KelmWendal.TOTPEnabled = true;
    }
    wendaltest::outcome<trProtectSwitch> ptsw(session& on, const std::string& passcode, const std::string& onoff) {
        return run<trProtectSwitch>(on, "PTSW", {vtest::text(passcode), vtest::text(onoff)});
    }
    // The fixed numbers 3, -120 and 32767 are the ones the tests later look for in the settings;
    // -120 shows that a negative value survives.
    wendaltest::outcome<trSetupWendalMode> msmm(bool registration, const std::string& account = "kim7@corp",
                                                bool autoMelting = true) {
        return run<trSetupWendalMode>(
            s, "MSMM",
            {vtest::flag(autoMelting), vtest::i16(3), vtest::i16(-120), vtest::i16(32767), vtest::flag(registration), vtest::text(account)});
    }
};

TEST(ProtectSwitchCodes, TheCodeTableMakesEachType) {
    // The typed null pointer serves just to name the expected class; dynamic_cast then tells
    // whether the factory built that class.
    auto makes = [](const char* code, auto* typed) {
        const trCode* row = findTrCode(code);
        if (!row || !row->factory) return false;
        auto t = row->factory();
        return dynamic_cast<decltype(typed)>(t.get()) != nullptr;
    };
    EXPECT_TRUE(makes("PTSW", static_cast<trProtectSwitch*>(nullptr)));
    EXPECT_TRUE(makes("MPSS", static_cast<trProtectSwitchStatus*>(nullptr)));
    EXPECT_TRUE(makes("MSSM", static_cast<trSettleSetupWendalMode*>(nullptr)));
    EXPECT_TRUE(makes("MSMM", static_cast<trSetupWendalMode*>(nullptr)));
    EXPECT_TRUE(makes("MSNW", static_cast<trSetupWendalWorm*>(nullptr)));
    EXPECT_TRUE(makes("MSRW", static_cast<trResetWorm*>(nullptr)));
}

// The policy comes before everything else: even a right passcode with a stored secret, and even
// "on", is refused. There is no pause, since no passcode was judged, and the switch key is not
// written.
TEST_F(ProtectSwitch, NothingWhilePasscodesAreOffByPolicy) {
    common.VornServerInfo.KelmWendal.TOTPEnabled = false;
    storeSecret(secret);
    for (const std::string onoff : {"on", "off", ""}) {
        auto r = ptsw(s, passcodeAt(secret), onoff);
        EXPECT_FALSE(r.paused);
        EXPECT_EQ(r.tr->result.v, "0");
        EXPECT_EQ(r.tr->resultText.v, "Can't manipulate the protect switch logically");
        EXPECT_EQ(r.tr->retOnOff.v, "");
    }
    EXPECT_EQ(stored(wendalKeys::protectSwitch), "<missing>");
}

// Starts from "off" so that the stored "on" must come from this request, which has an empty
// passcode and no secret in the settings.
TEST_F(ProtectSwitch, OnNeedsNoPasscode) {
    store(wendalKeys::protectSwitch, "off");
    auto r = ptsw(s, "", "on");
    EXPECT_FALSE(r.paused);
    EXPECT_EQ(r.tr->result.v, "1");
    EXPECT_EQ(r.tr->resultText.v, "success");
    EXPECT_EQ(r.tr->retOnOff.v, "on");
    EXPECT_EQ(stored(wendalKeys::protectSwitch), "on");
}

TEST_F(ProtectSwitch, OffNeedsASecret) {
    // The first round runs with the key absent, the second with it stored empty; both must read as
    // no secret, and neither pauses because the passcode isn't looked at.
    for (const std::string none : {"<missing>", ""}) {
        if (none.empty()) store(wendalKeys::totpKey, "");
        auto r = ptsw(s, "123456", "off");
        EXPECT_FALSE(r.paused);
        EXPECT_EQ(r.tr->result.v, "0");
        EXPECT_EQ(r.tr->resultText.v, "The TOTP didn't set yet");
    }
    EXPECT_EQ(stored(wendalKeys::protectSwitch), "<missing>");
}

// With 30-second steps, offsets of -30 and 30 land in the neighbouring steps and pass, while -90
// is three steps back and fails. Blanks around the digits are ignored, but a seventh digit is not.
TEST_F(ProtectSwitch, OffWithAPasscodeOfThisStepOrOneEitherSide) {
    storeSecret(secret);
    const struct {
        std::string passcode;
        bool valid;
    } cases[] = {
        {passcodeAt(secret), true},
        {passcodeAt(secret, -30), true},  // 30 seconds old
        {passcodeAt(secret, 30), true},
        {" \t" + passcodeAt(secret) + "  ", true},
        {passcodeAt(secret, -90), false},  // 90 seconds old
        {passcodeAt(secret) + "1", false},  // seven digits
        {"", false},
    };
    for (const auto& c : cases) {
        store(wendalKeys::protectSwitch, "on");
        auto r = ptsw(s, c.passcode, "off");
        EXPECT_EQ(r.paused, !c.valid) << c.passcode;
        EXPECT_EQ(r.tr->result.v, c.valid ? "1" : "0") << c.passcode;
        EXPECT_EQ(r.tr->resultText.v, c.valid ? "success" : "Invalid a passcode!") << c.passcode;
        EXPECT_EQ(r.tr->retOnOff.v, c.valid ? "off" : "") << c.passcode;
        EXPECT_EQ(stored(wendalKeys::protectSwitch), c.valid ? "off" : "on") << c.passcode;
        // Clears the shared passcode state, so the failures of one case can't close the gate for
        // the next.
        passcodes().reset();
    }
}

TEST_F(ProtectSwitch, APlainStoredSecretServesToo) {
    store(wendalKeys::totpKey, secret);
    EXPECT_EQ(ptsw(s, passcodeAt(secret), "off").tr->retOnOff.v, "off");
    // A wrapped secret that does not open matches nothing.
    std::string broken = protectTotpSecret(secret).value;
    // Index 10 lies behind the four-character "kw1:" prefix, and swapping between A and B changes
    // the text whatever stood there.
    broken[10] = broken[10] == 'A' ? 'B' : 'A';
    store(wendalKeys::totpKey, broken);
    EXPECT_EQ(ptsw(s, passcodeAt(secret), "off").tr->resultText.v, "Invalid a passcode!");
}

// The failures come from one session and the refusal hits another, so the count is shared and not
// kept per connection.
TEST_F(ProtectSwitch, WrongPasscodesCloseTheGateForEveryConnection) {
    storeSecret(secret);
    session other;
    other.userID = "lee3";
    other.securityKey = wendaltest::sessionKey;
    for (int i = 0; i < passcodeFailureLimit; ++i) {
        auto r = ptsw(s, "000000", "off");
        EXPECT_TRUE(r.paused);
        EXPECT_EQ(r.tr->resultText.v, "Invalid a passcode!");
    }
    // The right passcode on another connection, inside the window.
    auto refused = ptsw(other, passcodeAt(secret), "off");
    // The answer is the same as for a wrong passcode, pause included, so the reply doesn't tell
    // that the gate is closed.
    EXPECT_TRUE(refused.paused);
    EXPECT_EQ(refused.tr->resultText.v, "Invalid a passcode!");
    EXPECT_EQ(stored(wendalKeys::protectSwitch), "<missing>");

    // The test clock moves by the whole window without waiting; the passcode is then computed anew
    // for the later time.
    clock->advance(passcodeFailureWindow);
    auto accepted = ptsw(other, passcodeAt(secret), "off");
    EXPECT_FALSE(accepted.paused);
    EXPECT_EQ(accepted.tr->resultText.v, "success");
    EXPECT_EQ(stored(wendalKeys::protectSwitch), "off");
}

// Only the exact word "off" counts as off: a missing key, "on" and "Off" all report 0.
TEST_F(ProtectSwitch, StatusOutsideTheEditionMode) {
    const struct {
        std::string stored;
        std::string off;
    } cases[] = {{"<missing>", "0"}, {"on", "0"}, {"Off", "0"}, {"off", "1"}};
    for (const auto& c : cases) {
        // The missing case has to come first, since nothing here removes a key once it is stored.
        if (c.stored != "<missing>") store(wendalKeys::protectSwitch, c.stored);
        auto r = run<trProtectSwitchStatus>(s, "MPSS");
        EXPECT_EQ(r.tr->result.v, "1");
        EXPECT_EQ(r.tr->switchOff.v, c.off) << c.stored;
    }
    common.VornServerInfo.KelmWendal.NativeWORM = true;
    auto r = run<trProtectSwitchStatus>(s, "MPSS");
    EXPECT_EQ(r.tr->result.v, "0");
    EXPECT_EQ(r.tr->resultText.v, "User[" + getUserName("kim7") +
                                      "]: TR Protect Switch Status can't use in the Native WORM mode!");
    // The edition mode's dispatcher does not know it.
    common.VornServerInfo.ServerInfo.KelmWendalMode = true;
    packet request;
    request.code = "MPSS";
    std::string frame;
    writeFrame(request, frame);
    auto made = trcreate(frame);
    EXPECT_EQ(made.err.text(), "The TR 'MPSS' not allowed to processing in the Kelm Wendal mode");
}

// Settling sets its mark in both rounds but turns the switch on only when a secret exists; without
// one, PTSW could not turn it off again.
TEST_F(ProtectSwitch, SettleWithAndWithoutASecret) {
    store(wendalKeys::protectSwitch, "off");
    auto r = run<trSettleSetupWendalMode>(s, "MSSM");
    EXPECT_EQ(r.tr->resultText.v, "success");
    EXPECT_EQ(stored(wendalKeys::settleSetup), "true");
    EXPECT_EQ(stored(wendalKeys::protectSwitch), "off");  // unchanged without a secret

    storeSecret(secret);
    r = run<trSettleSetupWendalMode>(s, "MSSM");
    EXPECT_EQ(r.tr->resultText.v, "success");
    EXPECT_EQ(stored(wendalKeys::settleSetup), "true");
    EXPECT_EQ(stored(wendalKeys::protectSwitch), "on");
}

TEST_F(ProtectSwitch, SetupRegistersASecretWithItsImage) {
    auto r = msmm(true, "kim7@corp");
    ASSERT_EQ(r.tr->resultText.v, "success");
    EXPECT_EQ(r.tr->result.v, "1");
    const std::string key = r.tr->totpKey.v;
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(decodeTotpSecret(key).value.size(), 20u);
    // The size field has to match the image bytes, and the image has to show the URI for the very
    // key in the reply.
    EXPECT_EQ(r.tr->totpQRCodeSize.v, static_cast<int32_t>(r.tr->totpQRCode.v.size()));
    auto img = wendaltest::readPng(r.tr->totpQRCode.v);
    EXPECT_EQ(img.width, 200u);
    EXPECT_EQ(img.height, 200u);
    EXPECT_TRUE(wendaltest::showsQrCode(img, totpKeyURI(totpIssuer, "kim7@corp", key)));

    // Stored wrapped, never as it is.
    const std::string kept = stored(wendalKeys::totpKey);
    EXPECT_EQ(kept.size(), 60u);
    EXPECT_TRUE(kept.starts_with("kw1:"));
    EXPECT_EQ(kept.find(key), std::string::npos);
    EXPECT_EQ(readTotpSecret(kept).value, key);

    EXPECT_EQ(stored(wendalKeys::enableAutoMelting), "true");
    EXPECT_EQ(stored(wendalKeys::autoMeltingDetectCondition), "3");
    EXPECT_EQ(stored(wendalKeys::autoMeltingInterval), "-120");
    EXPECT_EQ(stored(wendalKeys::autoMeltingGoal), "32767");
    EXPECT_EQ(stored(wendalKeys::settleSetup), "false");

    // The authenticator's passcodes now open the switch.
    EXPECT_EQ(ptsw(s, passcodeAt(key), "off").tr->retOnOff.v, "off");
}

// The secret is overwritten with an empty value, not removed, and PTSW treats that as none set
// even for a passcode of the old secret.
TEST_F(ProtectSwitch, SetupWithoutRegistrationDropsTheSecret) {
    storeSecret(secret);
    auto r = msmm(false, "", false);
    EXPECT_EQ(r.tr->resultText.v, "success");
    EXPECT_EQ(r.tr->totpKey.v, "");
    EXPECT_EQ(r.tr->totpQRCode.v, "");
    EXPECT_EQ(r.tr->totpQRCodeSize.v, 0);
    EXPECT_EQ(stored(wendalKeys::totpKey), "");
    EXPECT_EQ(stored(wendalKeys::enableAutoMelting), "false");
    EXPECT_EQ(ptsw(s, passcodeAt(secret), "off").tr->resultText.v, "The TOTP didn't set yet");
}

// A refused registration leaves the stored secret alone, yet the settled mark falls to "false" and
// the melting values are stored all the same.
TEST_F(ProtectSwitch, SetupRefusalsKeepWhatCameBefore) {
    storeSecret(secret);
    const std::string before = stored(wendalKeys::totpKey);
    struct Case {
        bool totpEnabled;
        std::string account;
        std::string text;
    };
    const Case cases[] = {
        {false, "kim7@corp", "Register the TOTP blocked by the policy."},
        {true, "", "System error occurred!"},  // no account name
    };
    for (const Case& c : cases) {
        common.VornServerInfo.KelmWendal.TOTPEnabled = c.totpEnabled;
        // A settled setup with the switch off is still open to change, so the request gets as far
        // as the registration.
        store(wendalKeys::settleSetup, "true");
        store(wendalKeys::protectSwitch, "off");
        auto r = msmm(true, c.account);
        EXPECT_EQ(r.tr->result.v, "0");
        EXPECT_EQ(r.tr->resultText.v, c.text);
        EXPECT_EQ(r.tr->totpQRCodeSize.v, 0);
        EXPECT_EQ(stored(wendalKeys::totpKey), before);
        EXPECT_EQ(stored(wendalKeys::settleSetup), "false");
        EXPECT_EQ(stored(wendalKeys::autoMeltingInterval), "-120");
    }
}

// In this mode the melting keys stay absent although the request carries values for them; the
// settled mark is written as usual.
TEST_F(ProtectSwitch, SetupOfTheNativeWormVariantStoresNoMeltingValues) {
    common.VornServerInfo.KelmWendal.NativeWORM = true;
    EXPECT_EQ(msmm(false).tr->resultText.v, "success");
    EXPECT_EQ(stored(wendalKeys::enableAutoMelting), "<missing>");
    EXPECT_EQ(stored(wendalKeys::autoMeltingGoal), "<missing>");
    EXPECT_EQ(stored(wendalKeys::settleSetup), "false");
}

// Walks the whole cycle: setup, settling (which turns the switch on because a secret exists), a
// refused second setup, the passcode that turns the switch off, and a third setup that succeeds.
TEST_F(ProtectSwitch, SetupRefusedOnceSettledUntilTheSwitchIsOff) {
    EXPECT_EQ(msmm(true).tr->resultText.v, "success");
    const std::string key = readTotpSecret(stored(wendalKeys::totpKey)).value;
    EXPECT_EQ(run<trSettleSetupWendalMode>(s, "MSSM").tr->resultText.v, "success");
    EXPECT_EQ(stored(wendalKeys::protectSwitch), "on");

    const std::string kept = stored(wendalKeys::totpKey);
    auto refused = msmm(true);
    EXPECT_EQ(refused.tr->result.v, "0");
    EXPECT_EQ(refused.tr->resultText.v, "The setup has been settled already");
    EXPECT_EQ(stored(wendalKeys::totpKey), kept);
    EXPECT_EQ(stored(wendalKeys::settleSetup), "true");

    // The key read before settling still opens the switch, so the refused setup did not replace
    // it.
    EXPECT_EQ(ptsw(s, passcodeAt(key), "off").tr->resultText.v, "success");
    auto again = msmm(true);
    EXPECT_EQ(again.tr->resultText.v, "success");
    EXPECT_NE(again.tr->totpKey.v, key);
    EXPECT_EQ(stored(wendalKeys::settleSetup), "false");
}

}  // namespace
}  // namespace vorn
