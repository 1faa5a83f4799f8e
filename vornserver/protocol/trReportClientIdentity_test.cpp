/*
 * Checks what a report changes in two places, the session object and the shared registry, and what
 * the client is told. Sessions are registered by calling the registry directly, so the session's
 * own MAC address and machine name stay unset until a report succeeds. That makes it visible
 * whether a refused report stored anything.
 */
#include "vornserver/protocol/trReportClientIdentity.h"

#include <gtest/gtest.h>

#include "testing/adminTables.h"
#include "testing/server.h"
#include "vornserver/core/common.h"
#include "vornserver/hq/sharedState.h"
#include "vornserver/protocol/session.h"

namespace vorn {
namespace {

struct reply {
    std::string result, text;
};

reply report(session& s, const std::string& mac, const std::string& machine) {
    trReportClientIdentity t;
    t.init(s);
    t.setVars();
    t.macAddress.v = mac;
    t.machineName.v = machine;
    EXPECT_TRUE(t.process(s));
    return {t.result.v, t.resultText.v};
}

// Looks the session up in the registry's active list and joins its values as "AA/first"; the
// fallback text keeps an unlisted session distinct from one with empty values.
std::string registeredMachine(const std::string& sessionID) {
    for (const sessionInfo& info : getActiveSessionsInfo()) {
        if (info.sessionID == sessionID) return info.macAddress + "/" + info.machineName;
    }
    return "(none)";
}

TEST(ReportClientIdentity, BeforeRegistrationNothingChanges) {
    vtest::serverEnv();
    session s;
    s.userID = "rcid-none";
    s.macAddress = "old";
    // Even the empty pair succeeds, because the session ID is checked before the values are.
    for (const auto& [mac, machine] : {std::pair<std::string, std::string>{"", ""}, {"AA", "pc"}}) {
        const reply r = report(s, mac, machine);
        EXPECT_EQ(r.result, "1");
        EXPECT_EQ(r.text, "success");
    }
    EXPECT_EQ(s.macAddress, "old");
    EXPECT_EQ(s.machineName, "");
}

TEST(ReportClientIdentity, MissingValuesAreRefusedAndTheRestStored) {
    vtest::serverEnv();
    vtest::AdminTables admin(common.db);
    vtest::AdminUser u = vtest::serverUser("rcid-kim", "pw");
    // The refusal texts show this display name and not the user ID.
    u.name = "Kim Rcid";
    admin.addUser(u);
    session s;
    s.userID = "rcid-kim";
    s.clientAddress = "127.0.0.1:1";
    s.sessionID = registerClientSession(s.userID, s.clientAddress, "AA", "first");

    testing::internal::CaptureStdout();
    const reply noMachine = report(s, "BB", "");
    const reply noMac = report(s, "", "second");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(noMachine.result, "0");
    EXPECT_EQ(noMachine.text,
              "User[Kim Rcid]: Request TRReportClientIdentity but it doesn't includes its machine name");
    EXPECT_EQ(noMac.result, "0");
    EXPECT_EQ(noMac.text, "User[Kim Rcid]: Request TRReportClientIdentity but it doesn't includes its MAC address");
    // A refused report returns before the trace line with the session's values, so nothing is
    // printed.
    EXPECT_EQ(out, "");
    // Neither half-filled report got through: "BB" and "second" were each valid alone, but the
    // registry still holds the first registration.
    EXPECT_EQ(registeredMachine(s.sessionID), "AA/first");
    EXPECT_EQ(s.macAddress, "");

    const reply ok = report(s, "BB", "second");
    EXPECT_EQ(ok.result, "1");
    EXPECT_EQ(ok.text, "success");
    EXPECT_EQ(s.macAddress, "BB");
    EXPECT_EQ(s.machineName, "second");
    EXPECT_EQ(registeredMachine(s.sessionID), "BB/second");
}

}  // namespace
}  // namespace vorn
