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
    if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return line;
    const std::string mangled = line.substr(open + 1, plus - open - 1);
    int status = 0;
    std::unique_ptr<char, FreeDeleter> plain(abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status));
    if (status != 0 || !plain) return line;
    return line.substr(0, open + 1) + plain.get() + line.substr(plus);
}

}  // namespace

std::string StackText() {
    constexpr int kMaxFrames = 64;
    void* frames[kMaxFrames];
    const int n = ::backtrace(frames, kMaxFrames);
    std::unique_ptr<char*, FreeDeleter> symbols(::backtrace_symbols(frames, n));
    std::string text;
    for (int i = 1; i < n; ++i) {  // frame 0 is this function
        text += symbols ? demangleFrame(symbols.get()[i]) : std::string("?");
        text += '\n';
    }
    return text;
}

}  // namespace vesk
