// The undo lists of the bring-ups: every step that succeeded registers its
// undo, a later failure runs them newest first, and a clean-up that did not
// finish marks the set-up error as leaving unproven state behind. The native
// tunnels put the leak rollback in front, gated on the proven release of the
// tunnel interface's policy.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/common/luid.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_handle_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_release_windows.h"

namespace tessaline {

using undoAction = std::function<base::Error()>;
using undoList = std::vector<undoAction>;

// Every action runs, the last registered first; their errors joined in the
// order they ran.
base::Error runTunnelSetupRollbacks(const undoList& actions);

// Joins "%w: %v" (errTunnelCleanupIncomplete, cleanup) into setupErr.
void recordTunnelSetupCleanup(base::Error& setupErr, const base::Error& cleanup);

// Bounded close of a component whose start failed; none without a start error.
base::Error closeAfterFailedTunnelStart(const base::Error& startErr, const std::string& name,
                                        const closeOperation& close);

struct nativeSetupRollbackOps {
  std::function<base::Error()> cleanupManaged;
  std::function<releaseOutcome()> verifyReleased;
  std::function<base::Error()> restorePhysical;
};

undoList nativeSetupRollbackActions(const undoList& actions, interfaceLUID luid,
                                    const nativeSetupRollbackOps& ops);

// The leak protection plan's face the gated rollback needs.
struct nativeLeakRollbackPlan {
  virtual ~nativeLeakRollbackPlan() = default;
  virtual base::Error RollbackChecked() = 0;
};

// The calls of the gated rollback; the defaults bind the built operations.
struct gatedRollbackOps {
  std::function<base::Result<std::string>(interfaceLUID luid)> interfaceAlias;
  std::function<base::Error(interfaceLUID luid)> deconfigureInterface;
  std::function<releaseOutcome(interfaceLUID luid, const std::string& adapterName)> verifyReleased;
};
gatedRollbackOps defaultGatedRollbackOps();

undoList prependGatedNativeLeakRollback(const undoList& actions,
                                        std::shared_ptr<nativeLeakRollbackPlan> plan,
                                        interfaceLUID luid,
                                        const gatedRollbackOps& ops = defaultGatedRollbackOps());

}  // namespace tessaline
