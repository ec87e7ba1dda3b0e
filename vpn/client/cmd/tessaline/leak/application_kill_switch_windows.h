// The IPv4 Kill Switch of the application routing cores: the physical IPv4
// default routes removed by a write-ahead mutation whose record keeps the
// IPv6 and DNS ownership the router's first barrier already holds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/common/luid.h"
#include "vpn/client/cmd/tessaline/leak/leak_records.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace tessaline {

struct applicationIPv4KillSwitchOps {
  std::function<base::Result<std::vector<defaultRoute>>()> capture;
  // Answers the routes it deleted; one found already gone is not among them.
  std::function<base::Result<std::vector<defaultRoute>>(const std::vector<defaultRoute>&)> apply;
  std::function<base::Error(const std::vector<defaultRoute>&)> restore;
};

// The routes it removed, which are all the release may put back; the record
// names no other. With an error they are what may still be removed: the
// captured ones when the undo was uncertain.
base::Result<std::vector<defaultRoute>> enableApplicationIPv4KillSwitchWriteAhead(
    const std::string& runFolder, const defaultRoute& origV4, interfaceLUID tunnelLUID,
    const defaultRouteV6& ipv6Snapshot, bool ipv6Blocked, const std::vector<interfaceDNS>& dns);
base::Result<std::vector<defaultRoute>> enableApplicationIPv4KillSwitchWriteAheadWith(
    const std::string& runFolder, const defaultRoute& origV4, const defaultRouteV6& ipv6Snapshot,
    bool ipv6Blocked, const std::vector<interfaceDNS>& dns,
    const applicationIPv4KillSwitchOps& ops);

}  // namespace tessaline
