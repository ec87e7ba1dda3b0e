// The proof that the tunnel interface carries none of the worker's IPv4
// policy any more, and the physical restore that may only follow it. Without
// the proof nothing physical comes back, every barrier stays and the
// leak-state file stays (fail closed).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vpn/client/cmd/tessaline/common/luid.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_release_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_handle_windows.h"

namespace tessaline {

struct ordinaryPolicyReleaseOps {
  // Takes the worker's own adapter down (only managed names are acted on).
  std::function<base::Error(const base::ContextPtr&, const std::string& adapterName)> disable;
  std::function<base::Result<scopedTransitionPolicyRemovalObservation>(interfaceLUID luid)> observe;
};
// disableManagedDirectTunInterfaceContext and the policy removal observation.
ordinaryPolicyReleaseOps defaultOrdinaryPolicyReleaseOps();

releaseOutcome probeOrdinaryPolicyReleased(const base::ContextPtr& ctx, interfaceLUID luid,
                                           const std::string& adapterName,
                                           const ordinaryPolicyReleaseOps& ops);
releaseOutcome verifyOrdinaryPolicyReleasedWith(interfaceLUID luid, const std::string& adapterName,
                                                std::chrono::nanoseconds timeout,
                                                const ordinaryPolicyReleaseOps& ops);
// With the release limit and the default operations.
releaseOutcome verifyOrdinaryPolicyReleased(interfaceLUID luid, const std::string& adapterName);
// Remembered in the handle: a proven release is never probed again. Call
// under teardownMu.
releaseOutcome verifyPolicyRelease(tunnelHandle* h, const std::string& adapterName,
                                   std::chrono::nanoseconds timeout,
                                   const ordinaryPolicyReleaseOps& ops);

// A managed-policy clean-up failure, settled once the release is known.
class ordinaryManagedPolicyCleanupError : public base::ErrorNode {
 public:
  ordinaryManagedPolicyCleanupError(interfaceLUID luid, std::string component, base::Error err)
      : luid(luid), component(std::move(component)), err(std::move(err)) {}
  std::string message() const override;
  std::vector<base::Error> causes() const override { return {err}; }

  const interfaceLUID luid;
  const std::string component;
  const base::Error err;
};
base::Error markOrdinaryManagedPolicyCleanupError(interfaceLUID luid, const base::Error& err);
base::Error reconcileOrdinaryManagedPolicyCleanupError(interfaceLUID luid, const base::Error& err,
                                                       bool restored);
base::Error ordinaryTeardownResultError(interfaceLUID luid,
                                        const std::vector<base::Error>& components,
                                        const base::Error& managedCleanup, bool restored,
                                        const base::Error& finalizer);

using clearLeakStateOperation = std::function<base::Error(const std::string& dir)>;

// The host work of the physical restore, which tests replace as one table.
struct physicalRestoreWork {
  std::function<base::Error(const std::vector<defaultRoute>&)> restoreIPv4Routes;
  std::function<base::Error(const defaultRouteV6&)> restoreIPv6;
  std::function<base::Error(const std::vector<interfaceDNS>&)> restoreOtherDNS;
  clearLeakStateOperation clearLeakState;
};
physicalRestoreWork defaultPhysicalRestoreWork();

// Each step of the work, and the DNS barrier's close, a remembered, bounded
// close of the handle under its name.
base::Error restoreOrdinaryPhysicalAfterPolicyRelease(tunnelHandle* h, bool released,
                                                      const base::Error& cause,
                                                      const physicalRestoreWork& work);

struct finalizeOutcome {
  bool restored = false;
  base::Error err;
};
using verifyOperation = std::function<releaseOutcome()>;
using stopOperation = std::function<nativeLeakMonitorStopOutcome()>;
using restoreOperation = std::function<base::Error(bool released, const base::Error& cause)>;
// verify may be absent (nothing of the interface was configured).
finalizeOutcome finalizeOrdinaryTeardown(const verifyOperation& verify, const stopOperation& stop,
                                         const restoreOperation& restore);

}  // namespace tessaline
