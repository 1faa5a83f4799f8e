#include "watchdog/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vorn::watchdog::ParseRunnings;
using vorn::watchdog::SplitCommandLine;

TEST(SplitCommandLine, SplitsAtEverySingleBlank) {
    struct Case {
        std::string line;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"/opt/srv/vornserver -config /opt/srv", {"/opt/srv/vornserver", "-config", "/opt/srv"}},
        {"prog", {"prog"}},
        {"prog  arg", {"prog", "", "arg"}},
        {"prog arg ", {"prog", "arg", ""}},
        {"prog \"a b\"", {"prog", "\"a", "b\""}},
        {"prog\targ", {"prog\targ"}},
        {"", {""}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.words) << c.line;
}

TEST(ParseRunnings, PicksLinesWhoseProgramIsTheTarget) {
    const std::string header = "UID          PID    PPID  C STIME TTY          TIME CMD\n";
    struct Case {
        const char* name;
        std::string ps;
        std::vector<pid_t> pids;
    };
    const Case cases[] = {
        {"full path", header + "root      1201       1  0 09:14 ?        00:00:03 /opt/srv/vornserver -config /opt/srv\n",
         {1201}},
        {"bare name", "root 77 1 0 09:14 ? 00:00:00 vornserver\n", {77}},
        {"order of lines kept",
         "root 300 1 0 09:14 ? 00:00:00 vornserver\nroot 12 1 0 09:14 pts/1 00:00:00 /a/vornserver x\n",
         {300, 12}},
        {"grep's own line", "root 88 70 0 09:14 pts/0 00:00:00 grep vornserver\n", {}},
        {"shell script of another name", "root 89 1 0 09:14 ? 00:00:00 /bin/sh /opt/srv/vornserver.sh\n", {}},
        {"name is only a prefix", "root 90 1 0 09:14 ? 00:00:00 /opt/srv/vornserver2\n", {}},
        {"name in a folder, not the program", "root 91 1 0 09:14 ? 00:00:00 /vornserver/other\n", {}},
        {"seven fields", "root 92 1 0 09:14 ? /opt/srv/vornserver\n", {}},
        {"id not a number", "root x92 1 0 09:14 ? 00:00:00 vornserver\n", {}},
        {"id zero or negative", "root 0 1 0 09:14 ? 00:00:00 vornserver\nroot -1 1 0 09:14 ? 00:00:00 vornserver\n",
         {}},
        {"runs of white space and tabs", "  root \t 93  1 0 09:14  ?  00:00:00   vornserver  -x\r\n", {93}},
        {"no trailing newline", "root 94 1 0 09:14 ? 00:00:00 vornserver", {94}},
        {"empty output", "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseRunnings(c.ps, "vornserver"), c.pids) << c.name;
}

}  // namespace
