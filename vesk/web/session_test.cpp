#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>

#include "vesk/web/web.h"

namespace {

using namespace std::chrono_literals;
using vesk::web::SessionTable;

// Records its releases; checks that the table is free and no longer holds
// the session while Release runs.
class Probe : public vesk::web::CustomSession {
public:
    Probe(SessionTable& table, std::vector<std::string>& released, bool failing)
        : table_(table), released_(released), failing_(failing) {}
    std::string id;

    void Release() override {
        EXPECT_EQ(table_.Find(id), nullptr);  // would deadlock under the table lock
        released_.push_back(id);
        if (failing_) throw std::runtime_error("release failed");
    }

private:
    SessionTable& table_;
    std::vector<std::string>& released_;
    bool failing_;
};

struct Fixture {
    std::shared_ptr<vesk::TestClock> clock =
        std::make_shared<vesk::TestClock>(vesk::localDateTime(2024, 5, 1, 8, 0, 0));
    vesk::ScopedClock scoped{clock};
    std::vector<std::string> released;
    bool nextFails = false;
    SessionTable table{[this] { return std::make_shared<Probe>(table, released, nextFails); }};

    // A session a request stored something in, whose cookie comes back at
    // once, as a browser's does; or, with `returned` false, one whose cookie
    // never comes back.
    std::string open(bool returned = true) {
        auto opened = table.Open(nullptr);
        EXPECT_TRUE(opened.created);
        auto* probe = dynamic_cast<Probe*>(opened.session->CustomSession.get());
        probe->id = opened.session->SessionID;
        EXPECT_EQ(table.Find(probe->id), nullptr) << "kept only once the request has ended";
        EXPECT_TRUE(table.KeepIfStored(opened.session));
        if (returned) {
            EXPECT_FALSE(table.Open(&probe->id).created);
        }
        return probe->id;
    }
};

TEST(Sweeper, DropsSessionsIdleMoreThanSixtyMinutes) {
    Fixture f;
    const auto t0 = f.clock->now();
    f.clock->set(t0 - 1s);
    const std::string older = f.open();
    f.clock->set(t0);
    const std::string exact = f.open();
    const std::string touched = f.open();

    f.clock->set(t0 + 30min);
    auto again = f.table.Open(&touched);
    EXPECT_FALSE(again.created);
    EXPECT_EQ(again.session->SessionID, touched);

    f.clock->set(t0 + 60min);  // exact: idle 60:00, older: 60:01
    f.table.Sweep();
    EXPECT_EQ(f.released, std::vector<std::string>{older});
    EXPECT_EQ(f.table.Size(), 2u);
    EXPECT_NE(f.table.Find(exact), nullptr);

    f.clock->set(t0 + 60min + 1ns);
    f.table.Sweep();
    EXPECT_EQ(f.released, (std::vector<std::string>{older, exact}));

    f.clock->set(t0 + 91min);
    f.table.Sweep();
    f.table.Sweep();
    EXPECT_EQ(f.released, (std::vector<std::string>{older, exact, touched}));
    EXPECT_EQ(f.table.Size(), 0u);

    // A swept ID is unknown: it opens a new session.
    auto fresh = f.table.Open(&older);
    EXPECT_TRUE(fresh.created);
    EXPECT_NE(fresh.session->SessionID, older);
}

TEST(Sweeper, DropsSessionsWhoseCookieNeverCameBackAfterFiveMinutes) {
    Fixture f;
    const auto t0 = f.clock->now();
    const std::string kept = f.open();
    const std::string lost = f.open(false);
    const std::string late = f.open(false);

    f.clock->set(t0 + 5min);  // idle exactly five minutes: still there
    f.table.Sweep();
    EXPECT_TRUE(f.released.empty());
    // The cookie comes back late but in time: from now on the hour counts.
    EXPECT_FALSE(f.table.Open(&late).created);

    f.clock->set(t0 + 5min + 1ns);
    f.table.Sweep();
    EXPECT_EQ(f.released, std::vector<std::string>{lost});
    EXPECT_EQ(f.table.Find(lost), nullptr);

    f.clock->set(t0 + 60min);
    f.table.Sweep();
    EXPECT_EQ(f.released, std::vector<std::string>{lost});
    f.clock->set(t0 + 66min);
    f.table.Sweep();
    // The two go in the table's order, which is that of their random IDs.
    ASSERT_EQ(f.released.size(), 3u);
    EXPECT_EQ(std::set<std::string>(f.released.begin() + 1, f.released.end()), (std::set<std::string>{kept, late}));
}

TEST(Sweeper, AFailingReleaseIsLoggedAndTheOthersGoOn) {
    Fixture f;
    f.nextFails = true;
    const std::string bad = f.open();
    f.nextFails = false;
    const std::string good = f.open();
    f.clock->advance(61min);
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(f.table.Sweep());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(f.released.size(), 2u);
    EXPECT_EQ(f.table.Size(), 0u);
    EXPECT_NE(out.find("ERROR:"), std::string::npos);
    EXPECT_NE(out.find("Releasing the web session '" + bad + "' failed: release failed"), std::string::npos) << out;
    EXPECT_EQ(out.find(good), std::string::npos);
}

TEST(Sweeper, RunsEverySixtySecondsAsOneTask) {
    Fixture f;
    const std::string id = f.open();
    f.table.StartSweeper();
    f.table.StartSweeper();  // a restart finds it running
    ASSERT_TRUE(f.clock->waitForSleepCalls(1));
    EXPECT_EQ(f.clock->sleepers(), 1);

    // Rounds at 1..60 minutes keep the session; the round at 61 minutes drops it.
    for (long round = 1; round <= 60; ++round) {
        f.clock->advance(60s);
        ASSERT_TRUE(f.clock->waitForSleepCalls(round + 1));
        ASSERT_TRUE(f.released.empty()) << round;
    }
    f.clock->advance(60s);
    ASSERT_TRUE(f.clock->waitForSleepCalls(62));
    EXPECT_EQ(f.released, std::vector<std::string>{id});
    EXPECT_EQ(f.clock->sleepers(), 1);
}

// What a request stored nothing in is released at once and never kept.
TEST(Sessions, ASessionWithNothingStoredIsNotKept) {
    class Empty : public vesk::web::CustomSession {
    public:
        explicit Empty(int& released) : released_(released) {}
        void Release() override { ++released_; }
        bool Stored() const override { return false; }

    private:
        int& released_;
    };
    int released = 0;
    SessionTable table([&] { return std::make_shared<Empty>(released); });
    for (int i = 0; i < 100; ++i) {
        auto opened = table.Open(nullptr);
        EXPECT_FALSE(table.KeepIfStored(opened.session));
        EXPECT_EQ(table.Find(opened.session->SessionID), nullptr);
    }
    EXPECT_EQ(table.Size(), 0u);
    EXPECT_EQ(released, 100);
    // Without an application part there is nothing to keep either.
    SessionTable bare;
    EXPECT_FALSE(bare.KeepIfStored(bare.Open(nullptr).session));
    EXPECT_EQ(bare.Size(), 0u);
}

TEST(Sessions, IdsAreFreshVersionFourUuids) {
    SessionTable table;
    std::set<std::string> ids;
    for (int i = 0; i < 200; ++i) {
        auto opened = table.Open(nullptr);
        EXPECT_EQ(opened.session->CustomSession, nullptr);
        const std::string& id = opened.session->SessionID;
        ASSERT_EQ(id.size(), 36u);
        for (int dash : {8, 13, 18, 23}) EXPECT_EQ(id[dash], '-');
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 200u);
}

}  // namespace
