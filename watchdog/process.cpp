#include "watchdog/process.h"

#include <charconv>
#include <climits>

#include "vesk/util/strutils.h"

namespace vorn::watchdog {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n'; }

// The fields of a line at runs of white space.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isSpace(line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !isSpace(line[i])) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

bool parsePid(std::string_view text, pid_t& pid) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    long long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return false;
    // 0 and negative ids would make the kill signal hit whole process groups.
    if (v <= 0 || v > INT_MAX) return false;
    pid = static_cast<pid_t>(v);
    return true;
}

std::string_view baseName(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view statement) {
    return vesk::strutils::Split(statement, " ");
}

std::vector<pid_t> ParseRunnings(std::string_view psOutput, std::string_view target) {
    std::vector<pid_t> pids;
    for (const auto& line : vesk::strutils::Split(psOutput, "\n")) {
        auto f = fields(line);
        if (f.size() < 8) continue;
        pid_t pid = 0;
        if (baseName(f[7]) == target && parsePid(f[1], pid)) pids.push_back(pid);
    }
    return pids;
}

}  // namespace vorn::watchdog
