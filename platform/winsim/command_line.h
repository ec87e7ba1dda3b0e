// The Windows rules for splitting a command line into arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace winsim {

// Quotes group blanks; 2n backslashes before a quote give n and the quote
// acts, 2n+1 give n and a literal quote; "" inside quotes is a literal quote;
// other backslashes are literal. With programFirst the first argument follows
// the program-name rule (quotes only, no escapes), as CommandLineToArgvW does.
std::vector<std::u16string> splitCommandLine(std::u16string_view line, bool programFirst);

}  // namespace winsim
