#include "testbed/topology/network_pool.h"

#include "base/format.h"
#include "platform/winsim/net_internal.h"

namespace tessaline::testbed {
namespace {

PhysicalNetwork networkOf(size_t slot, size_t j, bool withIpv6) {
  PhysicalNetwork n;
  std::string net4 = base::sprintf("172.%d.%d.", static_cast<int>(16 + slot), static_cast<int>(j));
  n.address4 = net4 + "2";
  n.gateway4 = net4 + "1";
  if (withIpv6) {
    std::string net6 =
        base::sprintf("2001:db8:%x%02x::", static_cast<int>(slot + 1), static_cast<int>(j));
    n.address6 = net6 + "2";
    n.gateway6 = net6 + "1";
  }
  n.networkGuid = winsim::net::newGuidString();
  n.dhcpDns4 = {
      base::sprintf("198.51.100.%d", static_cast<int>(64 + slot * kNetworksPerAdapter + j))};
  return n;
}

}  // namespace

base::Result<PhysicalNetwork> poolNetwork(size_t slot, size_t j, bool withIpv6) {
  if (slot >= kMaxAdapterSlots || j == 0 || j >= kNetworksPerAdapter)
    return base::errorf("no pool network %d of adapter slot %d", static_cast<int>(j),
                        static_cast<int>(slot));
  return networkOf(slot, j, withIpv6);
}

base::Result<PhysicalNetwork> hotAddedNetwork(size_t slot) {
  if (slot >= kMaxAdapterSlots)
    return base::errorf("no adapter slot %d (at most %d adapters)", static_cast<int>(slot),
                        static_cast<int>(kMaxAdapterSlots));
  return networkOf(slot, 0, true);
}

base::Result<NetworkCycle> makeCycle(size_t slot, const PhysicalNetwork& first) {
  NetworkCycle c;
  c.networks.push_back(first);
  for (size_t j = 1; j < kNetworksPerAdapter; ++j) {
    auto n = poolNetwork(slot, j, !first.address6.empty());
    if (!n) return n.error();
    n->prefix4 = 24;
    c.networks.push_back(*n);
  }
  return c;
}

}  // namespace tessaline::testbed
