// The Teredo wire form the testbed's pump and relay share: the client address
// that embeds its mapped IPv4 address and port, and the checks each end makes
// before it moves a packet.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace tessaline::testbed::teredo {

inline constexpr uint16_t kRelayPort = 3544;

using Ipv6 = std::array<uint8_t, 16>;
using Ipv4 = std::array<uint8_t, 4>;

struct Mapping {
  Ipv4 address{};
  uint16_t port = 0;
  bool operator==(const Mapping&) const = default;
};

// 2001:0::/32, the server's IPv4 address, flags, and the mapped port and
// address, each inverted.
Ipv6 clientAddress(const Ipv4& server, const Mapping& mapped, uint16_t flags = 0);
// The mapping an address in 2001:0::/32 embeds; nullopt for any other address.
std::optional<Mapping> mappingOf(const Ipv6& address);

struct Ipv6Header {
  Ipv6 source{}, destination{};
};
// The addresses of a whole IPv6 packet: version 6 and a payload length that
// matches the bytes; nullopt otherwise.
std::optional<Ipv6Header> ipv6Header(std::span<const uint8_t> packet);

// The relay takes a datagram only when it holds an IPv6 packet whose Teredo
// source embeds the datagram's own source: a client speaks only for itself.
bool relayAccepts(std::span<const uint8_t> packet, const Mapping& from);
// Where the relay sends an IPv6 packet for a Teredo client; nullopt when its
// destination is no Teredo address.
std::optional<Mapping> relayReturnPath(std::span<const uint8_t> packet);
// The client's pump takes from its tunnel only IPv6 packets from its own
// address, and from the relay only packets to it.
bool clientSends(std::span<const uint8_t> packet, const Ipv6& own);
bool clientAccepts(std::span<const uint8_t> packet, const Ipv6& own);

}  // namespace tessaline::testbed::teredo
