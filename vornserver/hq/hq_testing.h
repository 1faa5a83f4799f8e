#pragma once
// Tests of the headquarters client: the server's settings pointed at a
// stand-in headquarters server on 127.0.0.1 (or in process), put back after
// each case, with empty in-process state tables.

#include <gtest/gtest.h>

#include <memory>

#include "testing/hqserver.h"
#include "vornserver/core/common.h"
#include "vornserver/hq/hqcall.h"
#include "vornserver/state/state_testing.h"

namespace vtest {

class HqTest : public StateTest {
protected:
    void SetUp() override {
        StateTest::SetUp();
        saved_ = vorn::common.VornServerInfo;
        hq = std::make_unique<HqServer>();
        useHq(true);
    }
    void TearDown() override {
        vorn::vornhqConnectionPool.pool.store(nullptr);
        hq.reset();
        vorn::common.VornServerInfo = saved_;
    }

    // Headquarters mode against the stand-in, or in process; the pool is
    // made by the first exchange.
    void useHq(bool on) {
        auto& s = vorn::common.VornServerInfo.VornHQInfo;
        s.InProc = !on;
        s.ServerAddress = "127.0.0.1";
        s.Port = hq->port();
        s.MaxConnections = 4;
        s.ConnectTimeoutMs = 2000;
        s.ExchangeTimeoutMs = 5000;
        vorn::vornhqConnectionPool.pool.store(nullptr);
    }

    std::unique_ptr<HqServer> hq;

private:
    vorn::config::vornServer saved_;
};

}  // namespace vtest
