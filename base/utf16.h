// UTF-8 <-> UTF-16 for the wide-character Windows calls.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Strict: malformed UTF-8 (bad or truncated sequences, overlong forms,
// encoded surrogates, values past U+10FFFF) fails with the byte offset, and
// so does an embedded NUL, which no Windows name can carry.
Result<std::u16string> toUtf16(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string fromUtf16(std::u16string_view s);

// One code point of s at pos: its length in bytes, or 0 when the bytes there
// are not valid UTF-8 (cp is then left alone).
size_t decodeUtf8(std::string_view s, size_t pos, char32_t& cp);
void appendUtf8(std::string& out, char32_t cp);

}  // namespace base
