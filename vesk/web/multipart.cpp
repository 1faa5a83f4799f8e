#include "vesk/web/multipart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/printf.h>

#include "vesk/base/io.h"

namespace vesk::web {

namespace {

Error systemError(const char* what) { return fail(fmt::sprintf("%s: %s", what, io::ErrnoText(errno))); }

Error writeUpload(int fd, std::string_view bytes) {
    if (Error err = io::WriteAll(fd, bytes)) return fail(fmt::sprintf("write upload: %s", err.text()));
    return {};
}

// An anonymous file in the temporary folder: gone from the disk as soon as
// it is closed.
int anonymousTempFile() {
    const char* dir = std::getenv("TMPDIR");
    std::string folder = dir && *dir ? dir : "/tmp";
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    std::string pattern = folder + "/multipart-XXXXXX";
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(pattern.c_str());
    return fd;
}

}  // namespace

Upload::Upload(std::string fileName, std::string contentType)
    : fileName_(std::move(fileName)), contentType_(std::move(contentType)) {}

Error Upload::spill() {
    fd_.reset(anonymousTempFile());
    if (!fd_) return systemError("create upload file");
    Error err = writeUpload(fd_.get(), memory_);
    std::string().swap(memory_);
    return err;
}

Error Upload::Append(std::string_view bytes, std::int64_t& memoryLeft) {
    size_ += bytes.size();
    if (!fd_) {
        memoryLeft -= static_cast<std::int64_t>(bytes.size());
        if (memoryLeft >= 0) {
            memory_.append(bytes);
            return {};
        }
        memoryLeft += static_cast<std::int64_t>(memory_.size() + bytes.size());
        if (Error err = spill()) return err;
    }
    return writeUpload(fd_.get(), bytes);
}

Result<std::string> Upload::ReadAll() const {
    if (!fd_) return {memory_, {}};
    std::string out(size_, '\0');
    const Result<std::size_t> got = io::PreadFull(fd_.get(), out.data(), out.size(), 0);
    if (got.err) return {out.substr(0, got.value), fail(fmt::sprintf("read upload: %s", got.err.text()))};
    if (got.value != out.size()) return {out.substr(0, got.value), fail("read upload: unexpected end of file")};
    return {std::move(out), {}};
}

// Field values get ten more MiB besides the file memory before a body counts
// as too large.
MultipartSink::MultipartSink(Request& request, std::int64_t memoryLimit)
    : request_(request), memoryLeft_(memoryLimit), valuesLeft_(memoryLimit + (10 << 20)) {}

bool MultipartSink::begin(const std::string& name, const std::string& fileName, const std::string& contentType) {
    flushValue();
    file_.reset();
    skipping_ = name.empty();
    if (skipping_) return true;
    if (fileName.empty()) {
        name_ = name;
        inValue_ = true;
        return true;
    }
    file_ = std::make_shared<Upload>(fileName, contentType);
    request_.Files.emplace(name, file_);
    return true;
}

bool MultipartSink::content(std::string_view bytes) {
    if (skipping_) return true;
    if (inValue_) {
        valuesLeft_ -= static_cast<std::int64_t>(bytes.size());
        if (valuesLeft_ < 0) return false;
        value_.append(bytes);
        return true;
    }
    if (!file_) return true;
    return !file_->Append(bytes, memoryLeft_);
}

void MultipartSink::finish() { flushValue(); }

void MultipartSink::flushValue() {
    if (!inValue_) return;
    request_.Form[name_].push_back(std::move(value_));
    value_.clear();
    inValue_ = false;
}

}  // namespace vesk::web
