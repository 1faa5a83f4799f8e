/*
 * Runs the folder-freezing transactions against a real database and storage directory and checks
 * their answers, the table rows and the folders on disk. Two logged-in users with registered
 * session IDs let the tests tell the owner of a freeze from somebody else. The helpers of the
 * fixture each run one transaction and return the part of the answer that the tests compare. Most
 * outcomes depend on the protect switch, which the tests turn off through `store` where they need
 * it.
 */
#include "vornserver/protection/freezeTr.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "vornserver/hq/sharedState.h"
#include "vornserver/protection/protection_testing.h"
#include "vornserver/protection/trAntiFreezeFolders.h"
#include "vornserver/protection/trFreezeFolder.h"
#include "vornserver/protection/trIsAntiFreezeFolder.h"
#include "vornserver/protection/trIsFreezeFolder.h"
#include "vornserver/protection/trMeltFolder.h"
#include "vornserver/protection/trResetAntiFreezeFolder.h"
#include "vornserver/protection/trSetAntiFreezeFolder.h"
#include "vornserver/protocol/codeTable.h"
#include "vornserver/schema/schema.h"
#include "vornserver/state/userNames.h"
#include "vornserver/storage/freeze.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// `s` is the session of the first user and comes from the base fixture; `other` is the second
// user, added here.
class FreezeTransactions : public wendaltest::wendalFixture {
protected:
    void SetUp() override {
        wendalFixture::SetUp();
        // The mode has to be on before the tables are checked and before `s.Init`, because the
        // edition's tables and `s.freeze` are both required below.
        common.VornServerInfo.ServerInfo.KelmWendalMode = true;
        ASSERT_TRUE(checkMissingTables(common.db));  // the edition's tables
        // Rows from an earlier test would upset the counts, so the three tables start empty.
        for (const char* table : {"frozen_folder", "anti_freeze_folder", "freeze_history"}) {
            ASSERT_FALSE(common.db.Exec(std::string("delete from ") + table).err);
        }
        root = vtest::serverEnv().storageRoot;
        savedRoot_ = common.VornServerInfo.ServerInfo.ServicePath;
        s.Init("127.0.0.1:10080", "127.0.0.1:40001");
        ASSERT_TRUE(s.freeze);
        other.Init("127.0.0.1:10080", "127.0.0.1:40002");
        other.userID = "lee3";
        // Freezing and melting take a session ID as an argument besides the session they run on,
        // hence one registered ID for each user.
        sessionID = registerClientSession(s.userID, "127.0.0.1", "00-11-22-33-44-55", "desk1");
        otherSessionID = registerClientSession(other.userID, "127.0.0.1", "00-11-22-33-44-66", "desk2");
    }
    void TearDown() override {
        unregisterClientSession(sessionID);
        unregisterClientSession(otherSessionID);
        s.Release();
        other.Release();
        common.VornServerInfo.ServerInfo.ServicePath = savedRoot_;
        // The storage root itself stays; only what the tests put into it is removed.
        for (const auto& e : fs::directory_iterator(root)) fs::remove_all(e.path());
        wendalFixture::TearDown();
    }

    // `n` starts at -1, a number no count can give, so a failed query can't pass for an empty
    // table.
    int64_t count(const std::string& table) {
        int64_t n = -1;
        EXPECT_FALSE(common.db.QueryRow("select count(*) from " + table).Scan(n));
        return n;
    }
    // Some refusals carry the user's name in front and others are bare text. Tests use this helper
    // for the first kind only, so the difference is checked too.
    std::string userText(const std::string& message) { return "User[" + getUserName(s.userID) + "]: " + message; }

    // The session and the ID are separate parameters, so a test can pair one user's session with
    // the other user's ID.
    wendaltest::outcome<trFreezeFolder> freeze(session& on, const std::string& dir, const std::string& id) {
        return run<trFreezeFolder>(on, "MFF1", {vtest::text(dir), vtest::text(id)});
    }
    wendaltest::outcome<trMeltFolder> melt(const std::string& dir) {
        return run<trMeltFolder>(s, "MMF1", {vtest::text(dir), vtest::text(sessionID)});
    }
    bool frozen(const std::string& path) {
        return run<trIsFreezeFolder>(s, "MIFF", {vtest::text(path)}).tr->frozen.v == "1";
    }
    std::string setAnti(const std::string& path) {
        return run<trSetAntiFreezeFolder>(s, "MSFF", {vtest::text(path)}).tr->resultText.v;
    }
    std::string resetAnti(const std::string& path) {
        return run<trResetAntiFreezeFolder>(s, "MRFF", {vtest::text(path)}).tr->resultText.v;
    }
    std::vector<std::string> antiFolders(std::string* text = nullptr) {
        auto r = run<trAntiFreezeFolders>(s, "MAFF");
        if (text) *text = r.tr->resultText.v;
        std::vector<std::string> rows;
        // The rows are read from a copy with its `cp` set back to 0, so that withdrawing starts at
        // the first row. `cnt` tells how many rows to take.
        packet copy = r.tr->folders.packet;
        copy.cp = 0;
        for (uint32_t i = 0; i < r.tr->folders.cnt; ++i) {
            varText v;
            v.withdraw(copy);
            rows.push_back(v.v);
        }
        return rows;
    }

    std::string root;
    session other;
    std::string sessionID, otherSessionID;

private:
    std::string savedRoot_;
};

TEST_F(FreezeTransactions, TheRootCantBeFrozen) {
    // The root is configured with and without a trailing slash, and each form is tried with five
    // spellings of the root. "/a/.." belongs to them because cleaning the path leads back to the
    // root.
    for (const std::string& configured : {root, root + "/"}) {
        common.VornServerInfo.ServerInfo.ServicePath = configured;
        for (const std::string dir : {"/", ".", "//", "/a/..", "./"}) {
            auto r = freeze(s, dir, sessionID);
            EXPECT_EQ(r.tr->result.v, "0") << configured << " " << dir;
            EXPECT_EQ(r.tr->resultText.v, "The root folder can't be frozen") << configured << " " << dir;
            EXPECT_EQ(r.tr->freezeResult.v, "");
        }
    }
    EXPECT_EQ(count("frozen_folder"), 0);
}

TEST_F(FreezeTransactions, FreezeAndAFolderInsideAFrozenOne) {
    // `b` must exist on disk, since the request for "/a/B" below is matched to its real letter
    // case.
    fs::create_directories(fs::path(root) / "a" / "b");
    auto r = freeze(s, "/a", sessionID);
    EXPECT_EQ(r.tr->result.v, "1");
    EXPECT_EQ(r.tr->resultText.v, "success");
    EXPECT_EQ(r.tr->owner.v, "kim7");
    EXPECT_EQ(r.tr->freezeResult.v, "1");
    EXPECT_EQ(count("frozen_folder"), 1);
    EXPECT_EQ(count("freeze_history"), 1);
    EXPECT_TRUE(frozen("/a"));
    EXPECT_TRUE(frozen("/a/B"));  // the last element's letter case resolved
    // Freezing covers the folder and what lies under it, not its parent.
    EXPECT_FALSE(frozen("/"));

    // Another user inside it learns who froze it; nothing is added.
    auto inner = freeze(other, "/a/b", otherSessionID);
    EXPECT_EQ(inner.tr->result.v, "1");
    EXPECT_EQ(inner.tr->owner.v, "kim7");
    EXPECT_EQ(inner.tr->freezeResult.v, "1");
    // Still one row in each table: the second request succeeded by reporting the existing freeze,
    // with kim7 as the owner.
    EXPECT_EQ(count("frozen_folder"), 1);
    EXPECT_EQ(count("freeze_history"), 1);
}

TEST_F(FreezeTransactions, NotInsideAnAntiFreezeFolder) {
    EXPECT_EQ(setAnti("/anti"), "success");
    // Setting the mark also creates the folder, which did not exist before.
    EXPECT_TRUE(fs::is_directory(fs::path(root) / "anti"));
    // "/anti/x" was never created or marked itself; it counts because it lies under the marked
    // folder.
    EXPECT_EQ(run<trIsAntiFreezeFolder>(s, "MIAF", {vtest::text("/anti/x")}).tr->antiFreeze.v, "1");
    EXPECT_EQ(run<trIsAntiFreezeFolder>(s, "MIAF", {vtest::text("/else")}).tr->antiFreeze.v, "0");
    auto r = freeze(s, "/anti/x", sessionID);
    EXPECT_EQ(r.tr->result.v, "0");
    EXPECT_EQ(r.tr->resultText.v, "The folder is an anti freeze folder");
    EXPECT_EQ(r.tr->freezeResult.v, "");
    EXPECT_EQ(count("frozen_folder"), 0);
}

// Each row pairs a request with the text it must be refused with: a missing path or ID and a path
// that climbs out of the root give "Invalid request", while a proper path with an unregistered ID
// gives "Invalid session ID".
TEST_F(FreezeTransactions, RequestsThatAreRefusedFirst) {
    struct Case {
        std::string code, dir, id, text;
    };
    const Case cases[] = {
        {"MFF1", "", "x", "Invalid request"},
        {"MFF1", "/a", "", "Invalid request"},
        {"MFF1", "/../a", "1", "Invalid request"},
        {"MFF1", "/a", "999999", "Invalid session ID"},
        {"MMF1", "", "x", "Invalid request"},
        {"MMF1", "/a", "", "Invalid request"},
        {"MMF1", "../../etc", "1", "Invalid request"},
        {"MMF1", "/a", "999999", "Invalid session ID"},
    };
    for (const Case& c : cases) {
        std::string text;
        // The two transactions are different types, so each needs its own `run`, although the text
        // is read the same way.
        if (c.code == "MFF1") {
            text = run<trFreezeFolder>(s, c.code, {vtest::text(c.dir), vtest::text(c.id)}).tr->resultText.v;
        } else {
            text = run<trMeltFolder>(s, c.code, {vtest::text(c.dir), vtest::text(c.id)}).tr->resultText.v;
        }
        EXPECT_EQ(text, c.text) << c.code << " " << c.dir << " " << c.id;
    }
    // Another user's session ID.
    EXPECT_EQ(freeze(s, "/a", otherSessionID).tr->result.v, "0");
    EXPECT_EQ(count("frozen_folder"), 0);
}

TEST_F(FreezeTransactions, MeltingNeedsTheSwitchOffAndTheFrozenFolderItself) {
    fs::create_directories(fs::path(root) / "a" / "b");
    ASSERT_EQ(freeze(s, "/a", sessionID).tr->resultText.v, "success");
    // With the switch on, a folder that was never frozen gets the same answer as a frozen one, so
    // the switch is decided before the state of the folder.
    for (const std::string dir : {"/a", "/never-frozen"}) {
        auto r = melt(dir);
        EXPECT_EQ(r.tr->result.v, "0");
        EXPECT_EQ(r.tr->resultText.v, "The protect switch has turned on") << dir;
    }
    store(wendalKeys::protectSwitch, "off");
    EXPECT_EQ(melt("/never-frozen").tr->resultText.v, "The folder is not frozen");
    // "/a/b" is frozen only through "/a"; a melt has to name the folder that was frozen, and the
    // refused attempt changes nothing.
    EXPECT_EQ(melt("/a/b").tr->resultText.v, "The folder is not exactly the frozen folder");
    EXPECT_TRUE(frozen("/a/b"));
    auto r = melt("/a");
    EXPECT_EQ(r.tr->result.v, "1");
    EXPECT_EQ(r.tr->resultText.v, "success");
    EXPECT_FALSE(frozen("/a"));
    EXPECT_FALSE(frozen("/a/b"));
    EXPECT_EQ(count("frozen_folder"), 0);
    // One row for the freeze and one for the melt; the refused melts left no trace in the history.
    EXPECT_EQ(count("freeze_history"), 2);
}

TEST_F(FreezeTransactions, AntiFreezeMarksOnceTheSetupIsSettled) {
    EXPECT_EQ(setAnti("/anti"), "success");
    // Clearing a mark also needs the exact folder, not one inside it.
    EXPECT_EQ(resetAnti("/anti/inner"), userText("The folder is not exactly the anti freeze folder"));
    // A settled setup blocks changes only while the protect switch is on. Both are set here, and
    // turning the switch off below allows changes again with the setup still settled.
    store(wendalKeys::settleSetup, "true");
    store(wendalKeys::protectSwitch, "on");
    EXPECT_EQ(setAnti("/second"), userText("Requested setting the anti-freeze folder but it has been setup already"));
    EXPECT_EQ(resetAnti("/anti"), "The setup has been settled already");
    EXPECT_EQ(count("anti_freeze_folder"), 1);

    store(wendalKeys::protectSwitch, "off");
    EXPECT_EQ(setAnti("/second"), "success");
    EXPECT_EQ(resetAnti("/anti"), "success");
    // One mark existed, "/second" was added and "/anti" removed, so one is left.
    EXPECT_EQ(count("anti_freeze_folder"), 1);
}

TEST_F(FreezeTransactions, ListingTheAntiFreezeFolders) {
    std::string text;
    // The list is empty both when refused and when there is nothing to list; only the text tells
    // the two apart.
    EXPECT_TRUE(antiFolders(&text).empty());
    EXPECT_EQ(text, "The protect switch has turned on");
    store(wendalKeys::protectSwitch, "off");
    EXPECT_TRUE(antiFolders(&text).empty());
    EXPECT_EQ(text, "success");

    EXPECT_EQ(setAnti("/finance"), "success");
    // The trailing slash is dropped, as the expected "/ops/archive" shows.
    EXPECT_EQ(setAnti("/ops/archive/"), "success");
    // Listed paths are relative to the storage root and must keep their leading slash, whether or
    // not the configured root ends with one.
    for (const std::string& configured : {root, root + "/"}) {
        common.VornServerInfo.ServerInfo.ServicePath = configured;
        auto rows = antiFolders(&text);
        // The order of the rows is not part of what is checked.
        std::sort(rows.begin(), rows.end());
        EXPECT_EQ(text, "success");
        EXPECT_EQ(rows, (std::vector<std::string>{"/finance", "/ops/archive"})) << configured;
    }
}

TEST_F(FreezeTransactions, NativeWormAndOutsideTheEditionMode) {
    struct Case {
        std::string code;
        std::string worm;
    };
    const Case cases[] = {
        {"MFF1", "TR Freeze Folder can't use in the Native WORM mode!"},
        {"MMF1", "TR Melt Folder can't use in the Native WORM mode!"},
        {"MIFF", "TR Is Freeze Folder can't use in the Native WORM mode!"},
        {"MIAF", "TR Is Anti-Freeze Folder can't use in the Native WORM mode!"},
        {"MAFF", "TR Anti-Freeze Folders can't use in the Native WORM mode!"},
        {"MSFF", "TR Set Anti-Freeze Folder can't use in the Native WORM mode!"},
        {"MRFF", "TR Reset Anti-Freeze Folder can't use in the Native WORM mode!"},
    };
    // Turned off so that the protect switch can't be the reason for a refusal below.
    store(wendalKeys::protectSwitch, "off");
    auto answer = [&](const std::string& code) {
        // The transaction is made by the factory in the code table, so the table entry for each
        // code is tested along with the refusal.
        const trCode* row = findTrCode(code);
        EXPECT_TRUE(row && row->factory) << code;
        auto made = row->factory();
        auto* t = dynamic_cast<sessionbase*>(made.get());
        // The arguments follow what each code expects: a path and a session ID, nothing at all, or
        // a path alone.
        if (code == "MFF1" || code == "MMF1") {
            EXPECT_TRUE(vtest::runTr(*t, s, code, {vtest::text("/a"), vtest::text(sessionID)}));
        } else if (code == "MAFF") {
            EXPECT_TRUE(vtest::runTr(*t, s, code, {}));
        } else {
            EXPECT_TRUE(vtest::runTr(*t, s, code, {vtest::text("/a")}));
        }
        return std::make_pair(t->result.v, t->resultText.v);
    };
    common.VornServerInfo.KelmWendal.NativeWORM = true;
    for (const Case& c : cases) {
        // The native WORM text comes with the user's name in front; the edition refusal in the
        // second round is bare.
        EXPECT_EQ(answer(c.code), std::make_pair(std::string("0"), userText(c.worm))) << c.code;
    }
    // This flag has to go off first, because the native WORM refusal takes precedence over the
    // edition one.
    common.VornServerInfo.KelmWendal.NativeWORM = false;
    // `s` was initialised while the mode was on and had its freezing then, so the flag alone has
    // to cause these refusals.
    common.VornServerInfo.ServerInfo.KelmWendalMode = false;
    for (const Case& c : cases) {
        EXPECT_EQ(answer(c.code),
                  std::make_pair(std::string("0"), std::string("The folder freezing is available only in the Kelm Wendal mode")))
            << c.code;
    }
    // No refused request may have created its folder or stored a row.
    EXPECT_FALSE(fs::exists(fs::path(root) / "a"));
    EXPECT_EQ(count("frozen_folder") + count("anti_freeze_folder"), 0);
}

}  // namespace
}  // namespace vorn
