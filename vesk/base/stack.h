#pragma once
// Stack texts for error reports.

#include <array>
#include <string>

namespace vesk {

// The calling task's stack, one demangled frame a line, the caller's own frame
// first. Function names need the executable to export its symbols.
std::string StackText();

// The frames of the calling task at construction, taken cheaply; their text
// (as StackText gives it, from the constructor's caller on) is made only when
// asked. A raised failure carries one, so its report shows where it was raised.
class StackFrames {
public:
    StackFrames();
    std::string text() const;

private:
    std::array<void*, 64> frames_{};
    int count_ = 0;
};

}  // namespace vesk
