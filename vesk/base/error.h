#pragma once
// Error values of the library: a failure carries one fixed English text and a
// kind; the empty value means success. Callers that must tell a special result
// (no row, end of file, nothing there) from a failure ask the kind, never the
// text.

#include <string>
#include <utility>

namespace vesk {

enum class ErrKind {
    Other,      // a failure
    NoRows,     // a single-row query found no row
    EndOfFile,  // nothing more to read
    NotFound,   // the thing asked for does not exist
    BadValue,   // the database refused a statement for a value it carries (SQLSTATE 22xxx, 23xxx)
};

class Error {
public:
    Error() = default;
    explicit Error(std::string text) : text_(std::move(text)), failed_(true) {}
    Error(ErrKind kind, std::string text) : text_(std::move(text)), kind_(kind), failed_(true) {}

    explicit operator bool() const { return failed_; }
    const std::string& text() const { return text_; }
    ErrKind kind() const { return kind_; }

    // True for a failure of that kind; never true for success.
    bool Is(ErrKind kind) const { return failed_ && kind_ == kind; }

    friend bool operator==(const Error& a, const Error& b) {
        return a.failed_ == b.failed_ && a.kind_ == b.kind_ && a.text_ == b.text_;
    }

private:
    std::string text_;
    ErrKind kind_ = ErrKind::Other;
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
inline Error fail(ErrKind kind, std::string text) { return Error(kind, std::move(text)); }

}  // namespace vesk
