// The IPv4 configuration of a tunnel adapter (address, MTU, metric, DNS,
// routes), the proof that a whole-machine tunnel wins the default route, and
// the removal of that configuration proven by counting what is left.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/common/luid.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace tessaline {

struct interfaceCleanupCandidate {
  std::string label;
  std::function<base::Error()> remove;
};

base::Error configureInterface(interfaceLUID luid, const base::ipPrefix& address,
                               const std::vector<base::ipAddress>& dns, uint32_t mtu,
                               const std::vector<base::ipPrefix>& routes);
// As configureInterface, with sameSide's adapters standing beside luid in
// the winner test: a replacement may meet its predecessor at the same
// metric, and either holds the machine.
base::Error configureInterfaceBeside(interfaceLUID luid, const base::ipPrefix& address,
                                     const std::vector<base::ipAddress>& dns, uint32_t mtu,
                                     const std::vector<base::ipPrefix>& routes,
                                     const std::vector<interfaceLUID>& sameSide);

// The best effective metrics of the connected IPv4 default routes: of luid,
// of luid with its group, and of every other interface (with the LUID that
// holds it); none is the largest value.
struct ipv4DefaultWinners {
  static constexpr uint64_t none = ~uint64_t{0};
  uint64_t self = none, group = none, other = none;
  interfaceLUID otherLUID;
};
base::Result<ipv4DefaultWinners> readIPv4DefaultWinners(interfaceLUID luid,
                                                        const std::vector<interfaceLUID>& group);
base::Error verifyTunnelOwnsIPv4Default(interfaceLUID luid,
                                        const std::vector<interfaceLUID>& sameSide = {});
base::Error deconfigureInterfaceChecked(interfaceLUID luid);
base::Error flushInterfaceRoutesChecked(interfaceLUID luid, win::ADDRESS_FAMILY family);
base::Error flushInterfaceAddressesChecked(interfaceLUID luid, win::ADDRESS_FAMILY family);
base::Error removeInterfaceEntries(std::string_view pluralLabel,
                                   const std::vector<interfaceCleanupCandidate>& candidates,
                                   const std::function<base::Result<int>()>& count);
std::vector<base::ipAddress> parseDNS(std::string_view text);
bool containsIPv4DefaultRoute(const std::vector<base::ipPrefix>& routes);

// Empty name servers and no search domains for the family (2 or 23).
base::Error clearInterfaceDNS(interfaceLUID luid, int family);

}  // namespace tessaline
