// The calling thread's stack, for crash reports.
#pragma once

#include <string>

namespace win {

// One frame per line, innermost first, names demangled where the binary
// exports them (module and offset otherwise); this function's own frame left out.
std::string currentThreadStackTrace();

}  // namespace win
