#include "platform/wg/endpoint.h"

#include <cstring>

#include "base/format.h"

namespace wg {

Endpoint Endpoint::v4(const uint8_t* addr, uint16_t port) {
  Endpoint ep;
  ep.ipVersion = 4;
  ep.port = port;
  std::memcpy(ep.ip.data(), addr, 4);
  return ep;
}

Endpoint Endpoint::v6(const uint8_t* addr, uint16_t port) {
  Endpoint ep;
  ep.ipVersion = 6;
  ep.port = port;
  std::memcpy(ep.ip.data(), addr, 16);
  return ep;
}

Endpoint Endpoint::of(const base::ipAddress& addr, uint16_t port) {
  if (addr.is4()) return v4(addr.bytes().data(), port);
  if (addr.is6()) return v6(addr.bytes().data(), port);
  return Endpoint();
}

base::ipAddress Endpoint::address() const {
  if (is4()) return base::ipAddress::v4({ip[0], ip[1], ip[2], ip[3]});
  if (is6()) return base::ipAddress::v6(ip);
  return base::ipAddress();
}

std::string Endpoint::String() const {
  if (is4()) return base::sprintf("%s:%d", address().String(), port);
  if (is6()) return base::sprintf("[%s]:%d", address().String(), port);
  return "";
}

size_t Endpoint::identity(uint8_t out[18]) const {
  size_t n = is4() ? 4 : 16;
  std::memcpy(out, ip.data(), n);
  out[n] = uint8_t(port >> 8);
  out[n + 1] = uint8_t(port);
  return n + 2;
}

bool Endpoint::operator==(const Endpoint& o) const {
  if (ipVersion != o.ipVersion || port != o.port) return false;
  return std::memcmp(ip.data(), o.ip.data(), is4() ? 4 : 16) == 0;
}

base::Result<Endpoint> parseEndpoint(std::string_view text) {
  auto bad = [&] { return base::errorf("invalid endpoint %q", std::string(text)); };
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return bad();
  std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string_view::npos)
    return bad();
  unsigned p = 0;
  if (port.size() > 5) return bad();
  for (char c : port) {
    if (c < '0' || c > '9') return bad();
    p = p * 10 + unsigned(c - '0');
  }
  if (p > 65535) return bad();
  auto ip = base::ipAddress::parse(host);
  // Zones are not part of the address text the device takes.
  if (!ip || !ip->zone().empty()) return bad();
  return Endpoint::of(*ip, uint16_t(p));
}

}  // namespace wg
