// The server's certificate pin: the SHA-256 of the leaf certificate's DER.
// Chain and name are not looked at; the pin alone decides.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessaline::proxy::hysteria2 {

// 64 hexadecimal digits of either case; the lower-case form, else an error.
base::Result<std::string> parsePin(std::string_view text);

// pin as parsePin returns it.
bool leafMatchesPin(std::span<const uint8_t> der, const std::string& pin);

}  // namespace tessaline::proxy::hysteria2
