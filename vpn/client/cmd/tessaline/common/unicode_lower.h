// Lower-casing of UTF-8 text by the simple Unicode mappings, as Go's
// strings.ToLower does: bytes that are not UTF-8 become U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace tessaline {

char32_t lowerRune(char32_t cp);
std::string lowerUnicode(std::string_view s);

}  // namespace tessaline
