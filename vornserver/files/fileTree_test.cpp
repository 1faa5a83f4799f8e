/*
 * Checks the name search against real files, folders and a link in a temporary folder, then with a
 * bare name resolved from the current directory, and last with an empty path.
 */
#include "vornserver/files/fileTree.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/tempdir.h"

namespace vorn {
namespace {

TEST(FileName4Conflict, FirstFreeName) {
    vtest::TempDir dir;
    const std::string d = dir.str();
    // "a(1).txt" is there beside "a.txt" so that the search has to go past n = 1 and end at
    // "a(2).txt".
    for (const char* name : {"a.txt", "a(1).txt", "archive.tar.gz", ".profile", "x.", "noext"}) {
        vtest::writeFile(dir / name, "");
    }
    // The dot in "x.y" sits in the folder's name, so "z" must count as having no extension.
    std::filesystem::create_directories(dir / "x.y" / "z");
    std::filesystem::create_directories(dir / "folder");
    ASSERT_EQ(::symlink("/nonexistent/target", (dir / "dangling").c_str()), 0);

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
        auto [path, err] = fileName4Conflict(c.given);
        EXPECT_FALSE(err) << c.given;
        EXPECT_EQ(path, c.want) << c.given;
    }
}

TEST(FileName4Conflict, BareNameStaysInItsFolder) {
    vtest::TempDir dir;
    vtest::writeFile(dir / "r.log", "");
    const auto cwd = std::filesystem::current_path();
    // A bare name is looked up in the current directory, which is process-wide, so it is put back
    // before the expectations run.
    std::filesystem::current_path(dir.path());
    auto [path, err] = fileName4Conflict("r.log");
    std::filesystem::current_path(cwd);
    EXPECT_FALSE(err);
    EXPECT_EQ(path, "r(1).log");
}

TEST(FileName4Conflict, EmptyPathIsTheOnlyFailure) {
    auto [path, err] = fileName4Conflict("");
    EXPECT_EQ(path, "");
    EXPECT_EQ(err.text(), "The testPath value is empty");
}

}  // namespace
}  // namespace vorn
