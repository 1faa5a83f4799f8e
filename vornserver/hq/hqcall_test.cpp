// The frame rules, the pool's recovery and the time limits of the
// headquarters client, against the stand-in server's scripted replies.

#include "vornserver/hq/hqcall.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/listener.h"
#include "vesk/base/failure.h"
#include "vornserver/hq/hq_testing.h"
#include "vornserver/hq/sharedState.h"

namespace {

using vtest::HqReply;
using vtest::hqFrame;
using vtest::hqHeader;

// Each case starts in headquarters mode with no pool, so the first hqcall makes one unless the
// case does so itself.
class HqCall : public vtest::HqTest {};

// A body of `total - 4` bytes that decodes: "{}" and blanks.
std::string paddedBody(size_t total) { return "{}" + std::string(total - 4 - 2, ' '); }

TEST_F(HqCall, AnswerLengthLimits) {
    struct Case {
        int64_t total;
        bool accepted;
    };
    // The order matters: the refused totals come first and leave a pool behind, so `before` is a
    // real pool when the accepted total checks that it was kept.
    const std::vector<Case> cases = {{0, false}, {1, false}, {2, false}, {3, false},
                                     {vorn::hqMaxFrame, true}, {vorn::hqMaxFrame + 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total);
        auto before = vorn::vornhqConnectionPool.pool.load();
        // Totals below 4 are sent as a bare header, since the client must refuse them without
        // waiting for a body.
        std::string reply = hqHeader(static_cast<uint32_t>(c.total));
        if (c.total > 4) reply += paddedBody(static_cast<size_t>(c.total));
        hq->script({HqReply{{reply}}});
        auto got = vorn::hqcall("heartbeat", nlohmann::json{{"sessionId", "s"}});
        if (c.accepted) {
            ASSERT_FALSE(got.err) << got.err.text();
            // The header is not part of the value: a total of 1,100,000 gives a body of 1,099,996
            // bytes.
            EXPECT_EQ(got.value.size(), static_cast<size_t>(c.total - 4));
            EXPECT_EQ(vorn::vornhqConnectionPool.pool.load(), before);
        } else {
            EXPECT_EQ(got.err.text(), "Received a invalid packet");
            EXPECT_NE(vorn::vornhqConnectionPool.pool.load(), before);  // replaced
        }
    }
}

TEST_F(HqCall, HeaderInPiecesAndBytesPastTheLength) {
    // The first two replies are cut inside the 4-byte header, after 2 and 3 bytes, so the client
    // must gather the header before it reads the length. The third adds 14 bytes that must not
    // reach the answer.
    const std::string frame = hqFrame("{\"result\":true,\"processed\":true}\n");
    hq->script({HqReply{{frame.substr(0, 2), frame.substr(2)}}, HqReply{{frame.substr(0, 3), frame.substr(3)}},
                HqReply{{frame + "trailing bytes"}}});
    for (int i = 0; i < 3; ++i) {
        auto got = vorn::hqcall("heartbeat", nlohmann::json{{"sessionId", "s"}});
        ASSERT_FALSE(got.err) << got.err.text();
        EXPECT_EQ(got.value, "{\"result\":true,\"processed\":true}\n");
    }
}

TEST_F(HqCall, EmptyAnswerRaisesTheDecodingFailure) {
    // A total of 4 is a valid frame with an empty body, so hqcall succeeds and it is the JSON
    // decoding in heartbeat's path that fails.
    hq->script({HqReply{{hqHeader(4)}}});
    try {
        (void)vorn::heartbeat("s");
        FAIL() << "not raised";
    } catch (const vesk::Failure& f) {
        EXPECT_NE(f.error().text().find("Can't decode the answer of the vornhq"), std::string::npos)
            << f.error().text();
    }
}

TEST_F(HqCall, ReadFailureThenAFreshPool) {
    vorn::initVornHQConnectionPool();
    // Two header bytes and then the end of the stream. The length is given to std::string
    // explicitly, as a plain C string would stop at the first zero.
    hq->script({HqReply{{std::string("\0\0", 2)}, true}});
    auto before = vorn::vornhqConnectionPool.pool.load();
    try {
        (void)vorn::heartbeat("s");
        FAIL() << "not raised";
    } catch (const vesk::Failure& f) {
        EXPECT_EQ(f.error().text(), "EOF");  // the exchange's own failure, not a decoding one
    }
    // hqcall replaces the pool before it returns the failure, so the new one is already visible
    // once the exception has been caught.
    auto after = vorn::vornhqConnectionPool.pool.load();
    EXPECT_NE(after, before);
    EXPECT_EQ(after->idleCount(), 1u);  // the new pool's first connection
    EXPECT_FALSE(vorn::heartbeat("unknown"));
    EXPECT_EQ(vorn::vornhqConnectionPool.pool.load(), after);
    EXPECT_EQ(after->idleCount(), 1u);  // served on it and given back
}

TEST_F(HqCall, RestartedServerOnTheSamePort) {
    // The port stays held between the two servers: nothing else can take it.
    vtest::ReservedPort held;
    hq = std::make_unique<vtest::HqServer>(held.port());
    // Called again because the port has changed; it also drops the pool, so the next heartbeat
    // dials the new server and leaves one idle connection behind.
    useHq(true);
    EXPECT_FALSE(vorn::heartbeat("unknown"));
    // The old server has to be gone before another one can listen on the same port.
    hq.reset();
    hq = std::make_unique<vtest::HqServer>(held.port());
    // The idle connection to the old server fails at its send or its read.
    EXPECT_THROW((void)vorn::heartbeat("unknown"), vesk::Failure);
    // The failed call has already put a pool connected to the new server in place, so this one
    // succeeds with no retry logic in the caller.
    EXPECT_FALSE(vorn::heartbeat("unknown"));
    EXPECT_GE(hq->connections(), 1);
}

TEST_F(HqCall, SilentServerFailsWithinTheLimit) {
    // The limit is read at the start of each exchange, so changing it after SetUp takes effect; 50
    // ms in place of 5000 keeps the case short.
    vorn::common.VornServerInfo.VornHQInfo.ExchangeTimeoutMs = 50;
    hq->script({HqReply{{}, false, true}});
    auto before = vorn::vornhqConnectionPool.pool.load();
    auto got = vorn::hqcall("heartbeat", nlohmann::json{{"sessionId", "s"}});
    EXPECT_EQ(got.err.text(), "i/o timeout");
    EXPECT_NE(vorn::vornhqConnectionPool.pool.load(), before);
}

TEST_F(HqCall, PoolCreationFailures) {
    auto& s = vorn::common.VornServerInfo.VornHQInfo;
    // A capacity of 0 is refused before any connection is tried.
    s.MaxConnections = 0;
    try {
        vorn::initVornHQConnectionPool();
        FAIL() << "not raised";
    } catch (const vesk::Failure& f) {
        EXPECT_EQ(f.error().text(), "invalid capacity settings");
    }
    // A valid capacity again, so that the next attempt gets as far as dialing.
    s.MaxConnections = 2;
    vtest::ReservedPort refusing;
    s.Port = refusing.port();
    try {
        vorn::initVornHQConnectionPool();
        FAIL() << "not raised";
    } catch (const vesk::Failure& f) {
        // Only the start of the text is compared, since the rest comes from the connection error.
        EXPECT_EQ(f.error().text().rfind("factory is not able to fill the pool: ", 0), 0u) << f.error().text();
    }
}

TEST_F(HqCall, IdleConnectionsKeptUpToTheCapacity) {
    auto pool = vorn::hqPool::make({"127.0.0.1", hq->port(), 2, std::chrono::milliseconds(2000)});
    ASSERT_FALSE(pool.err) << pool.err.text();
    EXPECT_EQ(pool.value->idleCount(), 1u);
    std::vector<vesk::UniqueFd> inUse;
    // The first get() takes the idle connection and the other three dial. When all four come back,
    // two fill the capacity and two are closed.
    for (int i = 0; i < 4; ++i) {  // no bound on connections in use
        auto c = pool.value->get();
        ASSERT_FALSE(c.err);
        inUse.push_back(std::move(c.value));
    }
    for (auto& c : inUse) pool.value->put(std::move(c));
    EXPECT_EQ(pool.value->idleCount(), 2u);
}

TEST_F(HqCall, InProcessRefusesAndConnectsNowhere) {
    useHq(false);
    // The count is compared with its value before the call, so the case doesn't depend on what the
    // fixture did earlier.
    const int connected = hq->connections();
    auto got = vorn::hqcall("heartbeat", nlohmann::json{{"sessionId", "s"}});
    EXPECT_EQ(got.err.text(), "The server running as In-Proc mode");
    EXPECT_EQ(hq->connections(), connected);
    EXPECT_TRUE(hq->requests().empty());
}

TEST_F(HqCall, ConcurrentTasksNeverMixAnswers) {
    std::vector<std::thread> tasks;
    // The element type is int because std::vector<bool> packs its flags into shared words, and
    // threads writing neighbouring flags would race.
    std::vector<int> ok(8, 1);
    for (int t = 0; t < 8; ++t) {
        tasks.emplace_back([t, &ok] {
            const std::string user = "user" + std::to_string(t);
            // Each thread makes 1 + 25 * 2 = 51 exchanges, 408 in all, over a pool that starts
            // empty. An answer delivered to the wrong thread would show as a foreign session ID or
            // a failed validation.
            const std::string first = vorn::registerClientSession(user, "127.0.0.1", "mac" + std::to_string(t), "");
            for (int i = 0; i < 25; ++i) {
                if (vorn::registerClientSession(user, "127.0.0.1", "mac" + std::to_string(t), "") != first ||
                    !vorn::sessionValidateCheck(first, user).result) {
                    ok[t] = 0;
                }
            }
        });
    }
    for (auto& t : tasks) t.join();
    for (int t = 0; t < 8; ++t) EXPECT_TRUE(ok[t]) << t;
    // Up to eight connections may be in use at once, but the fixture's MaxConnections of 4 limits
    // how many stay idle.
    EXPECT_LE(vorn::vornhqConnectionPool.pool.load()->idleCount(), 4u);
}

}  // namespace
