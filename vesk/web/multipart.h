#pragma once
// Collects a multipart body part by part into a request's fields and files.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vesk/web/web.h"

namespace vesk::web {

class MultipartSink {
public:
    // File parts go to temporary files in `folder` (empty: the body may hold
    // no file), at most `fileBytes` of them in all; field values stay in
    // memory, at most `valueBytes` in all.
    MultipartSink(Request& request, std::string folder, std::uint64_t fileBytes, std::uint64_t valueBytes);

    // A new part begins; false ends the parse as failed.
    bool begin(const std::string& name, const std::string& fileName, const std::string& contentType);
    // Content of the current part.
    bool content(std::string_view bytes);
    // The last part is complete: its field value, if any, joins the form.
    void finish();

    // The body was refused for its size, or for a file nobody takes; not for its form.
    bool tooLarge() const { return tooLarge_; }
    // A temporary file could not be made or written.
    const Error& failure() const { return failure_; }

private:
    void flushValue();

    Request& request_;
    std::string folder_;
    std::uint64_t filesLeft_;
    std::uint64_t valuesLeft_;
    bool tooLarge_ = false;
    Error failure_;
    std::string name_;
    std::string value_;
    bool inValue_ = false;
    std::shared_ptr<Upload> file_;
    bool skipping_ = false;
};

}  // namespace vesk::web
