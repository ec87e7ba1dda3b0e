// The identity of IPv6 barrier targets and the flattening of folded route
// lists, which the leak-state readers and every IPv6 barrier owner share.
#pragma once

#include <vector>

#include "vpn/client/cmd/tessaline/leak/leak_records.h"

namespace tessaline {

// Teredo gates are the same target when their interface GUIDs match (the
// first non-blank); plain routes by LUID, next hop, kind and interface GUID.
bool sameDefaultRouteV6Identity(const defaultRouteV6& a, const defaultRouteV6& b);

// Each entry and then its additional routes, one level, as flat entries;
// entries without a next hop dropped, duplicates merged keeping the first and
// the acquired flag of either.
std::vector<defaultRouteV6> flattenDefaultRoutesV6(const std::vector<defaultRouteV6>& routes);

}  // namespace tessaline
