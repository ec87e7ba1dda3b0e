// The networks a physical adapter of the testbed can be moved between. Each
// adapter cycles through a small fixed pool, so a test may change networks
// any number of times without running out of subnets, and every pool network
// keeps its identity (network GUID, resolver) as a real network would when
// the machine comes back to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace tessaline::testbed {

struct PhysicalNetwork {
  std::string address4, gateway4;  // the adapter's address and the ISP side's
  int prefix4 = 24;
  std::string address6, gateway6;  // /64; empty when the network has no IPv6
  std::string networkGuid;
  std::vector<std::string> dhcpDns4;  // what the network's DHCP server hands out
};

inline constexpr size_t kNetworksPerAdapter = 4;
inline constexpr size_t kMaxAdapterSlots = 16;

// Network j of the pool of adapter slot `slot` (j >= 1; j == 0 is where the
// adapter started): 172.(16+slot).j.0/24, 2001:db8:(slot+1)0j::/64 when
// withIpv6, a fresh network GUID, and a resolver address of its own in
// 198.51.100.64/26 (answered by the ISP's DNS server).
base::Result<PhysicalNetwork> poolNetwork(size_t slot, size_t j, bool withIpv6);

// The first network of an adapter that appears at run time in slot `slot`.
base::Result<PhysicalNetwork> hotAddedNetwork(size_t slot);

// The pool of one adapter: the network it started on, then the others.
struct NetworkCycle {
  std::vector<PhysicalNetwork> networks;
  size_t current = 0;
  size_t changes = 0;

  const PhysicalNetwork& now() const { return networks[current]; }
  size_t nextIndex() const { return (current + 1) % networks.size(); }
};

base::Result<NetworkCycle> makeCycle(size_t slot, const PhysicalNetwork& first);

}  // namespace tessaline::testbed
