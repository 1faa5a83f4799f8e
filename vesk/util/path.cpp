#include "vesk/util/path.h"

#include <sys/stat.h>

namespace vesk {

namespace {

long lastIndex(const std::string& s, char c) {
    auto pos = s.rfind(c);
    return pos == std::string::npos ? -1 : static_cast<long>(pos);
}

}  // namespace

Path NewPath(const std::string& path) {
    Path p;
    p.normalizedPath_ = path;
    if (!p.normalizedPath_.empty() && p.normalizedPath_.back() == '/') p.normalizedPath_.pop_back();
    p.posPath_ = lastIndex(p.normalizedPath_, '/');
    p.posExt_ = lastIndex(p.normalizedPath_, '.');
    if (p.posExt_ < p.posPath_) p.posExt_ = -1;  // a dot in a folder name is no extension
    struct stat st {};
    p.isDir_ = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return p;
}

std::string Path::Ext() const {
    if (posExt_ == -1) return "";
    return normalizedPath_.substr(static_cast<size_t>(posExt_) + 1);
}

std::string Path::FileName() const {
    if (posPath_ == -1) return normalizedPath_;
    return normalizedPath_.substr(static_cast<size_t>(posPath_) + 1);
}

std::string Path::FileNameOnly() const {
    size_t from = posPath_ == -1 ? 0 : static_cast<size_t>(posPath_) + 1;
    size_t to = posExt_ == -1 ? normalizedPath_.size() : static_cast<size_t>(posExt_);
    return normalizedPath_.substr(from, to - from);
}

std::string Path::ParentPath() const {
    if (posPath_ == -1) return "/";
    return normalizedPath_.substr(0, static_cast<size_t>(posPath_));
}

}  // namespace vesk
