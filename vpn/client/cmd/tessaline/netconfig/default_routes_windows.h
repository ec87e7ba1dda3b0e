// The machine's physical IPv4 default routes: the best one, a sorted capture
// of all of them, merging captures, and the IPv4 kill switch that deletes
// them with proof and puts them back only onto the same interface and
// network.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/common/luid.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace tessaline {

base::Result<defaultRoute> getDefaultRouteExcept(const std::set<interfaceLUID>& managedPolicyLUIDs);
base::Result<defaultRoute> getDefaultRoute();
base::Result<std::vector<defaultRoute>> getPhysicalDefaultRoutesV4Except(
    interfaceLUID excludedLUID);
bool sameDefaultRouteIdentity(const defaultRoute& a, const defaultRoute& b);
std::vector<defaultRoute> mergePhysicalDefaultRoutesV4(const std::vector<defaultRoute>& stored,
                                                       const std::vector<defaultRoute>& fresh);
base::Error applyIPv4DefaultRouteSnapshotExcept(const std::vector<defaultRoute>& snapshot,
                                                interfaceLUID excludedLUID);
// The kill switch, answering the routes it deleted: a route found already
// gone counts for the barrier but is not among them.
base::Result<std::vector<defaultRoute>> deleteIPv4DefaultRouteSnapshotExcept(
    const std::vector<defaultRoute>& snapshot, interfaceLUID excludedLUID);
// The same for a watcher that looks again after its delete: a default that
// appeared meanwhile (none of the snapshot) is left to its next look instead
// of failing the delete and putting the snapshot's routes back.
base::Result<std::vector<defaultRoute>> deleteIPv4DefaultRouteSnapshotLeavingNewcomers(
    const std::vector<defaultRoute>& snapshot, interfaceLUID excludedLUID);
base::Error disableKillSwitchChecked(const defaultRoute& route);
base::Error restorePhysicalDefaultRoutesV4(const std::vector<defaultRoute>& routes);
std::vector<base::ipAddress> physicalIPv4DNS(const defaultRoute& route);

}  // namespace tessaline
