// Address, GUID and error-code helpers of the network layer.
#include <arpa/inet.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/ip_address.h"
#include "base/utf16.h"
#include "platform/winsim/net_internal.h"

namespace winsim::net {

// The program's address type parses and writes, so both sides agree on text.
std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  auto parsed = base::ipAddress::parse(text);  // a zone is dropped
  if (!parsed) return std::nullopt;
  IpAddr a;
  a.family = parsed->is4() ? AF_INET : AF_INET6;
  std::copy_n(parsed->bytes().begin(), parsed->bitLen() / 8, a.b.begin());
  return a;
}

IpAddr IpAddr::v4(uint8_t a0, uint8_t a1, uint8_t a2, uint8_t a3) {
  IpAddr a;
  a.family = AF_INET;
  a.b[0] = a0;
  a.b[1] = a1;
  a.b[2] = a2;
  a.b[3] = a3;
  return a;
}

std::string IpAddr::str() const {
  if (family == AF_INET) return base::ipAddress::v4(b[0], b[1], b[2], b[3]).String();
  if (family == AF_INET6) return base::ipAddress::v6(b).String();
  return "";
}

bool IpAddr::isZero() const {
  for (size_t i = 0; i < size(); ++i)
    if (b[i]) return false;
  return true;
}

bool IpAddr::operator==(const IpAddr& o) const {
  if (family != o.family) return false;
  return std::memcmp(b.data(), o.b.data(), size()) == 0;
}

IpAddr masked(const IpAddr& a, int prefixLength) {
  IpAddr m = a;
  int bits = a.bits();
  for (int i = 0; i < bits; ++i) {
    if (i < prefixLength) continue;
    m.b[i / 8] &= static_cast<uint8_t>(~(0x80u >> (i % 8)));
  }
  return m;
}

int normFamily(unsigned family) {
  if (family == AF_UNSPEC) return AF_UNSPEC;
  if (family == AF_INET) return AF_INET;
  if (family == AF_INET6 || family == win::AF_INET6_WINDOWS) return AF_INET6;
  return -1;
}

win::ADDRESS_FAMILY winFamily(int family) {
  return family == AF_INET6 ? win::AF_INET6_WINDOWS : static_cast<win::ADDRESS_FAMILY>(family);
}

bool fromSockaddr(const win::SOCKADDR_INET& sa, IpAddr& out) {
  int f = normFamily(sa.si_family);
  out = IpAddr{};
  if (f == AF_INET) {
    out.family = AF_INET;
    std::memcpy(out.b.data(), &sa.Ipv4.sin_addr, 4);
    return true;
  }
  if (f == AF_INET6) {
    out.family = AF_INET6;
    std::memcpy(out.b.data(), sa.Ipv6.sin6_addr.u.Byte, 16);
    return true;
  }
  return false;
}

void toSockaddr(const IpAddr& a, win::SOCKADDR_INET& sa) {
  std::memset(&sa, 0, sizeof sa);
  if (a.family == AF_INET) {
    sa.Ipv4.sin_family = AF_INET;
    std::memcpy(&sa.Ipv4.sin_addr, a.b.data(), 4);
  } else if (a.family == AF_INET6) {
    sa.Ipv6.sin6_family = win::AF_INET6_WINDOWS;
    std::memcpy(sa.Ipv6.sin6_addr.u.Byte, a.b.data(), 16);
  }
}

std::string guidString(const win::GUID& g) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

bool parseGuid(std::string_view text, win::GUID& out) {
  std::string s(text);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  auto hex = [&](size_t pos, size_t n) { return std::stoul(s.substr(pos, n), nullptr, 16); };
  out.Data1 = static_cast<uint32_t>(hex(0, 8));
  out.Data2 = static_cast<uint16_t>(hex(9, 4));
  out.Data3 = static_cast<uint16_t>(hex(14, 4));
  out.Data4[0] = static_cast<uint8_t>(hex(19, 2));
  out.Data4[1] = static_cast<uint8_t>(hex(21, 2));
  for (int i = 0; i < 6; ++i) out.Data4[2 + i] = static_cast<uint8_t>(hex(24 + 2 * i, 2));
  return true;
}

bool guidZero(const win::GUID& g) {
  return g == win::GUID{};
}

std::string newGuidString() {
  win::GUID g{};
  RAND_bytes(reinterpret_cast<unsigned char*>(&g), sizeof g);
  g.Data3 = static_cast<uint16_t>((g.Data3 & 0x0FFF) | 0x4000);
  g.Data4[0] = static_cast<uint8_t>((g.Data4[0] & 0x3F) | 0x80);
  return guidString(g);
}

win::DWORD errnoToWin(int err) {
  switch (err) {
    case 0:
      return win::ERROR_SUCCESS;
    case EEXIST:
      return win::ERROR_OBJECT_ALREADY_EXISTS;
    case ESRCH:
    case ENOENT:
    case EADDRNOTAVAIL:
      return win::ERROR_NOT_FOUND;
    case ENODEV:
      return win::ERROR_FILE_NOT_FOUND;
    case ENETUNREACH:
      return win::ERROR_NETWORK_UNREACHABLE;
    case EHOSTUNREACH:
      return win::ERROR_HOST_UNREACHABLE;
    case EPERM:
    case EACCES:
      return win::ERROR_ACCESS_DENIED;
    case EAFNOSUPPORT:
      return win::ERROR_PROTOCOL_UNREACHABLE;
    case ENOMEM:
    case ENOBUFS:
      return win::ERROR_NOT_ENOUGH_MEMORY;
    // Out of descriptors for the netlink socket: the real calls report the
    // lack of handles as a lack of resources.
    case EMFILE:
    case ENFILE:
      return win::ERROR_NO_SYSTEM_RESOURCES;
    default:
      return win::ERROR_INVALID_PARAMETER;
  }
}

std::u16string wide(std::string_view utf8) {
  auto w = base::toUtf16(utf8);
  return w ? *w : std::u16string();
}

void copyWide(win::WCHAR* dst, size_t capacity, std::string_view utf8) {
  std::u16string w = wide(utf8);
  size_t n = std::min(w.size(), capacity - 1);
  for (size_t i = 0; i < n; ++i) dst[i] = w[i];
  dst[n] = 0;
}

}  // namespace winsim::net
