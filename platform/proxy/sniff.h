// Names from a connection's first bytes: the Host of an HTTP request, the
// server name of a TLS ClientHello, and that of a QUIC v1 Initial packet.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tessaline::proxy::sniff {

enum class Outcome { found, needMore, notThis };

struct Result {
  Outcome outcome = Outcome::notThis;
  std::string name;  // lower case, without a port
};

Result http(std::span<const uint8_t> data);
// A TLS record holding a ClientHello.
Result tls(std::span<const uint8_t> data);
// A handshake message (type 1) as QUIC's CRYPTO frames carry it.
Result clientHello(std::span<const uint8_t> data);
// One UDP datagram opening with a QUIC v1 Initial packet.
Result quic(std::span<const uint8_t> datagram);

}  // namespace tessaline::proxy::sniff
