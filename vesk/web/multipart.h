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
    MultipartSink(Request& request, std::int64_t memoryLimit);

    // A new part begins; false ends the parse as failed.
    bool begin(const std::string& name, const std::string& fileName, const std::string& contentType);
    // Content of the current part.
    bool content(std::string_view bytes);
    // The last part is complete: its field value, if any, joins the form.
    void finish();

private:
    void flushValue();

    Request& request_;
    std::int64_t memoryLeft_;  // file content held in memory
    std::int64_t valuesLeft_;  // field values, always in memory
    std::string name_;
    std::string value_;
    bool inValue_ = false;
    std::shared_ptr<Upload> file_;
    bool skipping_ = false;
};

}  // namespace vesk::web
