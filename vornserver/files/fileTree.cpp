/*
 * Finds a free name by probing the disk, first with the given path and then with numbered variants
 * of it; nothing is created, so the answer holds only for the moment of the probe.
 */
#include "vornserver/files/fileTree.h"

#include <sys/stat.h>

#include <fmt/printf.h>

namespace vorn {

namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

vesk::Result<std::string> fileName4Conflict(const std::string& testPath) {
    if (testPath.empty()) return {"", vesk::fail("The testPath value is empty")};

    std::string whole = testPath;
    if (whole.size() > 1 && whole.ends_with('/')) whole.pop_back();
    const size_t slash = whole.rfind('/');
    // A bare name stays a bare name: its numbered forms belong in the same folder.
    const std::string prefix = slash == std::string::npos ? "" : whole.substr(0, slash) + "/";
    const std::string fileName = slash == std::string::npos ? whole : whole.substr(slash + 1);
    std::string name = fileName;
    std::string ext;
    // "archive.tar.gz" splits into "archive.tar" and ".gz"; ".profile" leaves the name empty,
    // which gives "(1).profile".
    if (const size_t dot = fileName.rfind('.'); dot != std::string::npos) {
        name = fileName.substr(0, dot);
        if (dot + 1 < fileName.size()) ext = fileName.substr(dot);
    }

    // A free path is returned as given, its trailing "/" included; only the numbered names lose
    // it.
    if (!exists(whole)) return {testPath, {}};
    for (long n = 1;; ++n) {
        std::string candidate = fmt::format("{}{}({}){}", prefix, name, n, ext);
        if (!exists(candidate)) return {candidate, {}};
    }
}

}  // namespace vorn
