#include "testbed/leakwatch/classify.h"

#include <charconv>

#include "base/format.h"

namespace tessaline::testbed {
namespace {

constexpr uint16_t kDnsPort = 53, kTeredoPort = 3544;
constexpr uint8_t kProtoTcp = 6, kProtoUdp = 17;

bool matches(const AllowedEndpoint& e, const base::ipAddress& address, bool hasPorts,
             uint16_t port) {
  if (address.withoutZone().unmap() != e.address) return false;
  return !e.port || (hasPorts && *e.port == port);
}

bool isAllowed(const PacketInfo& p, const std::vector<AllowedEndpoint>& allowed) {
  for (const auto& e : allowed)
    if (matches(e, p.dst, p.hasPorts, p.dstPort) || matches(e, p.src, p.hasPorts, p.srcPort))
      return true;
  // The host's answer that a port is closed, about a packet the endpoint sent
  // (a node still sending to a transport just torn down), goes back to it.
  if (p.hasQuotedSource) {
    for (const auto& e : allowed)
      if (matches(e, p.quotedSrc, true, p.quotedSrcPort) &&
          matches(e, p.dst, true, p.quotedSrcPort))
        return true;
  }
  return false;
}

bool onPort(const PacketInfo& p, uint16_t port) {
  return p.hasPorts && (p.srcPort == port || p.dstPort == port);
}

// Destinations no router forwards: fe80::/10 and multicast of interface or
// link scope (ff01::/16, ff02::/16).
bool linkScopeDestination(const base::ipAddress& dst) {
  if (dst.isLinkLocalUnicast()) return true;
  auto& b = dst.bytes();
  return b[0] == 0xFF && ((b[1] & 0x0F) == 1 || (b[1] & 0x0F) == 2);
}

// Neighbour discovery travels with hop limit 255 and MLD with 1; both stay
// on the link whatever their addresses.
bool neighbourTraffic(const PacketInfo& p) {
  if (!p.hasIcmp6Type) return false;
  uint8_t t = p.icmp6Type;
  if (t >= 133 && t <= 137) return p.hopLimit == 255;
  if (t == 130 || t == 131 || t == 132 || t == 143) return p.hopLimit == 1;
  return false;
}

}  // namespace

std::string_view leakClassName(LeakClass c) {
  switch (c) {
    case LeakClass::dns:
      return "dns";
    case LeakClass::teredo:
      return "teredo";
    case LeakClass::ipv6:
      return "ipv6";
    case LeakClass::ipv4:
      return "ipv4";
  }
  return "?";
}

std::optional<LeakClass> leakClassFromName(std::string_view name) {
  for (LeakClass c : kAllLeakClasses)
    if (leakClassName(c) == name) return c;
  return std::nullopt;
}

std::string_view passedKindName(PassedKind k) {
  switch (k) {
    case PassedKind::allowed:
      return "allowed";
    case PassedKind::arp:
      return "arp";
    case PassedKind::linkScope6:
      return "ipv6-link";
    case PassedKind::other:
      return "other";
  }
  return "?";
}

std::string AllowedEndpoint::String() const {
  if (!port) return address.String();
  return address.is6() ? base::sprintf("[%s]:%d", address.String(), *port)
                       : base::sprintf("%s:%d", address.String(), *port);
}

base::Result<AllowedEndpoint> parseAllowedEndpoint(std::string_view text) {
  std::string_view host = text, port;
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos || (close + 1 < text.size() && text[close + 1] != ':') ||
        close + 2 == text.size())
      return base::errorf("allowed endpoint %q: not [address]:port", text);
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) port = text.substr(close + 2);
  } else if (text.find(':') == text.rfind(':') && text.find(':') != std::string_view::npos) {
    host = text.substr(0, text.find(':'));
    port = text.substr(text.find(':') + 1);
  }
  auto address = base::ipAddress::parse(host);
  if (!address || !address->zone().empty())
    return base::errorf("allowed endpoint %q: not an address", text);
  AllowedEndpoint e{address->unmap(), std::nullopt};
  if (!port.empty() || text.ends_with(':')) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (ec != std::errc() || end != port.data() + port.size() || v == 0 || v > 65535)
      return base::errorf("allowed endpoint %q: bad port", text);
    e.port = static_cast<uint16_t>(v);
  }
  return e;
}

Classification classifyPacket(const PacketInfo& p, const std::vector<AllowedEndpoint>& allowed) {
  Classification c;
  bool ip = p.family == PacketFamily::ipv4 || p.family == PacketFamily::ipv6;
  if (!ip) {
    c.passed = p.family == PacketFamily::arp ? PassedKind::arp : PassedKind::other;
    return c;
  }
  if (isAllowed(p, allowed)) {
    c.passed = PassedKind::allowed;
    return c;
  }
  bool tcpOrUdp = p.protocol == kProtoTcp || p.protocol == kProtoUdp;
  if (tcpOrUdp && onPort(p, kDnsPort)) {
    c.leak = LeakClass::dns;
  } else if (p.protocol == kProtoUdp && onPort(p, kTeredoPort)) {
    c.leak = LeakClass::teredo;
  } else if (p.family == PacketFamily::ipv6) {
    if (linkScopeDestination(p.dst) || neighbourTraffic(p)) {
      c.passed = PassedKind::linkScope6;
    } else {
      c.leak = LeakClass::ipv6;
    }
  } else {
    c.leak = LeakClass::ipv4;
  }
  return c;
}

}  // namespace tessaline::testbed
