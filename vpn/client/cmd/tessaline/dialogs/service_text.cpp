/*
 * Turns text from the service into one clean line of limited length. cleanRunes decodes the bytes
 * and sorts each code point with kindOf into kept, turned into a space, or dropped;
 * serviceTextLine encodes the rest again, trims it and cuts it. Lengths are counted in code
 * points, so a cut never splits a character's bytes.
 */
#include "vpn/client/cmd/tessaline/dialogs/service_text.h"

#include <vector>

#include "base/strings.h"
#include "base/utf16.h"

namespace tessaline {
namespace {

enum class runeKind { keep, space, drop };

runeKind kindOf(char32_t c) {
  // Must precede the range tests below: tab, line feed and 0x85 lie inside the control ranges and
  // would be dropped, joining the words around them.
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:    // next line
    case 0x2028:  // line separator
    case 0x2029:  // paragraph separator
      return runeKind::space;
    case 0x061C:  // Arabic letter mark
    case 0x200B:  // zero-width space
    case 0x200E:  // left-to-right mark
    case 0x200F:  // right-to-left mark
    case 0x2060:  // word joiner
    case 0xFEFF:  // byte order mark
      return runeKind::drop;
    default:
      break;
  }
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return runeKind::drop;
  if (c >= 0x202A && c <= 0x202E) return runeKind::drop;  // embeddings and overrides
  if (c >= 0x2066 && c <= 0x2069) return runeKind::drop;  // isolates
  return runeKind::keep;
}

// The text's code points with controls replaced or dropped and spaces merged.
std::vector<char32_t> cleanRunes(std::string_view text) {
  std::vector<char32_t> out;
  for (size_t pos = 0; pos < text.size();) {
    char32_t cp = 0;
    size_t n = base::decodeUtf8(text, pos, cp);
    // Stepping one byte past an invalid one keeps the loop moving and lets the next valid sequence
    // be read.
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    pos += n;
    switch (kindOf(cp)) {
      case runeKind::drop:
        continue;
      case runeKind::space:
        cp = ' ';
        break;
      case runeKind::keep:
        break;
    }
    // Compares with the last code point kept, so spaces around a dropped character merge too:
    // "a\r\n b" becomes "a b".
    if (cp == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(cp);
  }
  return out;
}

}  // namespace

std::string serviceTextLine(std::string_view text, size_t limit) {
  std::vector<char32_t> runes = cleanRunes(text);
  std::string line;
  for (char32_t cp : runes) base::appendUtf8(line, cp);
  line = std::string(base::trimSpace(line));
  // A limit of 0 means no limit.
  if (limit == 0 || codePointCount(line) <= limit) return line;

  std::string cut;
  size_t kept = 0;
  // Stops one short of limit to leave room for the ellipsis: "abcdefgh" with limit 5 gives
  // "abcd…".
  for (size_t pos = 0; pos < line.size() && kept + 1 < limit; ++kept) {
    char32_t cp = 0;
    size_t n = base::decodeUtf8(line, pos, cp);
    cut.append(line, pos, n);
    pos += n;
  }
  // Trimmed again so that a cut after a space does not leave a gap before the ellipsis.
  cut = std::string(base::trimSpace(cut));
  return cut + "…";
}

size_t codePointCount(std::string_view text) {
  size_t count = 0;
  for (size_t pos = 0; pos < text.size(); ++count) {
    char32_t cp = 0;
    size_t n = base::decodeUtf8(text, pos, cp);
    // Counts an invalid byte as one, matching the single U+FFFD that cleanRunes puts in its place.
    pos += n == 0 ? 1 : n;
  }
  return count;
}

}  // namespace tessaline
