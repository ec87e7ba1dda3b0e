/*
 * Sorts observed IPv4 default routes into the user's own and those of other gateways on the user's
 * networks, and folds both into the running ownership. Each observed route is compared with the
 * held list only, so two new routes of one unheld network seen together both count as the user's.
 */
#include "vpn/client/cmd/tessaline/leak/ipv4_default_owners_windows.h"

#include <algorithm>

#include "vpn/client/cmd/tessaline/netconfig/default_routes_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/leak_network_identity.h"

namespace tessaline {
namespace {

using v4Routes = std::vector<defaultRoute>;

bool heldV4Route(const v4Routes& held, const defaultRoute& r) {
  return std::any_of(held.begin(), held.end(),
                     [&](const defaultRoute& h) { return sameDefaultRouteIdentity(h, r); });
}

bool onHeldV4Network(const v4Routes& held, const defaultRoute& r) {
  return std::any_of(held.begin(), held.end(), [&](const defaultRoute& h) {
    return h.luid == r.luid && sameProvenNetwork(h.networkGUID, r.networkGUID);
  });
}

}  // namespace

ipv4DefaultSorting sortObservedIPv4Defaults(const v4Routes& held, const v4Routes& observed) {
  ipv4DefaultSorting out;
  for (const auto& o : observed) {
    if (heldV4Route(held, o)) continue;
    (onHeldV4Network(held, o) ? out.extra : out.user).push_back(o);
  }
  return out;
}

ipv4DefaultOwnership takeObservedIPv4Defaults(const ipv4DefaultOwnership& owned,
                                              const v4Routes& observed) {
  const ipv4DefaultSorting sorted = sortObservedIPv4Defaults(owned.held, observed);
  ipv4DefaultOwnership next;
  next.held = mergePhysicalDefaultRoutesV4(owned.held, sorted.user);
  next.removed = mergePhysicalDefaultRoutesV4(owned.removed, sorted.extra);
  // Tested against the new held list: an entry goes when its network is not held or when the same
  // route is now held, so no route stays in both lists.
  std::erase_if(next.removed, [&](const defaultRoute& r) {
    return !onHeldV4Network(next.held, r) || heldV4Route(next.held, r);
  });
  return next;
}

}  // namespace tessaline
