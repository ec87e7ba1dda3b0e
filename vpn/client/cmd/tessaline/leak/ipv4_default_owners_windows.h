// Whose an IPv4 default is, for every owner that deletes them while it holds
// the machine (the native monitor, the guard closing it after a policy
// loss): the user's are held and put back at the end; another gateway on a
// network of the user's is deleted like them, named before its delete, and
// never put back.
#pragma once

#include <vector>

#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace tessaline {

// Observed defaults by whose they are; a route already held is in neither.
struct ipv4DefaultSorting {
  std::vector<defaultRoute> user;   // to hold and put back
  std::vector<defaultRoute> extra;  // other gateways of the user's networks
};

// A route counts as another gateway's only when its adapter and its network
// identity prove it on a network of a held route; a route whose network
// cannot be proven (no identity on either side) and a route of a network
// held nowhere are the user's, so a wrong guess puts back a route the
// machine had rather than cutting the user off a network.
ipv4DefaultSorting sortObservedIPv4Defaults(const std::vector<defaultRoute>& held,
                                            const std::vector<defaultRoute>& observed);

struct ipv4DefaultOwnership {
  std::vector<defaultRoute> held;     // the user's, put back at the end
  std::vector<defaultRoute> removed;  // other gateways of the user's networks
};

// The ownership once the observed defaults are deleted as well, sorted as
// above and merged into each list; removed routes of a network no longer
// held are forgotten with it.
ipv4DefaultOwnership takeObservedIPv4Defaults(const ipv4DefaultOwnership& owned,
                                              const std::vector<defaultRoute>& observed);

}  // namespace tessaline
