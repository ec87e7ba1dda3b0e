/*
 * Undoes a failed bring-up and lifts the physical leak barriers only once the tunnel interface's
 * policy is reported released. prependGatedNativeLeakRollback binds the interface and the plan to
 * operations, and nativeSetupRollbackActions wraps the caller's undo list in four actions that
 * share one state object. runTunnelSetupRollbacks walks a list from its end, so the position of an
 * action decides when it runs.
 */
#include "vpn/client/cmd/tessaline/tunnel/setup_rollback_windows.h"

#include <memory>

#include "base/format.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/managed_adapters_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/tunnel_interface_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/upstream_trust_windows.h"

namespace tessaline {

base::Error runTunnelSetupRollbacks(const undoList& actions) {
  std::vector<base::Error> errs;
  for (auto it = actions.rbegin(); it != actions.rend(); ++it) {
    // Empty entries are skipped, as calling an empty std::function throws; a failing action does
    // not stop the ones before it in the list.
    if (*it) errs.push_back((*it)());
  }
  return base::join(errs);
}

void recordTunnelSetupCleanup(base::Error& setupErr, const base::Error& cleanup) {
  // Without a clean-up error setupErr stays as it was, so the incomplete marker appears only when
  // something was left undone.
  if (!cleanup) return;
  setupErr = base::join(setupErr, base::errorf("%w: %v", errTunnelCleanupIncomplete, cleanup));
}

base::Error closeAfterFailedTunnelStart(const base::Error& startErr, const std::string& name,
                                        const closeOperation& close) {
  if (!startErr) return {};
  if (!close) return startErr;
  // The wait is bounded, but a close that overruns goes on in its own thread, so it must own
  // whatever it captures.
  base::Error err = closeTunnelComponent(name + " after failed start", close);
  if (!err) return startErr;
  return base::join(startErr, base::errorf("%w: закрытие %s после ошибки запуска: %w",
                                           errTunnelCleanupIncomplete, name, err));
}

namespace {

// Touched only by the four actions of one list, on the bring-up's thread.
struct gatedRollbackState {
  // Starts false, so the barriers stay up if the verifier is missing or never ran.
  bool released = false;
  bool restored = false;
  base::Error managedCleanup;
};

}  // namespace

undoList nativeSetupRollbackActions(const undoList& actions, interfaceLUID luid,
                                    const nativeSetupRollbackOps& ops) {
  // Shared ownership, since the actions are copied into the list and run after this function has
  // returned.
  auto st = std::make_shared<gatedRollbackState>();
  undoAction cleanup = [st, luid, f = ops.cleanupManaged] {
    st->managedCleanup = f ? markOrdinaryManagedPolicyCleanupError(luid, f())
                           : base::errorf("%w: native setup managed-policy cleanup is unavailable",
                                          errTunnelCleanupIncomplete);
    // The error is held back in the state and success returned; reconcile judges it last, when it
    // is known whether the physical restore worked.
    return base::Error();
  };
  undoAction verify = [st, f = ops.verifyReleased] {
    if (!f) {
      return base::errorf("%w: native setup policy-release verifier is unavailable",
                          errTunnelCleanupIncomplete);
    }
    releaseOutcome r = f();
    // The flag is recorded even when the verifier also returns an error: the flag alone opens the
    // gate, the error is reported separately.
    st->released = r.released;
    return r.err;
  };
  undoAction restore = [st, luid, f = ops.restorePhysical] {
    // Without a proven release the barriers are kept and restored stays false, which is what
    // reconcile is then told.
    if (!st->released) {
      diagnosticLogf(
          "native setup rollback retained physical barriers; interface_luid=%d "
          "reason=policy_release_unverified",
          luid);
      return base::Error();
    }
    if (!f) {
      return base::errorf("%w: native setup physical rollback is unavailable",
                          errTunnelCleanupIncomplete);
    }
    base::Error err = f();
    st->restored = !err;
    return err;
  };
  undoAction reconcile = [st, luid] {
    return reconcileOrdinaryManagedPolicyCleanupError(luid, st->managedCleanup, st->restored);
  };
  // Written in reverse of the running order. With actions {a1, a2} the list is reconcile, restore,
  // verify, a1, a2, cleanup, and it runs as cleanup, a2, a1, verify, restore, reconcile.
  undoList out{reconcile, restore, verify};
  out.insert(out.end(), actions.begin(), actions.end());
  out.push_back(cleanup);
  return out;
}

gatedRollbackOps defaultGatedRollbackOps() {
  gatedRollbackOps ops;
  ops.interfaceAlias = interfaceAliasOf;
  ops.deconfigureInterface = [](interfaceLUID luid) { return deconfigureInterfaceChecked(luid); };
  ops.verifyReleased = [](interfaceLUID luid, const std::string& name) {
    return verifyOrdinaryPolicyReleased(luid, name);
  };
  return ops;
}

undoList prependGatedNativeLeakRollback(const undoList& actions,
                                        std::shared_ptr<nativeLeakRollbackPlan> plan,
                                        interfaceLUID luid, const gatedRollbackOps& ops) {
  std::string adapterName;
  if (ops.interfaceAlias) {
    auto alias = ops.interfaceAlias(luid);
    // The alias is read while the list is built, not when it runs; a failed lookup or a name that
    // is not a managed one leaves adapterName empty for the verifier.
    if (alias.ok() && isManagedDirectTunName(*alias)) adapterName = *alias;
  }
  nativeSetupRollbackOps native;
  if (ops.deconfigureInterface) {
    native.cleanupManaged = [f = ops.deconfigureInterface, luid] { return f(luid); };
  }
  if (ops.verifyReleased) {
    native.verifyReleased = [f = ops.verifyReleased, luid, adapterName] {
      return f(luid, adapterName);
    };
  }
  // A null plan leaves the operation empty, which the restore action reports as an error once the
  // gate is open.
  if (plan) native.restorePhysical = [plan] { return plan->RollbackChecked(); };
  return nativeSetupRollbackActions(actions, luid, native);
}

}  // namespace tessaline
