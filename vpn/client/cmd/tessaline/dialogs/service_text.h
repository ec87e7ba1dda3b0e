// What the account service says, as the windows show it: one plain line of
// bounded length. Answers may carry kilobytes of text, line breaks, control
// and direction-override characters; none of that may stretch a dialog or
// change what the surrounding words appear to say.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaline {

// Code points, the ellipsis included.
constexpr size_t kServiceTextLimit = 200;

// Line breaks, tabs and other white-space controls become one space; other
// control, bidirectional and zero-width format characters are dropped; bytes
// that are not UTF-8 become U+FFFD; runs of spaces shrink to one; the result
// is trimmed and, when longer than limit, cut and ended with "…".
std::string serviceTextLine(std::string_view text, size_t limit = kServiceTextLimit);

// Code points of UTF-8 text, each byte that starts no valid sequence counted once.
size_t codePointCount(std::string_view text);

}  // namespace tessaline
