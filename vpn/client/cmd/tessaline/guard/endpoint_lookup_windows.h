// The host lookups of endpoint pinning: at start the host's DNS client,
// which asks the name servers of its adapters; after a change of network
// one that asks only the servers of the guard's physical lease, out of the
// physical interface, since the guard's policy holds the default route.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vpn/client/cmd/tessaline/common/luid.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_guard_windows.h"
#include "vpn/client/cmd/tessaline/leak/endpoint_pinning_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/managed_adapters_windows.h"
#include "vpn/client/cmd/tessaline/routing/traffic_name_resolution.h"

namespace tessaline {

// Every IPv4 and IPv6 address of host, in the DNS client's order; the
// lookup is cancelled when ctx ends (a null ctx never ends).
base::Result<std::vector<std::string>> systemEndpointLookup(const base::ContextPtr& ctx,
                                                            const std::string& host);

struct leaseLookupOps {
  std::function<base::Result<std::vector<networkInterface>>()> listInterfaces;
  std::function<base::Result<interfaceLUID>(int index)> indexToLUID;
  std::function<base::Result<trafficDNSResolverPtr>(std::string_view server,
                                                    trafficDNSDialOptions options)>
      newResolver;
};
leaseLookupOps defaultLeaseLookupOps();

// Fails when the lease's adapter is gone, now has another LUID, or has no
// usable IPv4 server.
base::Result<endpointHostLookup> endpointLookupForPhysicalLease(
    const scopedTransitionPhysicalLease& lease);
base::Result<endpointHostLookup> endpointLookupForPhysicalLeaseWith(
    const scopedTransitionPhysicalLease& lease, const leaseLookupOps& ops);

}  // namespace tessaline
