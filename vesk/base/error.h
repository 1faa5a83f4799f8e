#pragma once
// Error values of the library: a failure carries one fixed English text; the
// empty value means success.

#include <string>
#include <utility>

namespace vesk {

class Error {
public:
    Error() = default;
    explicit Error(std::string text) : text_(std::move(text)), failed_(true) {}

    explicit operator bool() const { return failed_; }
    const std::string& text() const { return text_; }

    friend bool operator==(const Error& a, const Error& b) {
        return a.failed_ == b.failed_ && a.text_ == b.text_;
    }

private:
    std::string text_;
    bool failed_ = false;
};

// The error value other packages build and read by its field: the text is `Cause`.
struct ErrorString {
    std::string Cause;
    const std::string& text() const { return Cause; }
    operator Error() const { return Error(Cause); }  // NOLINT: converts like the plain error
};

// A value with the error that may stand in its place.
template <class T>
struct Result {
    T value{};
    Error err;

    bool ok() const { return !err; }
};

inline Error fail(std::string text) { return Error(std::move(text)); }

}  // namespace vesk
