/*
 * Checks the command line parser against a table of argument lists, and ReadLine against small
 * files in a temporary directory. The expected values also fix the less obvious behaviour, such as
 * what happens to repeated options, stray words and unclosed quotes.
 */
#include "vesk/cmdline/cmdline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/tempdir.h"

namespace {

using Props = std::map<std::string, std::string>;

TEST(CmdLine, ParsesOptionsAndValues) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> tokens;
        Props props;
    };
    // Rows worth knowing: blanks inside an unquoted value shrink to one, "x -a y" gives -a the
    // value "x y", a repeated option keeps its last value, and an unclosed quote runs to the end
    // of the line.
    const Case cases[] = {
        {{"prog"}, {}, {}},
        {{"prog", "-config", "/opt/conf"}, {"-config", "/opt/conf"}, {{"-config", "/opt/conf"}}},
        {{"prog", "-version"}, {"-version"}, {{"-version", ""}}},
        {{"prog", "-config", "/my   folder"}, {"-config", "/my", "folder"}, {{"-config", "/my folder"}}},
        {{"prog", "\"a b\""}, {"a b"}, {}},
        {{"prog", "-a", "-b", "x"}, {"-a", "-b", "x"}, {{"-a", ""}, {"-b", "x"}}},
        {{"prog", "x", "-a", "y"}, {"x", "-a", "y"}, {{"-a", "x y"}}},
        {{"prog", "-a", "x", "-a", "y"}, {"-a", "x", "-a", "y"}, {{"-a", "y"}}},
        {{"prog", "--help"}, {"--help"}, {{"--help", ""}}},
        {{"prog", "\"open", "end"}, {"open end"}, {}},
        {{"prog", ""}, {}, {}},
        {{"prog", "\t-x\t"}, {"-x"}, {{"-x", ""}}},
    };
    for (const Case& c : cases) {
        vesk::CmdLine cmd = vesk::NewCmdLine(c.args, "-");
        // The arguments are printed on failure because the rows have no names.
        EXPECT_EQ(cmd.tokens, c.tokens) << ::testing::PrintToString(c.args);
        EXPECT_EQ(cmd.Props, c.props) << ::testing::PrintToString(c.args);
    }
}

// The words are still split, but no word counts as an option.
TEST(CmdLine, EmptyPrefixGivesTokensOnly) {
    vesk::CmdLine cmd = vesk::NewCmdLine({"prog", "-a", "b"}, "");
    EXPECT_EQ(cmd.tokens, (std::vector<std::string>{"-a", "b"}));
    EXPECT_TRUE(cmd.Props.empty());
    EXPECT_FALSE(cmd.ExistsArg("-a"));
}

// Goes through the argc/argv overload; a missing option reads as "", so only ExistsArg tells it
// from one without a value.
TEST(CmdLine, ExistsArgAndGet) {
    const char* argv[] = {"prog", "-config", "/etc/vorn", "-version"};
    vesk::CmdLine cmd = vesk::NewCmdLine(4, argv, "-");
    EXPECT_TRUE(cmd.ExistsArg("-version"));
    EXPECT_FALSE(cmd.ExistsArg("-help"));
    EXPECT_EQ(cmd.Get("-config"), "/etc/vorn");
    EXPECT_EQ(cmd.Get("-missing"), "");
}

TEST(ReadLine, ReadsLineByLineWithoutReadingAhead) {
    vtest::TempDir dir;
    vtest::writeFile(dir / "f", "abc\nde");
    int fd = ::open((dir / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto [l1, n1] = vesk::ReadLine(fd);
    EXPECT_EQ(l1, "abc\n");
    EXPECT_EQ(n1, 4u);
    // The offset is exactly past the newline, which a buffered reader would have overshot.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 4);
    auto [l2, n2] = vesk::ReadLine(fd);
    // The last line has no newline and still counts as a line; only length 0 means the end.
    EXPECT_EQ(l2, "de");
    EXPECT_EQ(n2, 2u);
    auto [l3, n3] = vesk::ReadLine(fd);
    EXPECT_EQ(l3, "");
    EXPECT_EQ(n3, 0u);
    ::close(fd);
}

TEST(ReadLine, KeepsCarriageReturnAndStopsOnBadDescriptor) {
    vtest::TempDir dir;
    vtest::writeFile(dir / "f", "x\r\n");
    int fd = ::open((dir / "f").c_str(), O_RDONLY);
    EXPECT_EQ(vesk::ReadLine(fd).first, "x\r\n");
    ::close(fd);
    // read fails with an error other than EINTR here, so the loop must end instead of retrying.
    EXPECT_EQ(vesk::ReadLine(-1).second, 0u);
}

}  // namespace
