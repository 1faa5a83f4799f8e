#include "vornserver/history/trGetFirstFileHistory.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/metaTest.h"
#include "testing/serverTr.h"
#include "vesk/database/zone_testing.h"
#include "vornserver/history/trGetFirstFileViewHistory.h"
#include "vornserver/history/trGetNextFileHistory.h"
#include "vornserver/history/trGetNextFileViewHistory.h"

namespace vorn {
namespace {

// Every log time below is on this day, in a zone of fixed offset.
constexpr const char* day = "2020-03-05";

class FileHistoryTest : public vtest::MetaTest {
protected:
    void SetUp() override {
        vtest::MetaTest::SetUp();
        ASSERT_FALSE(common.db.Exec("delete from data_log").err);
    }

    // One log row at `hms` of the day; rows are written in call order.
    static void log(const std::string& user, const std::string& type, const std::string& filePath,
                    const std::string& destPath, const std::string& hms) {
        auto res = common.db.Exec(
            "insert into data_log(ci_corpid, ui_userid, dl_filepath, dl_destpath, dl_type, dl_regdate) "
            "values('C1', ?, ?, ?, ?, ?)",
            user, filePath, destPath, type, std::string(day) + " " + hms);
        ASSERT_FALSE(res.err) << res.err.text();
    }
    // A row of an action on one path.
    static void log(const std::string& user, const std::string& type, const std::string& path, const std::string& hms) {
        log(user, type, path, path, hms);
    }

    // The time text of `hms` of the day.
    static std::string at(const std::string& hms) { return fmt::format("{} {} +0900 KST", day, hms); }

    // "operation user name relativePath date" of one entry.
    static std::string entry(const trGetFirstFileHistory& t) {
        return fmt::format("{}|{}|{}|{}|{}", t.operation.v, t.userID.v, t.userName.v, t.relativePath.v, t.date.v);
    }
    static std::string entry(const std::string& op, const std::string& user, const std::string& rel,
                             const std::string& hms) {
        return fmt::format("{}|{}|{}|{}|{}", op, user, user == "u1" ? "Una" : "Dov", rel, at(hms));
    }

    // FH01 of `path`, then FH02 until nothing is left: every entry in order.
    std::vector<std::string> history(session& who, const std::string& path) {
        std::vector<std::string> out;
        trGetFirstFileHistory first;
        EXPECT_TRUE(vtest::runTr(first, who, "FH01", {vtest::text(path)}));
        if (!first.exists.get()) {
            EXPECT_EQ(first.result.v, "0");
            EXPECT_EQ(first.exists.v, "0");
            EXPECT_EQ(first.resultText.v, "There is no such data");
            EXPECT_EQ(entry(first), "||||");
            return out;
        }
        EXPECT_EQ(first.result.v, "1");
        EXPECT_EQ(first.resultText.v, "success");
        out.push_back(entry(first));
        for (size_t guard = 0; guard < 100; ++guard) {
            trGetNextFileHistory next;
            EXPECT_TRUE(vtest::runTr(next, who, "FH02", {}));
            if (!next.exists.get()) {
                EXPECT_EQ(next.result.v, "0");
                EXPECT_EQ(next.resultText.v, "There has no more data");
                EXPECT_EQ(entry(next), "||||");
                break;
            }
            out.push_back(entry(next));
        }
        return out;
    }

    // "user name date hits" of one reader.
    static std::string reader(const trGetFirstFileViewHistory& t) {
        return fmt::format("{}|{}|{}|{}", t.userID.v, t.userName.v, t.date.v, t.hits.v);
    }
    static std::string reader(const std::string& user, const std::string& hms, int hits) {
        return fmt::format("{}|{}|{}|{}", user, user == "u1" ? "Una" : "Dov", at(hms), hits);
    }

    // FVH1, then FVH2 until nothing is left: every reader in order.
    std::vector<std::string> readers(session& who) {
        std::vector<std::string> out;
        trGetFirstFileViewHistory first;
        EXPECT_TRUE(vtest::runTr(first, who, "FVH1", {}));
        if (!first.exists.get()) {
            EXPECT_EQ(first.result.v, "0");
            EXPECT_EQ(first.resultText.v, "There has no such data");
            EXPECT_EQ(reader(first), "|||0");
            return out;
        }
        EXPECT_EQ(first.resultText.v, "success");
        out.push_back(reader(first));
        for (size_t guard = 0; guard < 100; ++guard) {
            trGetNextFileViewHistory next;
            EXPECT_TRUE(vtest::runTr(next, who, "FVH2", {}));
            if (!next.exists.get()) {
                EXPECT_EQ(next.result.v, "0");
                EXPECT_EQ(next.resultText.v, "There has no more data");
                EXPECT_EQ(reader(next), "|||0");
                break;
            }
            out.push_back(reader(next));
        }
        return out;
    }

    vtest::ScopedZone zone{"Asia/Seoul"};
};

using entries = std::vector<std::string>;

// A file created as A, written, renamed to B, written, moved to C and written
// again, read under all three names.
TEST_F(FileHistoryTest, TheChainBackAlongRenamesAndMoves) {
    const std::string a = "/docs/A.txt", b = "/docs/B.txt", c = "/archive/C.txt";
    log("u1", "CF", a, "10:00:00");
    log("u1", "CP", a, "10:01:00");
    log("u2", "FR", a, "10:02:00");
    log("u1", "RN", a, b, "10:03:00");
    log("u2", "CP", b, "10:04:00");
    log("u1", "FR", b, "10:05:00");
    log("u2", "MV", b, c, "10:06:00");
    log("u1", "CP", c, "10:07:00");
    log("u2", "FR", c, "10:08:00");
    log("u2", "FR", a, "10:09:00");  // a read of the old name still counts
    log("u1", "FR", "/docs/other.txt", "10:09:30");

    EXPECT_EQ(history(*s, c),
              (entries{entry("UPDATE", "u1", "", "10:07:00"), entry("RENAME / MOVE", "u2", b, "10:06:00"),
                       entry("UPDATE", "u2", "", "10:04:00"), entry("RENAME / MOVE", "u1", a, "10:03:00"),
                       entry("UPDATE", "u1", "", "10:01:00"), entry("CREATE", "u1", "", "10:00:00")}));
    EXPECT_EQ(readers(*s), (entries{reader("u2", "10:09:00", 3), reader("u1", "10:05:00", 1)}));

    // The history of B ends at B's own rename; C's rows are not B's.
    EXPECT_EQ(history(*s, b),
              (entries{entry("UPDATE", "u2", "", "10:04:00"), entry("RENAME / MOVE", "u1", a, "10:03:00"),
                       entry("UPDATE", "u1", "", "10:01:00"), entry("CREATE", "u1", "", "10:00:00")}));
    EXPECT_EQ(readers(*s), (entries{reader("u2", "10:09:00", 2), reader("u1", "10:05:00", 1)}));

    // Another file created under the old name B later: its rows are read with
    // B's, wherever they fall in time.
    log("u2", "CF", b, "11:00:00");
    log("u2", "CP", b, "11:01:00");
    EXPECT_EQ(history(*s, c),
              (entries{entry("UPDATE", "u1", "", "10:07:00"), entry("RENAME / MOVE", "u2", b, "10:06:00"),
                       entry("UPDATE", "u2", "", "11:01:00"), entry("UPDATE", "u2", "", "11:00:00"),
                       entry("UPDATE", "u2", "", "10:04:00"), entry("RENAME / MOVE", "u1", a, "10:03:00"),
                       entry("UPDATE", "u1", "", "10:01:00"), entry("CREATE", "u1", "", "10:00:00")}));
}

TEST_F(FileHistoryTest, OperationsByRow) {
    // A sole creation.
    log("u1", "CF", "/one/new.txt", "09:00:00");
    // An editor saves through a temporary file: an update, not followed.
    log("u1", "CF", "/ed/doc.docx", "09:10:00");
    log("u2", "CF", "/ed/~WRL0001.tmp", "09:11:00");
    log("u2", "RN", "/ed/~WRL0001.tmp", "/ed/doc.docx", "09:12:00");
    // A copy is followed like a rename.
    log("u1", "CF", "/cp/src.txt", "09:20:00");
    log("u2", "CP", "/cp/src.txt", "/cp/copy.txt", "09:21:00");
    // Uploads, removal and trash rows of the path itself, a folder row.
    log("u1", "UP", "/up/f.txt", "09:30:00");
    log("u1", "UP", "/up/f.txt", "09:31:00");
    log("u2", "TR", "/up/f.txt", "09:32:00");
    log("u2", "RM", "/up/f.txt", "09:33:00");
    log("u2", "MD", "/up/f.txt", "09:34:00");
    // A rename from a path without rows: that entry is the oldest.
    log("u1", "RN", "/t/gone.txt", "/t/here.txt", "09:40:00");
    // Renamed from A to B and back to A: the walk ends.
    log("u1", "CF", "/loop/A", "09:50:00");
    log("u1", "RN", "/loop/A", "/loop/B", "09:51:00");
    log("u2", "RN", "/loop/B", "/loop/A", "09:52:00");
    log("u2", "CP", "/loop/A", "09:53:00");
    // Rows of one second come newest first in the log's order.
    log("u1", "CF", "/sec/x.txt", "09:59:59");
    log("u2", "CP", "/sec/x.txt", "09:59:59");
    log("u1", "RM", "/sec/x.txt", "09:59:59");

    struct Case {
        const char* path;
        entries want;
    } cases[] = {
        {"/one/new.txt", {entry("CREATE", "u1", "", "09:00:00")}},
        {"/ed/doc.docx", {entry("UPDATE", "u2", "", "09:12:00"), entry("CREATE", "u1", "", "09:10:00")}},
        {"/cp/copy.txt",
         {entry("RENAME / MOVE", "u2", "/cp/src.txt", "09:21:00"), entry("CREATE", "u1", "", "09:20:00")}},
        {"/up/f.txt",
         {entry("UPDATE", "u2", "", "09:34:00"), entry("UPDATE", "u2", "", "09:33:00"),
          entry("UPDATE", "u2", "", "09:32:00"), entry("UPLOAD", "u1", "", "09:31:00"),
          entry("CREATE", "u1", "", "09:30:00")}},
        {"/t/here.txt", {entry("CREATE", "u1", "/t/gone.txt", "09:40:00")}},
        {"/loop/A",
         {entry("UPDATE", "u2", "", "09:53:00"), entry("RENAME / MOVE", "u2", "/loop/B", "09:52:00"),
          entry("CREATE", "u1", "/loop/A", "09:51:00")}},
        {"/sec/x.txt",
         {entry("UPDATE", "u1", "", "09:59:59"), entry("UPDATE", "u2", "", "09:59:59"),
          entry("CREATE", "u1", "", "09:59:59")}},
        // Paths are compared exactly as the log holds them.
        {"/one/NEW.txt ", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(history(*s, c.path), c.want);
    }
}

TEST_F(FileHistoryTest, ReadersOfAPathWithoutChanges) {
    log("u1", "FR", "/r/only-read.txt", "08:00:00");
    log("u2", "FR", "/r/only-read.txt", "08:01:00");
    log("u1", "FR", "/r/only-read.txt", "08:02:00");
    EXPECT_EQ(history(*s, "/r/only-read.txt"), entries{});
    EXPECT_EQ(readers(*s), (entries{reader("u1", "08:02:00", 2), reader("u2", "08:01:00", 1)}));
}

TEST_F(FileHistoryTest, Paging) {
    // Nothing was built yet on this connection.
    trGetNextFileHistory next;
    ASSERT_TRUE(vtest::runTr(next, *s, "FH02", {}));
    EXPECT_EQ(next.result.v, "0");
    EXPECT_EQ(next.resultText.v, "There has no more data");
    EXPECT_EQ(next.exists.v, "0");
    EXPECT_EQ(readers(*s), entries{});

    log("u1", "CF", "/p/one.txt", "07:00:00");
    log("u1", "CP", "/p/one.txt", "07:01:00");
    log("u1", "CP", "/p/one.txt", "07:02:00");
    log("u1", "FR", "/p/one.txt", "07:03:00");
    log("u2", "FR", "/p/one.txt", "07:04:00");
    log("u2", "FR", "/p/one.txt", "07:05:00");
    log("u2", "CF", "/p/two.txt", "07:10:00");
    log("u2", "CP", "/p/two.txt", "07:11:00");
    log("u2", "FR", "/p/two.txt", "07:12:00");
    log("u1", "FR", "/p/two.txt", "07:13:00");
    log("u2", "FR", "/p/two.txt", "07:14:00");

    auto fh01 = [&](const std::string& path) {
        trGetFirstFileHistory t;
        EXPECT_TRUE(vtest::runTr(t, *s, "FH01", {vtest::text(path)}));
        return entry(t);
    };
    auto fh02 = [&] {
        trGetNextFileHistory t;
        EXPECT_TRUE(vtest::runTr(t, *s, "FH02", {}));
        return entry(t);
    };
    auto fvh1 = [&] {
        trGetFirstFileViewHistory t;
        EXPECT_TRUE(vtest::runTr(t, *s, "FVH1", {}));
        return reader(t);
    };
    auto fvh2 = [&] {
        trGetNextFileViewHistory t;
        EXPECT_TRUE(vtest::runTr(t, *s, "FVH2", {}));
        return reader(t);
    };

    EXPECT_EQ(fh01("/p/one.txt"), entry("UPDATE", "u1", "", "07:02:00"));
    EXPECT_EQ(fh02(), entry("UPDATE", "u1", "", "07:01:00"));
    EXPECT_EQ(fvh1(), reader("u2", "07:05:00", 2));
    // A second FH01 restarts the history at its entry 1 and leaves the reader
    // cursor where it was, over the new readers.
    EXPECT_EQ(fh01("/p/two.txt"), entry("UPDATE", "u2", "", "07:11:00"));
    EXPECT_EQ(fh02(), entry("CREATE", "u2", "", "07:10:00"));
    EXPECT_EQ(fh02(), "||||");
    EXPECT_EQ(fvh2(), reader("u1", "07:13:00", 1));
    EXPECT_EQ(fvh2(), "|||0");
    EXPECT_EQ(fvh1(), reader("u2", "07:14:00", 2));
    EXPECT_EQ(fvh1(), reader("u2", "07:14:00", 2));
}

// The time text follows the server's zone.
TEST_F(FileHistoryTest, TimeTextOfALogRow) {
    log("u1", "CF", "/z/f.txt", "23:30:05");
    EXPECT_EQ(history(*s, "/z/f.txt"), entries{entry("CREATE", "u1", "", "23:30:05")});
    vtest::ScopedZone utc("UTC");
    EXPECT_EQ(history(*s, "/z/f.txt"), entries{fmt::format("CREATE|u1|Una||{} 23:30:05 +0000 UTC", day)});
}

// A secret folder keeps its files' histories from users it does not let in.
TEST_F(FileHistoryTest, SecretFolder) {
    const std::string pay = "/meta/SECRET_hr/pay.xls";
    log("u2", "CF", pay, "06:00:00");
    log("u2", "FR", pay, "06:01:00");
    vtest::registerSecretFolder("O1", root + "/meta/SECRET_hr", {"u2"});
    EXPECT_EQ(history(*s, pay), entries{});
    EXPECT_EQ(readers(*s), entries{});
    EXPECT_EQ(history(*other, pay), entries{entry("CREATE", "u2", "", "06:00:00")});
    EXPECT_EQ(readers(*other), entries{reader("u2", "06:01:00", 1)});
    // A path that climbs out of the storage has no history either.
    log("u2", "CF", "/../outside.txt", "06:02:00");
    EXPECT_EQ(history(*other, "/../outside.txt"), entries{});
}

// A failed statement is not answered: the connection ends.
TEST_F(FileHistoryTest, FailedStatementRaises) {
    log("u1", "CF", "/f/x.txt", "05:00:00");
    ASSERT_FALSE(common.db.Exec("rename table data_log to data_log_away").err);
    trGetFirstFileHistory t;
    EXPECT_ANY_THROW(vtest::runTr(t, *s, "FH01", {vtest::text("/f/x.txt")}));
    ASSERT_FALSE(common.db.Exec("rename table data_log_away to data_log").err);
}

}  // namespace
}  // namespace vorn
