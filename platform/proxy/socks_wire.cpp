/*
 * Turns SOCKS5 addresses, replies and UDP headers into bytes and back. readAddress() works on a
 * stream and must learn each length before it reads on, while parseAddress() checks a whole buffer
 * at once and serves parseDatagram(). encodeDatagram() takes an address already encoded, so a
 * session can encode it once and reuse it.
 */
#include "platform/proxy/socks_wire.h"

#include <cstring>

namespace tessaline::proxy::socks {
namespace {

uint16_t be16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// The span must hold 4 or 16 bytes, since any size but 4 is copied as 16.
std::string ipText(std::span<const uint8_t> bytes) {
  if (bytes.size() == 4) {
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), bytes.data(), 4);
    return base::ipAddress::v4(b).String();
  }
  std::array<uint8_t, 16> b{};
  std::memcpy(b.data(), bytes.data(), 16);
  return base::ipAddress::v6(b).String();
}

}  // namespace

base::Result<Address> readAddress(Stream& s, bool& unsupported) {
  unsupported = false;
  Address a;
  uint8_t atyp = 0;
  if (base::Error e = readFull(s, {&atyp, 1})) return e;
  size_t len = 0;
  uint8_t nameLen = 0;
  if (atyp == kAtypIPv4) {
    len = 4;
  } else if (atyp == kAtypIPv6) {
    len = 16;
  } else if (atyp == kAtypName) {
    if (base::Error e = readFull(s, {&nameLen, 1})) return e;
    len = nameLen;
  } else {
    unsupported = true;
    return base::newError("unsupported address type");
  }
  // Address and port are read in one go. A name of 11 bytes makes a body of 13, with the port at
  // offset 11.
  std::vector<uint8_t> body(len + 2);
  if (base::Error e = readFull(s, body)) return e;
  a.wire.push_back(atyp);
  if (atyp == kAtypName) a.wire.push_back(nameLen);
  a.wire.insert(a.wire.end(), body.begin(), body.end());
  std::span<const uint8_t> addr(body.data(), len);
  a.target.host = atyp == kAtypName ? std::string(addr.begin(), addr.end()) : ipText(addr);
  a.target.port = be16(body.data() + len);
  return a;
}

std::optional<Address> parseAddress(std::span<const uint8_t> d, size_t& used) {
  if (d.empty()) return std::nullopt;
  size_t head = 1, len = 0;
  if (d[0] == kAtypIPv4) {
    len = 4;
  } else if (d[0] == kAtypIPv6) {
    len = 16;
  } else if (d[0] == kAtypName && d.size() >= 2) {
    head = 2;
    len = d[1];
  } else {
    return std::nullopt;
  }
  // Checked before any slicing, so a short datagram can't be read past its end. An IPv4 address
  // needs 1 + 4 + 2 = 7 bytes.
  if (d.size() < head + len + 2) return std::nullopt;
  Address a;
  a.wire.assign(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(head + len + 2));
  auto addr = d.subspan(head, len);
  a.target.host = d[0] == kAtypName ? std::string(addr.begin(), addr.end()) : ipText(addr);
  a.target.port = be16(d.data() + head + len);
  used = head + len + 2;
  return a;
}

std::vector<uint8_t> encodeAddress(const Target& t) {
  std::vector<uint8_t> out;
  auto ip = base::ipAddress::parse(t.host);
  if (ip && ip->is4()) {
    out.push_back(kAtypIPv4);
    out.insert(out.end(), ip->bytes().begin(), ip->bytes().begin() + 4);
  } else if (ip) {
    out.push_back(kAtypIPv6);
    out.insert(out.end(), ip->bytes().begin(), ip->bytes().end());
  } else {
    out.push_back(kAtypName);
    out.push_back(static_cast<uint8_t>(std::min<size_t>(t.host.size(), 255)));
    // out.back() is the length byte just pushed, so the bytes copied match the length announced.
    out.insert(out.end(), t.host.begin(), t.host.begin() + out.back());
  }
  // The port goes high byte first: 1080 is sent as 4, 56.
  out.push_back(static_cast<uint8_t>(t.port >> 8));
  out.push_back(static_cast<uint8_t>(t.port));
  return out;
}

std::vector<uint8_t> reply(Reply rep, const std::optional<Endpoint>& bound) {
  std::vector<uint8_t> out = {kVersion, rep, 0, kAtypIPv4, 0, 0, 0, 0, 0, 0};
  if (bound && bound->ip.unmap().is4()) {
    auto b = bound->ip.unmap().as4();
    std::memcpy(out.data() + 4, b.data(), 4);
  }
  if (bound) {
    out[8] = static_cast<uint8_t>(bound->port >> 8);
    out[9] = static_cast<uint8_t>(bound->port);
  }
  return out;
}

std::optional<Datagram> parseDatagram(std::span<const uint8_t> d) {
  // Fragments are not reassembled: a fragment is dropped, as RFC 1928 allows.
  if (d.size() < 4 || d[0] != 0 || d[1] != 0 || d[2] != 0) return std::nullopt;
  size_t used = 0;
  auto a = parseAddress(d.subspan(3), used);
  if (!a) return std::nullopt;
  // The payload is a view into d and lives no longer than that buffer. used counts from ATYP,
  // hence the 3 for RSV and FRAG.
  return Datagram{std::move(*a), d.subspan(3 + used)};
}

std::vector<uint8_t> encodeDatagram(std::span<const uint8_t> addressWire,
                                    std::span<const uint8_t> payload) {
  std::vector<uint8_t> out = {0, 0, 0};
  out.insert(out.end(), addressWire.begin(), addressWire.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace tessaline::proxy::socks
