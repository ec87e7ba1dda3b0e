// Text helpers with Go's rules where the program's formats depend on them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Go's strings.TrimSpace: ASCII white space and the Unicode spaces (NEL,
// NBSP, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trimSpace(std::string_view s);
// The same as a string of its own, for a value that outlives its source.
std::string trimmed(std::string_view s);

// Go's unicode.IsSpace.
bool isSpaceRune(char32_t c);

// Case-insensitive comparison of ASCII letters only (Go's EqualFold for the
// keys and names that are ASCII by definition).
bool equalFoldASCII(std::string_view a, std::string_view b);

// The text with its ASCII letters lower-cased; every other byte kept.
std::string toLowerASCII(std::string_view s);

// Go's strings.Join.
std::string joinStrings(const std::vector<std::string>& parts, std::string_view sep);

// The value of a hexadecimal digit of either case, -1 for any other character.
int hexDigitValue(char c);

}  // namespace base
