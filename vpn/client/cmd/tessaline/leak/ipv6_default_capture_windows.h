// The machine's IPv6 default routes (::/0) and the Teredo gate as barrier
// targets: a fail-closed capture that refuses every interface it cannot
// prove trusted, the folding of a capture into one snapshot record, and the
// identity rules every barrier compares entries by.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/error.h"
#include "platform/win/iphlpapi.h"
#include "vpn/client/cmd/tessaline/common/luid.h"
#include "vpn/client/cmd/tessaline/leak/leak_records.h"

namespace tessaline {

// The Windows reads of a capture.
struct ipv6DefaultRouteCaptureOps {
  // GetIpForwardTable2 for IPv6.
  std::function<base::Result<std::vector<win::MIB_IPFORWARD_ROW2>>()> forwardTable;
  // GetIpInterfaceEntry for IPv6.
  std::function<base::Result<win::MIB_IPINTERFACE_ROW>(interfaceLUID luid)> ipInterface;
  // GetIfEntry2.
  std::function<base::Result<win::MIB_IF_ROW2>(interfaceLUID luid)> ifRow;
};

ipv6DefaultRouteCaptureOps defaultIPv6DefaultRouteCaptureOps();

base::Result<std::vector<defaultRouteV6>> getDefaultRoutesV6ExceptWith(
    interfaceLUID excludedLUID, const ipv6DefaultRouteCaptureOps& ops);
base::Result<std::vector<defaultRouteV6>> getDefaultRoutesV6Except(interfaceLUID excludedLUID);
base::Result<std::vector<defaultRouteV6>> getDefaultRoutesV6();

struct defaultRouteV6Snapshot {
  defaultRouteV6 route;  // all zero when nothing was found
  bool found = false;
};
// A capture error gives the all-zero record, not found, and the error.
base::Result<defaultRouteV6Snapshot> getDefaultRouteV6();
defaultRouteV6Snapshot completeDefaultRouteV6Snapshot(const std::vector<defaultRouteV6>& routes);

// Each entry and its additional routes as separate entries, those without a
// next hop dropped, duplicates by identity merged into the first (the
// acquired flag kept when either had it).
std::vector<defaultRouteV6> flattenDefaultRoutesV6(const std::vector<defaultRouteV6>& routes);
bool sameDefaultRouteV6Identity(const defaultRouteV6& a, const defaultRouteV6& b);
bool isTeredoBarrier(const defaultRouteV6& r);

// The next hop of a Windows row, a non-zero IPv6 scope id as its decimal
// zone, and back.
base::ipAddress nextHopFromRow(const win::SOCKADDR_INET& sa);
win::SOCKADDR_INET nextHopToRow(const base::ipAddress& a);

}  // namespace tessaline
