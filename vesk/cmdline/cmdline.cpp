/*
 * Joins the arguments into one line, cuts it again at spaces outside double quotes, and groups the
 * words into options with their values. Argument boundaries are therefore lost: an argument
 * holding a space is split unless quote characters reach the program. ReadLine is independent of
 * this and reads a descriptor byte by byte.
 */
#include "vesk/cmdline/cmdline.h"

#include <unistd.h>

#include <cerrno>

#include "vesk/util/strutils.h"

namespace vesk {

namespace {

std::vector<std::string> tokenize(const std::string& line) {
    std::vector<std::string> tokens;
    std::string current;
    bool quoted = false;
    auto finish = [&] {
        std::string_view t = strutils::TrimSpace(current);
        // Repeated spaces yield empty words, which are dropped here, so NewCmdLine may call
        // front() on each token.
        if (!t.empty()) tokens.emplace_back(t);
        current.clear();
    };
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ' ' && !quoted) {
            finish();
        } else {
            current.push_back(c);
        }
    }
    finish();
    return tokens;
}

}  // namespace

CmdLine NewCmdLine(const std::vector<std::string>& args, const std::string& prefix) {
    CmdLine cmd;
    std::string line;
    for (size_t i = 1; i < args.size(); ++i) {
        line += ' ';
        line += args[i];
    }
    if (line.size() > 1) line.erase(0, 1);
    cmd.tokens = tokenize(line);
    if (prefix.empty()) return cmd;

    std::string name;
    bool haveName = false;
    std::string value;
    for (const std::string& token : cmd.tokens) {
        // Only the first character of the prefix counts, so with "-" a value such as "-5" starts
        // an option of its own.
        if (token.front() == prefix.front()) {
            if (haveName) {
                // An option is stored when the next one begins; a repeated name overwrites the
                // earlier value.
                cmd.Props[name] = value;
                value.clear();
            }
            name = token;
            haveName = true;
        } else {
            // Words before the first option are kept: they begin its value.
            if (!value.empty()) value += ' ';
            value += token;
        }
    }
    // The last option has no successor to store it.
    if (haveName) cmd.Props[name] = value;
    return cmd;
}

CmdLine NewCmdLine(int argc, const char* const* argv, const std::string& prefix) {
    return NewCmdLine(std::vector<std::string>(argv, argv + argc), prefix);
}

std::pair<std::string, size_t> ReadLine(int fd) {
    std::string line;
    char c;
    for (;;) {
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) break;
        line.push_back(c);
        if (c == '\n') break;
    }
    return {line, line.size()};
}

}  // namespace vesk
