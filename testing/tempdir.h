#pragma once
// A fresh temporary folder, removed with everything in it at the end of scope.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vtest {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes `content` to `file`, creating or truncating it.
void writeFile(const std::filesystem::path& file, const std::string& content);

// The whole content of `file` ("" when it cannot be read).
std::string readFile(const std::filesystem::path& file);

// The whole content of `file`, or nothing when it cannot be opened (is not there).
std::optional<std::string> readFileIfThere(const std::filesystem::path& file);

// The server's temporary files (vesk::files::TemporarySiblingName) below `dir`.
std::vector<std::filesystem::path> temporaryFiles(const std::filesystem::path& dir);

// Whether one of them holds content yet: a write under way (or cut short).
bool temporaryFileWritten(const std::filesystem::path& dir);

// Whether process `pid` holds an unnamed file (O_TMPFILE) of the folder `dir`
// open with content in it: a write under way that no listing shows.
bool unnamedFileWritten(int pid, const std::filesystem::path& dir);

}  // namespace vtest
