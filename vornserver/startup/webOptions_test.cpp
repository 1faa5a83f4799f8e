/*
 * Checks how webServiceOptions maps the section's limits: set values pass through, values of 0 or
 * below fall back to the library's defaults, and one past an int is capped. The expected defaults
 * are taken from a fresh ServiceOptions where they matter as fallbacks, so most cases survive a
 * change of them in the library.
 */
#include "vornserver/startup/webOptions.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(WebServiceOptions, ComeFromTheSectionWithDefaultsForEmptyValues) {
    const vesk::web::ServiceOptions library;
    struct Case {
        const char* what;
        int64_t maxConnections, keepAliveRequests, listenBacklog;
        int wantMax, wantKeepAlive, wantBacklog;
    } cases[] = {
        {"the section's defaults", 16384, 1000, 0, 16384, 1000, 0},
        {"set", 50, 7, 128, 50, 7, 128},
        {"empty attributes", 0, 0, 0, library.maxConnections, library.keepAliveRequests, library.listenBacklog},
        {"negative", -1, -5, -9, library.maxConnections, library.keepAliveRequests, library.listenBacklog},
        {"past an int", int64_t(1) << 40, int64_t(1) << 40, 5, INT_MAX, INT_MAX, 5},
    };
    for (const Case& c : cases) {
        vorn::config::webServer section;
        section.MaxConnections = c.maxConnections;
        section.KeepAliveRequests = c.keepAliveRequests;
        section.ListenBacklog = c.listenBacklog;
        const vesk::web::ServiceOptions o = vorn::webServiceOptions(section);
        EXPECT_EQ(o.maxConnections, c.wantMax) << c.what;
        EXPECT_EQ(o.keepAliveRequests, c.wantKeepAlive) << c.what;
        // The first row passes a backlog of 0 and wants 0 back; as 0 means the fallback, that row
        // holds only while the library's default is 0 too.
        EXPECT_EQ(o.listenBacklog, c.wantBacklog) << c.what;
        // The section does not set the header count, so it must come through untouched.
        EXPECT_EQ(o.maxHeaderCount, library.maxHeaderCount) << c.what;
        EXPECT_EQ(o.maxPerAddress, library.maxPerAddress) << c.what;
    }
}

TEST(WebServiceOptions, ThePerAddressLimitIsASettingWithADefault) {
    vorn::config::webServer section;
    // Fills in the section's own defaults, which are separate from the library's fallbacks.
    section.setDefaults();
    EXPECT_EQ(section.MaxConnectionsPerAddress, 1024);
    EXPECT_EQ(vorn::webServiceOptions(section).maxPerAddress, 1024);
    section.MaxConnectionsPerAddress = 9;
    EXPECT_EQ(vorn::webServiceOptions(section).maxPerAddress, 9);
    section.MaxConnectionsPerAddress = 0;
    EXPECT_EQ(vorn::webServiceOptions(section).maxPerAddress, vesk::web::ServiceOptions().maxPerAddress);
}

TEST(WebServiceOptions, TheWorkerCountIsASettingWithADefault) {
    vorn::config::webServer section;
    section.setDefaults();
    EXPECT_EQ(vorn::webServiceOptions(section).maxWorkers, 64);
    section.Workers = 8;
    EXPECT_EQ(vorn::webServiceOptions(section).maxWorkers, 8);
    // Replaces the 8 set before, so the result shows the fallback and not a leftover.
    section.Workers = -1;
    EXPECT_EQ(vorn::webServiceOptions(section).maxWorkers, vesk::web::ServiceOptions().maxWorkers);
}

}  // namespace
