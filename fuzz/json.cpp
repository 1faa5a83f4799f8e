// Fuzz target: the JSON reader and the one writer of JSON that leaves the
// process. Whatever the reader accepts, the writer writes in its fixed form
// (valid UTF-8, no raw `<` `>` `&`, one newline at the end), and that form
// reads back as the same value. Written again it is the same bytes, once the
// one form a number may change by is taken: a negative zero written as "-0"
// reads back as the whole number 0.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "vesk/base/utf8.h"
#include "vesk/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = vesk::json::Decode(text);
    if (!value.ok()) return 0;
    auto written = vesk::json::Encode(value.value);
    FUZZ_CHECK(written.ok());
    const std::string& out = written.value;
    FUZZ_CHECK(!out.empty() && out.back() == '\n');
    FUZZ_CHECK(out.find_first_of("<>&") == std::string::npos);
    FUZZ_CHECK(vesk::utf8::valid(out));
    auto again = vesk::json::Decode(out);
    FUZZ_CHECK(again.ok() && again.value == value.value);
    auto rewritten = vesk::json::Encode(again.value);
    FUZZ_CHECK(rewritten.ok());
    auto third = vesk::json::Decode(rewritten.value);
    FUZZ_CHECK(third.ok());
    auto settled = vesk::json::Encode(third.value);
    FUZZ_CHECK(settled.ok() && settled.value == rewritten.value);
    return 0;
}
