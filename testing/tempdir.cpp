/*
 * Gives tests a folder that removes itself, whole-file reading and writing, and ways to spot
 * temporary files that already hold data. Named temporary files are found by walking a folder,
 * unnamed ones through the open descriptors of a given process.
 */
#include "testing/tempdir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "vesk/files/files.h"

namespace vtest {

TempDir::TempDir() {
    // mkdtemp replaces the six X in the string itself, so tmpl holds the real folder name after
    // the call.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Restore permissions a test may have taken away, so removal succeeds.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Links are left out because permissions would follow them, possibly to a folder outside
        // the tree. Access is added before increment descends, so a folder left with mode 000 can
        // still be entered.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
    std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::filesystem::path& file, const std::string& content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

// A file that cannot be opened reads as an empty string, just like an empty file; readFileIfThere
// tells the two apart.
std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::optional<std::string> readFileIfThere(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::filesystem::path> temporaryFiles(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    // Files come and go while a server writes: what vanishes is passed over.
    for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (vesk::files::TemporarySiblingName(it->path().filename().string())) found.push_back(it->path());
    }
    return found;
}

bool temporaryFileWritten(const std::filesystem::path& dir) {
    for (const std::filesystem::path& p : temporaryFiles(dir)) {
        std::error_code ec;
        // On failure file_size returns the largest value, which is above 0, so ec has to be
        // checked too.
        if (std::filesystem::file_size(p, ec) > 0 && !ec) return true;
    }
    return false;
}

bool unnamedFileWritten(int pid, const std::filesystem::path& dir) {
    // The kernel names an unnamed file "<folder>/#<inode> (deleted)".
    const std::string prefix = dir.string() + "/#";
    std::error_code ec;
    const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
    for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
        // An error code of its own, so a descriptor closed during the walk is passed over without
        // ending the loop.
        std::error_code linkEc;
        const std::string target = std::filesystem::read_symlink(it->path(), linkEc).string();
        if (linkEc || !target.starts_with(prefix) || !target.ends_with(" (deleted)")) continue;
        std::error_code sizeEc;
        // The size is taken through the descriptor's link, since the target text is not a path
        // that can be opened.
        if (std::filesystem::file_size(it->path(), sizeEc) > 0 && !sizeEc) return true;
    }
    return false;
}

}  // namespace vtest
