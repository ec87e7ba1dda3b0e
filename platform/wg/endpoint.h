// UDP addresses of peers, in the text form "ip:port" / "[ipv6]:port".
//
// Held as address bytes and a port rather than a socket address, so the
// device and its files stay free of any socket API: each bind converts at its
// own edge, to the Linux or the Winsock form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/ip_address.h"

namespace wg {

struct Endpoint {
  // 4, 6, or 0 for no endpoint.
  uint8_t ipVersion = 0;
  uint16_t port = 0;  // host byte order
  // Network-order bytes; the first 4 for IPv4.
  std::array<uint8_t, 16> ip{};

  static Endpoint v4(const uint8_t* addr, uint16_t port);
  static Endpoint v6(const uint8_t* addr, uint16_t port);
  // Unset for an invalid address; a zone is dropped.
  static Endpoint of(const base::ipAddress& addr, uint16_t port);

  bool valid() const { return ipVersion != 0; }
  bool is4() const { return ipVersion == 4; }
  bool is6() const { return ipVersion == 6; }
  base::ipAddress address() const;
  std::string String() const;
  // Address and port bytes (port in network order), the input of cookies.
  size_t identity(uint8_t out[18]) const;
  bool operator==(const Endpoint& o) const;
};
base::Result<Endpoint> parseEndpoint(std::string_view text);

}  // namespace wg
