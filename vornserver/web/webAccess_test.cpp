// The web routes keep the rules the wire keeps: end to end on the real
// program, a browser logged in as a user who is not let into a secret folder
// ("probe") beside one who is ("other"). Each case is refused with nothing
// read, copied, replaced, removed or converted on disk, and the same request
// is served where the wire would serve it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/adminTables.h"
#include "testing/fakebin.h"
#include "testing/folderFlipper.h"
#include "testing/realServer.h"
#include "testing/tempdir.h"
#include "testing/testpool.h"
#include "testing/wireClient.h"
#include "testing/wireFiles.h"
#include "testing/wireLogin.h"
#include "vesk/base/fd.h"
#include "vesk/crypto/digest.h"
#include "vornserver/web/webFiles.h"
#include "vornserver/web/web_testing.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vtest::RawBrowser;

constexpr const char* kIfconfig = "eth0: flags=4163<UP>  mtu 1500\n        ether 02:42:0a:00:00:09\n";
const json kSuccess = {{"message", "success"}, {"result", true}};
json refusal(const std::string& message) { return {{"message", message}, {"result", false}}; }
json refusal(int code, const std::string& message) {
    return {{"error", code}, {"message", message}, {"result", false}};
}

vesk::xsql::DB testDB() { return vesk::xsql::DB(vtest::openTestPool()); }

void sql(const std::string& text, const vesk::xsql::Arguments& args = {}) {
    auto [res, err] = testDB().Exec(text, args);
    ASSERT_FALSE(err) << text << ": " << err.text();
}

// A user of the wire and of the web, with the password "<id>-pw".
vtest::AdminUser bothDoors(const std::string& id) {
    vtest::AdminUser u = vtest::serverUser(id, id + "-pw");
    u.passwdEx = vesk::SHA256String(id + "-pw");
    return u;
}

std::vector<std::string> names(const json& answer) {
    std::vector<std::string> out;
    for (const json& f : answer["files"]) out.push_back(f["name"]);
    return out;
}

// The real server with a storage of
//   dept/memo.txt, dept/SECRET_hr/{pay.txt, plan.docx, .trash/old}   (SECRET_hr: "other" only)
//   SECRET_bob/.trash/b1.bin                                         (SECRET_bob: "bob" only)
//   probe/own.txt, probe/dlink -> ../dept, probe/.trash/mine, other/, u/locked.txt
// and browsers logged in as "probe" and "other".
struct Scene {
    vtest::FakeBin bin;
    vtest::RealServer server;
    fs::path root;
    std::unique_ptr<RawBrowser> probe, other;

    explicit Scene(bool encrypted = false) {
        bin.program("ifconfig", kIfconfig);
        bin.program("xvfb-run", "");
        bin.hook("xvfb-run", vtest::convertToPDFHook);
        root = server.storageRoot();
        for (const auto& [file, content] : std::vector<std::pair<std::string, std::string>>{
                 {"dept/memo.txt", "memo"},
                 {"dept/SECRET_hr/pay.txt", "salary"},
                 {"dept/SECRET_hr/plan.docx", "plan"},
                 {"dept/SECRET_hr/.trash/old", "old"},
                 {"SECRET_bob/.trash/b1.bin", "b1"},
                 {"probe/own.txt", "mine"},
                 {"probe/.trash/mine", "trashed"},
                 {"other/.keep", ""},
                 {"u/locked.txt", "original"}}) {
            fs::create_directories((root / file).parent_path());
            vtest::writeFile(root / file, content);
        }
        fs::create_directory_symlink("../dept", root / "probe/dlink");
        if (encrypted) {
            server.set("serverside_encryption", "use_serverside_encryption", "true");
            server.set("serverside_encryption", "file_encrypt", "true");
            sql("replace into global_props(name, value) values('file_encryption_key', ?)", {std::string(64, 'a')});
        }
        server.set("serverside_encryption", "temp_path", (server.confDir().parent_path() / "webtemp").string());
        server.start();
        vtest::AdminTables admin(testDB());
        for (const char* id : {"probe", "other", "bob"}) admin.addUser(bothDoors(id));
        vtest::secretFolderTables(testDB());
        sql("delete from secret_folder_master");
        sql("delete from secret_folder_users");
        sql("insert into secret_folder_master(id, orgid, path) values(1, 'O1', ?), (2, 'O1', ?)",
            {at("dept/SECRET_hr"), at("SECRET_bob")});
        sql("insert into secret_folder_users(id, userid) values(1, 'other'), (2, 'bob')");
        probe = login("probe");
        other = login("other");
    }

    std::unique_ptr<RawBrowser> login(const std::string& id) {
        auto b = std::make_unique<RawBrowser>(server.webPort());
        EXPECT_EQ(b->postJSON("/login", {{"id", {id}}, {"pwd", {id + "-pw"}}}), kSuccess) << id;
        return b;
    }
    std::string at(const std::string& relative) const { return (root / relative).string(); }
    std::string content(const std::string& relative) const { return vtest::readFile(root / relative); }
};

// 1. Listings, information and downloads: the secret folder is missing for
// probe, also through a link to its parent, and left out of listings and
// trees; "other" reads it all.
TEST(WebAccess, ReadingRoutesHideASecretFolderFromOutsiders) {
    Scene s;
    for (const std::string& path : {s.at("dept/SECRET_hr"), s.at("probe/dlink/SECRET_hr")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(s.probe->postJSON("/getFiles", {{"path", {path}}}), refusal(systemErrorText(path, ENOENT)));
        for (const char* route : {"/getFileInfo", "/getFileSize"}) {
            EXPECT_EQ(s.probe->postJSON(route, {{"path", {path + "/pay.txt"}}}),
                      refusal(systemErrorText(path + "/pay.txt", ENOENT)));
        }
        const vtest::Raw got = s.probe->post("/downloadFile", {{"path", {path + "/pay.txt"}}});
        EXPECT_EQ(got.status, 404);
        EXPECT_EQ(got.body.find("salary"), std::string::npos);
        EXPECT_EQ(s.probe->postJSON("/scrutinizeFolderSize", {{"path", {path}}}),
                  refusal("The target path doesn't exist"));
    }
    for (const char* folder : {"dept", "probe/dlink"}) {
        EXPECT_EQ(names(s.probe->postJSON("/getFiles", {{"path", {s.at(folder)}}})),
                  (std::vector<std::string>{"memo.txt"}))
            << folder;
    }
    EXPECT_EQ(
        s.probe->postJSON("/getSubFolders", {{"base_path", {s.at("dept")}}, {"limit_depth", {"-1"}}})["sub_paths"],
        json::array());

    EXPECT_EQ(names(s.other->postJSON("/getFiles", {{"path", {s.at("dept")}}})),
              (std::vector<std::string>{"SECRET_hr", "memo.txt"}));
    EXPECT_EQ(names(s.other->postJSON("/getFiles", {{"path", {s.at("dept/SECRET_hr")}}})),
              (std::vector<std::string>{".trash", "pay.txt", "plan.docx"}));
    EXPECT_EQ(s.other->postJSON("/getFileSize", {{"path", {s.at("dept/SECRET_hr/pay.txt")}}})["size"], 6);
    const vtest::Raw got = s.other->post("/downloadFile", {{"path", {s.at("probe/dlink/SECRET_hr/pay.txt")}}});
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "salary");
    EXPECT_EQ(s.other->postJSON("/getSubFolders", {{"base_path", {s.at("dept")}}, {"limit_depth", {"0"}}})["sub_paths"],
              json::parse(R"([{"SECRET_hr":[]}])"));

    // Entries that are links into the secret folder, or to a file in it, are
    // left out of a listing as the folder itself is.
    fs::create_directory_symlink("../dept/SECRET_hr", s.root / "probe/hrlink");
    fs::create_symlink("../dept/SECRET_hr/pay.txt", s.root / "probe/paylink");
    EXPECT_EQ(names(s.probe->postJSON("/getFiles", {{"path", {s.at("probe")}}})),
              (std::vector<std::string>{".trash", "dlink", "own.txt"}));
    EXPECT_EQ(names(s.other->postJSON("/getFiles", {{"path", {s.at("probe")}}})),
              (std::vector<std::string>{".trash", "dlink", "hrlink", "own.txt", "paylink"}));
}

// 2. Copies: neither the secret folder nor a folder holding it is copied out
// for probe, and nothing of his is copied into it; "other" copies it.
TEST(WebAccess, CopiesNeitherTakeNorReplaceWhatTheUserMayNotAccess) {
    Scene s;
    const auto copy = [](RawBrowser& b, const std::string& from, const std::string& to) {
        return b.postJSON("/copyFolder", {{"source_path", {from}}, {"dest_path", {to}}});
    };
    for (const char* source : {"dept/SECRET_hr", "dept/SECRET_hr/pay.txt", "dept", "probe/dlink"}) {
        EXPECT_EQ(copy(*s.probe, s.at(source), s.at("probe/copy")), refusal("Source path doesn't exists")) << source;
        EXPECT_FALSE(fs::exists(s.root / "probe/copy")) << source;
    }
    EXPECT_EQ(copy(*s.probe, s.at("probe/own.txt"), s.at("dept/SECRET_hr/pay.txt")),
              refusal("The path can't be accessed by the user"));
    EXPECT_EQ(s.content("dept/SECRET_hr/pay.txt"), "salary");
    // A folder copied onto the folder that holds the secret folder would write into it.
    fs::create_directories(s.root / "probe/tree/SECRET_hr");
    vtest::writeFile(s.root / "probe/tree/SECRET_hr/pay.txt", "forged");
    EXPECT_EQ(copy(*s.probe, s.at("probe/tree"), s.at("dept")), refusal("The path can't be accessed by the user"));
    EXPECT_EQ(s.content("dept/SECRET_hr/pay.txt"), "salary");

    EXPECT_EQ(copy(*s.other, s.at("dept"), s.at("other/copy")), kSuccess);
    EXPECT_EQ(s.content("other/copy/SECRET_hr/pay.txt"), "salary");
    EXPECT_EQ(copy(*s.probe, s.at("dept/memo.txt"), s.at("probe/memo.txt")), kSuccess);
    EXPECT_EQ(s.content("probe/memo.txt"), "memo");
}

// 3. Trash removal goes only where the wire would let the user delete: not
// in a secret folder he may not enter, nor in one at all (the wire's delete
// refuses everything in a secret folder); his own trash is emptied.
TEST(WebAccess, TrashIsRemovedOnlyWhereTheWireWouldDelete) {
    Scene s;
    const json refused = refusal("The path or file is not placed under the trash folder");
    for (const char* item :
         {"dept/SECRET_hr/.trash/old", "SECRET_bob/.trash/b1.bin", "probe/dlink/SECRET_hr/.trash/old"}) {
        EXPECT_EQ(s.probe->postJSON("/removeTrashObject", {{"target_path", {s.at(item)}}}), refused) << item;
    }
    EXPECT_EQ(s.other->postJSON("/removeTrashObject", {{"target_path", {s.at("dept/SECRET_hr/.trash/old")}}}), refused);
    EXPECT_EQ(s.content("dept/SECRET_hr/.trash/old"), "old");
    EXPECT_EQ(s.content("SECRET_bob/.trash/b1.bin"), "b1");

    EXPECT_EQ(s.probe->postJSON("/removeTrashObject", {{"target_path", {s.at("probe/.trash/mine")}}}), kSuccess);
    EXPECT_FALSE(fs::exists(s.root / "probe/.trash/mine"));

    // A link in a trash goes as a link, but only where the user may follow it.
    fs::create_directory_symlink("../../SECRET_bob", s.root / "probe/.trash/tobob");
    fs::create_directory_symlink("../../dept/SECRET_hr", s.root / "probe/.trash/tohr");
    EXPECT_EQ(s.probe->postJSON("/removeTrashObject", {{"target_path", {s.at("probe/.trash/tobob")}}}), refused);
    EXPECT_TRUE(fs::is_symlink(s.root / "probe/.trash/tobob"));
    EXPECT_EQ(s.other->postJSON("/removeTrashObject", {{"target_path", {s.at("probe/.trash/tohr")}}}), kSuccess);
    EXPECT_FALSE(fs::is_symlink(s.root / "probe/.trash/tohr"));
    EXPECT_EQ(s.content("dept/SECRET_hr/pay.txt"), "salary");
}

// 4. An attachment's source in the secret folder is missing for probe: the
// document is neither converted nor removed; "other" attaches it.
TEST(WebAccess, AttachmentsTakeOnlySourcesTheUserMayAccess) {
    Scene s;
    // Each attaches to a notice of his own.
    const auto attach = [&](RawBrowser& b, const std::string& path) {
        const json made = b.postJSON("/newRecordBulletinboard",
                                     {{"public_type", {"1"}}, {"expire_type", {"2"}}, {"title", {"plans"}}});
        EXPECT_EQ(made["result"], true) << made;
        const std::string id = std::to_string(made.value("id", int64_t{0}));
        return b.postJSON("/attachFileBulletinboard", {{"id", {id}}, {"name", {"plan"}}, {"path", {path}}});
    };
    for (const char* source : {"dept/SECRET_hr/plan.docx", "probe/dlink/SECRET_hr/plan.docx"}) {
        EXPECT_EQ(attach(*s.probe, s.at(source)),
                  refusal(4, "Can't attach a file for bulletinboard. The file does not exists"))
            << source;
    }
    EXPECT_EQ(s.content("dept/SECRET_hr/plan.docx"), "plan");
    EXPECT_FALSE(fs::exists(s.root / "dept/SECRET_hr/plan.pdf"));
    // Nor is anything told of the names in it.
    EXPECT_EQ(s.probe->postJSON("/examAttachFileBulletinboard", {{"path", {s.at("dept/SECRET_hr/plan.docx")}}})
                  ["resolved_path"],
              s.at("dept/SECRET_hr/plan.docx"));

    const json attached = attach(*s.other, s.at("dept/SECRET_hr/plan.docx"));
    EXPECT_EQ(attached["result"], true) << attached;
    EXPECT_TRUE(fs::exists(s.root / "dept/SECRET_hr/plan.pdf"));
    EXPECT_FALSE(fs::exists(s.root / "dept/SECRET_hr/plan.docx"));
}

// 5. With encryption on, no encrypted (nor then plain) copy of a secret file
// reaches probe's folder, and none of his lands in the secret folder.
TEST(WebAccess, EncryptionCopiesKeepTheSecretFolderShut) {
    Scene s(true);
    const auto copy = [](RawBrowser& b, const std::string& route, const std::string& file, const std::string& out) {
        return b.postJSON(route, {{"file", {file}}, {"output_file", {out}}});
    };
    EXPECT_EQ(copy(*s.probe, "/encryptFile", s.at("dept/SECRET_hr/pay.txt"), s.at("probe/pay.enc")),
              refusal("There is no such file"));
    EXPECT_EQ(copy(*s.probe, "/isEncrypted", s.at("dept/SECRET_hr/pay.txt"), ""), refusal("There is no such file"));
    EXPECT_FALSE(fs::exists(s.root / "probe/pay.enc"));
    EXPECT_EQ(copy(*s.probe, "/encryptFile", s.at("probe/own.txt"), s.at("dept/SECRET_hr/own.enc")),
              refusal("The path can't be accessed by the user"));
    EXPECT_FALSE(fs::exists(s.root / "dept/SECRET_hr/own.enc"));

    EXPECT_EQ(copy(*s.other, "/encryptFile", s.at("dept/SECRET_hr/pay.txt"), s.at("other/pay.enc")), kSuccess);
    EXPECT_EQ(copy(*s.other, "/decryptFile", s.at("other/pay.enc"), s.at("other/pay.out")), kSuccess);
    EXPECT_EQ(s.content("other/pay.out"), "salary");
    EXPECT_EQ(copy(*s.probe, "/decryptFile", s.at("other/pay.enc"), s.at("dept/SECRET_hr/pay.txt")),
              refusal("The path can't be accessed by the user"));
    EXPECT_EQ(s.content("dept/SECRET_hr/pay.txt"), "salary");
}

// 6. A file "other" holds open for writing and has locked is not replaced by
// probe's copy; once released and unlocked it is.
TEST(WebAccess, CopiesDoNotReplaceAFileAnotherUserHoldsOrLocks) {
    Scene s;
    vtest::WireClient c(s.server.port());
    vtest::wireLoginAs(c, "other", "other-pw");
    vtest::WireFiles files(c, vtest::registerWireSession(c, "AA-BB-70", "other-pc"));
    const vtest::WireAnswer opened = files.open("/u/locked.txt", {.readonly = false});
    ASSERT_TRUE(opened.ok) << opened.text;
    vtest::WireWriter lock;
    lock.text("/u/locked.txt").text(files.sessionID);
    ASSERT_TRUE(c.call("L801", lock).reader().boolean());

    const std::string target = s.at("u/locked.txt");
    const auto copy = [&] {
        return s.probe->postJSON("/copyFolder", {{"source_path", {s.at("probe/own.txt")}}, {"dest_path", {target}}});
    };
    EXPECT_EQ(copy(), refusal("Can't open file the '" + target + "' because the file held by the other process"));
    EXPECT_EQ(s.content("u/locked.txt"), "original");
    ASSERT_TRUE(files.close(opened.value).ok);
    EXPECT_EQ(copy(), refusal("Can't copy the file to '" + target + "' but it's locked"));
    EXPECT_EQ(s.content("u/locked.txt"), "original");

    vtest::WireWriter unlock;
    unlock.text("/u/locked.txt").text(files.sessionID);
    ASSERT_TRUE(c.call("L802", unlock).reader().boolean());
    EXPECT_EQ(copy(), kSuccess);
    EXPECT_EQ(s.content("u/locked.txt"), "mine");
}

// 7. A notice's last day must be a day of the calendar.
TEST(WebAccess, NoticesRefuseImpossibleDates) {
    Scene s;
    const auto notice = [&](const std::string& route, const std::string& day, const std::string& id = "") {
        vesk::http::Form form = {
            {"public_type", {"1"}}, {"expire_type", {"1"}}, {"title", {"t"}}, {"expire_at", {day}}};
        if (!id.empty()) form["id"] = {id};
        return s.probe->postJSON(route, form);
    };
    const auto stored = [](const std::string& id) {
        std::string day;
        EXPECT_FALSE(testDB()
                         .QueryRow("select date_format(expire_at, '%Y-%m-%d') from bulletinboard_master where id = ?",
                                   std::stoll(id))
                         .Scan(day));
        return day;
    };
    const auto notices = [] {
        int64_t n = -1;
        EXPECT_FALSE(testDB().QueryRow("select count(*) from bulletinboard_master").Scan(n));
        return n;
    };
    const int64_t before = notices();
    EXPECT_EQ(notice("/newRecordBulletinboard", "2026/13/45"),
              refusal(1, "Can't add a new record. The expire at is invalid. Time text' month is invalid format"));
    EXPECT_EQ(notice("/newRecordBulletinboard", "2026/02/30"),
              refusal(1, "Can't add a new record. The expire at is invalid. Time text's day is invalid format"));
    EXPECT_EQ(notice("/newRecordBulletinboard", "2026/02/28 24:00:00"),
              refusal(1, "Can't add a new record. The expire at is invalid. Time text's hour is invalid format"));
    EXPECT_EQ(notices(), before);

    const json made = notice("/newRecordBulletinboard", "2026/02/28");
    ASSERT_EQ(made["result"], true) << made;
    const std::string id = std::to_string(made["id"].get<int64_t>());
    EXPECT_EQ(stored(id), "2026-02-28");
    EXPECT_EQ(notice("/modifyRecordBulletinboard", "2026/02/30", id),
              refusal(1, "Can't modify the record of bulletinboard. Time text's day is invalid format"));
    EXPECT_EQ(stored(id), "2026-02-28");
    EXPECT_EQ(notice("/modifyRecordBulletinboard", "2028/02/29", id), kSuccess);
    EXPECT_EQ(stored(id), "2028-02-29");
}

// probe's own probe/mid/SECRET_hr (pay.txt "own", a folder "mine") swapped
// back and forth, as fast as it goes, with probe/flip, a link to ../dept:
// every request on a path through probe/mid meets one or the other, or the
// swap in the middle of its work.
struct Flipper : vtest::FolderFlipper {
    fs::path mid;

    explicit Flipper(const fs::path& root)
        : FolderFlipper(root / "probe/mid", root / "probe/flip"), mid(root / "probe/mid") {
        fs::create_directories(mid / "SECRET_hr/mine");
        vtest::writeFile(mid / "SECRET_hr/pay.txt", "own");
        fs::create_directories(root / "dept/SECRET_hr/inner");
        fs::create_directory_symlink("../dept", root / "probe/flip");
    }
    std::string at(const std::string& below) const { return (mid / below).string(); }
};
// /openFile takes a path below the storage root, the others the server's full path.

// 8. Routes on a path whose folder turns into a link to the secret folder's
// parent while they work: whatever the moment, they read, list and write
// probe's own folder or nothing, never the secret one; a handle opened before
// goes on reading the file it opened.
TEST(WebAccess, AFolderTurnedIntoALinkMidRequestLeadsNowhereSecret) {
    Scene s;
    Flipper f(s.root);
    const json opened = s.probe->postJSON("/openFile", {{"path", {"/probe/mid/SECRET_hr/pay.txt"}}, {"readonly", {"1"}}});
    ASSERT_EQ(opened["result"], true) << opened.dump();
    const std::string early = std::to_string(opened["handle"].get<int64_t>());
    f.start();
    int served = 0;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        const vtest::Raw got = s.probe->post("/downloadFile", {{"path", {f.at("SECRET_hr/pay.txt")}}});
        if (got.status == 200) {
            EXPECT_EQ(got.body, "own");
            ++served;
        }
        const json listed = s.probe->postJSON("/getFiles", {{"path", {f.at("SECRET_hr")}}});
        if (listed.contains("files")) {
            for (const std::string& name : names(listed)) EXPECT_TRUE(name == "pay.txt" || name == "mine") << name;
        }
        const json info = s.probe->postJSON("/getFileInfo", {{"path", {f.at("SECRET_hr/pay.txt")}}});
        if (info["result"] == true) {
            EXPECT_EQ(info["size"], 3);
        }
        const json tree = s.probe->postJSON("/getSubFolders", {{"base_path", {f.at("")}}, {"limit_depth", {"-1"}}});
        EXPECT_EQ(tree.dump().find("inner"), std::string::npos) << tree.dump();

        const vtest::Raw kept =
            s.probe->post("/readFile", {{"handle", {early}}, {"start_index", {"0"}}, {"bytes_to_read", {"16"}}});
        EXPECT_EQ(kept.status, 200);
        EXPECT_EQ(kept.body, "own");
        const json fresh = s.probe->postJSON("/openFile", {{"path", {"/probe/mid/SECRET_hr/pay.txt"}}, {"readonly", {"1"}}});
        if (fresh["result"] == true) {
            const std::string handle = std::to_string(fresh["handle"].get<int64_t>());
            const vtest::Raw read =
                s.probe->post("/readFile", {{"handle", {handle}}, {"start_index", {"0"}}, {"bytes_to_read", {"16"}}});
            if (read.status == 200) {
                EXPECT_EQ(read.body, "own");
            }
        }
        if (HasFailure()) break;
    }
    f.stop();
    EXPECT_GT(f.swaps(), 300);
    EXPECT_GT(served, 0);  // the control: probe's own file is served while it is his
    EXPECT_EQ(s.content("dept/SECRET_hr/pay.txt"), "salary");
}

// 9. The same for the encryption copies: probe's copies of his own file,
// made while its folder flips, hold his text or nothing, and none is written
// into the secret folder.
TEST(WebAccess, EncryptionCopiesOfAFlippingFolderStayTheUsers) {
    Scene s(true);
    Flipper f(s.root);
    f.start();
    const auto copy = [&](const std::string& route, const std::string& file, const std::string& out) {
        return s.probe->postJSON(route, {{"file", {file}}, {"output_file", {out}}});
    };
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        fs::remove(s.root / "probe/out.enc");
        fs::remove(s.root / "probe/out.txt");
        if (copy("/encryptFile", f.at("SECRET_hr/pay.txt"), s.at("probe/out.enc")) == kSuccess &&
            copy("/decryptFile", s.at("probe/out.enc"), s.at("probe/out.txt")) == kSuccess) {
            EXPECT_EQ(s.content("probe/out.txt"), "own");
        }
        copy("/encryptFile", s.at("probe/own.txt"), f.at("SECRET_hr/planted.enc"));
        EXPECT_FALSE(fs::exists(s.root / "dept/SECRET_hr/planted.enc"));
        if (HasFailure()) break;
    }
    EXPECT_EQ(s.content("dept/SECRET_hr/pay.txt"), "salary");
}

// 10. Trash removal on a path whose folder turns into a link to the secret
// folder's parent while the request works: it removes the item in probe's
// folder or nothing, never the one of that name in the secret folder's trash;
// for "other" too, who is let into the secret folder (a removal refuses
// everything in a secret folder).
void removeTrashOfAFlippingFolder(std::unique_ptr<RawBrowser> Scene::*user) {
    Scene s;
    Flipper f(s.root);
    fs::create_directories(f.mid / "SECRET_hr/.trash");
    // Refilled through its descriptor: by its name it may be the secret one.
    const vesk::UniqueFd own(::open((f.mid / "SECRET_hr/.trash").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(own);
    f.start();
    int removed = 0;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        const vesk::UniqueFd refilled(::openat(own.get(), "old", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(refilled);
        (s.*user)->postJSON("/removeTrashObject", {{"target_path", {f.at("SECRET_hr/.trash/old")}}});
        if (::faccessat(own.get(), "old", F_OK, AT_SYMLINK_NOFOLLOW) != 0) ++removed;
        EXPECT_TRUE(fs::exists(s.root / "dept/SECRET_hr/.trash/old"));
        if (::testing::Test::HasFailure()) break;
    }
    f.stop();
    EXPECT_GT(f.swaps(), 200);
    EXPECT_GT(removed, 0);  // the control: the item in probe's folder goes while it is there
}

TEST(WebAccess, TrashRemovalOfAFlippingFolderNeverReachesTheSecretTrash) {
    removeTrashOfAFlippingFolder(&Scene::probe);
}

TEST(WebAccess, TrashRemovalOfAFlippingFolderKeepsTheSecretTrashFromItsUsersToo) {
    removeTrashOfAFlippingFolder(&Scene::other);
}

// 11. /createFile without overwrite tells an existing file only where the
// user may read: a file of the same name in the secret folder is never
// answered as existing, whatever the moment of the swap.
TEST(WebAccess, CreatingInAFlippingFolderTellsNothingOfTheSecretFolder) {
    Scene s;
    Flipper f(s.root);
    // probe's own folder wherever the swaps put it, to take away what a round made.
    const vesk::UniqueFd own(::open(f.at("SECRET_hr").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(own);
    f.start();
    int made = 0;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        const json answer = s.probe->postJSON("/createFile", {{"path", {"/probe/mid/SECRET_hr/plan.docx"}}});
        EXPECT_NE(answer, refusal("The file already exists"));
        if (::unlinkat(own.get(), "plan.docx", 0) == 0) ++made;
        if (HasFailure()) break;
    }
    f.stop();
    EXPECT_GT(f.swaps(), 200);
    EXPECT_GT(made, 0);  // the control: the file is made while the folder is probe's own
    EXPECT_EQ(s.content("dept/SECRET_hr/plan.docx"), "plan");
}

// 12. /examAttachFileBulletinboard tells which names are taken only where the
// user may read: names taken in the secret folder never move its answer on,
// whatever the moment of the swap.
TEST(WebAccess, ExaminingAnAttachmentInAFlippingFolderTellsNothingOfTheSecretFolder) {
    Scene s;
    Flipper f(s.root);
    vtest::writeFile(f.at("SECRET_hr/plan.pdf"), "own pdf");
    vtest::writeFile(s.root / "dept/SECRET_hr/plan(1).pdf", "secret pdf");
    const std::string path = f.at("SECRET_hr/plan.docx");
    const std::string own = f.at("SECRET_hr/plan(1).docx");
    f.start();
    int owned = 0;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        const json answer = s.probe->postJSON("/examAttachFileBulletinboard", {{"path", {path}}});
        ASSERT_EQ(answer["result"], true) << answer.dump();
        // Free where the folder is the secret one's parent, else past probe's own PDF.
        const std::string got = answer["resolved_path"];
        EXPECT_TRUE(got == path || got == own) << got;
        if (got == own) ++owned;
        if (HasFailure()) break;
    }
    f.stop();
    EXPECT_GT(f.swaps(), 200);
    EXPECT_GT(owned, 0);  // the control: probe's own names are told while the folder is his
}

}  // namespace
}  // namespace vorn
