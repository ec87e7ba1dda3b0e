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
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace tessaline {

struct interfaceCleanupCandidate {
  std::string label;
  std::function<base::Error()> remove;
};

base::Error configureInterface(uint64_t luid, const base::ipPrefix& address,
                               const std::vector<base::ipAddress>& dns, uint32_t mtu,
                               const std::vector<base::ipPrefix>& routes);
base::Error verifyTunnelOwnsIPv4Default(uint64_t luid);
base::Error deconfigureInterfaceChecked(uint64_t luid);
base::Error flushInterfaceRoutesChecked(uint64_t luid, win::ADDRESS_FAMILY family);
base::Error flushInterfaceAddressesChecked(uint64_t luid, win::ADDRESS_FAMILY family);
base::Error removeInterfaceEntries(std::string_view pluralLabel,
                                   const std::vector<interfaceCleanupCandidate>& candidates,
                                   const std::function<base::Result<int>()>& count);
std::vector<base::ipAddress> parseDNS(std::string_view text);
bool containsIPv4DefaultRoute(const std::vector<base::ipPrefix>& routes);

// Empty name servers and no search domains for the family (2 or 23).
base::Error clearInterfaceDNS(uint64_t luid, int family);

}  // namespace tessaline
