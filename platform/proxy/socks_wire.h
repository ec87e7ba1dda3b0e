// SOCKS5 (RFC 1928) on the wire: addresses, replies and UDP headers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "platform/proxy/outbound.h"
#include "platform/proxy/socket.h"
#include "platform/proxy/stream.h"

namespace tessaline::proxy::socks {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kCmdConnect = 1;
constexpr uint8_t kCmdBind = 2;
constexpr uint8_t kCmdUdpAssociate = 3;
constexpr uint8_t kAtypIPv4 = 1;
constexpr uint8_t kAtypName = 3;
constexpr uint8_t kAtypIPv6 = 4;

enum Reply : uint8_t {
  kSucceeded = 0,
  kGeneralFailure = 1,
  kNotAllowed = 2,
  kNetworkUnreachable = 3,
  kHostUnreachable = 4,
  kConnectionRefused = 5,
  kTtlExpired = 6,
  kCommandNotSupported = 7,
  kAddressNotSupported = 8,
};

// An address as it travels: ATYP, address, port.
struct Address {
  Target target;
  std::vector<uint8_t> wire;  // the bytes as received or written
};

// Reads ATYP, address and port from the stream. nullopt with unsupported
// set for an unknown ATYP; an error when the stream fails or ends.
base::Result<Address> readAddress(Stream& s, bool& unsupported);
// The same from the front of a datagram; the consumed length is returned.
std::optional<Address> parseAddress(std::span<const uint8_t> data, size_t& used);
std::vector<uint8_t> encodeAddress(const Target& t);

// The reply: 05 REP 00, then the address (IPv4 form, 0.0.0.0 without one).
std::vector<uint8_t> reply(Reply rep, const std::optional<Endpoint>& bound);

// RSV RSV FRAG, address, data.
struct Datagram {
  Address address;
  std::span<const uint8_t> payload;
};
std::optional<Datagram> parseDatagram(std::span<const uint8_t> data);
std::vector<uint8_t> encodeDatagram(std::span<const uint8_t> addressWire,
                                    std::span<const uint8_t> payload);

}  // namespace tessaline::proxy::socks
