#include "vpn/client/cmd/tessaline/leak/ipv6_default_owners_windows.h"

#include <algorithm>

#include "vpn/client/cmd/tessaline/common/guid.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_default_capture_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_mutation_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/leak_network_identity.h"

namespace tessaline {
namespace {

using routes = std::vector<defaultRouteV6>;

// Only a plain route is deleted as a route; the gate and any other kind
// never match one.
bool plain(const defaultRouteV6& r) {
  return r.barrierKind.empty();
}

// Two routes without a network identity on one adapter and hop are one
// route: neither proves another network.
bool sameRoute(const defaultRouteV6& a, const defaultRouteV6& b) {
  return plain(a) && plain(b) && a.luid == b.luid && a.nextHop == b.nextHop &&
         sameGUID(a.networkGUID, b.networkGUID);
}

bool heldRoute(const routes& held, const defaultRouteV6& r) {
  return std::any_of(held.begin(), held.end(),
                     [&](const defaultRouteV6& h) { return sameRoute(h, r); });
}

bool onHeldNetwork(const routes& held, const defaultRouteV6& r) {
  return plain(r) && std::any_of(held.begin(), held.end(), [&](const defaultRouteV6& h) {
           return plain(h) && h.luid == r.luid && sameProvenNetwork(h.networkGUID, r.networkGUID);
         });
}

}  // namespace

ipv6DefaultOwnership takeObservedIPv6Defaults(const ipv6DefaultOwnership& owned,
                                              const routes& observed) {
  const routes flatHeld = flattenDefaultRoutesV6(owned.held);
  routes user, extra;
  for (const auto& o : flattenDefaultRoutesV6(observed)) {
    if (heldRoute(flatHeld, o)) continue;
    (onHeldNetwork(flatHeld, o) ? extra : user).push_back(o);
  }
  ipv6DefaultOwnership next;
  next.held = mergeScopedTransitionIPv6Observed(owned.held, user);
  next.removed = mergeScopedTransitionIPv6Observed(owned.removed, extra);
  const routes flatNext = flattenDefaultRoutesV6(next.held);
  std::erase_if(next.removed, [&](const defaultRouteV6& r) {
    return !onHeldNetwork(flatNext, r) || heldRoute(flatNext, r);
  });
  return next;
}

}  // namespace tessaline
