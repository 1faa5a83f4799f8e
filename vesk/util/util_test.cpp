#include <gtest/gtest.h>
#include <fcntl.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "testing/tempdir.h"
#include "vesk/base/clock.h"
#include "vesk/util/daily.h"
#include "vesk/util/datetime.h"
#include "vesk/util/path.h"
#include "vesk/util/uuid.h"
#include "vesk/util/queue.h"
#include "vesk/util/strutils.h"

namespace {

using namespace std::chrono_literals;

TEST(Path, TakesPathsApart) {
    struct Case {
        std::string in, parent, name, nameOnly, ext;
    };
    const Case cases[] = {
        {"/a/b/c.txt", "/a/b", "c.txt", "c", "txt"},
        {"/a/b.d/c", "/a/b.d", "c", "c", ""},
        {"/a/b/", "/a", "b", "b", ""},
        {"report.pdf", "/", "report.pdf", "report", "pdf"},
        {"/a/.profile", "/a", ".profile", "", "profile"},
        {"/a/x.tar.gz", "/a", "x.tar.gz", "x.tar", "gz"},
        {"", "/", "", "", ""},
        {"/", "/", "", "", ""},  // the trailing slash goes, leaving nothing
    };
    for (const Case& c : cases) {
        vesk::Path p = vesk::NewPath(c.in);
        EXPECT_EQ(p.ParentPath(), c.parent) << c.in;
        EXPECT_EQ(p.FileName(), c.name) << c.in;
        EXPECT_EQ(p.FileNameOnly(), c.nameOnly) << c.in;
        EXPECT_EQ(p.Ext(), c.ext) << c.in;
    }
}

TEST(Path, IsDirFollowsTheDisk) {
    vtest::TempDir dir;
    std::filesystem::create_directory(dir / "b");
    vtest::writeFile(dir / "f.txt", "x");
    EXPECT_TRUE(vesk::NewPath(dir.str() + "/b/").IsDir());
    EXPECT_FALSE(vesk::NewPath(dir.str() + "/f.txt").IsDir());
    EXPECT_FALSE(vesk::NewPath(dir.str() + "/missing").IsDir());
}

TEST(PathModule, CleansJoinsAndComparesWholeElements) {
    struct Join {
        const char* dir;
        const char* name;
        const char* want;
    } joins[] = {
        {"/a/b", "c", "/a/b/c"}, {"/a//b/", "c", "/a/b/c"}, {"a/./b", "../c", "a/c"}, {"/", "x", "/x"},
        {"/..", "x", "/x"},      {"", "", ""},              {"", "x", "x"},         {"a", "", "a"},
        {"../a", "..", ".."},    {"a", "b", "a/b"},         {"a/", "/b", "a/b"},    {"a/", "b", "a/b"},
    };
    for (const Join& c : joins) EXPECT_EQ(vesk::JoinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;

    EXPECT_EQ(vesk::CleanPath(""), ".");
    EXPECT_EQ(vesk::CleanPath("a//b/./c/../d"), "a/b/d");
    EXPECT_EQ(vesk::CleanPath("/../../x/"), "/x");
    EXPECT_EQ(vesk::CleanPath("../../x"), "../../x");
    // Clean paths come back as they are; the look-alikes of "." and ".." are names.
    for (const char* same : {"/", ".", "a", "/a/b", "a/b", "/a/..b", "..a", "a/.b", "/.x/y.."}) {
        EXPECT_EQ(vesk::CleanPath(same), same);
    }
    EXPECT_EQ(vesk::CleanPath("./a"), "a");
    EXPECT_EQ(vesk::CleanPath("/a/."), "/a");
    EXPECT_EQ(vesk::CleanPath("/a/b/.."), "/a");
    EXPECT_EQ(vesk::CleanPath("//a"), "/a");
    EXPECT_EQ(vesk::CleanPath(".."), "..");

    struct Within {
        const char* root;
        const char* path;
        bool want;
    } within[] = {
        {"/T1", "/T1", true},    {"/T1", "/T1/x", true}, {"/T1", "/T10", false}, {"/T1", "/T", false},
        {"/", "/anything", true}, {"/T1/a", "/T1", false}, {"/T1", "/T1x/y", false},
    };
    for (const Within& c : within) EXPECT_EQ(vesk::PathWithin(c.root, c.path), c.want) << c.root << " " << c.path;
}

// Client paths under a storage root holding links that stay inside and links
// that lead out of it.
TEST(PathModule, ConfinesClientPathsUnderTheRoot) {
    vtest::TempDir dir;
    namespace fs = std::filesystem;
    const fs::path root = dir / "T1";
    fs::create_directories(root / "docs" / "sub");
    fs::create_directories(dir / "T10");
    fs::create_directories(dir / "outside");
    fs::create_directory_symlink(dir / "outside", root / "out");           // absolute link out
    fs::create_directory_symlink("../T10", root / "sibling");              // relative link out, to "/T10"
    fs::create_directory_symlink("docs/sub", root / "in");                 // link inside
    fs::create_symlink(dir / "outside" / "new.txt", root / "dangling");     // to nothing, outside
    fs::create_symlink("docs/later.txt", root / "dangling-in");             // to nothing, inside
    fs::create_symlink(dir / "outside" / "x", root / "docs" / "deep-out");  // a file link out, deeper
    const std::string r = root.string();

    struct Case {
        const char* client;
        const char* want;  // nullptr: refused
    } cases[] = {
        {"/docs/a.txt", "/docs/a.txt"},
        {"docs/a.txt", "/docs/a.txt"},
        {"/", ""},
        {"", ""},
        {"/docs/../docs//sub/./f", "/docs/sub/f"},
        {"/docs/new/deeper/file", "/docs/new/deeper/file"},  // missing folders are fine
        {"/in/f", "/in/f"},                                  // a link that stays inside
        {"/dangling-in", "/dangling-in"},
        {"/..", nullptr},
        {"/../T10/x", nullptr},  // lexically beside the root: "/T1" does not hold "/T10"
        {"/docs/../../outside", nullptr},
        {"/out", nullptr},
        {"/out/file", nullptr},
        {"/sibling/x", nullptr},
        {"/dangling", nullptr},
        {"/docs/deep-out", nullptr},
        // The server's unfinished files: no client names them, at any depth.
        {"/docs/.vorn-tmp-0123abcd-4567-89ab-cdef-0123456789ab", nullptr},
        {"/.upload-0123abcd-4567-89ab-cdef-0123456789ab/x", nullptr},
        {"/docs/.convert-0123ABCD-4567-89AB-CDEF-0123456789AB", nullptr},
        {"/docs/..convert-0123abcd-4567-89ab-cdef-0123456789ab.tmp1765000000", nullptr},
        {"/docs/.vorn-tmp-notes", "/docs/.vorn-tmp-notes"},
        {"/docs/x.vorn-tmp-0123abcd-4567-89ab-cdef-0123456789ab", "/docs/x.vorn-tmp-0123abcd-4567-89ab-cdef-0123456789ab"},
    };
    for (const Case& c : cases) {
        const vesk::Result<std::string> got = vesk::ConfinePath(r, c.client);
        if (c.want == nullptr) {
            EXPECT_TRUE(got.err) << c.client << " -> " << got.value;
        } else {
            EXPECT_FALSE(got.err) << c.client << ": " << got.err.text();
            EXPECT_EQ(got.value, r + c.want) << c.client;
        }
    }
    // A root given with a trailing slash or "." runs confines the same way.
    EXPECT_EQ(vesk::ConfinePath(r + "/./", "/docs").value, r + "/docs");
    EXPECT_TRUE(vesk::ConfinePath(r + "/", "/out").err);

    // Full paths read from storage: the same rules on the path as it stands.
    const struct {
        std::string full;
        const char* want;  // nullptr: refused
    } fullCases[] = {
        {r + "/docs/a.txt", "/docs/a.txt"},
        {r, ""},
        {r + "/docs/../docs//sub/", "/docs/sub"},
        {r + "/in/f", "/in/f"},
        {r + "0/x", nullptr},
        {dir.str() + "/T10/x", nullptr},
        {r + "/../outside/x", nullptr},
        {r + "/out/file", nullptr},
        {"docs/a.txt", nullptr},
        {"", nullptr},
    };
    for (const auto& c : fullCases) {
        const vesk::Result<std::string> got = vesk::ConfineFullPath(r, c.full);
        if (c.want == nullptr) {
            EXPECT_TRUE(got.err) << c.full << " -> " << got.value;
        } else {
            EXPECT_FALSE(got.err) << c.full << ": " << got.err.text();
            EXPECT_EQ(got.value, r + c.want) << c.full;
        }
    }
    EXPECT_TRUE(vesk::ConfineFullPath("", "/x").err);

    // A NUL would end the name early for the system: another path.
    using namespace std::string_literals;
    for (const std::string& nul : {"/docs/nul\0name.txt"s, "\0"s, "/docs/\0/../a.txt"s}) {
        EXPECT_TRUE(vesk::ConfinePath(r, nul).err) << nul.size();
        EXPECT_TRUE(vesk::ConfineFullPath(r, r + nul).err) << nul.size();
    }
}

TEST(PathModule, ResolvesLinksUnderTheRoot) {
    vtest::TempDir dir;
    namespace fs = std::filesystem;
    const fs::path root = dir / "T1";
    fs::create_directories(root / "dept" / "SECRET_hr");
    fs::create_directories(root / "probe");
    fs::create_directories(dir / "outside");
    fs::create_directory_symlink("../dept", root / "probe" / "dlink");          // to an ancestor of the folder
    fs::create_directory_symlink(root / "dept" / "SECRET_hr", root / "hrlink");  // to the folder itself
    fs::create_symlink("loop-b", root / "loop-a");                               // a loop
    fs::create_symlink("loop-a", root / "loop-b");
    fs::create_directory_symlink(dir / "outside", root / "out");
    fs::create_symlink("dept/later", root / "dangling-in");
    // Through a link to the root itself the root's own spelling comes back.
    const std::string r = root.string();

    const struct {
        std::string full;
        bool followLast;
        const char* want;  // nullptr: refused
    } cases[] = {
        {r + "/dept/SECRET_hr/pay.txt", true, "/dept/SECRET_hr/pay.txt"},
        {r + "/probe/dlink/SECRET_hr/pay.txt", true, "/dept/SECRET_hr/pay.txt"},
        {r + "/probe/dlink/SECRET_hr", false, "/dept/SECRET_hr"},
        {r + "/probe/dlink", true, "/dept"},
        {r + "/probe/dlink", false, "/probe/dlink"},  // the link itself, as a delete takes it
        {r + "/hrlink/new/deeper", true, "/dept/SECRET_hr/new/deeper"},
        {r + "/hrlink", true, "/dept/SECRET_hr"},
        {r + "/hrlink/not-yet", true, "/dept/SECRET_hr/not-yet"},
        {r + "/dangling-in", true, "/dept/later"},
        {r + "/loop-a", true, nullptr},
        {r + "/loop-a", false, "/loop-a"},
        {r + "/out/x", true, nullptr},
        {r + "/../outside", true, nullptr},
    };
    for (const auto& c : cases) {
        const vesk::Result<std::string> got = vesk::ResolveFullPath(r, c.full, c.followLast);
        if (c.want == nullptr) {
            EXPECT_TRUE(got.err) << c.full << " -> " << got.value;
        } else {
            EXPECT_FALSE(got.err) << c.full << ": " << got.err.text();
            EXPECT_EQ(got.value, r + c.want) << c.full << " " << c.followLast;
        }
        // One walk gives both forms, as the two calls give them.
        if (!c.followLast) continue;
        const auto both = vesk::ConfineAndResolveFull(r, c.full);
        EXPECT_EQ(both.err.text(), vesk::ConfineFullPath(r, c.full).err.text()) << c.full;
        if (both.err) continue;
        EXPECT_EQ(both.value.named, vesk::ConfineFullPath(r, c.full).value) << c.full;
        EXPECT_EQ(both.value.resolved, got.value) << c.full;
        // ... and the form that takes the last element as itself.
        EXPECT_EQ(both.value.entry, vesk::ResolveFullPath(r, c.full, false).value) << c.full;
        const auto fromClient = vesk::ConfineAndResolve(r, c.full.substr(r.size()));
        EXPECT_EQ(fromClient.value.named, both.value.named);
        EXPECT_EQ(fromClient.value.resolved, both.value.resolved);
        EXPECT_EQ(fromClient.value.entry, both.value.entry);
        // A walk that holds the last element's folder answers the same; it
        // holds one only where no link lies on the way to it.
        const auto holding = vesk::ConfineAndResolve(r, c.full.substr(r.size()), true);
        EXPECT_EQ(holding.value.named, both.value.named) << c.full;
        EXPECT_EQ(holding.value.resolved, both.value.resolved) << c.full;
        EXPECT_EQ(holding.value.entry, both.value.entry) << c.full;
        EXPECT_EQ(holding.value.found, both.value.found) << c.full;
        const std::string folder = both.value.entry.substr(0, both.value.entry.rfind('/'));
        const bool plainWay = folder.size() > r.size() && folder == c.full.substr(0, c.full.rfind('/'));
        EXPECT_EQ(static_cast<bool>(holding.value.folder), plainWay) << c.full;
        struct stat held {}, named {};
        if (holding.value.folder && ::fstat(holding.value.folder.get(), &held) == 0 &&
            ::stat(folder.c_str(), &named) == 0) {
            EXPECT_EQ(held.st_ino, named.st_ino) << c.full;
        }
    }
}

// A resolved path is opened beneath the root with no link followed: what a
// link, or a name outside the root, would lead to is refused.
TEST(PathModule, OpensResolvedPathsBeneathTheRootOnly) {
    vtest::TempDir dir;
    namespace fs = std::filesystem;
    const fs::path root = dir / "T1";
    fs::create_directories(root / "dept");
    fs::create_directories(dir / "outside");
    vtest::writeFile((root / "dept" / "a.txt").string(), "inside");
    vtest::writeFile((dir / "outside" / "b.txt").string(), "outside");
    fs::create_directory_symlink(dir / "outside", root / "out");
    fs::create_symlink(root / "dept" / "a.txt", root / "alink");
    const std::string r = root.string();

    vesk::UniqueFd in = vesk::OpenResolvedBeneath(r, r + "/dept/a.txt", O_RDONLY);
    ASSERT_TRUE(in);
    char buf[16] = {};
    EXPECT_EQ(::pread(in.get(), buf, sizeof buf, 0), 6);
    EXPECT_EQ(std::string(buf), "inside");
    vesk::UniqueFd made = vesk::OpenResolvedBeneath(r, r + "/dept/new.txt", O_RDWR | O_CREAT | O_EXCL, 0600);
    EXPECT_TRUE(made);
    EXPECT_TRUE(fs::exists(root / "dept" / "new.txt"));
    for (const std::string& refused : {r + "/out/b.txt", r + "/alink", r + "/../outside/b.txt", dir.str() + "/x"}) {
        EXPECT_FALSE(vesk::OpenResolvedBeneath(r, refused, O_RDONLY)) << refused;
    }
    EXPECT_FALSE(vesk::OpenResolvedBeneath("", r + "/dept/a.txt", O_RDONLY));
}

// The root is resolved once and held; named through a link that is turned to
// another folder, or replaced by another folder, every call goes to the new
// one at once, and one moved together with the link's target is followed.
TEST(PathModule, TheRootHeldFollowsTheRootItNames) {
    vtest::TempDir dir;
    namespace fs = std::filesystem;
    for (const char* store : {"A", "B", "C"}) {
        fs::create_directories(dir / store / "dept");
        vtest::writeFile(dir / store / "dept/a.txt", store);
    }
    fs::create_directory_symlink(dir / "A", dir / "T1");
    const std::string r = (dir / "T1").string();
    const auto readVia = [&](const std::string& how) -> std::string {
        vesk::UniqueFd fd;
        if (how == "beneath") {
            fd = vesk::OpenResolvedBeneath(r, vesk::ConfineAndResolve(r, "/dept/a.txt").value.resolved, O_RDONLY);
        } else {
            auto held = vesk::HoldJudged(r, vesk::ConfineAndResolve(r, "/dept/a.txt").value.resolved);
            if (!held.ok()) return "refused: " + held.err.text();
            fd = held.value.OpenEntry(O_RDONLY);
        }
        char buf[8] = {};
        return fd && ::pread(fd.get(), buf, sizeof buf - 1, 0) > 0 ? std::string(buf) : "unread";
    };
    for (const char* how : {"beneath", "held"}) {
        fs::remove(dir / "T1");
        fs::create_directory_symlink(dir / "A", dir / "T1");
        EXPECT_EQ(readVia(how), "A") << how;
        EXPECT_TRUE(vesk::ConfineAndResolve(r, "/dept/a.txt").value.found);
        EXPECT_FALSE(vesk::ConfineAndResolve(r, "/dept/none.txt").value.found);
        fs::remove(dir / "T1");
        fs::create_directory_symlink(dir / "B", dir / "T1");
        EXPECT_EQ(readVia(how), "B") << how << ": the link turned to another folder";
        // The same folder under a new name, the link turned with it.
        fs::rename(dir / "B", dir / "B2");
        fs::remove(dir / "T1");
        fs::create_directory_symlink(dir / "B2", dir / "T1");
        EXPECT_EQ(readVia(how), "B") << how << ": the folder moved";
        fs::rename(dir / "B2", dir / "B");
    }
    // A plain folder in the root's place.
    fs::remove(dir / "T1");
    fs::rename(dir / "C", dir / "T1");
    EXPECT_EQ(readVia("held"), "C");
}

// An open file is judged where it lies, not by the name it was opened under:
// renamed into another folder, or opened outside the root.
TEST(OpenedPath, NamesWhereTheOpenFileLies) {
    vtest::TempDir dir;
    namespace fs = std::filesystem;
    const fs::path root = dir / "T1";
    fs::create_directories(root / "pub");
    fs::create_directories(root / "SECRET_hr");
    vtest::writeFile(root / "pub/a.txt", "a");
    vtest::writeFile(dir / "far.txt", "far");
    // The root named through a link is spelled as given.
    fs::create_directory_symlink(root, dir / "rootlink");
    const std::string r = (dir / "rootlink").string();

    vesk::UniqueFd fd = vesk::OpenBeneath(r, r + "/pub/a.txt", O_RDONLY);
    ASSERT_TRUE(fd);
    EXPECT_EQ(vesk::OpenedPath(r, fd.get()).value, r + "/pub/a.txt");
    fs::rename(root / "pub/a.txt", root / "SECRET_hr/a.txt");
    EXPECT_EQ(vesk::OpenedPath(r, fd.get()).value, r + "/SECRET_hr/a.txt");

    vesk::UniqueFd far(::open((dir / "far.txt").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(far);
    EXPECT_TRUE(vesk::OpenedPath(r, far.get()).err);
    EXPECT_TRUE(vesk::OpenedPath(r, -1).err);
}

// A held path acts in the folder it opened: a folder on its way turned into
// a link to another folder afterwards leads nowhere new, a link there at the
// hold is refused, and a link put in the entry's own place is not followed.
TEST(HeldPath, ActsInTheFolderItHeld) {
    vtest::TempDir dir;
    namespace fs = std::filesystem;
    const fs::path root = dir / "T1";
    fs::create_directories(root / "probe/mid/SECRET_hr");
    fs::create_directories(root / "dept/SECRET_hr");
    vtest::writeFile(root / "probe/mid/SECRET_hr/pay.txt", "own");
    vtest::writeFile(root / "dept/SECRET_hr/pay.txt", "secret");
    const std::string r = root.string();

    auto held = vesk::HoldResolved(r, r + "/probe/mid/SECRET_hr/pay.txt");
    ASSERT_TRUE(held.ok()) << held.err.text();
    EXPECT_EQ(held.value.name, "pay.txt");
    EXPECT_EQ(held.value.real, r + "/probe/mid/SECRET_hr/pay.txt");
    fs::rename(root / "probe/mid", root / "probe/old");
    fs::create_directory_symlink(root / "dept", root / "probe/mid");

    vesk::UniqueFd fd = held.value.OpenEntry(O_RDONLY);
    ASSERT_TRUE(fd);
    char buf[16] = {};
    EXPECT_EQ(::pread(fd.get(), buf, sizeof buf, 0), 3);
    EXPECT_EQ(std::string(buf), "own");
    EXPECT_EQ(vesk::OpenedPath(r, fd.get()).value, r + "/probe/old/SECRET_hr/pay.txt");
    struct stat st {};
    EXPECT_EQ(held.value.StatEntry(st), 0);
    EXPECT_EQ(st.st_size, 3);

    // Held now, the link on the way is refused, not followed into /dept.
    auto through = vesk::HoldResolved(r, r + "/probe/mid/SECRET_hr/pay.txt");
    EXPECT_TRUE(through.err);
    EXPECT_EQ(errno, ELOOP);

    EXPECT_EQ(vtest::readFile(held.value.Through()), "own");

    fs::remove(root / "probe/old/SECRET_hr/pay.txt");
    fs::create_symlink(root / "dept/SECRET_hr/pay.txt", root / "probe/old/SECRET_hr/pay.txt");
    EXPECT_FALSE(held.value.OpenEntry(O_RDONLY));
    EXPECT_EQ(errno, ELOOP);

    auto top = vesk::HoldResolved(r, r);
    ASSERT_TRUE(top.ok());
    EXPECT_EQ(top.value.real, r);
    EXPECT_TRUE(top.value.OpenEntry(O_RDONLY | O_DIRECTORY));
    EXPECT_TRUE(vesk::HoldResolved(r, dir.str() + "/x").err);
}

// The folder a walk held is the one the decision judged: a folder on the way
// moved and replaced by a link after the walk leaves the effect where it was
// judged, where a hold by the path refuses the link.
TEST(HeldPath, TheWalksFolderIsTheOneJudged) {
    vtest::TempDir dir;
    namespace fs = std::filesystem;
    const fs::path root = dir / "T1";
    fs::create_directories(root / "probe/mid/own");
    fs::create_directories(root / "dept/own");
    vtest::writeFile(root / "probe/mid/own/pay.txt", "own");
    vtest::writeFile(root / "dept/own/pay.txt", "secret");
    fs::create_symlink("../../../dept/own/pay.txt", root / "probe/mid/own/alias");
    const std::string r = root.string();

    auto walked = vesk::ConfineAndResolve(r, "/probe/mid/own/pay.txt", true);
    ASSERT_TRUE(walked.ok()) << walked.err.text();
    ASSERT_TRUE(walked.value.folder);
    fs::rename(root / "probe/mid", root / "probe/old");
    fs::create_directory_symlink(root / "dept", root / "probe/mid");

    EXPECT_TRUE(vesk::HoldJudged(r, walked.value.resolved).err) << "a hold by the path meets the link";
    auto held = vesk::HoldJudged(r, walked.value, walked.value.resolved);
    ASSERT_TRUE(held.ok()) << held.err.text();
    EXPECT_EQ(held.value.name, "pay.txt");
    EXPECT_EQ(held.value.real, r + "/probe/mid/own/pay.txt");
    EXPECT_EQ(vtest::readFile(held.value.Through()), "own");
    EXPECT_FALSE(walked.value.folder) << "taken by the hold";
    // Taken once: a second hold goes by the path.
    EXPECT_TRUE(vesk::HoldJudged(r, walked.value, walked.value.resolved).err);
    fs::remove(root / "probe/mid");
    fs::rename(root / "probe/old", root / "probe/mid");

    // A last element that is a link: the folder held holds the link itself,
    // and the form it leads to is held by its path.
    auto link = vesk::ConfineAndResolve(r, "/probe/mid/own/alias", true);
    ASSERT_TRUE(link.ok());
    EXPECT_EQ(link.value.resolved, r + "/dept/own/pay.txt");
    EXPECT_EQ(link.value.entry, r + "/probe/mid/own/alias");
    auto target = vesk::HoldJudged(r, link.value, link.value.resolved);
    ASSERT_TRUE(target.ok());
    EXPECT_EQ(vtest::readFile(target.value.Through()), "secret");
    ASSERT_TRUE(link.value.folder) << "kept for the entry";
    auto entry = vesk::HoldJudged(r, link.value, link.value.entry);
    ASSERT_TRUE(entry.ok());
    EXPECT_EQ(entry.value.name, "alias");
    EXPECT_FALSE(link.value.folder);

    // A missing folder on the way, or none below the root: nothing held.
    EXPECT_FALSE(vesk::ConfineAndResolve(r, "/probe/none/x.txt", true).value.folder);
    EXPECT_FALSE(vesk::ConfineAndResolve(r, "/top.txt", true).value.folder);
    EXPECT_TRUE(vesk::ConfineAndResolve(r, "/probe/.vorn-tmp-0b7e4f6a-1c2d-4e5f-8a9b-0c1d2e3f4a5b/x", true).err);
}

TEST(PathModule, ASharedResolverAnswersAsEachPathsOwnWalk) {
    vtest::TempDir dir;
    namespace fs = std::filesystem;
    const fs::path root = dir / "T1";
    fs::create_directories(root / "dept" / "SECRET_hr" / "deep");
    fs::create_directories(root / "probe");
    fs::create_directories(dir / "outside");
    vtest::writeFile(root / "dept" / "a.txt", "x");
    fs::create_directory_symlink("../dept", root / "probe" / "dlink");
    fs::create_directory_symlink(root / "dept" / "SECRET_hr", root / "hrlink");
    fs::create_symlink("loop-b", root / "loop-a");
    fs::create_symlink("loop-a", root / "loop-b");
    fs::create_directory_symlink(dir / "outside", root / "out");
    fs::create_symlink("dept/later", root / "dangling-in");
    fs::create_symlink(dir / "outside" / "new.txt", root / "dangling");
    fs::create_symlink("../a.txt", root / "dept" / "SECRET_hr" / "alias.txt");
    const std::string r = root.string();

    // Asked in this order, so that later paths meet folders kept by earlier ones.
    const std::string paths[] = {
        r + "/dept/a.txt", r + "/dept/SECRET_hr/deep/x.txt", r + "/dept/SECRET_hr/alias.txt",
        r + "/probe/dlink/SECRET_hr/deep/y.txt", r + "/probe/dlink/a.txt", r + "/probe/dlink",
        r + "/hrlink/deep/z", r + "/hrlink/new/deeper/file", r + "/dangling-in/x/y", r + "/dangling-in",
        r + "/dangling", r + "/dangling/x", r + "/loop-a", r + "/loop-a/x", r + "/out", r + "/out/x/y",
        r + "/missing/a/b", r + "/dept/a.txt/under", r, r + "/", r + "/../outside/x", r + "0/x",
        dir.str() + "/outside/x", r + "/dept//./SECRET_hr/../a.txt", "relative/x", "",
        r + std::string("/dept/nul\0.txt", 14),
    };
    for (const bool followLast : {true, false}) {
        vesk::PathResolver shared(r);
        for (const std::string& p : paths) {
            const vesk::Result<std::string> want = vesk::ResolveFullPath(r, p, followLast);
            const vesk::Result<std::string> got = shared.Resolve(p, followLast);
            EXPECT_EQ(bool(got.err), bool(want.err)) << p << " " << followLast << " -> " << got.value;
            EXPECT_EQ(got.value, want.value) << p << " " << followLast;
            if (want.err && got.err) {
                EXPECT_EQ(got.err.text(), want.err.text()) << p;
            }
        }
    }
    // An entry's own status handed in answers as the resolver's own look
    // would, also under a root named through a link.
    fs::create_directory_symlink(root, dir / "T1link");
    const std::string linked = (dir / "T1link").string();
    for (const std::string& base : {r, linked}) {
        vesk::PathResolver given(base);
        for (std::string p : paths) {
            if (p.starts_with(r)) p = base + p.substr(r.size());
            struct stat own {};
            if (::lstat(p.c_str(), &own) != 0) continue;
            const vesk::Result<std::string> want = vesk::ResolveFullPath(base, p, true);
            const vesk::Result<std::string> got = given.Resolve(p, own);
            EXPECT_EQ(bool(got.err), bool(want.err)) << p;
            EXPECT_EQ(got.value, want.value) << p;
        }
        // Its look at an entry below the root sees what lstat sees, and tells
        // where that entry lies as ResolveFullPath does, the entry as itself;
        // the root itself, and what lies outside it or is led out, it refuses.
        for (std::string p : paths) {
            if (p.starts_with(r)) p = base + p.substr(r.size());
            struct stat want {}, got {};
            const int wanted = ::lstat(p.c_str(), &want);
            const vesk::Result<std::string> where = vesk::ResolveFullPath(base, p, false);
            const bool isRoot = vesk::CleanPath(p) == vesk::CleanPath(base);
            std::string real;
            const int looked = given.LookEntry(p, got, real);
            if (wanted != 0 || where.err || isRoot) {
                EXPECT_EQ(looked, -1) << p;
                continue;
            }
            EXPECT_EQ(looked, 0) << p;
            EXPECT_EQ(got.st_ino, want.st_ino) << p;
            EXPECT_EQ(got.st_mode, want.st_mode) << p;
            EXPECT_EQ(real, where.value) << p;
        }
    }
    EXPECT_TRUE(vesk::PathResolver("").Resolve("/x").err);
}

TEST(Queue, KeepsFirstInOrder) {
    auto q = vesk::NewQueue<int>();
    EXPECT_TRUE(q.IsEmpty());
    q.Push(1);
    q.Push(2);
    EXPECT_EQ(q.Len(), 2u);
    EXPECT_EQ(q.Pop(), 1);
    EXPECT_EQ(q.Pop(), 2);
    EXPECT_TRUE(q.IsEmpty());
}

TEST(OneOf, MatchesExactly) {
    EXPECT_FALSE(vesk::strutils::OneOf("a", {}));
    EXPECT_TRUE(vesk::strutils::OneOf("b", {"a", "b"}));
    EXPECT_FALSE(vesk::strutils::OneOf("B", {"a", "b"}));
}

TEST(LogCut, CutsOutsideInputOnACharacterBoundary) {
    struct Case {
        std::string text;
        size_t max;
        std::string shown;
    };
    const std::string korean = "\xEA\xB0\x80\xEA\xB0\x81";  // two three-byte characters
    for (const Case& c : {Case{"", 4, ""}, Case{"abcd", 4, "abcd"}, Case{"abcde", 4, "abcd...(5 bytes)"},
                          Case{korean, 4, "\xEA\xB0\x80...(6 bytes)"}, Case{korean, 3, "\xEA\xB0\x80...(6 bytes)"},
                          Case{korean, 2, "...(6 bytes)"}, Case{std::string(60000, 'x'), 128,
                                                                std::string(128, 'x') + "...(60000 bytes)"}}) {
        EXPECT_EQ(vesk::strutils::LogCut(c.text, c.max), c.shown) << c.text.size() << " " << c.max;
    }
}

TEST(GetTime, ReadsDatesAndTimes) {
    auto r = vesk::datetime::GetTime("2020/01/02");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value, vesk::localDateTime(2020, 1, 2));
    r = vesk::datetime::GetTime("2020/1/2 3:4:5");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value, vesk::localDateTime(2020, 1, 2, 3, 4, 5));
    r = vesk::datetime::GetTime("2020/01/02 10:00:00 extra");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value, vesk::localDateTime(2020, 1, 2));
    r = vesk::datetime::GetTime("2020/13/01");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value, vesk::localDateTime(2021, 1, 1));
}

TEST(GetTime, ReportsEachBadField) {
    struct Case {
        std::string in, err;
    };
    const Case cases[] = {
        {"2020-01-02", "Time text must be 'YYYY/MM/DD hh:mm:ss"},
        {"2020/01/02 10:00", "Time text must be 'YYYY/MM/DD hh:mm:ss'"},
        {"y/01/02", "Time text's year is invalid format"},
        {"2020/m/02", "Time text' month is invalid format"},
        {"2020/01/", "Time text's day is invalid format"},
        {"2020/01/02 h:00:00", "Time text's hour is invalid format"},
        {"2020/01/02 10:m:00", "Time text's minute is invalid format"},
        {"2020/01/02 10:00:5s", "Time text's second is invalid format"},
        // Years the calendar range or the clock's nanoseconds cannot hold.
        {"1/01/01", "Time text's year is invalid format"},
        {"1601/01/01", "Time text's year is invalid format"},
        {"1677/01/01", "Time text's year is invalid format"},
        {"2263/01/01", "Time text's year is invalid format"},
        {"2300/01/01", "Time text's year is invalid format"},
        {"32767/01/01", "Time text's year is invalid format"},
        {"-2147483648/01/01", "Time text's year is invalid format"},
        {"2020/-2147483648/01", "Time text's year is invalid format"},
        {"2261/12/31 00:00:2147483647", "Time text's year is invalid format"},
    };
    for (const Case& c : cases) {
        auto r = vesk::datetime::GetTime(c.in);
        EXPECT_FALSE(r.ok()) << c.in;
        EXPECT_EQ(r.err.text(), c.err) << c.in;
    }
}

TEST(Daily, RunsOnceInTheTargetMinute) {
    auto clock = std::make_shared<vesk::TestClock>(vesk::localDateTime(2026, 3, 10, 2, 59, 50));
    vesk::ScopedClock scoped(clock);
    std::atomic<int> runs{0};
    std::vector<vesk::Clock::time_point> at;
    std::mutex atMutex;
    std::jthread task([&](std::stop_token stop) {
        vesk::Daily(
            3, 0,
            [&] {
                std::lock_guard lock(atMutex);
                at.push_back(vesk::Clock::current().now());
                ++runs;
            },
            stop);
    });
    // Step one round at a time through a day and a few minutes.
    for (long round = 1; round <= 24 * 180 + 6; ++round) {
        ASSERT_TRUE(clock->waitForSleepCalls(round));
        clock->advance(20s);
    }
    ASSERT_TRUE(clock->waitForSleepCalls(24 * 180 + 7));
    task.request_stop();
    task.join();
    ASSERT_EQ(runs.load(), 2);  // today at 03:00 and the next day at 03:00
    EXPECT_GE(at[0], vesk::localDateTime(2026, 3, 10, 3, 0, 0));
    EXPECT_LT(at[0], vesk::localDateTime(2026, 3, 10, 3, 0, 20));
    EXPECT_GE(at[1], vesk::localDateTime(2026, 3, 11, 3, 0, 0));
}

}  // namespace

namespace vesk {
namespace {

TEST(NewUUIDv4, LowerCaseVersionFourAndDifferentEachTime) {
    const std::string a = NewUUIDv4();
    const std::string b = NewUUIDv4();
    EXPECT_NE(a, b);
    for (const std::string& id : {a, b}) {
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[14], '4');  // version
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);  // variant
        for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-');
        for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    }
}

}  // namespace
}  // namespace vesk
