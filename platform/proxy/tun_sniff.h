// The destination name of a connection that came in from the TUN: a fake
// address's name, else the name its first bytes carry (HTTP Host, TLS SNI,
// QUIC Initial), as the inbound's sniffing allows.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/ip_address.h"
#include "platform/netstack/conn.h"
#include "platform/proxy/config.h"

namespace tessaline::proxy {

class Dns;

struct Sniffers {
  bool http = false;
  bool tls = false;
  bool quic = false;
  bool fakedns = false;
};

Sniffers sniffersOf(const SniffingConfig& c);

// The name behind a fake-pool address, with "fakedns" on.
std::optional<std::string> fakeDestination(Dns* dns, const Sniffers& s, const base::ipAddress& ip);

struct FirstBytes {
  std::vector<uint8_t> bytes;  // read while sniffing; the outbound gets them first
  std::optional<std::string> name;
};

// Reads until a sniffer names the destination, none can, the stream ends or
// the limit passes.
FirstBytes sniffStream(netstack::Conn& c, const Sniffers& s, std::chrono::milliseconds limit);

std::optional<std::string> sniffDatagram(std::span<const uint8_t> datagram, const Sniffers& s);

}  // namespace tessaline::proxy
