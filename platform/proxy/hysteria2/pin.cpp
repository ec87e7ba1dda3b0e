/*
 * Turns a configured certificate pin into one fixed form and compares a certificate's hash with
 * it.
 */
#include "platform/proxy/hysteria2/pin.h"

#include "base/hex.h"
#include "base/strings.h"

namespace tessaline::proxy::hysteria2 {

base::Result<std::string> parsePin(std::string_view text) {
  if (text.size() != 64) return base::newError("the certificate pin must be 64 hexadecimal digits");
  auto bytes = base::hexDecode(text);
  if (!bytes) return base::newError("the certificate pin must be 64 hexadecimal digits");
  // Encoding the bytes again drops the letter case of the input, so leafMatchesPin can compare
  // plain strings.
  return base::hexEncode(*bytes);
}

bool leafMatchesPin(std::span<const uint8_t> der, const std::string& pin) {
  return !der.empty() && base::sha256Hex(der) == pin;
}

}  // namespace tessaline::proxy::hysteria2
