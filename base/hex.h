// Hexadecimal text of bytes, and SHA-256 digests in that text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// The digits of base sixteen, indexed by value; the one table every encoder
// here reads, so lower- and upper-case output cannot drift apart.
inline constexpr char kHexDigitsLower[] = "0123456789abcdef";
inline constexpr char kHexDigitsUpper[] = "0123456789ABCDEF";

// Two lower-case digits a byte.
std::string hexEncode(std::span<const uint8_t> bytes);
std::string hexEncode(std::string_view bytes);

// The bytes of an even number of digits of either case; an error otherwise.
Result<std::vector<uint8_t>> hexDecode(std::string_view text);

// SHA-256 of the data as 64 lower-case digits.
std::string sha256Hex(std::span<const uint8_t> data);
std::string sha256Hex(std::string_view data);

// 64 digits of either case, once the text's surrounding blanks are trimmed:
// a SHA-256 digest as a peer's pin may be written.
bool isSHA256Hex(std::string_view text);

}  // namespace base
