// Windows path rules on UTF-8 byte strings: both separators accepted,
// '\\' written, drive letters and UNC volumes, names compared without case.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace base::winpath {

// Lexical clean as Go's filepath.Clean does on Windows: one separator each,
// "." and ".." resolved, '/' turned into '\\', the volume kept.
std::string clean(std::string_view p);
// "C:\\x" and "\\\\server\\share\\x" are absolute; "C:x" and "\\x" are not.
bool isAbs(std::string_view p);
// "C:", "\\\\server\\share" (with '\\' separators), or empty.
std::string volumeName(std::string_view p);
std::string base(std::string_view p);
std::string dir(std::string_view p);
std::string ext(std::string_view p);
// Joins non-empty parts with '\\' and cleans the result; empty when all are empty.
std::string join(std::initializer_list<std::string_view> parts);
// Case-insensitive, with simple case folding for ASCII, Latin-1, Latin
// Extended-A, Greek and Cyrillic letters. Bytes that are not UTF-8 compare exactly.
bool equalFold(std::string_view a, std::string_view b);
std::string toLower(std::string_view s);
bool hasPrefixFold(std::string_view p, std::string_view prefix);

}  // namespace base::winpath
