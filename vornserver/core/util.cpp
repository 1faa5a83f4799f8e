#include "vornserver/core/util.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "vesk/base/utf8.h"
#include "vesk/crypto/hash.h"
#include "vesk/util/path.h"

namespace vorn {

uint32_t stringHash(std::string_view text) { return vesk::StringHash(text); }

std::string lowerText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    vesk::utf8::forEach(text, [&](char32_t c) {
        vesk::utf8::append(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
    });
    return out;
}

namespace {

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// The names in `dir` (without "." and ".."), sorted by bytes; false when the
// folder cannot be read.
bool readNames(const std::string& dir, std::vector<std::string>& names) {
    std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
    if (!d) return false;
    while (dirent* e = ::readdir(d.get())) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    std::sort(names.begin(), names.end());
    return true;
}

}  // namespace

std::string caseSensitivePath(const std::string& path) {
    struct stat st {};
    if (!path.empty() && ::stat(path.c_str(), &st) == 0) return path;

    const size_t slash = path.rfind('/');
    // A path without a folder part, or one right under "/" with nothing before
    // the slash, has no folder to look in.
    if (slash == std::string::npos || slash == 0) return path;

    const std::string dir = path.substr(0, slash);
    std::vector<std::string> names;
    if (!readNames(dir, names)) return path;

    const std::string wanted = lowerText(std::string_view(path).substr(slash + 1));
    for (const std::string& name : names) {
        if (lowerText(name) == wanted) return vesk::JoinPath(dir, name);
    }
    return path;
}

}  // namespace vorn
