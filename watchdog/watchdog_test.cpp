// Runs the real watchdog program against stand-in services on loopback ports,
// with its waits shortened through the configuration's timing element. After
// each launch the watchdog waits for the stand-in's port to answer (ready_ms),
// so the tests go by the services' readiness, not by how fast a busy machine
// starts a program.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <memory>
#include <thread>

#include "testing/fakebin.h"
#include "testing/listener.h"
#include "testing/tempdir.h"
#include "vesk/process/process.h"
#include "watchdog/process.h"
#include "watchdog/watchdog.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr const char* kFastTiming =
    R"(<timing check_ms="300" settle_ms="20" relaunch_ms="20" idle_pass_ms="20" busy_pass_ms="100" connect_ms="300" )"
    R"(ready_ms="30000"/>)";

// Waits (in short real steps) until `ready` holds; returns whether it did.
bool eventually(const std::function<bool()>& ready, milliseconds limit = milliseconds(15000)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) ++n;
    return n;
}

using vtest::Listener;

// One run of the watchdog in a temporary configuration folder. Its services
// are stand-ins under names unique to the run, so the kills never reach
// anything else on the machine.
class WatchdogRun {
public:
    struct Service {
        std::string name;
        int port = 0;
        std::string exec;
        fs::path record;  // the stand-in's "start"/"peer" lines
    };

    ~WatchdogRun() {
        if (child_.valid()) {
            child_.signal(SIGKILL);
            child_.wait();
        }
        for (const auto& name : names_) vorn::watchdog::Kill(name);
    }

    // A stand-in service listening on its own port, held for the run.
    Service service(const std::string& tag) {
        Service s;
        s.name = program(tag, fs::path(VORN_BINARY_DIR) / "fake_service");
        s.port = reservedPort();
        s.record = dir_ / (tag + ".record");
        s.exec = fmt::format("{} {} {}", (dir_ / s.name).string(), s.port, s.record.string());
        return s;
    }

    // A port that refuses connections, held for the run (a service's own, or
    // one where nothing answers).
    int reservedPort() { return ports_.emplace_back(std::make_unique<vtest::ReservedPort>())->port(); }

    // A process name no other run or program uses; it is killed at the end.
    std::string uniqueName(const std::string& tag) {
        std::string name = "wd" + tag + "-" + dir_.path().filename().string().substr(10);
        names_.push_back(name);
        return name;
    }

    // A program of this run named after `tag`: a link to `target` in the run's folder.
    std::string program(const std::string& tag, const fs::path& target) {
        std::string name = uniqueName(tag);
        fs::create_symlink(target, dir_ / name);
        return name;
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::string logDir = "log";  // the log path, under the run's folder
    std::string dir() const { return dir_.str(); }

    static std::string serviceXml(const Service& s, const std::string& kill = "") {
        return fmt::format(R"(<service name="{}" port="{}" exec="{}" kill="{}"/>)", s.name, s.port, s.exec, kill);
    }

    // Writes `body` inside the watchdog element and starts the program.
    void start(const std::string& watchdogAttrs, const std::string& body, const std::string& timing = kFastTiming) {
        vtest::writeFile(dir_ / "watchdog.conf",
                         fmt::format("<?xml version=\"1.0\"?>\n<watchdog {}>\n{}\n<log path=\"{}\" keep_days=\"3\"/>\n{}\n"
                                     "</watchdog>\n",
                                     watchdogAttrs, body, (dir_ / logDir).string(), timing));
        launch({"-config", dir_.str()}, "");
    }

    void launch(const std::vector<std::string>& args, const std::string& workDir) {
        int out = ::open((dir_ / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(out, 0);
        vesk::process::Command cmd{fs::path(VORN_BINARY_DIR) / "watchdog", args, workDir, true};
        auto started = vesk::process::Child::start(cmd, vesk::process::Stdio::null(), vesk::process::Stdio::fd(out),
                                                   vesk::process::Stdio::fd(out));
        ::close(out);
        ASSERT_FALSE(started.err) << started.err.text();
        child_ = std::move(started.value);
    }

    std::string output() const { return vtest::readFile(dir_ / "out.txt"); }
    bool outputHas(const std::string& text, size_t times = 1) const { return count(output(), text) >= times; }

    // Waits for the program to end by itself.
    bool ended() { return eventually([&] { return child_.tryWait().has_value(); }); }
    vesk::process::ExitStatus status() { return child_.wait(); }

    static std::string records(const Service& s) { return vtest::readFile(s.record); }
    static size_t starts(const Service& s) { return count(records(s), "start "); }
    static size_t peersSinceLastStart(const Service& s, int localPort) {
        std::string r = records(s);
        size_t last = r.rfind("start ");
        return last == std::string::npos ? 0 : count(r.substr(last), fmt::format("peer {}\n", localPort));
    }

private:
    vtest::TempDir dir_;
    vesk::process::Child child_;
    std::vector<std::string> names_;
    std::vector<std::unique_ptr<vtest::ReservedPort>> ports_;
};

TEST(Watchdog, ChecksThenLaunchesEveryServiceOnceAndKeepsProbing) {
    WatchdogRun run;
    auto a = run.service("a");
    auto b = run.service("b");
    constexpr int local = 64741;
    run.start(fmt::format("local_port=\"{}\"", local), WatchdogRun::serviceXml(a) + WatchdogRun::serviceXml(b));

    // Each is started by the check and once more by the first pass, then only probed.
    ASSERT_TRUE(eventually([&] {
        return WatchdogRun::peersSinceLastStart(a, local) >= 3 && WatchdogRun::peersSinceLastStart(b, local) >= 3;
    })) << run.output();
    EXPECT_EQ(WatchdogRun::starts(a), 2u);
    EXPECT_EQ(WatchdogRun::starts(b), 2u);
    auto running = vorn::watchdog::Runnings(a.name);
    ASSERT_FALSE(running.err) << running.err.text();
    EXPECT_EQ(running.value.size(), 1u);

    std::string out = run.output();
    const std::vector<std::string> inOrder = {
        "Watchdog version 1.0\n",
        "Checking if the service can launch....",
        fmt::format("The service '{}' confirmed to launch", a.name),
        fmt::format("The service '{}' confirmed to launch", b.name),
        "All services can launchable",
        "Now we start to monitoring the service...",
    };
    size_t at = 0;
    for (const auto& line : inOrder) {
        size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing in order: " << line << "\n" << out;
        at = found + line.size();
    }
    // Then each service is found down and launched again; the two are
    // watched apart, so their lines may come in either order.
    const size_t monitoring = at;
    for (const auto& service : {a, b}) {
        const std::string down =
            fmt::format("Detected the service '{}' has been down!. connect 127.0.0.1:{} from port {}: Connection refused",
                        service.name, service.port, local);
        const size_t found = out.find(down, monitoring);
        ASSERT_NE(found, std::string::npos) << "missing: " << down << "\n" << out;
        const std::string launch = fmt::format("We try to launch the service '{}'", service.name);
        EXPECT_NE(out.find(launch, found), std::string::npos) << "missing after the down line: " << launch << "\n"
                                                              << out;
    }
    EXPECT_EQ(count(out, "has been down!"), 2u) << out;
    EXPECT_EQ(count(out, "relative program"), 0u) << out;

    // The same lines go to the day file under the log path.
    std::string logged;
    for (const auto& e : fs::recursive_directory_iterator(fs::path(run.dir()) / "log")) {
        if (e.path().extension() == ".log") logged += vtest::readFile(e.path());
    }
    EXPECT_NE(logged.find("INFO:"), std::string::npos) << logged;
    EXPECT_NE(logged.find("Now we start to monitoring the service..."), std::string::npos) << logged;
}

TEST(Watchdog, FailedLaunchCheckEndsTheProgram) {
    Listener taken;
    struct Case {
        const char* name;
        std::function<std::string(WatchdogRun&)> exec;
        bool goodFirst;  // a service that passes is checked first
    };
    const Case cases[] = {
        {"cannot start", [](WatchdogRun& r) { return r.path("no-such-program") + " x"; }, false},
        {"exits non-zero", [](WatchdogRun& r) { return r.path(r.program("false", "/bin/false")); }, true},
        {"port taken",
         [&taken](WatchdogRun& r) {
             // A stand-in whose port is taken exits with status 1.
             auto s = r.service("busy");
             return fmt::format("{} {} {}", r.path(s.name), taken.port(), s.record.string());
         },
         false},
    };
    // A failing launch ends the check at once; the long check time only
    // leaves a slow machine room to see it fail.
    const std::string timing = R"(<timing check_ms="5000" settle_ms="20" connect_ms="300" ready_ms="30000"/>)";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WatchdogRun run;
        auto good = run.service("good");
        std::string bad = run.uniqueName("bad");
        std::string exec = c.exec(run);
        run.start("",
                  (c.goodFirst ? WatchdogRun::serviceXml(good) : "") +
                      fmt::format(R"(<service name="{}" port="{}" exec="{}"/>)", bad, run.reservedPort(), exec),
                  timing);
        ASSERT_TRUE(run.ended()) << run.output();
        EXPECT_EQ(run.status().code, vorn::watchdog::exitFailed);
        std::string out = run.output();
        size_t failed = out.find(fmt::format(
            "The service '{}' can't launchable! Tried to execute '{}'. Check the configuration file", bad, exec));
        ASSERT_NE(failed, std::string::npos) << out;
        EXPECT_EQ(out.rfind("ERROR:", failed), out.rfind('\n', failed) + 1) << out;
        EXPECT_EQ(out.find("All services can launchable"), std::string::npos) << out;
        EXPECT_EQ(out.find("Now we start to monitoring"), std::string::npos) << out;
        if (!c.goodFirst) continue;
        // The service that passed before is left running.
        EXPECT_NE(out.find(fmt::format("The service '{}' confirmed to launch", good.name)), std::string::npos) << out;
        auto running = vorn::watchdog::Runnings(good.name);
        EXPECT_FALSE(running.err);
        EXPECT_EQ(running.value.size(), 1u);
    }
}

TEST(Watchdog, MakesTheParentsOfItsLogFolder) {
    WatchdogRun run;
    run.logDir = "var/log/vorn/watchdog";
    const std::string bad = run.uniqueName("bad");
    run.start("",
              fmt::format(R"(<service name="{}" port="{}" exec="{}"/>)", bad, run.reservedPort(), run.path("missing")),
              R"(<timing check_ms="5000" settle_ms="20" connect_ms="300" ready_ms="30000"/>)");
    ASSERT_TRUE(run.ended()) << run.output();
    std::string logged;
    for (const auto& e : fs::recursive_directory_iterator(fs::path(run.dir()) / run.logDir)) {
        if (e.path().extension() == ".log") logged += vtest::readFile(e.path());
    }
    EXPECT_NE(logged.find(fmt::format("The service '{}' can't launchable!", bad)), std::string::npos) << logged;
}

TEST(Watchdog, RelaunchesAKilledService) {
    WatchdogRun run;
    auto a = run.service("a");
    constexpr int local = 64742;
    run.start(fmt::format("local_port=\"{}\"", local), WatchdogRun::serviceXml(a));
    ASSERT_TRUE(eventually([&] { return WatchdogRun::peersSinceLastStart(a, local) >= 1; })) << run.output();
    ASSERT_EQ(WatchdogRun::starts(a), 2u);

    ASSERT_FALSE(vorn::watchdog::Kill(a.name));
    ASSERT_TRUE(eventually([&] {
        return WatchdogRun::starts(a) == 3 && WatchdogRun::peersSinceLastStart(a, local) >= 1;
    })) << run.output();
    std::string down = fmt::format("Detected the service '{}' has been down!. ", a.name);
    EXPECT_EQ(count(run.output(), down), 2u) << run.output();
    EXPECT_EQ(count(run.output(), fmt::format("We try to launch the service '{}'", a.name)), 2u);
}

TEST(Watchdog, KillsTheRelatedProgramAfterARelaunch) {
    WatchdogRun run;
    auto a = run.service("a");
    std::string related = run.program("rel", "/bin/sleep");
    auto relatedChild = vesk::process::Child::start({run.path(related), {"60"}});
    ASSERT_FALSE(relatedChild.err) << relatedChild.err.text();
    constexpr int local = 64743;
    run.start(fmt::format("local_port=\"{}\"", local), WatchdogRun::serviceXml(a, related));

    // The first pass relaunches the service and kills the related program.
    ASSERT_TRUE(eventually([&] { return WatchdogRun::peersSinceLastStart(a, local) >= 1; })) << run.output();
    auto status = relatedChild.value.wait();
    EXPECT_EQ(status.signal, SIGKILL);
    std::string step = fmt::format("And we try to kills a relative program '{}' of the serivce '{}'", related, a.name);
    EXPECT_EQ(count(run.output(), step), 1u) << run.output();
    EXPECT_EQ(count(run.output(), "Can't kills a relative program"), 0u) << run.output();

    // The next relaunch finds no related program any more.
    ASSERT_FALSE(vorn::watchdog::Kill(a.name));
    ASSERT_TRUE(eventually([&] { return run.outputHas(step, 2); })) << run.output();
}

TEST(Watchdog, WarnsWhenTheRelatedProgramIsNotFound) {
    // With a ps that lists nothing, grep selects nothing and the kill step fails.
    vtest::FakeBin bin;
    bin.program("ps", "");
    WatchdogRun run;
    std::string quick = run.program("quick", "/bin/true");
    std::string related = run.uniqueName("rel");
    run.start("local_port=\"64747\"", fmt::format(R"(<service name="{}" port="{}" exec="{}" kill="{}"/>)", quick,
                                                   run.reservedPort(), run.path(quick), related));
    std::string step = fmt::format("And we try to kills a relative program '{}' of the serivce '{}'", related, quick);
    std::string warning = fmt::format("Can't kills a relative program '{}'. exit status 1", related);
    // The program exits at once, so every pass relaunches it.
    ASSERT_TRUE(eventually([&] { return run.outputHas(warning, 2); })) << run.output();
    std::string out = run.output();
    size_t at = out.find(step);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_NE(out.find("WARNING:", at), std::string::npos) << out;
    EXPECT_LT(out.find(step), out.find(warning)) << out;
}

TEST(Watchdog, ProbesLeaveFromTheLocalPort) {
    struct Case {
        std::string attrs;
        int expected;
    };
    const Case cases[] = {
        {"", 65000},
        {"local_port=\"0\"", 65000},
        {"local_port=\"64744\"", 64744},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attrs);
        WatchdogRun run;
        auto a = run.service("a");
        run.start(c.attrs, WatchdogRun::serviceXml(a));
        EXPECT_TRUE(eventually([&] { return WatchdogRun::peersSinceLastStart(a, c.expected) >= 2; }))
            << WatchdogRun::records(a) << run.output();
    }
}

TEST(Watchdog, ServiceExitingWithZeroPassesTheCheck) {
    WatchdogRun run;
    std::string quick = run.program("true", "/bin/true");
    run.start("local_port=\"64745\"",
              fmt::format(R"(<service name="{}" port="{}" exec="{}"/>)", quick, run.reservedPort(), run.path(quick)));
    ASSERT_TRUE(eventually([&] { return run.outputHas("Now we start to monitoring the service..."); }))
        << run.output();
    EXPECT_TRUE(run.outputHas(fmt::format("The service '{}' confirmed to launch", quick)));
    EXPECT_TRUE(run.outputHas("All services can launchable"));
}

TEST(Watchdog, HungServiceDoesNotStopTheWatchOverOthers) {
    WatchdogRun run;
    Listener hung(0);
    hung.hang();
    std::string sleeper = run.program("hung", "/bin/sleep");
    auto a = run.service("a");
    constexpr int local = 64746;
    // The hung service never gets ready: its readiness wait is kept short.
    run.start(fmt::format("local_port=\"{}\"", local),
              fmt::format(R"(<service name="{}" port="{}" exec="{} 60"/>)", sleeper, hung.port(),
                          run.path(sleeper)) +
                  WatchdogRun::serviceXml(a),
              R"(<timing check_ms="300" settle_ms="20" relaunch_ms="20" idle_pass_ms="20" busy_pass_ms="100" )"
              R"(connect_ms="300" ready_ms="1000"/>)");
    ASSERT_TRUE(eventually([&] { return WatchdogRun::peersSinceLastStart(a, local) >= 1; })) << run.output();
    EXPECT_TRUE(run.outputHas(fmt::format(
        "Detected the service '{}' has been down!. connect 127.0.0.1:{} from port {}: no answer within 300 ms",
        sleeper, hung.port(), local)))
        << run.output();

    ASSERT_FALSE(vorn::watchdog::Kill(a.name));
    EXPECT_TRUE(eventually([&] { return WatchdogRun::starts(a) == 3; })) << run.output();
}

TEST(Watchdog, UnreadableConfigurationEndsTheProgram) {
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file
        std::vector<std::string> args;
        std::string expected;
    };
    const Case cases[] = {
        // Without -config the file is read from the working directory.
        {"missing", nullptr, {}, "Can't open the file './watchdog.conf'"},
        {"malformed", "<watchdog><service", {}, "The ./watchdog.conf has somethine wrong. "},
        {"missing folder", nullptr, {"-config", "no/such/folder"}, "Can't open the file 'no/such/folder/watchdog.conf'"},
        // A log folder taken from wherever the program started is refused before anything is written.
        {"empty log path", "<watchdog><log path=\"\" keep_days=\"3\"/></watchdog>", {},
         "The log path '' of watchdog.conf must be an absolute folder"},
        {"no log element", "<watchdog/>", {}, "The log path '' of watchdog.conf must be an absolute folder"},
        {"relative log path", "<watchdog><log path=\"log\"/></watchdog>", {},
         "The log path 'log' of watchdog.conf must be an absolute folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WatchdogRun run;
        if (c.content != nullptr) vtest::writeFile(fs::path(run.dir()) / "watchdog.conf", c.content);
        run.launch(c.args, run.dir());
        ASSERT_TRUE(run.ended());
        EXPECT_EQ(run.status().code, vorn::watchdog::exitFailed);
        std::string out = run.output();
        EXPECT_EQ(out.rfind("Watchdog version 1.0\n", 0), 0u) << out;
        EXPECT_NE(out.find(c.expected), std::string::npos) << out;
        EXPECT_FALSE(fs::exists(fs::path(run.dir()) / "log"));
        // Nothing else is written where it started: no day file, no month folder.
        for (const auto& e : fs::directory_iterator(run.dir())) {
            const std::string name = e.path().filename().string();
            EXPECT_TRUE(name == "watchdog.conf" || name == "out.txt") << name;
        }
    }
}

}  // namespace
