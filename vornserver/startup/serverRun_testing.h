#pragma once
// Runs of the real vornserver program for the start-up tests: temporary
// configuration folders holding a copy of the sample configuration whose
// database is this test binary's own and whose ports and folders are fresh for
// each run, and the stored settings read and written beside it.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/database.h"
#include "testing/fakebin.h"
#include "testing/listener.h"
#include "testing/tempdir.h"
#include "vesk/base/clock.h"
#include "vesk/base/fd.h"
#include "vesk/database/pool.h"
#include "vesk/database/xsql.h"
#include "vesk/process/process.h"

namespace serverrun {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

inline constexpr const char* kBanner = "VornServer. Teskora Server Core Engine.\n\n";
inline constexpr const char* kPassword = "pw-must-not-show";

// Polls `ready` in short steps through the clock; whether it came true in time.
inline bool eventually(const std::function<bool()>& ready, milliseconds limit = milliseconds(120000)) {
    auto& clock = vesk::Clock::current();
    auto deadline = clock.now() + limit;
    while (!ready()) {
        if (clock.now() > deadline) return false;
        clock.sleepFor(milliseconds(10));
    }
    return true;
}

// Gives the first `element` tag of `xml` the attribute value (added when missing).
inline void setAttr(std::string& xml, const std::string& element, const std::string& attr, const std::string& value) {
    size_t start = xml.find("<" + element + " ");
    if (start == std::string::npos) start = xml.find("<" + element + "\n");
    ASSERT_NE(start, std::string::npos) << element;
    size_t end = xml.find('>', start);
    std::string tag = xml.substr(start, end - start);
    std::smatch m;
    std::regex re("\\s" + attr + "=\"[^\"]*\"");
    std::string replacement = " " + attr + "=\"" + value + "\"";
    if (std::regex_search(tag, m, re)) {
        tag.replace(static_cast<size_t>(m.position(0)), static_cast<size_t>(m.length(0)), replacement);
    } else {
        size_t close = tag.back() == '/' ? tag.size() - 1 : tag.size();
        tag.insert(close, replacement);
    }
    xml.replace(start, end - start, tag);
}

// The day file's content under a log folder (<base>/<YYYYMM>/<DD>.log), "" when none.
inline std::string dayFileUnder(const fs::path& base) {
    static const std::regex month("[0-9]{6}"), day("[0-9]{2}\\.log");
    std::error_code ec;
    for (const auto& m : fs::directory_iterator(base, ec)) {
        if (!m.is_directory() || !std::regex_match(m.path().filename().string(), month)) continue;
        for (const auto& d : fs::directory_iterator(m.path(), ec)) {
            if (std::regex_match(d.path().filename().string(), day)) return vtest::readFile(d.path());
        }
    }
    return "";
}

// One run of the server: its own configuration folder (conf/), storage and
// output file inside a temporary folder.
class ServerRun {
public:
    ServerRun() {
        fs::create_directories(conf());
        for (const char* name : {"vornserver.conf", "resource.xml", "lockpolicy.xml"}) {
            fs::copy_file(fs::path(VORN_SOURCE_DIR) / "conf" / name, conf() / name);
        }
        xml_ = vtest::readFile(conf() / "vornserver.conf");
        // Ports of the kernel's choosing, learnt from the log once bound: a
        // port picked before the start could be another program's by then.
        set("server", "port", "0");
        set("web_server", "port", "0");
        set("server", "service_path", (dir_ / "storage/T1").string());
        set("server", "revision_path", (dir_ / "storage/REV").string());
        set("kelm_s", "takeout_archive_path", (dir_ / "storage/TAP").string());
        set("serverside_encryption", "temp_path", (dir_ / "temp").string());
        set("database", "protocol", "bogus(");
        set("database", "password", kPassword);
    }

    ~ServerRun() {
        if (child_.valid() && !child_.tryWait()) {
            child_.signal(SIGKILL);
            child_.wait();
        }
    }

    // Points the configuration at this binary's private database.
    void useDatabase() {
        const auto& db = vtest::testDatabase();
        set("database", "dsn", db.database);
        set("database", "user", db.user);
        set("database", "password", db.password);
        set("database", "protocol", fmt::format("tcp({}:{})", db.host, db.port));
    }

    void set(const std::string& element, const std::string& attr, const std::string& value) {
        setAttr(xml_, element, attr, value);
    }

    // Adds a section element (whole, as XML text) to the configuration.
    void addElement(const std::string& element) {
        size_t end = xml_.rfind("</vorn_server>");
        ASSERT_NE(end, std::string::npos);
        xml_.insert(end, element + "\n");
    }

    // Starts leave conf/vornserver.conf as the test wrote it.
    void ownConfigFile() { writeConfig_ = false; }

    fs::path dir() const { return dir_.path(); }
    fs::path conf() const { return dir_ / "conf"; }

    // Starts the program with `args` (default: -config <conf>) in `workDir`
    // (default: the run's folder).
    void start(std::vector<std::string> args = {}, const std::string& workDir = "") {
        if (writeConfig_) vtest::writeFile(conf() / "vornserver.conf", xml_);
        if (args.empty()) args = {"-config", conf().string()};
        // The appliance looks for its data disk at start: without fakes of a
        // test's own, the disk and power programs answer as fakes that do nothing.
        if (!diskGuard_ && !vtest::FakeBin::active() &&
            vtest::readFile(conf() / "vornserver.conf").find("kelm_appliance_mode=\"true\"") != std::string::npos) {
            diskGuard_.emplace();
        }
        vesk::UniqueFd out(::open((dir_ / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_TRUE(out);
        vesk::process::Command cmd{(fs::path(VORN_BINARY_DIR) / "vornserver").string(), args,
                                   workDir.empty() ? dir_.str() : workDir};
        auto started = vesk::process::Child::start(cmd, vesk::process::Stdio::null(), vesk::process::Stdio::fd(out.get()),
                                                   vesk::process::Stdio::fd(out.get()));
        ASSERT_FALSE(started.err) << started.err.text();
        child_ = std::move(started.value);
    }

    // Writes the ports learnt from the log into conf/vornserver.conf, so that
    // the command-line actions (-start, -stop, -status) find the running
    // server as they would find one configured with those ports.
    void pinPorts() {
        set("server", "port", std::to_string(port));
        if (webPort != 0) set("web_server", "port", std::to_string(webPort));
        vtest::writeFile(conf() / "vornserver.conf", xml_);
    }

    std::string output() const { return vtest::readFile(dir_ / "out.txt"); }

    // Waits until the output holds `text`; false when the program ended or the time ran out first.
    bool waitFor(const std::string& text) {
        bool seen = false;
        eventually([&] {
            if (output().find(text) != std::string::npos) return seen = true;
            return child_.tryWait().has_value() && output().find(text) == std::string::npos;
        });
        return seen;
    }

    // Waits until the program logs the client port it listens on and takes
    // it as `port`; false when it ended or the time ran out first.
    bool waitForListening() { return waitForPort("The vornserver listening port ", port); }

    // The same for the web service's port, taken as `webPort`.
    bool waitForWebPort() { return waitForPort("The web service listening port ", webPort); }

    // Waits for the program to end by itself and returns how.
    vesk::process::ExitStatus ended() {
        eventually([&] { return child_.tryWait().has_value(); });
        if (!child_.tryWait()) {
            ADD_FAILURE() << "the server did not end\n" << output();
            child_.signal(SIGKILL);
        }
        return child_.wait();
    }

    vesk::process::ExitStatus stop() {
        child_.signal(SIGTERM);
        return ended();
    }

    pid_t pid() const { return child_.pid(); }

    int port = 0;     // the client port, once waitForListening saw it
    int webPort = 0;  // the web port, once waitForWebPort saw it

private:
    // Waits for `line` followed by a port number in the output and stores the number.
    bool waitForPort(const std::string& line, int& found) {
        const std::regex reported(line + "([0-9]+)");
        bool seen = false;
        eventually([&] {
            const bool ended = child_.tryWait().has_value();  // before reading: its last lines are in
            const std::string out = output();
            std::smatch m;
            if (std::regex_search(out, m, reported)) {
                found = std::stoi(m[1].str());
                return seen = true;
            }
            return ended;
        });
        return seen;
    }

    vtest::TempDir dir_;
    std::string xml_;
    bool writeConfig_ = true;
    std::optional<vtest::FakeBin> diskGuard_;
    vesk::process::Child child_;
};

// This binary's database through the library's own pool.
inline vesk::xsql::DB testDB() {
    static vesk::xsql::DB db = [] {
        const auto& s = vtest::testDatabase();
        auto pool = vesk::xsql::Pool::Open(fmt::format("{}:{}@tcp({}:{})/{}?parseTime=true&loc=Local", s.user,
                                                       s.password, s.host, s.port, s.database));
        if (pool.err) throw std::runtime_error(pool.err.text());
        return vesk::xsql::DB(pool.value);
    }();
    return db;
}

// The stored setting, nullopt when absent.
inline std::optional<std::string> setting(const std::string& name) {
    std::string value;
    vesk::Error err = testDB().QueryRow("select value from global_props where name = ?", name).Scan(value);
    if (err.Is(vesk::ErrKind::NoRows)) return std::nullopt;
    if (err) throw std::runtime_error(err.text());
    return value;
}

inline void storeSetting(const std::string& name, const std::optional<std::string>& value) {
    // The table exists once a server has started on this database.
    vesk::Error err = testDB()
                          .Exec("create table if not exists global_props(name varchar(80) not null, "
                                "value varchar(80) not null, primary key(name)) engine=InnoDB default charset=utf8")
                          .err;
    ASSERT_FALSE(err) << err.text();
    err = testDB().Exec("delete from global_props where name = ?", name).err;
    ASSERT_FALSE(err) << err.text();
    if (value) {
        err = testDB().Exec("insert into global_props(name, value) values(?, ?)", name, *value).err;
        ASSERT_FALSE(err) << err.text();
    }
}

}  // namespace serverrun
