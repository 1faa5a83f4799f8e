// The daily batch in the real server: started by start-up, it runs the
// nightly jobs at the configured minute, and the edition mode's WORM loop
// removes what passed the preserve days at the set minute.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <fmt/printf.h>

#include "testing/adminTables.h"
#include "testing/fileAge.h"
#include "testing/realServer.h"
#include "testing/server.h"
#include "testing/tempdir.h"
#include "vesk/base/clock.h"
#include "vornserver/background/dailyBatch.h"
#include "vornserver/core/common.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A wall-clock minute; the equality lets withinOneMinute tell whether the minute changed during an
// attempt.
struct minuteOfDay {
    int hour = 0;
    int minute = 0;
    bool operator==(const minuteOfDay&) const = default;
};

// Local time, because the batch compares its configured hour and minute with the local clock.
minuteOfDay currentMinute() {
    const std::tm t = vesk::localTime(std::chrono::system_clock::now());
    return {t.tm_hour, t.tm_min};
}

// Runs `attempt` with the current minute until it reports success; an attempt
// that fails only because the minute ended meanwhile is tried again.
void withinOneMinute(const std::function<bool(minuteOfDay, std::string& log)>& attempt) {
    std::string log;
    for (int i = 0; i < 3; ++i) {
        const minuteOfDay m = currentMinute();
        if (attempt(m, log)) return;
        // Still the same minute, so the clock is no excuse and another try would only hide a real
        // failure.
        if (currentMinute() == m) break;
    }
    // Reached after a failure within one minute or after three tries that each crossed into
    // another; the log is that of the last attempt.
    ADD_FAILURE() << log;
}

// Waits (real time, polling) for `text` in the server's output, at most `limit`.
bool logShows(vtest::RealServer& server, const std::string& text, std::chrono::seconds limit) {
    // The steady clock keeps the limit right even if the wall clock is set while waiting.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (server.log().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(DailyBatchServer, TheNightlyJobsRunAtTheConfiguredMinute) {
    (void)vtest::serverEnv();
    withinOneMinute([](minuteOfDay m, std::string& log) {
        vtest::RealServer server;
        // At five past seven this writes "7:05", which the batch reads as hour 7, minute 5.
        server.set("server", "batch_running_time", fmt::sprintf("%d:%02d", m.hour, m.minute));
        // The orphan lock job belongs to step 3, which runs only in this mode.
        server.set("server", "manual_lock_mode", "true");
        server.start();
        // The schedule is checked every 20 seconds, so 30 seconds leave room for start-up and one
        // check.
        const bool ran = logShows(server, "Start cleansing the orphan lock files", 30s);
        // Copied out now, since the server object is gone once the attempt returns.
        log = server.log();
        return ran;
    });
}

TEST(DailyBatchServer, TheEditionModeRemovesWhatPassedThePreserveDays) {
    (void)vtest::serverEnv();
    auto store = [](const char* name, const std::string& value) {
        // The update on a duplicate key lets a second attempt overwrite the minute stored by the
        // first. A failed assertion leaves only this lambda, not the test.
        ASSERT_FALSE(common.db
                         .Exec("insert into global_props(name, value) values(?, ?) "
                               "on duplicate key update value = values(value)",
                               name, value)
                         .err);
    };
    // The rows live in the database the tests share, so they are deleted by a destructor, however
    // the test ends.
    struct cleanUp {
        ~cleanUp() {
            (void)common.db.Exec(
                "delete from global_props where name in ('worm_preserve_days', 'worm_auto_remove_batch_hour', "
                "'worm_auto_remove_batch_minute')");
        }
    } guard;
    withinOneMinute([&](minuteOfDay m, std::string& log) {
        // With one preserve day, the file aged 48 hours below is past its time and the one just
        // written is not.
        store("worm_preserve_days", "1");
        store("worm_auto_remove_batch_hour", std::to_string(m.hour));
        store("worm_auto_remove_batch_minute", std::to_string(m.minute));
        vtest::RealServer server;
        server.set("server", "kelm_wendal_mode", "true");
        server.addElement("<kelm_wendal native_worm=\"true\"/>");
        fs::create_directories(server.storageRoot());
        const fs::path old = server.storageRoot() / "old.doc";
        const fs::path young = server.storageRoot() / "young.doc";
        vtest::writeFile(old, "record");
        vtest::writeFile(young, "record");
        // An ASSERT would not compile here: it returns without a value, and this lambda returns
        // bool. The age is set before the start, so that the first removal pass already sees it.
        EXPECT_TRUE(vtest::setModified(old, std::chrono::system_clock::now() - 48h));
        server.start();
        const bool ran = logShows(server, "Finished the batch to remove files for Wendal WORM", 30s);
        log = server.log();
        // Leaves before the file checks, so that an attempt that merely missed its minute records
        // no failure and can be repeated.
        if (!ran) return false;
        EXPECT_FALSE(fs::exists(old));
        EXPECT_TRUE(fs::exists(young));
        EXPECT_NE(log.find("The file '" + old.string() + "' has been removed. It passed the preserved days"),
                  std::string::npos);
        return true;
    });
}

// On the appliance with imaging the expiry starts with the batch task, even
// when the batch time cannot be read.
TEST(DailyBatchServer, TheApplianceExpiresImagesEvenWithoutABatch) {
    (void)vtest::serverEnv();
    vtest::AdminTables admin(common.db);
    // The user has the same name as the folder under .private that holds the images below.
    admin.addUser(vtest::applianceUser("scanner", "scanpw", 1));
    vtest::RealServer server;
    server.set("server", "kelm_appliance_mode", "true");
    // Without a colon the text splits into one part, so parseBatchRunningTime refuses it and no
    // batch is scheduled.
    server.set("server", "batch_running_time", "0705");
    vtest::TempDir incoming;
    // With keep_duration at 24, the image aged 25 hours must go and the fresh one must stay.
    server.addElement("<imaging enable=\"true\" keep_duration=\"24\" incoming_path=\"" + incoming.str() + "\"/>");
    const fs::path folder = server.storageRoot() / ".private" / "scanner";
    fs::create_directories(folder);
    const fs::path old = folder / "old.jpg";
    const fs::path young = folder / "young.jpg";
    vtest::writeFile(old, "image");
    vtest::writeFile(young, "image");
    ASSERT_TRUE(vtest::setModified(old, std::chrono::system_clock::now() - 25h));
    server.start();
    EXPECT_TRUE(logShows(server, "Removed the expired image file '" + old.string() + "'", 30s)) << server.log();
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(young));
    EXPECT_NE(server.log().find(batchTimeInvalidText), std::string::npos);
}

}  // namespace
}  // namespace vorn
