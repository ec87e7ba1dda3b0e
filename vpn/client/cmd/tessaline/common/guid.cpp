#include "vpn/client/cmd/tessaline/common/guid.h"

#include <cstdint>

#include "base/hex.h"
#include "base/strings.h"

namespace tessaline {
namespace {

constexpr size_t kBareLength = 36;

// The 8-4-4-4-12 digits, the dashes where they belong and nothing else.
std::optional<win::GUID> parseBare(std::string_view text) {
  if (text.size() != kBareLength) return std::nullopt;
  uint8_t bytes[16];
  size_t n = 0;
  for (size_t i = 0; i < kBareLength;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = base::hexDigitValue(text[i]), lo = base::hexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[n++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  win::GUID g{};
  g.Data1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
            static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
  g.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  g.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = bytes[8 + i];
  return g;
}

void appendHex(std::string& out, uint64_t value, int digits, bool upper) {
  const char* table = upper ? base::kHexDigitsUpper : base::kHexDigitsLower;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += table[(value >> shift) & 0xF];
}

}  // namespace

std::string guidText(const win::GUID& g, bool upper) {
  std::string out;
  out.reserve(kBareLength + 2);
  out += '{';
  appendHex(out, g.Data1, 8, upper);
  out += '-';
  appendHex(out, g.Data2, 4, upper);
  out += '-';
  appendHex(out, g.Data3, 4, upper);
  out += '-';
  for (int i = 0; i < 8; ++i) {
    if (i == 2) out += '-';
    appendHex(out, g.Data4[i], 2, upper);
  }
  out += '}';
  return out;
}

guidValue::guidValue(const win::GUID& guid) {
  if (guid == win::GUID{}) return;
  guid_ = guid;
  key_ = guidText(guid, false);
}

std::optional<win::GUID> guidValue::parseBraced(std::string_view text) {
  if (text.size() != kBareLength + 2 || text.front() != '{' || text.back() != '}') {
    return std::nullopt;
  }
  return parseBare(text.substr(1, kBareLength));
}

guidValue guidValue::fromText(std::string_view text) {
  text = base::trimSpace(text);
  std::optional<win::GUID> parsed = parseBraced(text);
  if (!parsed) parsed = parseBare(text);
  if (parsed) return guidValue(*parsed);
  guidValue v;
  v.opaque_ = std::string(text);
  v.key_ = base::toLowerASCII(text);
  return v;
}

std::string guidValue::text(bool upper) const {
  if (guid_) return guidText(*guid_, upper);
  return opaque_;
}

bool sameGUID(std::string_view a, std::string_view b) {
  return guidValue::fromText(a) == guidValue::fromText(b);
}

}  // namespace tessaline
