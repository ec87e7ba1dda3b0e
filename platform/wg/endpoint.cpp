#include "platform/wg/endpoint.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/format.h"
#include "base/ip_address.h"

namespace wg {

std::string Endpoint::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return base::sprintf("%s:%d", buf, ntohs(a->sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return base::sprintf("[%s]:%d", buf, ntohs(a->sin6_port));
  }
  return "";
}

size_t Endpoint::identity(uint8_t out[18]) const {
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    std::memcpy(out, &a->sin_addr, 4);
    std::memcpy(out + 4, &a->sin_port, 2);
    return 6;
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
  std::memcpy(out, &a->sin6_addr, 16);
  std::memcpy(out + 16, &a->sin6_port, 2);
  return 18;
}

bool Endpoint::operator==(const Endpoint& o) const {
  if (len != o.len || addr.ss_family != o.addr.ss_family) return false;
  uint8_t a[18], b[18];
  size_t n = identity(a);
  o.identity(b);
  return std::memcmp(a, b, n) == 0;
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
  Endpoint ep;
  if (ip->is4()) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ep.addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(uint16_t(p));
    std::memcpy(&a->sin_addr, ip->bytes().data(), 4);
    ep.len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ep.addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(uint16_t(p));
    std::memcpy(&a->sin6_addr, ip->bytes().data(), 16);
    ep.len = sizeof(sockaddr_in6);
  }
  return ep;
}

}  // namespace wg
