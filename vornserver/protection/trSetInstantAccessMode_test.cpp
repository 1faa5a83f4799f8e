/*
 * Checks that the SIAM code reaches its transaction and that a registration is keyed by process
 * hash and cleaned physical path. The fixture calls the transaction directly with its fields set,
 * and the outcome is read both from the answer and from the registry in the shared server state.
 */
#include "vornserver/protection/trSetInstantAccessMode.h"

#include <gtest/gtest.h>

#include "testing/server.h"
#include "vesk/base/clock.h"
#include "vornserver/core/common.h"
#include "vornserver/protection/instantAccess.h"
#include "vornserver/protocol/session.h"
#include "vornserver/protocol/trcreate.h"

namespace vorn {
namespace {

class SetInstantAccessModeTest : public ::testing::Test {
protected:
    void SetUp() override {
        vtest::serverEnv();
        // The user row supplies the display name that the expected "User[...]" text contains.
        ASSERT_FALSE(common.db
                         .Exec("replace into user_info(ci_corpid, ui_ancestor, ui_userid, ui_passwd, ui_name, "
                               "ui_regdate) values('C1', '', 'park3', '', 'Park Jisu', now())")
                         .err);
        s.userID = "park3";
        root = common.VornServerInfo.ServerInfo.ServicePath;
        // The registry belongs to the whole process, so entries left by an earlier test would make
        // a first registration look like a repeat.
        std::lock_guard lock(common.syncInstantAccessMode);
        common.instantAccessModeProcesses.clear();
        common.instantAccessModeHandles.clear();
    }

    struct Answer {
        std::string result, text;
        bool operator==(const Answer&) const = default;
    };
    Answer siam(const std::string& path, int32_t processHash) {
        trSetInstantAccessMode t;
        t.setVars();
        t.path.v = path;
        t.processHash.v = processHash;
        // A refusal also returns true from process; only the result field tells "0" from "1".
        EXPECT_TRUE(t.process(s));
        return {t.result.v, t.resultText.v};
    }
    friend std::ostream& operator<<(std::ostream& os, const Answer& a) { return os << a.result << " " << a.text; }

    session s;
    std::string root;
};

TEST_F(SetInstantAccessModeTest, TheCodeIsServed) {
    packet p;
    p.code = "SIAM";
    std::string frame;
    writeFrame(p, frame);
    auto made = trcreate(frame);
    ASSERT_FALSE(made.err) << made.err.text();
    EXPECT_NE(dynamic_cast<trSetInstantAccessMode*>(made.value.get()), nullptr);
}

TEST_F(SetInstantAccessModeTest, RegistersOnceAndRefusesBadRequests) {
    // With the clock pinned, the short-lived entry can't run out between the first call and the
    // repeat.
    vesk::ScopedClock clock(std::make_shared<vesk::TestClock>(vesk::localDateTime(2026, 3, 1, 9)));
    EXPECT_EQ(siam("/docs//a.docx", 42), (Answer{"1", "success"}));
    // The doubled slash is gone from the registered path, which is why the next request, spelled
    // with one slash, counts as a repeat.
    EXPECT_TRUE(isInstantAccessMode(42, root + "/docs/a.docx"));
    EXPECT_EQ(siam("/docs/a.docx", 42),
              (Answer{"0", "User[Park Jisu]: Can't register the file '" + root +
                               "/docs/a.docx' as the instant access mode"}));
    EXPECT_EQ(siam("/docs/a.docx", 43), (Answer{"1", "success"}));  // another process

    const Answer invalid{"0", "Invalid request"};
    EXPECT_EQ(siam("/docs/b.docx", 0), invalid);
    EXPECT_EQ(siam("", 42), invalid);
    // The first ".." cancels "docs" and the second climbs above the service root.
    EXPECT_EQ(siam("/docs/../../T2/b.docx", 42), invalid);
    EXPECT_EQ(siam("../b.docx", 42), invalid);

    // A negative wire value is keyed by its unsigned form.
    EXPECT_EQ(siam("/docs/c.docx", -2), (Answer{"1", "success"}));
    // -2 as a 32-bit unsigned value is 4294967296 - 2 = 4294967294.
    EXPECT_TRUE(isInstantAccessMode(4294967294u, root + "/docs/c.docx"));
    EXPECT_EQ(instantAccessKey(4294967294u, "/x"), "4294967294:/x");
}

}  // namespace
}  // namespace vorn
