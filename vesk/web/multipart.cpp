/*
 * Sorts the parts of a multipart body into form values kept in memory and files kept on disk. The
 * sink's begin decides what the current part is, content adds bytes to it, and a field value
 * reaches the form when the next begin or the closing finish flushes it, so finish has to follow
 * the last part. Two byte allowances shrink as content arrives, one shared by the files and one by
 * the values. An upload must be opened before it is written or read back.
 */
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

// An anonymous file in `folder`: gone from the disk as soon as it is closed.
int anonymousTempFile(const std::string& folder) {
    // Kernels and filesystems without O_TMPFILE answer with one of the three errors tested below,
    // and a named file is tried instead. Another error, such as ENOENT for a missing folder, goes
    // straight back with errno still set for systemError.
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

Error Upload::Open(const std::string& folder) {
    fd_.reset(anonymousTempFile(folder));
    if (!fd_) return systemError("create upload file");
    return {};
}

Error Upload::Append(std::string_view bytes) {
    if (!fd_) return fail("write upload: no file");
    size_ += bytes.size();
    return writeUpload(fd_.get(), bytes);
}

Result<std::string> Upload::ReadAll() const {
    if (!fd_) return {{}, fail("read upload: no file")};
    std::string out(size_, '\0');
    const Result<std::size_t> got = io::PreadFull(fd_.get(), out.data(), out.size(), 0);
    if (got.err) return {out.substr(0, got.value), fail(fmt::sprintf("read upload: %s", got.err.text()))};
    // The file ended before the number of bytes Append counted. What was read is returned along
    // with the error.
    if (got.value != out.size()) return {out.substr(0, got.value), fail("read upload: unexpected end of file")};
    return {std::move(out), {}};
}

MultipartSink::MultipartSink(Request& request, std::string folder, std::uint64_t fileBytes, std::uint64_t valueBytes)
    : request_(request), folder_(std::move(folder)), filesLeft_(fileBytes), valuesLeft_(valueBytes) {}

bool MultipartSink::begin(const std::string& name, const std::string& fileName, const std::string& contentType) {
    // Stores the previous part's value while name_ still holds that part's name; later it would be
    // filed under the new one.
    flushValue();
    file_.reset();
    // A part without a name is passed over but does not end the parse, and its content uses up no
    // allowance.
    skipping_ = name.empty();
    if (skipping_) return true;
    if (fileName.empty()) {
        name_ = name;
        inValue_ = true;
        return true;
    }
    if (folder_.empty()) {
        tooLarge_ = true;
        return false;
    }
    file_ = std::make_shared<Upload>(fileName, contentType);
    if ((failure_ = file_->Open(folder_))) return false;
    request_.Files.emplace(name, file_);
    return true;
}

bool MultipartSink::content(std::string_view bytes) {
    if (skipping_) return true;
    if (inValue_) {
        // Compared before subtracting, since the allowance is unsigned and would wrap. With 10
        // left, 10 bytes pass and leave 0; one more is refused.
        if (bytes.size() > valuesLeft_) {
            tooLarge_ = true;
            return false;
        }
        valuesLeft_ -= bytes.size();
        value_.append(bytes);
        return true;
    }
    if (!file_) return true;
    if (bytes.size() > filesLeft_) {
        tooLarge_ = true;
        return false;
    }
    filesLeft_ -= bytes.size();
    failure_ = file_->Append(bytes);
    return !failure_;
}

void MultipartSink::finish() { flushValue(); }

// Does nothing unless a field is open, so a flush after a file part adds no value. A field that
// had no content still joins the form, as an empty string.
void MultipartSink::flushValue() {
    if (!inValue_) return;
    request_.Form[name_].push_back(std::move(value_));
    value_.clear();
    inValue_ = false;
}

}  // namespace vesk::web
