/*
 * Checks the file-tree helpers by running them on real files in a temporary folder and comparing
 * what is left on disk, the error texts and errno values. A fixture installs a recording clock, so
 * that a copy's throttling can be checked as an exact list of pauses. Tables of cases cover the
 * naming rules and the walks through held descriptors, where a folder is swapped or a link planted
 * between two calls. The sweep of leftovers needs a second process: it is forked, records its
 * files and exits without cleaning up, and only then does the parent sweep.
 */
#include "vesk/files/files.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "testing/pauseClock.h"
#include "testing/tempdir.h"
#include "vesk/base/clock.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using vtest::PauseRecorder;

// The order of the members matters: `scoped` is initialised from `clock`, so `clock` has to be
// declared first. They are destroyed in reverse, so the folder goes while the recording clock is
// still installed.
class FilesTest : public ::testing::Test {
protected:
    std::shared_ptr<PauseRecorder> clock = std::make_shared<PauseRecorder>();
    vesk::ScopedClock scoped{clock};
    vtest::TempDir dir;

    // The helpers take strings while std::filesystem takes paths, so a test writes path("x") for
    // the first and dir / "x" for the second; both name the same entry.
    std::string path(const std::string& name) const { return (dir / name).string(); }
};

TEST_F(FilesTest, CopiesInBlocksWithAPauseAfterEachReadAndAtTheEnd) {
    std::string content;
    // The letters repeat every 26 bytes and 8092 is no multiple of 26 (8092 = 311 * 26 + 6), so
    // the blocks start with different letters: 'a', then 'g', then 'm'. A block written twice or
    // out of order would therefore change the content.
    for (int i = 0; i < 20000; ++i) content.push_back(static_cast<char>('a' + i % 26));
    vtest::writeFile(dir / "src", content);
    // An Error tests true when something failed, so ASSERT_FALSE around a call means that it
    // succeeded.
    ASSERT_FALSE(vesk::files::CopyFileEx(path("src"), path("dst"), 8092, 1));
    EXPECT_EQ(vtest::readFile(dir / "dst"), content);
    // Three blocks (8092, 8092, 3816): three pauses of the interval, then the file's 10 ms.
    const std::vector<vesk::Clock::duration> expected = {1us, 1us, 1us, 10ms};
    // The whole list is compared, not its sum: a further pause for the read that finds the end of
    // the file would show as a fourth 1us.
    EXPECT_EQ(clock->pauses(), expected);
}

TEST_F(FilesTest, ZeroIntervalMeansNoPausePerBlock) {
    vtest::writeFile(dir / "src", std::string(100, 'x'));
    // Blocks of 10 bytes make at least ten reads for these 100 bytes, so an interval of 0 that
    // still called the clock would leave a row of 0us entries before the 10ms.
    ASSERT_FALSE(vesk::files::CopyFileEx(path("src"), path("dst"), 10, 0));
    EXPECT_EQ(clock->pauses(), std::vector<vesk::Clock::duration>{10ms});
}

TEST_F(FilesTest, ALongerDestinationIsCutToTheSourceLength) {
    vtest::writeFile(dir / "src", "short");
    // Writing five bytes over the start of this file without cutting it would leave "short"
    // followed by 49995 old bytes.
    vtest::writeFile(dir / "dst", std::string(50000, 'o'));
    ASSERT_FALSE(vesk::files::CopyFileEx(path("src"), path("dst"), 8092, 1));
    EXPECT_EQ(vtest::readFile(dir / "dst"), "short");
}

TEST_F(FilesTest, AnEmptyFileGivesAnEmptyDestination) {
    // No block is ever read here, so the destination has to be made apart from the writing of
    // blocks.
    vtest::writeFile(dir / "src", "");
    ASSERT_FALSE(vesk::files::CopyFileEx(path("src"), path("dst"), 8092, 1));
    EXPECT_TRUE(fs::exists(dir / "dst"));
    EXPECT_EQ(fs::file_size(dir / "dst"), 0u);
}

TEST_F(FilesTest, CopiesAFolderTreeWithEmptyFolders) {
    fs::create_directories(dir / "src/a/empty");
    fs::create_directories(dir / "src/b");
    vtest::writeFile(dir / "src/a/one.txt", "one");
    vtest::writeFile(dir / "src/b/two.txt", "two");
    vtest::writeFile(dir / "src/.hidden", "h");
    // Neither "out" nor "copy" exists, so the copy also makes the missing parent. The interval of
    // 0 keeps block pauses out of the count below: four folders and three files give 7, and the
    // parent "out" adds none.
    ASSERT_FALSE(vesk::files::CopyFileEx(path("src"), path("out/copy"), 8092, 0));
    EXPECT_TRUE(fs::is_directory(dir / "out/copy/a/empty"));
    EXPECT_EQ(vtest::readFile(dir / "out/copy/a/one.txt"), "one");
    EXPECT_EQ(vtest::readFile(dir / "out/copy/b/two.txt"), "two");
    EXPECT_EQ(vtest::readFile(dir / "out/copy/.hidden"), "h");
    // One 10 ms pause for every file and folder: src, .hidden, a, empty, one.txt, b, two.txt.
    EXPECT_EQ(clock->pauses().size(), 7u);
}

TEST_F(FilesTest, NeverWalksIntoLinkedFolders) {
    fs::create_directories(dir / "src/sub");
    vtest::writeFile(dir / "src/sub/file.txt", "data");
    vtest::writeFile(dir / "outside.txt", "linked content");
    fs::create_directory_symlink("..", dir / "src/sub/loop");  // back to src: a loop
    fs::create_directory_symlink("/", dir / "src/root");
    // This target lies outside the tree, so a copied link would still work; only the symlink check
    // and the content together show that a real file was made.
    fs::create_symlink(dir / "outside.txt", dir / "src/file-link");
    ASSERT_FALSE(vesk::files::CopyFileEx(path("src"), path("dst"), 8092, 0));
    EXPECT_EQ(vtest::readFile(dir / "dst/sub/file.txt"), "data");
    // symlink_status looks at the entry itself. A plain exists() follows links and would miss one
    // that had been copied but dangles.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dst/sub/loop")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dst/root")));
    // A link to a file is copied as the file it names.
    EXPECT_FALSE(fs::is_symlink(dir / "dst/file-link"));
    EXPECT_EQ(vtest::readFile(dir / "dst/file-link"), "linked content");
}

TEST_F(FilesTest, ALinkGivenAsTheSourceIsFollowed) {
    fs::create_directories(dir / "real");
    vtest::writeFile(dir / "real/f", "x");
    // Inside a tree a link to a folder is left out; were the same rule used for the source itself,
    // nothing would be copied here.
    fs::create_directory_symlink(dir / "real", dir / "alias");
    ASSERT_FALSE(vesk::files::CopyFileEx(path("alias"), path("dst"), 8092, 0));
    EXPECT_EQ(vtest::readFile(dir / "dst/f"), "x");
}

TEST_F(FilesTest, ACopyIntoItsOwnSubfolderEnds) {
    fs::create_directories(dir / "src");
    vtest::writeFile(dir / "src/f", "x");
    // The destination appears inside the folder being walked. Were it taken for one more entry of
    // the source, the copy would feed itself: backup/backup/backup and so on.
    ASSERT_FALSE(vesk::files::CopyFileEx(path("src"), path("src/backup"), 8092, 0));
    EXPECT_EQ(vtest::readFile(dir / "src/backup/f"), "x");
    EXPECT_FALSE(fs::exists(dir / "src/backup/backup"));
}

TEST_F(FilesTest, ACopyOntoItsOwnSourceIsRefused) {
    vtest::writeFile(dir / "f", "precious");
    fs::create_directories(dir / "d");
    // The last two cases spell the same file or folder differently, so comparing the two strings
    // is not enough to find them. The message quotes the source as it was given.
    const struct {
        std::string source, destination;
    } cases[] = {
        {path("f"), path("f")},
        {path("f"), dir.str() + "/./f"},
        {path("d"), dir.str() + "/d/."},
    };
    for (const auto& c : cases) {
        vesk::Error e = vesk::files::CopyFileEx(c.source, c.destination, 8092, 0);
        EXPECT_EQ(e.text(), "Can't copy '" + c.source + "' onto itself") << c.destination;
    }
    // Read after the refusals because a destination opened for writing and cut before the check
    // would already have lost its content.
    EXPECT_EQ(vtest::readFile(dir / "f"), "precious");
}

TEST_F(FilesTest, AReadErrorIsAnErrorNotACompleteCopy) {
    // Reading this file at its start fails with an I/O error: the destination
    // stays as it was and no temporary file is left.
    vtest::writeFile(dir / "dst", "as it was");
    vesk::Error e = vesk::files::CopyFileEx("/proc/self/mem", path("dst"), 8092, 0);
    EXPECT_EQ(e.text(), "Can't read the source file '/proc/self/mem'. Input/output error");
    EXPECT_EQ(vtest::readFile(dir / "dst"), "as it was");
    // Counting the entries, rather than looking for a temporary name, catches a leftover of
    // whatever name; the one entry expected is "dst".
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST_F(FilesTest, CopyFailures) {
    vtest::writeFile(dir / "file", "x");
    EXPECT_EQ(vesk::files::CopyFileEx("", path("x"), 8092, 0).text(), "sourcePath or destPath is null");
    EXPECT_EQ(vesk::files::CopyFileEx(path("file"), "", 8092, 0).text(), "sourcePath or destPath is null");
    // Empty paths are turned away before anything is copied, so not even the closing 10 ms pause
    // is recorded.
    EXPECT_TRUE(clock->pauses().empty());

    EXPECT_EQ(vesk::files::CopyFileEx(path("missing"), path("x"), 8092, 0).text(),
              "stat " + path("missing") + ": No such file or directory");
    // "file" is a regular file, so nothing can lie below it. The error is the one for opening the
    // destination, not one about making its parent folder.
    EXPECT_EQ(vesk::files::CopyFileEx(path("file"), path("file/under-a-file"), 8092, 0).text(),
              "Can't open destination path '" + path("file/under-a-file") + "'. Not a directory");
    // A block of 0 bytes could never move the copy forward, so it is refused instead of looping or
    // giving an empty file.
    EXPECT_EQ(vesk::files::CopyFileEx(path("file"), path("y"), 0, 0).text(), "Invalid block size 0");

    // The first failure inside a folder stops the copy and is returned.
    fs::create_directories(dir / "tree/a");
    vtest::writeFile(dir / "tree/a/f", "x");
    fs::create_directories(dir / "out");
    vtest::writeFile(dir / "out/a", "a file where a folder should go");
    // The clash is at out/a, a file where a folder is needed, yet the message names out/a/f: the
    // failure is reported when the first file below it is opened.
    vesk::Error e = vesk::files::CopyFileEx(path("tree"), path("out"), 8092, 0);
    EXPECT_EQ(e.text(), "Can't open destination path '" + path("out/a/f") + "'. Not a directory");
}

TEST_F(FilesTest, RemoveDirectoryExKeepsOrRemovesTheFolder) {
    fs::create_directories(dir / "t/sub/deeper");
    vtest::writeFile(dir / "t/a", "a");
    vtest::writeFile(dir / "t/sub/b", "b");
    fs::create_directories(dir / "keep");
    vtest::writeFile(dir / "keep/precious", "p");
    // Following this link while removing would empty "keep", which lies outside the tree.
    fs::create_directory_symlink(dir / "keep", dir / "t/sub/link");

    ASSERT_FALSE(vesk::files::RemoveDirectoryEx(path("t"), false));
    EXPECT_TRUE(fs::is_directory(dir / "t"));
    EXPECT_TRUE(fs::is_empty(dir / "t"));
    // The link went as a link; what it pointed to is untouched.
    EXPECT_EQ(vtest::readFile(dir / "keep/precious"), "p");

    // The folder was emptied above, so it is filled again to make the second call remove both
    // content and folder.
    vtest::writeFile(dir / "t/again", "x");
    ASSERT_FALSE(vesk::files::RemoveDirectory(path("t")));
    EXPECT_FALSE(fs::exists(dir / "t"));
}

TEST_F(FilesTest, RemoveDirectoryFailures) {
    EXPECT_EQ(vesk::files::RemoveDirectory("").text(), "dir is null");
    // A folder that isn't there is an error and not a silent success, so a caller that doesn't
    // mind has to allow for it.
    EXPECT_EQ(vesk::files::RemoveDirectory(path("missing")).text(),
              "Can't read the directory '" + path("missing") + "'. No such file or directory");
}

TEST_F(FilesTest, IsEmptyDirectory) {
    fs::create_directories(dir / "empty");
    fs::create_directories(dir / "hidden");
    // The file is empty and hidden, but it is still an entry: emptiness is about names in the
    // folder, not about bytes or visibility.
    vtest::writeFile(dir / "hidden/.profile", "");

    auto r = vesk::files::IsEmptyDirectory(path("empty"));
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(r.value);
    r = vesk::files::IsEmptyDirectory(path("hidden"));
    EXPECT_TRUE(r.ok());
    EXPECT_FALSE(r.value);
    // The value is false here as it is for a folder with entries, so only the error tells "not
    // empty" from "could not look".
    r = vesk::files::IsEmptyDirectory(path("missing"));
    EXPECT_FALSE(r.value);
    EXPECT_EQ(r.err.text(), "open " + path("missing") + ": No such file or directory");
}

TEST_F(FilesTest, MkdirAllButFileCreatesOnlyTheFolders) {
    ASSERT_FALSE(vesk::files::MkdirAllButFile(path("a/b/c.txt")));
    EXPECT_TRUE(fs::is_directory(dir / "a/b"));
    EXPECT_FALSE(fs::exists(dir / "a/b/c.txt"));
    EXPECT_FALSE(vesk::files::MkdirAllButFile(path("a/b/c.txt")));  // already there
    // A bare name has no "/", so its folder part is empty and the mkdir of "" fails. The gap in
    // "mkdir : " is that empty path.
    EXPECT_EQ(vesk::files::MkdirAllButFile("c.txt").text(), "mkdir : No such file or directory");
    vtest::writeFile(dir / "plain", "");
    // The error names "plain", the element that is in the way, and not plain/x, the folder that
    // was asked for.
    EXPECT_EQ(vesk::files::MkdirAllButFile(path("plain/x/y")).text(), "mkdir " + path("plain") + ": Not a directory");
}

TEST_F(FilesTest, ReadNamesListsAFolderInByteOrder) {
    // The files are made out of order, so the sorting has to come from the helper. In byte order
    // "." (0x2E) comes before "B" (0x42) and "B" before "a" (0x61), where a dictionary order could
    // put "a" before "B".
    for (const char* name : {"b", "a", "B", ".hidden"}) vtest::writeFile(dir / name, "");
    fs::create_directories(dir / "sub");
    auto names = vesk::files::ReadNames(dir.str());
    ASSERT_TRUE(names.ok()) << names.err.text();
    EXPECT_EQ(names.value, (std::vector<std::string>{".hidden", "B", "a", "b", "sub"}));
    EXPECT_FALSE(vesk::files::ReadNames(path("missing")).ok());
    EXPECT_FALSE(vesk::files::ReadNames(path("a")).ok());  // a file
}

TEST_F(FilesTest, ReadNamesNoFollowRefusesALinkThatReadNamesFollows) {
    fs::create_directories(dir / "folder");
    vtest::writeFile(dir / "folder/b", "");
    vtest::writeFile(dir / "folder/a", "");
    fs::create_directory_symlink(dir / "folder", dir / "link");
    const std::vector<std::string> want = {"a", "b"};
    EXPECT_EQ(vesk::files::ReadNamesNoFollow(path("folder")).value, want);
    EXPECT_EQ(vesk::files::ReadNames(path("link")).value, want);
    // The same link that ReadNames has just listed: the refusal comes with an empty list, so
    // nothing of the folder behind it gets through.
    auto viaLink = vesk::files::ReadNamesNoFollow(path("link"));
    EXPECT_FALSE(viaLink.ok());
    EXPECT_TRUE(viaLink.value.empty());
    EXPECT_TRUE(vesk::files::ReadNamesNoFollow(path("folder/a")).err.Is(vesk::ErrKind::Other));
    EXPECT_TRUE(vesk::files::ReadNamesNoFollow(path("missing")).err);
}

}  // namespace

TEST(FileName4Conflict, FirstFreeName) {
    vtest::TempDir dir;
    const std::string d = dir.str();
    for (const char* name : {"a.txt", "a(1).txt", "archive.tar.gz", ".profile", "x.", "noext"}) {
        vtest::writeFile(dir / name, "");
    }
    // The dot here belongs to a folder. Searching the whole path for the last "." would split
    // "x.y/z" at the wrong place and give "x(1).y/z".
    std::filesystem::create_directories(dir / "x.y" / "z");
    std::filesystem::create_directories(dir / "folder");
    // The target doesn't exist, so a check that follows links would call the name free and answer
    // it unchanged.
    ASSERT_EQ(::symlink("/nonexistent/target", (dir / "dangling").c_str()), 0);

    // For a.txt the names a.txt and a(1).txt are taken, so n = 2 is the first free one. In
    // ".profile" the last dot is the first character: the stem is empty and the number comes in
    // front. A taken "folder/" loses its slash before the number is added, while a free "missing/"
    // comes back exactly as given.
    const struct {
        std::string given, want;
    } cases[] = {
        {d + "/a.txt", d + "/a(2).txt"},
        {d + "/b.txt", d + "/b.txt"},
        {d + "/archive.tar.gz", d + "/archive.tar(1).gz"},
        {d + "/.profile", d + "/(1).profile"},
        {d + "/x.", d + "/x(1)"},
        {d + "/x.y/z", d + "/x.y/z(1)"},
        {d + "/noext", d + "/noext(1)"},
        {d + "/folder", d + "/folder(1)"},
        {d + "/folder/", d + "/folder(1)"},
        {d + "/missing/", d + "/missing/"},
        {d + "/dangling", d + "/dangling(1)"},
    };
    for (const auto& c : cases) {
        auto [path, err] = vesk::files::FileName4Conflict(c.given);
        EXPECT_FALSE(err) << c.given;
        EXPECT_EQ(path, c.want) << c.given;
    }
}

TEST(FileName4Conflict, BareNameStaysInItsFolder) {
    vtest::TempDir dir;
    vtest::writeFile(dir / "r.log", "");
    // The working folder belongs to the whole process, so it is put back before the first check
    // and before the temporary folder is removed.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto [path, err] = vesk::files::FileName4Conflict("r.log");
    std::filesystem::current_path(cwd);
    EXPECT_FALSE(err);
    // The answer stays relative, without "./" or an absolute folder in front.
    EXPECT_EQ(path, "r(1).log");
}

TEST_F(FilesTest, RenameNoReplaceNeverTakesAnExistingName) {
    vtest::writeFile(dir / "a", "first");
    vtest::writeFile(dir / "taken", "kept");
    fs::create_directory(dir / "folder");
    // The calls that must fail come first, as they need "a" to be still in place; the first
    // successful rename uses it up.
    EXPECT_EQ(vesk::files::RenameNoReplace(path("a"), path("taken")), EEXIST);
    EXPECT_EQ(vtest::readFile(dir / "taken"), "kept");
    // A plain rename of a file onto a folder gives EISDIR; callers of this one can rely on EEXIST
    // for a taken name of either kind.
    EXPECT_EQ(vesk::files::RenameNoReplace(path("a"), path("folder")), EEXIST);
    EXPECT_EQ(vesk::files::RenameNoReplace(path("missing"), path("b")), ENOENT);

    EXPECT_EQ(vesk::files::RenameNoReplace(path("a"), path("b")), 0);
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_EQ(vtest::readFile(dir / "b"), "first");
    EXPECT_EQ(vesk::files::RenameNoReplace(path("folder"), path("moved")), 0);
    EXPECT_TRUE(fs::is_directory(dir / "moved"));
}

// The free name is sought and claimed in the folder held, so that folder made
// a link since is not followed, and a name taken is never replaced.
TEST_F(FilesTest, RenameToFreeNameAtStaysInTheFolderHeld) {
    for (const char* folder : {"to", "else"}) fs::create_directories(dir / folder);
    vtest::writeFile(dir / "a.txt", "mine");
    vtest::writeFile(dir / "to/a.txt", "first");
    vtest::writeFile(dir / "to/a(1).txt", "second");
    vtest::writeFile(dir / "else/keep.txt", "keep");
    // Descriptors opened with O_PATH can't be read, but they do as starting points for calls
    // relative to a folder, which is all that these helpers need from them. path("") is the
    // temporary folder itself.
    const vesk::UniqueFd from(::open(path("").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const vesk::UniqueFd to(::open(path("to").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(from && to);
    EXPECT_EQ(vesk::files::FreeNameAt(to.get(), "a.txt"), "a(2).txt");
    EXPECT_EQ(vesk::files::FreeNameAt(to.get(), "b.txt"), "b.txt");

    // From here on the descriptor and the path disagree: `to` still holds the folder now called
    // "away", while the path "to" leads to "else".
    fs::rename(dir / "to", dir / "away");
    fs::create_directory_symlink("else", dir / "to");
    EXPECT_EQ(vesk::files::RenameToFreeNameAt(from.get(), "a.txt", to.get(), "a.txt"), "a(2).txt");
    EXPECT_EQ(vtest::readFile(dir / "away/a(2).txt"), "mine");
    EXPECT_EQ(vtest::readFile(dir / "away/a.txt"), "first");
    EXPECT_EQ(vtest::readFile(dir / "away/a(1).txt"), "second");
    // Only keep.txt may be there; a second entry would mean that the move went by the path and
    // through the link.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "else"), fs::directory_iterator()), 1);

    // Cleared so that an errno left by an earlier call can't pass for this one's. Callers should
    // read errno only when the returned name is empty.
    errno = 0;
    EXPECT_EQ(vesk::files::RenameToFreeNameAt(from.get(), "missing", to.get(), "m.txt"), "");
    EXPECT_EQ(errno, ENOENT);
}

TEST(FileName4Conflict, EmptyPathIsTheOnlyFailure) {
    auto [path, err] = vesk::files::FileName4Conflict("");
    EXPECT_EQ(path, "");
    EXPECT_EQ(err.text(), "The testPath value is empty");
}

namespace {

// Well formed, with groups of 8, 4, 4, 4 and 12 hex digits, so that each refused name in the table
// below differs from an accepted one in a known way.
const std::string someUuid = "0123abcd-4567-89ab-cdef-0123456789ab";

TEST(TemporarySiblingName, OursAndThoseOfOlderRunsOnly) {
    const std::string ours(vesk::files::TemporarySiblingPrefix);
    // The UUID must fill the rest of the name exactly: one character more, one fewer, "_" for "-"
    // or the non-hex "g" is enough to refuse it, while upper case is accepted. Only the
    // "..convert-" form carries a ".tmp" ending, which needs at least one character after it and
    // digits only.
    const struct {
        std::string name;
        bool want;
    } cases[] = {
        {ours + someUuid, true},
        {ours + "0123ABCD-4567-89AB-CDEF-0123456789AB", true},
        {".upload-" + someUuid, true},
        {".convert-" + someUuid, true},
        {"..convert-" + someUuid + ".tmp1765000000000000000", true},
        {ours + someUuid + "x", false},
        {ours + someUuid.substr(1), false},
        {ours + "0123abcd_4567-89ab-cdef-0123456789ab", false},
        {ours + "0123abcg-4567-89ab-cdef-0123456789ab", false},
        {"x" + ours + someUuid, false},
        {".upload-notes", false},
        {"..convert-" + someUuid + ".tmp", false},
        {"..convert-" + someUuid + ".tmp12a", false},
        {".report.docx.tmp1765000000000000000", false},
        {someUuid, false},
    };
    for (const auto& c : cases) EXPECT_EQ(vesk::files::TemporarySiblingName(c.name), c.want) << c.name;
}

TEST(TemporarySiblingPath, BesideTheTargetUnderAFreshName) {
    // The call only makes up a name, so the folder /d/sub need not exist.
    const std::string a = vesk::files::TemporarySiblingPath("/d/sub/report.docx");
    const std::string b = vesk::files::TemporarySiblingPath("/d/sub/report.docx");
    EXPECT_NE(a, b);
    for (const std::string& p : {a, b}) {
        // Stops the test on failure because the next line relies on it: "/d/sub/" is 7 characters
        // long, so substr(7) leaves the bare name.
        ASSERT_TRUE(p.starts_with("/d/sub/")) << p;
        EXPECT_TRUE(vesk::files::TemporarySiblingName(p.substr(7))) << p;
    }
    const std::string bare = vesk::files::TemporarySiblingPath("report.docx");
    EXPECT_TRUE(vesk::files::TemporarySiblingName(bare)) << bare;
}

TEST_F(FilesTest, ATemporarySiblingBecomesTheTargetOnlyWhenCommitted) {
    const auto siblings = [&] {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            n += vesk::files::TemporarySiblingName(e.path().filename().string()) ? 1 : 0;
        }
        return n;
    };
    const auto write = [](const vesk::files::TemporarySibling& t) { return ::write(t.fd(), "new", 3) == 3; };
    vtest::writeFile(dir / "target", "old");
    {
        // The block is the point of the test: leaving it without a commit runs the destructor,
        // which has to remove the sibling.
        vesk::files::TemporarySibling t;
        ASSERT_EQ(t.create(path("target"), 0666), 0);
        ASSERT_TRUE(write(t));
        // A TemporarySibling is always a named file, so it can be counted while it is being
        // written; the unnamed file that a TemporaryEntry may use would not show.
        EXPECT_EQ(siblings(), 1u);
        EXPECT_EQ(vtest::readFile(dir / "target"), "old");
    }
    EXPECT_EQ(siblings(), 0u);  // given up: gone, the target as it was
    EXPECT_EQ(vtest::readFile(dir / "target"), "old");

    {
        vesk::files::TemporarySibling t;
        ASSERT_EQ(t.create(path("target"), 0666), 0);
        ASSERT_TRUE(write(t));
        EXPECT_EQ(t.commit(false), EEXIST);
    }
    EXPECT_EQ(vtest::readFile(dir / "target"), "old");
    EXPECT_EQ(siblings(), 0u);

    for (const bool replace : {true, false}) {
        // A commit that doesn't replace needs the name free. Removing the target also drops the
        // "new" of the first round, so the second can't pass on old content.
        if (!replace) fs::remove(dir / "target");
        vesk::files::TemporarySibling t;
        ASSERT_EQ(t.create(path("target"), 0666), 0);
        ASSERT_TRUE(write(t));
        EXPECT_EQ(t.commit(replace), 0);
        EXPECT_EQ(vtest::readFile(dir / "target"), "new");
        // Checked while `t` is still alive: the commit itself must have used up the sibling, not
        // the destructor later.
        EXPECT_EQ(siblings(), 0u);
    }
    EXPECT_EQ(vesk::files::TemporarySibling().create(path("missing/target"), 0666), ENOENT);
}

// Only siblings a record names go, of processes that have ended, whatever
// their age; a file that merely carries such a name stays.
TEST_F(FilesTest, RemoveRecordedTemporariesTakesOnlyWhatAnEndedProcessRecorded) {
    namespace files = vesk::files;
    fs::create_directories(dir / "root/sub");
    fs::create_directories(dir / "root/frozen");
    const std::string base = path("records");
    // A perfectly valid sibling name, but no process has recorded it, so a sweep that went by
    // names alone would delete it.
    const std::string planted = std::string(files::TemporarySiblingPrefix) + someUuid;
    vtest::writeFile(dir / "root/sub" / planted, "a user's file");
    vtest::writeFile(dir / "root/sub" / (".upload-" + someUuid), "a user's too");

    // A process that records, leaves two siblings and dies without a word.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A failed gtest check in the child would not reach the parent, so each step is folded
        // into `ok` and handed over as the exit status.
        bool ok = !files::RecordTemporariesUnder(base);
        for (const char* target : {"root/sub/a.txt", "root/frozen/b.txt"}) {
            const std::string sibling = files::TemporarySiblingPath(path(target));
            // The descriptor closes at once and the file stays. TemporarySiblingPath has recorded
            // the name by then, so a crash at this point would still be swept.
            ok = ok && vesk::UniqueFd(::open(sibling.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
        }
        files::TemporarySibling named;  // made through the descriptor of its folder
        ok = ok && named.create(path("root/sub/c.txt"), 0600) == 0;
        // And a work folder with a half-made conversion in it.
        auto work = files::MakeWorkFolder("convert-");
        ok = ok && work.ok() && work.value.starts_with(base + "/") && !files::MkdirAll(work.value + "/out", 0700) &&
             vesk::UniqueFd(::open((work.value + "/out/doc.pdf").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    // Waiting does more than collect the result: the child has to be gone, and its lock with it,
    // before the sweep may touch what it recorded.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto left = [&] { return vtest::temporaryFiles(path("root")).size(); };
    // The two planted files and the child's three siblings, for a.txt, b.txt and c.txt. The work
    // folder lies under the records, not under root, so it isn't counted.
    ASSERT_EQ(left(), 5u);

    // This process records too: what it names is of a running process.
    ASSERT_FALSE(files::RecordTemporariesUnder(base));
    const std::string running = files::TemporarySiblingPath(path("root/sub/d.txt"));
    vtest::writeFile(running, "being written");
    auto working = files::MakeWorkFolder("convert-");
    ASSERT_TRUE(working.ok()) << working.err.text();
    vtest::writeFile(working.value + "/doc.odt", "being converted");

    const auto notFrozen = [](const std::string& p) { return p.find("/frozen/") == std::string::npos; };
    // Six files are there by now. The siblings of a.txt and c.txt go, the one of b.txt is refused
    // by the predicate, and 6 - 2 leaves the 4 checked below. What lay in the ended process's work
    // folder is not part of the returned count.
    EXPECT_EQ(files::RemoveRecordedTemporaries(base, notFrozen), 2u);
    EXPECT_EQ(vtest::readFile(dir / "root/sub" / planted), "a user's file");
    EXPECT_TRUE(fs::exists(dir / "root/sub" / (".upload-" + someUuid)));
    EXPECT_TRUE(fs::exists(running));
    EXPECT_EQ(left(), 4u);  // the two planted, the running one, the frozen one
    // Once the folder may be touched, a later sweep takes what was kept.
    EXPECT_EQ(files::RemoveRecordedTemporaries(base), 1u);
    EXPECT_EQ(left(), 3u);
    files::ForgetTemporarySibling(running);
    fs::remove(running);
    // One folder is left: this process's own, its work folder kept.
    EXPECT_EQ(std::distance(fs::directory_iterator(base), fs::directory_iterator()), 1);
    EXPECT_EQ(vtest::readFile(working.value + "/doc.odt"), "being converted");
    // The work folder of a running process is left alone by the sweep, so removing it is up to
    // whoever asked for it.
    EXPECT_FALSE(files::RemoveDirectory(working.value));
}

// An entry written through a held folder lands in that folder, whatever its
// path has become, and never through a link sitting under the entry's name.
TEST_F(FilesTest, ATemporaryEntryLandsInTheFolderItWasMadeIn) {
    namespace files = vesk::files;
    // Rebuilds all three folders, since a case may leave "box" as a link and "moved" behind.
    // remove_all takes a link as a link, so clearing "box" doesn't reach into "other".
    const auto fresh = [&] {
        fs::remove_all(dir / "box");
        fs::remove_all(dir / "moved");
        fs::remove_all(dir / "other");
        fs::create_directories(dir / "box");
        fs::create_directories(dir / "other");
        vtest::writeFile(dir / "other/target", "other");
    };
    // Each case changes the folder after the output is created and before it is committed.
    // `landed` is null where the commit must fail. In the last case the path "box" leads to
    // "other" by then, yet the file has to appear in "moved", which is the folder the descriptor
    // holds.
    const struct {
        const char* what;
        std::function<void()> meanwhile;  // between create and commit
        bool replace;
        int commit;
        const char* landed;  // where "new" is to be found afterwards
    } cases[] = {
        {"a free name", [] {}, false, 0, "box/target"},
        {"a file there", [&] { vtest::writeFile(dir / "box/target", "old"); }, true, 0, "box/target"},
        {"a file there, not replaced", [&] { vtest::writeFile(dir / "box/target", "old"); }, false, EEXIST, nullptr},
        {"a link there", [&] { fs::create_symlink(dir / "other/target", dir / "box/target"); }, true, 0, "box/target"},
        {"the folder swapped for a link",
         [&] {
             fs::rename(dir / "box", dir / "moved");
             fs::create_directory_symlink(dir / "other", dir / "box");
         },
         true, 0, "moved/target"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        {
            const vesk::UniqueFd folder(::open(path("box").c_str(), O_RDONLY | O_DIRECTORY));
            ASSERT_TRUE(folder);
            files::TemporaryEntry out;
            ASSERT_EQ(out.create(folder.get(), "target", 0666), 0);
            ASSERT_EQ(::write(out.fd(), "new", 3), 3);
            c.meanwhile();
            EXPECT_EQ(out.commit(c.replace), c.commit);
        }
        if (c.landed != nullptr) {
            EXPECT_EQ(vtest::readFile(dir / c.landed), "new");
        }
        // Needed beside the check above: readFile follows links, so a commit that wrote through
        // the link at box/target would show "new" there too. Only the untouched "other" tells the
        // two apart.
        EXPECT_EQ(vtest::readFile(dir / "other/target"), "other");
        EXPECT_TRUE(vtest::temporaryFiles(dir.path()).empty());
    }
    // Given up: nothing is left.
    fresh();
    {
        const vesk::UniqueFd folder(::open(path("box").c_str(), O_RDONLY | O_DIRECTORY));
        files::TemporaryEntry out;
        ASSERT_EQ(out.create(folder.get(), "target", 0666), 0);
    }
    // Neither the entry nor a temporary file may remain when the output is dropped without a
    // commit.
    EXPECT_TRUE(fs::is_empty(dir / "box"));
}

TEST_F(FilesTest, MkdirAllAtMakesWhatIsMissingAndEntersNoLink) {
    namespace files = vesk::files;
    fs::create_directories(dir / "root/a");
    fs::create_directories(dir / "outside");
    vtest::writeFile(dir / "root/file", "f");
    fs::create_directory_symlink(dir / "outside", dir / "root/link");
    const vesk::UniqueFd root(::open(path("root").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(root);

    // "a" is found, "a/b/c" adds two folders and "" opens the root again. "a/../x" would end up
    // inside the root, but ".." is refused wherever it leads, and so is ".".
    const struct {
        const char* relative;
        int err;  // 0 when the folder is made or found
    } cases[] = {
        {"a", 0}, {"a/b/c", 0}, {"", 0}, {"link/x", ENOTDIR}, {"file/x", ENOTDIR}, {"a/../x", EACCES}, {"./a", EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        // Reset for each case, so that the errno of the case before can't satisfy the check.
        errno = 0;
        const vesk::UniqueFd made = files::MkdirAllAt(root.get(), c.relative, 0755);
        EXPECT_EQ(static_cast<bool>(made), c.err == 0);
        if (c.err != 0) {
            EXPECT_EQ(errno, c.err);
        }
    }
    EXPECT_TRUE(fs::is_directory(dir / "root/a/b/c"));
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
    EXPECT_FALSE(fs::exists(dir / "root/x"));
    // A listing of a held folder can be read again from the same descriptor.
    const vesk::UniqueFd a = files::OpenFolderAt(root.get(), "a");
    ASSERT_TRUE(a);
    // Listing a folder moves the read position of its descriptor, so without a fresh start the
    // second round would come back empty.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(files::ReadNamesAt(a.get()).value, std::vector<std::string>{"b"});
    }
    // The link leads to a real folder, so it is refused for being a link and not for a missing
    // target.
    EXPECT_FALSE(files::OpenFolderAt(root.get(), "link"));
}

}  // namespace
