#pragma once
// The parsed command line of both programs.

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vesk {

struct CmdLine {
    std::string line;                         // not filled by NewCmdLine
    std::vector<std::string> tokens;          // the words of the command line, quotes removed
    std::map<std::string, std::string> Props; // option name (prefix included) -> value

    bool ExistsArg(const std::string& name) const { return Props.count(name) != 0; }

    // The value of an option, "" when absent.
    std::string Get(const std::string& name) const {
        auto it = Props.find(name);
        return it == Props.end() ? std::string() : it->second;
    }
};

// `args` is the process's argument list, program name first (skipped). Options
// start with the first character of `prefix`; an empty prefix gives tokens only.
CmdLine NewCmdLine(const std::vector<std::string>& args, const std::string& prefix);
CmdLine NewCmdLine(int argc, const char* const* argv, const std::string& prefix);

// Reads one line from `fd`'s current position, newline included, one byte per
// read so nothing is read ahead. Returns the line and its length; "" and 0 at
// the end of the file. A read error ends the line like the end of the file.
std::pair<std::string, size_t> ReadLine(int fd);

}  // namespace vesk
