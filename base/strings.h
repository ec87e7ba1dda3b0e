// Text helpers with Go's rules where the program's formats depend on them.
#pragma once

#include <string_view>

namespace base {

// Go's strings.TrimSpace: ASCII white space and the Unicode spaces (NEL,
// NBSP, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trimSpace(std::string_view s);

}  // namespace base
