// Transport endpoints of both families, and the stack's view of addresses:
// as they stand in packet headers, without zones.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/ip_address.h"

namespace netstack {

inline base::ipAddress ipFromWire4(const uint8_t* p) {
  std::array<uint8_t, 4> b;
  std::memcpy(b.data(), p, 4);
  return base::ipAddress::v4(b);
}

inline base::ipAddress ipFromWire6(const uint8_t* p) {
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), p, 16);
  return base::ipAddress::v6(b);
}

// The 4 or 16 bytes of the address as a header carries them.
inline std::span<const uint8_t> wireBytes(const base::ipAddress& a) {
  return std::span(a.bytes()).first(size_t(a.bitLen() / 8));
}

bool isMulticastOrBroadcast(const base::ipAddress& a);

// A literal address as a host to dial or look up. Zones are refused: the
// stack has no links to scope them to.
std::optional<base::ipAddress> parseLiteral(std::string_view host);

struct Endpoint {
  base::ipAddress addr;
  uint16_t port = 0;

  // "1.2.3.4:80" or "[2001:db8::1]:80".
  std::string String() const;
  auto operator<=>(const Endpoint&) const = default;
};

// "host:port" with the host in brackets when it holds a colon; the port is decimal.
base::Result<std::pair<std::string, uint16_t>> splitHostPort(std::string_view text);

}  // namespace netstack
