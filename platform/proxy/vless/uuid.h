// The VLESS user id: 16 bytes, written only in the standard text form
// (8-4-4-4-12 hexadecimal digits).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessaline::proxy::vless {

using Uuid = std::array<uint8_t, 16>;

base::Result<Uuid> parseUuid(std::string_view text);
std::string uuidText(const Uuid& id);

}  // namespace tessaline::proxy::vless
