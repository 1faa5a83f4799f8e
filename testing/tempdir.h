#pragma once
// A fresh temporary folder, removed with everything in it at the end of scope.

#include <filesystem>
#include <string>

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

}  // namespace vtest
