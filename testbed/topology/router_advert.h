// A minimal IPv6 router: one router advertisement (ICMPv6 type 134) sent to
// all nodes of a link, as the ISP's router would, so the client kernel learns
// its default route the way a real host does.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tessaline::testbed {

struct RouterAdvertisement {
  uint16_t routerLifetime = 1800;  // seconds; 0: no longer a default router
  uint8_t curHopLimit = 64;
};

// Sends it on the link `ifname` of the calling thread's namespace, from the
// link-local address `source` that the link holds.
base::Error sendRouterAdvertisement(const std::string& ifname, const std::string& source,
                                    const RouterAdvertisement& ra);

}  // namespace tessaline::testbed
