#pragma once
// Stack texts for error reports.

#include <string>

namespace vesk {

// The calling task's stack, one demangled frame a line, the caller's own frame
// first. Function names need the executable to export its symbols.
std::string StackText();

}  // namespace vesk
