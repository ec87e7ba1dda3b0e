/*
 * Records the winner of a sweep in the loop state and prepares its announcement. adoptWinner must
 * run before the publication is invoked, because the label and exit address are read from the
 * state at that moment.
 */
#include "vpn/client/cmd/tessaline/worker/worker_up_publication_windows.h"

#include <string>

#include "base/format.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/worker/connection_identity_windows.h"

namespace tessaline {

const workerConfig& activePinnedCandidate(const workerLoopState& s) {
  static const workerConfig none;
  return s.activeIndex < s.pinned.size() ? s.pinned[s.activeIndex] : none;
}

void adoptWinner(workerLoopState& s, const tunnelHandlePtr& h, size_t index) {
  s.active = h;
  s.held.reset();
  s.activeIndex = index;
  s.exitIP = s.ops.tunnel.exitIP(h, activePinnedCandidate(s));
  size_t corrected = candidateIndexForExitIP(s.pinned, s.activeIndex, s.exitIP);
  // No correction when the index is unchanged or lies outside the list.
  if (corrected == s.activeIndex || corrected >= s.pinned.size()) return;
  diagnosticLogf("exit IP corrected active candidate; reported=%s previous=%s corrected=%s",
                 s.exitIP, workerConnectionLabel(activePinnedCandidate(s)),
                 workerConnectionLabel(s.pinned[corrected]));
  s.activeIndex = corrected;
}

std::function<void()> upPublication(workerLoopState& s, std::string_view verifiedLine) {
  // The line is copied because the view may not outlive the call; the state is captured by
  // reference and must outlive the function. Statistics are written before "up: ".
  return [&s, line = std::string(verifiedLine)] {
    std::string label = workerConnectionLabel(activePinnedCandidate(s));
    diagnosticLogf(line, label, s.exitIP);
    (void)s.ops.writeStats(s.statsPath, 0, 0, s.exitIP);
    s.out.publish("up: " + label);
  };
}

}  // namespace tessaline
