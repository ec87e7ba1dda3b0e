/*
 * Decides when two IPv6 barrier entries are the same target and unfolds nested route lists into
 * flat ones without duplicates, in input order.
 */
#include "vpn/client/cmd/tessaline/leak/leak_ipv6_flatten.h"

#include "base/strings.h"

namespace tessaline {
namespace {

bool isTeredo(const defaultRouteV6& r) {
  return r.barrierKind == ipv6BarrierKindTeredo;
}

// Takes a copy, so clearing the nested list and the complete flag leaves the caller's record
// whole. The scan is linear for each entry, which suits short lists.
void keepFlat(std::vector<defaultRouteV6>& out, defaultRouteV6 entry) {
  entry.additionalRoutes.clear();
  entry.snapshotComplete = false;
  if (!entry.nextHop.isValid()) return;
  for (auto& kept : out) {
    if (sameDefaultRouteV6Identity(kept, entry)) {
      kept.barrierAcquired = kept.barrierAcquired || entry.barrierAcquired;
      return;
    }
  }
  out.push_back(std::move(entry));
}

}  // namespace

bool sameDefaultRouteV6Identity(const defaultRouteV6& a, const defaultRouteV6& b) {
  if (isTeredo(a) && isTeredo(b)) {
    // Two blank GUIDs would compare equal, so the blank test keeps unidentified gates from
    // merging.
    return !base::trimSpace(a.interfaceGUID).empty() &&
           base::equalFoldASCII(a.interfaceGUID, b.interfaceGUID);
  }
  return a.luid == b.luid && a.nextHop == b.nextHop && a.barrierKind == b.barrierKind &&
         base::equalFoldASCII(a.interfaceGUID, b.interfaceGUID);
}

std::vector<defaultRouteV6> flattenDefaultRoutesV6(const std::vector<defaultRouteV6>& routes) {
  std::vector<defaultRouteV6> out;
  for (const auto& r : routes) {
    keepFlat(out, r);
    for (const auto& extra : r.additionalRoutes) keepFlat(out, extra);
  }
  return out;
}

}  // namespace tessaline
