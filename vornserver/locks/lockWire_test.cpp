// A folder's lock and marks over the wire, on the real program: in a folder
// that holds a secret folder the user may not enter they reach the files he
// may access and leave the secret ones alone.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/adminTables.h"
#include "testing/realServer.h"
#include "testing/tempdir.h"
#include "testing/testpool.h"
#include "testing/wireClient.h"
#include "testing/wireFiles.h"
#include "testing/wireLogin.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Every call opens a handle of its own, so the tests read the server's tables directly and don't
// rely on what it answers over the wire.
vesk::xsql::DB testDB() { return vesk::xsql::DB(vtest::openTestPool()); }

// A failed ASSERT returns from this helper only: the test is marked as failed but goes on with its
// next statement.
void sql(const std::string& text, const vesk::xsql::Arguments& args = {}) {
    auto [res, err] = testDB().Exec(text, args);
    ASSERT_FALSE(err) << text << ": " << err.text();
}

// The paths of a table's column below `root`, the root cut, in byte order.
std::vector<std::string> rowsBelow(const std::string& column, const std::string& table, const std::string& root) {
    // Names of columns and tables can't be bound as arguments, so they are joined into the text;
    // callers pass literals. The cast makes the order independent of the column's collation.
    auto [rows, err] = testDB().Query("select " + column + " from " + table + " order by cast(" + column +
                                      " as binary)");
    EXPECT_FALSE(err) << err.text();
    std::vector<std::string> out;
    while (rows.Next()) {
        const std::string path = rows.StringAt(0);
        // Comparing here instead of with LIKE keeps "_" or "%" in a temporary path from acting as
        // wildcards. With the root "/r/dept", the row "/r/dept/a.txt" becomes "/a.txt".
        if (path.starts_with(root)) out.push_back(path.substr(root.size()));
    }
    return out;
}

TEST(LockWire, AFoldersLockAndMarksSkipTheSecretFolderAnOutsiderMayNotEnter) {
    vtest::RealServer server;
    const fs::path root = server.storageRoot();
    // Both sides have a file directly in the folder and one a level deeper, so the skipping is
    // checked for nested files too.
    for (const char* f : {"dept/a.txt", "dept/sub/b.txt", "dept/SECRET_hr/pay.txt", "dept/SECRET_hr/deep/x.txt"}) {
        fs::create_directories((root / f).parent_path());
        vtest::writeFile(root / f, "x");
    }
    server.start();
    vtest::AdminTables admin(testDB());
    admin.addUser(vtest::serverUser("probe", "pw"));
    vtest::secretFolderTables(testDB());
    sql("delete from secret_folder_master");
    sql("delete from secret_folder_users");
    // Both rows share id 1, which ties the folder to its one permitted user, "other"; probe is
    // thus an outsider. The path is the absolute one on disk, whereas requests name paths from the
    // storage root.
    sql("insert into secret_folder_master(id, orgid, path) values(1, 'O1', ?)", {(root / "dept/SECRET_hr").string()});
    sql("insert into secret_folder_users(id, userid) values(1, 'other')");

    vtest::WireClient c(server.port());
    vtest::wireLoginAs(c, "probe", "pw");
    const std::string sessionID = vtest::registerWireSession(c, "AA-BB-71", "probe-pc");
    const auto ask = [&](const char* code, bool withSession) {
        vtest::WireWriter w;
        w.text("/dept/.");
        if (withSession) w.text(sessionID);
        vtest::WireReader r = c.call(code, w).reader();
        // The boolean precedes the text in the answer and is read in a statement of its own,
        // because the order in which function arguments are evaluated is unspecified.
        const bool result = r.boolean();
        return std::make_pair(result, r.text());
    };
    const std::string base = root.string() + "/dept";
    const std::vector<std::string> his = {"/a.txt", "/sub/b.txt"};

    // Leaving out the secret files is no failure: the request still answers true, and only the
    // table shows what was skipped.
    const auto locked = ask("L801", true);
    EXPECT_TRUE(locked.first) << locked.second;
    EXPECT_EQ(rowsBelow("file", "lock_file", base), his);
    const auto marked = ask("SCAF", true);
    EXPECT_TRUE(marked.first) << marked.second;
    EXPECT_EQ(rowsBelow("path", "coauthor_file", base), his);
    const auto accessed = ask("SEAF", false);
    EXPECT_TRUE(accessed.first) << accessed.second;
    EXPECT_EQ(rowsBelow("path", "access_file", base), his);

    // The secret folder itself stays refused whole.
    vtest::WireWriter w;
    // Named directly, the folder gives an error and not a success that covers nothing.
    w.text("/dept/SECRET_hr").text(sessionID);
    vtest::WireReader refused = c.call("L801", w).reader();
    EXPECT_FALSE(refused.boolean());
    EXPECT_EQ(refused.text(), "User[probe]: The path can't be accessed by the user");
}

}  // namespace
}  // namespace vorn
