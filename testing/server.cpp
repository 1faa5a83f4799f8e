/*
 * Prepares the folders, configuration and global state that server tests run on. One builder lays
 * out a folder tree, rewrites the sample configuration as text, loads the result into the
 * process-wide vorn::common and installs the code table. Two accessors run it on first use, with
 * or without a database, and hand out the same object afterwards. Both fill the same vorn::common,
 * so using the second kind in a process would overwrite the settings of the first.
 */
#include "testing/server.h"

#include <filesystem>
#include <regex>
#include <stdexcept>

#include "testing/database.h"
#include "testing/tempdir.h"
#include "testing/testpool.h"
#include "vesk/xml/xml.h"
#include "vornserver/codetable/trTable.h"
#include "vornserver/core/common.h"
#include "vornserver/schema/schema.h"

namespace vtest {
namespace {

namespace fs = std::filesystem;

// Replaces the value of `attribute` wherever the sample gives it.
std::string setAttribute(std::string text, const std::string& attribute, const std::string& value) {
    // The whitespace before the name keeps a short name from matching the tail of a longer one:
    // "path" changes path="a" but not temp_path="a", where an underscore comes before it.
    const std::regex re("(\\s" + attribute + "=\")[^\"]*(\")");
    return std::regex_replace(text, re, "$1" + value + "$2");
}

ServerEnv make(const TempDir& dir, bool database) {
    ServerEnv env;
    env.confDir = (dir / "conf").string();
    env.storageRoot = (dir / "storage" / "T1").string();
    env.revisionPath = (dir / "storage" / "REV").string();
    env.logPath = (dir / "logs").string();
    if (database) env.connString = testConnString();
    fs::create_directories(env.confDir);
    fs::create_directories(env.storageRoot);
    fs::create_directories(env.revisionPath);
    fs::create_directories(env.logPath);
    for (const char* name : {"resource.xml", "lockpolicy.xml"}) {
        fs::copy_file(fs::path(VORN_SOURCE_DIR) / "conf" / name, fs::path(env.confDir) / name);
    }

    // Without a database the connection attributes are still rewritten, from a default DbSettings,
    // so the sample's own values do not stay in the copy.
    const DbSettings db = database ? testDatabase() : DbSettings{};
    std::string conf = readFile(fs::path(VORN_SOURCE_DIR) / "conf" / "vornserver.conf");
    conf = setAttribute(conf, "service_path", env.storageRoot);
    conf = setAttribute(conf, "revision_path", env.revisionPath);
    conf = setAttribute(conf, "takeout_archive_path", (dir / "storage" / "TAP").string());
    conf = setAttribute(conf, "temp_path", (dir / "temp").string());
    conf = setAttribute(conf, "dsn", db.database);
    conf = setAttribute(conf, "user", db.user);
    conf = setAttribute(conf, "password", db.password);
    conf = setAttribute(conf, "protocol", "tcp(" + db.host + ":" + std::to_string(db.port) + ")");
    conf = setAttribute(conf, "path", env.logPath);
    writeFile(fs::path(env.confDir) / "vornserver.conf", conf);

    vorn::initCommon();
    vorn::common.configPath = env.confDir;
    if (vesk::Error err = vesk::LoadXML(env.confDir + "/vornserver.conf", "vorn_server", vorn::common.VornServerInfo)) {
        throw std::runtime_error("the sample configuration does not load: " + err.text());
    }
    if (database) {
        vorn::common.dbConnString = env.connString;
        vorn::common.db = vesk::xsql::DB(openTestPool());
        if (!vorn::checkMissingTables(vorn::common.db)) throw std::runtime_error("the schema check failed");
    }
    // The table start-up hands to the listener.
    vorn::installCodeTable(vorn::serverCodeTable());
    return env;
}

}  // namespace

const ServerEnv& serverEnv() {
    // Declared before env because make writes into it; statics end in reverse order, so the folder
    // outlives env.
    static const TempDir dir;  // removed when the binary ends
    static const ServerEnv env = make(dir, true);
    return env;
}

const ServerEnv& serverEnvWithoutDatabase() {
    static const TempDir dir;
    static const ServerEnv env = make(dir, false);
    return env;
}

}  // namespace vtest
