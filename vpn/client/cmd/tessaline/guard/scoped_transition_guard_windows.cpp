/*
 * Turns a guard's scope into the text that describes it, and gathers the adapters the guard counts
 * as its own.
 */
#include "vpn/client/cmd/tessaline/guard/scoped_transition_guard_windows.h"

namespace tessaline {

const char* scopedTransitionScopeBehavior(scopedTransitionScope scope) {
  return scope == scopedTransitionScope::split ? "vpn_branch_fail_closed_direct_branch_preserved"
                                               : "all_traffic_fail_closed_between_candidates";
}

std::vector<interfaceLUID> guardPolicyLUIDsLocked(const scopedTransitionGuard& g) {
  std::vector<interfaceLUID> out;
  auto add = [&out](interfaceLUID luid) {
    if (luid.empty()) return;
    // Keeps the first of equal LUIDs: current 7, retired 7 and 9, no replacement gives 7, 9.
    for (interfaceLUID have : out)
      if (have == luid) return;
    out.push_back(luid);
  };
  add(g.luid);
  for (const auto& p : g.retired) add(p.luid);
  add(g.replacementLUID);
  return out;
}

}  // namespace tessaline
