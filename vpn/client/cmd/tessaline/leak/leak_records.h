// The records of the leak-state file. They are shared by every barrier owner
// (routes, Teredo gate, DNS) and by the file's writer and recovery, so they
// live apart from any one of them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_address.h"
#include "vpn/client/cmd/tessaline/common/luid.h"

namespace tessaline {

// Empty: a plain route, blocked by deleting it. The Teredo gate is blocked by
// the interface's DisableDefaultRoutes flag. Anything else is refused.
using ipv6DefaultBarrierKind = std::string;
inline constexpr std::string_view ipv6BarrierKindTeredo = "teredo-disable-default-routes";

// One physical IPv4 default route as stored.
struct defaultRouteState {
  interfaceLUID luid;
  base::ipAddress nextHop;  // invalid: the slot holds no route
  uint32_t routeMetric = 0;
  std::string networkGUID;

  bool operator==(const defaultRouteState&) const = default;
};

// One IPv6 default route or the Teredo gate, in memory and in the file alike.
struct defaultRouteV6 {
  interfaceLUID luid;
  base::ipAddress nextHop;
  uint32_t routeMetric = 0;
  ipv6DefaultBarrierKind barrierKind;
  bool barrierAcquired = false;
  std::string interfaceGUID;
  std::string networkGUID;
  std::vector<defaultRouteV6> additionalRoutes;  // folded snapshot
  bool snapshotComplete = false;

  bool operator==(const defaultRouteV6&) const = default;
};

// The DNS barrier's record of one adapter.
struct interfaceDNS {
  interfaceLUID luid;
  std::string networkGUID;
  std::vector<base::ipAddress> servers;         // before the barrier
  std::vector<base::ipAddress> blockedServers;  // written in their place
  bool automaticIPv4 = false;
  bool automaticIPv6 = false;
  // The adapter's interface GUID when planned (lower-case braced): with the
  // LUID it proves that a barrier still shown after a network change is on
  // the adapter that got it. Empty in records of older layouts.
  std::string interfaceGUID;

  bool operator==(const interfaceDNS&) const = default;
};

// The whole file.
struct leakState {
  bool ipv4Blocked = false;
  defaultRouteState gatewayV4;
  std::vector<defaultRouteState> gatewaysV4;
  // More gateways of a network the user had before the tunnel, deleted while
  // it was up: recorded before their delete, never put back.
  std::vector<defaultRouteState> removedV4;
  bool ipv6Blocked = false;
  defaultRouteV6 gatewayV6;
  std::vector<defaultRouteV6> gatewaysV6;
  // The same for IPv6: more routers of a network the user had.
  std::vector<defaultRouteV6> removedV6;
  std::vector<interfaceDNS> dns;

  bool operator==(const leakState&) const = default;
};

// Empty states are never written: nothing blocked and no DNS record.
inline bool isEmptyLeakState(const leakState& s) {
  return !s.ipv4Blocked && !s.ipv6Blocked && s.dns.empty();
}

}  // namespace tessaline
