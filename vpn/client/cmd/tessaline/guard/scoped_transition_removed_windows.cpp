/*
 * Sorts IPv6 default routes by how they relate to the routes the guard holds. Both entry points
 * flatten the held list and apply the same two tests: whether a route is itself held, and whether
 * it lies on the network of a held one.
 */
#include "vpn/client/cmd/tessaline/guard/scoped_transition_removed_windows.h"

#include <algorithm>

#include "vpn/client/cmd/tessaline/leak/ipv6_default_capture_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/leak_network_identity.h"

namespace tessaline {
namespace {

bool plain(const defaultRouteV6& r) {
  return r.barrierKind.empty();
}

bool samePlainRoute(const defaultRouteV6& a, const defaultRouteV6& b) {
  // When both identities are blank, adapter and next hop decide alone.
  const bool noNetwork =
      base::trimSpace(a.networkGUID).empty() && base::trimSpace(b.networkGUID).empty();
  return plain(a) && plain(b) && a.luid == b.luid && a.nextHop == b.nextHop &&
         (noNetwork || sameScopedIPv6Network(a.networkGUID, b.networkGUID));
}

bool heldRoute(const ipv6RouteList& held, const defaultRouteV6& r) {
  return std::any_of(held.begin(), held.end(),
                     [&](const defaultRouteV6& h) { return samePlainRoute(h, r); });
}

// A network is known by its adapter and its identity; a route without one
// proves no network.
bool onHeldNetwork(const ipv6RouteList& held, const defaultRouteV6& r) {
  return plain(r) && std::any_of(held.begin(), held.end(), [&](const defaultRouteV6& h) {
           return plain(h) && h.luid == r.luid &&
                  sameScopedIPv6Network(h.networkGUID, r.networkGUID);
         });
}

}  // namespace

scopedIPv6Observation splitScopedIPv6Observed(const ipv6RouteList& held,
                                              const ipv6RouteList& observed) {
  const ipv6RouteList flatHeld = flattenDefaultRoutesV6(held);
  scopedIPv6Observation out;
  for (const auto& o : flattenDefaultRoutesV6(observed)) {
    // Held routes must go first, or the network test could put them in extra. If the guard holds a
    // route through one router, a route through a second router on that network is extra, while
    // one on another adapter is the user's.
    if (heldRoute(flatHeld, o)) continue;
    (onHeldNetwork(flatHeld, o) ? out.extra : out.user).push_back(o);
  }
  return out;
}

ipv6RouteList scopedRemovedOnHeldNetworksV6(ipv6RouteList removed, const ipv6RouteList& held) {
  const ipv6RouteList flatHeld = flattenDefaultRoutesV6(held);
  // A route that the guard has come to hold is dropped too.
  std::erase_if(removed, [&](const defaultRouteV6& r) {
    return !onHeldNetwork(flatHeld, r) || heldRoute(flatHeld, r);
  });
  return removed;
}

}  // namespace tessaline
