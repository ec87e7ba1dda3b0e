// IP addresses and transport endpoints of both families.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace netstack {

struct IpAddress {
  bool v6 = false;
  // IPv4 uses the first four bytes; the rest stay zero so comparison is plain.
  std::array<uint8_t, 16> bytes{};

  static IpAddress fromV4(const uint8_t* p);
  static IpAddress fromV6(const uint8_t* p);
  static IpAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

  bool is4() const { return !v6; }
  bool is6() const { return v6; }
  size_t size() const { return v6 ? 16 : 4; }
  const uint8_t* data() const { return bytes.data(); }
  bool isUnspecified() const;
  bool isMulticastOrBroadcast() const;
  bool isV4Mapped() const;
  // The IPv4 address inside an IPv4-mapped IPv6 address; itself otherwise.
  IpAddress unmap() const;
  std::string String() const;

  auto operator<=>(const IpAddress&) const = default;
};

base::Result<IpAddress> parseIp(std::string_view text);

struct Endpoint {
  IpAddress addr;
  uint16_t port = 0;

  // "1.2.3.4:80" or "[2001:db8::1]:80".
  std::string String() const;
  auto operator<=>(const Endpoint&) const = default;
};

// "host:port" with the host in brackets when it holds a colon; the port is decimal.
base::Result<std::pair<std::string, uint16_t>> splitHostPort(std::string_view text);

}  // namespace netstack
