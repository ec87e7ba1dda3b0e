#include "base/hex.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include "base/strings.h"

namespace base {

std::string hexEncode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kHexDigitsLower[b >> 4];
    out += kHexDigitsLower[b & 0xF];
  }
  return out;
}

std::string hexEncode(std::string_view bytes) {
  return hexEncode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<uint8_t>> hexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return newError("hex text has an odd number of digits");
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hexDigitValue(text[i]), lo = hexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return newError("hex text has a character that is no digit");
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string sha256Hex(std::span<const uint8_t> data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return {};
  return hexEncode(std::span<const uint8_t>(md, len));
}

std::string sha256Hex(std::string_view data) {
  return sha256Hex(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

bool isSHA256Hex(std::string_view text) {
  std::string_view t = trimSpace(text);
  return t.size() == 64 &&
         std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

}  // namespace base
