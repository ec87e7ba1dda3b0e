#include "testbed/topology/teredo_wire.h"

namespace tessaline::testbed::teredo {

Ipv6 clientAddress(const Ipv4& server, const Mapping& mapped, uint16_t flags) {
  Ipv6 a{0x20, 0x01, 0x00, 0x00};
  for (size_t i = 0; i < 4; ++i) a[4 + i] = server[i];
  a[8] = static_cast<uint8_t>(flags >> 8);
  a[9] = static_cast<uint8_t>(flags);
  uint16_t port = static_cast<uint16_t>(~mapped.port);
  a[10] = static_cast<uint8_t>(port >> 8);
  a[11] = static_cast<uint8_t>(port);
  for (size_t i = 0; i < 4; ++i) a[12 + i] = static_cast<uint8_t>(~mapped.address[i]);
  return a;
}

std::optional<Mapping> mappingOf(const Ipv6& a) {
  if (a[0] != 0x20 || a[1] != 0x01 || a[2] != 0 || a[3] != 0) return std::nullopt;
  Mapping m;
  m.port = static_cast<uint16_t>(~((a[10] << 8) | a[11]));
  for (size_t i = 0; i < 4; ++i) m.address[i] = static_cast<uint8_t>(~a[12 + i]);
  return m;
}

std::optional<Ipv6Header> ipv6Header(std::span<const uint8_t> p) {
  if (p.size() < 40 || (p[0] >> 4) != 6) return std::nullopt;
  size_t payload = (size_t{p[4]} << 8) | p[5];
  if (payload + 40 != p.size()) return std::nullopt;
  Ipv6Header h;
  for (size_t i = 0; i < 16; ++i) {
    h.source[i] = p[8 + i];
    h.destination[i] = p[24 + i];
  }
  return h;
}

bool relayAccepts(std::span<const uint8_t> packet, const Mapping& from) {
  auto h = ipv6Header(packet);
  if (!h) return false;
  auto m = mappingOf(h->source);
  return m && *m == from;
}

std::optional<Mapping> relayReturnPath(std::span<const uint8_t> packet) {
  auto h = ipv6Header(packet);
  if (!h) return std::nullopt;
  return mappingOf(h->destination);
}

bool clientSends(std::span<const uint8_t> packet, const Ipv6& own) {
  auto h = ipv6Header(packet);
  return h && h->source == own;
}

bool clientAccepts(std::span<const uint8_t> packet, const Ipv6& own) {
  auto h = ipv6Header(packet);
  return h && h->destination == own;
}

}  // namespace tessaline::testbed::teredo
