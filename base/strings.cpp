#include "base/strings.h"

#include "base/utf16.h"

namespace base {

bool isSpaceRune(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string joinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

// Length of the white-space rune at the start of s, 0 when there is none.
size_t spaceAt(std::string_view s, size_t pos) {
  char32_t c = 0;
  size_t n = decodeUtf8(s, pos, c);
  return (n && isSpaceRune(c)) ? n : 0;
}

// Start of the last rune of s[0, end): UTF-8 continuation bytes are skipped back.
size_t lastRuneStart(std::string_view s, size_t end) {
  size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = spaceAt(s, begin);
    if (!n) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = lastRuneStart(s, end);
    if (start < begin) break;
    size_t n = spaceAt(s, start);
    if (!n || start + n != end) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string trimmed(std::string_view s) {
  return std::string(trimSpace(s));
}

}  // namespace base
