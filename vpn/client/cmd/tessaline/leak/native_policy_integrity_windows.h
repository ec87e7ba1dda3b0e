// The proof from Windows state that a native tunnel's interface still carries
// the traffic: present, up, holding its IPv4 address and on-link routes, and,
// when it owns the IPv4 default, winning that route outright.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/ip_address.h"
#include "vpn/client/cmd/tessaline/common/luid.h"

namespace tessaline {

struct nativeTunnelPolicyExpectation {
  interfaceLUID LUID;
  base::ipPrefix Address;  // the tunnel's own IPv4 address with its length
  std::vector<base::ipPrefix> Routes;

  // LUID set, an IPv4 address (not IPv4-mapped) and at least one route.
  bool valid() const;
};

struct scopedTransitionPolicyRoute {
  base::ipPrefix prefix;
  base::ipAddress nextHop;
};

// One adapter as Windows shows it.
struct scopedTransitionPolicyObservation {
  bool interfacePresent = false;
  bool interfaceUp = false;
  std::vector<base::ipPrefix> addresses;  // IPv4 unicast, on-link length
  std::vector<scopedTransitionPolicyRoute> routes;
};

// "native tunnel policy integrity failed"
extern const base::Error errNativeTunnelPolicyIntegrity;

template <class... A>
base::Error nativeTunnelPolicyIntegrityError(std::string_view format, const A&... args) {
  return base::errorf("%w: %s", errNativeTunnelPolicyIntegrity, base::sprintf(format, args...));
}

base::Error validateNativeTunnelPolicyIntegrity(const nativeTunnelPolicyExpectation& want,
                                                const scopedTransitionPolicyObservation& seen);
// Reads the interface row, the IPv4 addresses and routes through the IP
// Helper table in force.
base::Error observeNativeTunnelPolicyIntegrity(const nativeTunnelPolicyExpectation& want);

}  // namespace tessaline
