#pragma once
// A path taken apart into folder, name and extension.

#include <string>

namespace vesk {

class Path {
public:
    const std::string& normalized() const { return normalizedPath_; }
    bool IsDir() const { return isDir_; }

    std::string Ext() const;           // after the last "." of the name, "" without one
    std::string FileName() const;      // after the last "/"
    std::string FileNameOnly() const;  // the name without its extension and dot
    std::string ParentPath() const;    // before the last "/", "/" without one

private:
    friend Path NewPath(const std::string& path);

    std::string normalizedPath_;
    long posPath_ = -1;
    long posExt_ = -1;
    bool isDir_ = false;
};

Path NewPath(const std::string& path);

}  // namespace vesk
