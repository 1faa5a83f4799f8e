/*
 * Turns the return addresses that backtrace collects into text, one line a frame. StackText
 * collects and formats in one go, while StackFrames only stores the addresses when built and
 * leaves the costly symbol lookup to text(). Both end in framesText, which leaves out the
 * collecting function's own frame.
 */
#include "vesk/base/stack.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace vesk {

namespace {

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// "binary(mangled+0x1f) [0x...]" with the mangled name replaced by its
// demangled form where it has one.
std::string demangleFrame(const char* symbol) {
    std::string line = symbol;
    const size_t open = line.find('(');
    const size_t plus = line.find('+', open == std::string::npos ? 0 : open);
    // A frame without a name, such as "prog(+0x1f)", has its plus right after the bracket and
    // stays as it is.
    if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return line;
    const std::string mangled = line.substr(open + 1, plus - open - 1);
    int status = 0;
    // __cxa_demangle allocates with malloc, hence FreeDeleter. A plain C name gives a non-zero
    // status.
    std::unique_ptr<char, FreeDeleter> plain(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status));
    if (status != 0 || !plain) return line;
    return line.substr(0, open + 1) + plain.get() + line.substr(plus);
}

// The text of frames[skip..n).
std::string framesText(void* const* frames, int n, int skip) {
    if (n <= skip) return {};
    // One malloc'ed block holds the pointers and their strings, so only the array is freed; null
    // when memory is short.
    std::unique_ptr<char*, FreeDeleter> symbols(::backtrace_symbols(frames, n));
    std::string text;
    for (int i = skip; i < n; ++i) {
        text += symbols ? demangleFrame(symbols.get()[i]) : std::string("?");
        text += '\n';
    }
    return text;
}

}  // namespace

std::string StackText() {
    constexpr int kMaxFrames = 64;
    void* frames[kMaxFrames];
    return framesText(frames, ::backtrace(frames, kMaxFrames), 1);  // frame 0 is this function
}

// frames_ must stay declared before count_: its zeroing would otherwise wipe the addresses just
// collected.
StackFrames::StackFrames() : count_(::backtrace(frames_.data(), static_cast<int>(frames_.size()))) {}

std::string StackFrames::text() const { return framesText(frames_.data(), count_, 1); }

}  // namespace vesk
