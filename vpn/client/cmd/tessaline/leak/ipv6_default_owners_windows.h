// Whose an IPv6 default is, for every owner that deletes them while it holds
// the machine (the native monitor, the guard's re-secure): the user's are
// held and put back at the end; another router's on a network of the user's
// is deleted like them, named before its delete, and never put back.
#pragma once

#include <vector>

#include "vpn/client/cmd/tessaline/leak/leak_records.h"

namespace tessaline {

struct ipv6DefaultOwnership {
  std::vector<defaultRouteV6> held;     // the user's, put back at the end
  std::vector<defaultRouteV6> removed;  // other routers of the user's networks
};

// The ownership once the observed defaults are deleted as well. A route
// counts as another router's only when its adapter and its network identity
// prove it on a network of a held route; a route whose network cannot be
// proven (no identity on either side), the Teredo gate and a route of a
// network held nowhere are the user's, so a wrong guess puts back a route
// the machine had rather than cutting the user off a network. Removed routes
// of a network no longer held are forgotten with it.
ipv6DefaultOwnership takeObservedIPv6Defaults(const ipv6DefaultOwnership& owned,
                                              const std::vector<defaultRouteV6>& observed);

}  // namespace tessaline
