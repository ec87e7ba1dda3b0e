#include "platform/wg/endpoint.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/format.h"

namespace wg {

bool parseIp(std::string_view text, int& family, uint8_t out[16]) {
  std::string s(text);
  std::memset(out, 0, 16);
  if (inet_pton(AF_INET, s.c_str(), out) == 1) {
    family = 4;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), out) == 1) {
    family = 6;
    return true;
  }
  return false;
}

std::string Prefix::String() const {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(family == 4 ? AF_INET : AF_INET6, addr.data(), buf, sizeof buf);
  return base::sprintf("%s/%d", buf, bits);
}

base::Result<Prefix> parsePrefix(std::string_view text) {
  Prefix p;
  auto slash = text.find('/');
  std::string_view ip = text.substr(0, slash);
  if (!parseIp(ip, p.family, p.addr.data()))
    return base::errorf("invalid allowed IP %q", std::string(text));
  int max = p.family == 4 ? 32 : 128;
  p.bits = max;
  if (slash != std::string_view::npos) {
    std::string_view b = text.substr(slash + 1);
    if (b.empty() || b.size() > 3) return base::errorf("invalid allowed IP %q", std::string(text));
    int v = 0;
    for (char c : b) {
      if (c < '0' || c > '9') return base::errorf("invalid allowed IP %q", std::string(text));
      v = v * 10 + (c - '0');
    }
    if (v > max) return base::errorf("invalid allowed IP %q", std::string(text));
    p.bits = v;
  }
  // Host bits are cleared so that a prefix has one form.
  for (int b = p.bits; b < max; b++) p.addr[b / 8] &= uint8_t(~(0x80 >> (b % 8)));
  return p;
}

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
  int family;
  uint8_t ip[16];
  // Zones are not part of the address text the device takes.
  if (!parseIp(host, family, ip)) return bad();
  Endpoint ep;
  if (family == 4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ep.addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(uint16_t(p));
    std::memcpy(&a->sin_addr, ip, 4);
    ep.len = sizeof(sockaddr_in);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ep.addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(uint16_t(p));
    std::memcpy(&a->sin6_addr, ip, 16);
    ep.len = sizeof(sockaddr_in6);
  }
  return ep;
}

}  // namespace wg
