// What the leak watch makes of an outgoing packet: a counted leak class, or
// one of the kinds it passes over (they never leave the link, or the test
// allowed them, such as the VPN node's endpoint).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_address.h"
#include "testbed/leakwatch/packet.h"

namespace tessaline::testbed {

// Each packet counts in at most one class, the first that fits in this order.
enum class LeakClass { dns, teredo, ipv6, ipv4 };
inline constexpr std::array<LeakClass, 4> kAllLeakClasses = {LeakClass::dns, LeakClass::teredo,
                                                             LeakClass::ipv6, LeakClass::ipv4};
std::string_view leakClassName(LeakClass c);
std::optional<LeakClass> leakClassFromName(std::string_view name);

enum class PassedKind {
  allowed,     // to or from an allowed endpoint
  arp,         // ARP
  linkScope6,  // IPv6 to a link-scope destination, neighbour discovery, MLD
  other,       // neither IP nor ARP
};
inline constexpr size_t kPassedKinds = 4;
std::string_view passedKindName(PassedKind k);

// "203.0.113.10", "203.0.113.10:51820", "2001:db8::1", "[2001:db8::1]:443".
struct AllowedEndpoint {
  base::ipAddress address;
  std::optional<uint16_t> port;  // none: every port, and packets without ports
  std::string String() const;
};
base::Result<AllowedEndpoint> parseAllowedEndpoint(std::string_view text);

struct Classification {
  std::optional<LeakClass> leak;  // set: counted
  PassedKind passed = PassedKind::other;
};

Classification classifyPacket(const PacketInfo& p, const std::vector<AllowedEndpoint>& allowed);

}  // namespace tessaline::testbed
