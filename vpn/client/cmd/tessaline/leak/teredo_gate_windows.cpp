/*
 * Closes and reopens the Teredo interface's IPv6 default route through DisableDefaultRoutes, and
 * keeps a durable record of owning that change. Acquiring observes the interface, promotes the
 * record, observes again, rechecks the identity, writes the row and reads it back; restoring takes
 * the same path without touching the record. The GUID is the identity throughout, and the LUID is
 * looked up from it afresh, so that a re-created interface is noticed before and after a write.
 * Promotion and demotion work on one shared held state, which advances only once its writer has
 * succeeded.
 */
#include "vpn/client/cmd/tessaline/leak/teredo_gate_windows.h"

#include <utility>

#include "base/strings.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_default_capture_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_file_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/leak_network_identity.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/upstream_trust_windows.h"

namespace tessaline {

namespace {

// The GUID lookup is not demanded: without it the resolution falls back to the recorded LUID.
bool gateOpsComplete(const teredoDefaultRouteGateOps& ops) {
  return ops.ifRow && ops.ipInterface && ops.setIPInterface;
}

// The row is the Windows Teredo interface carrying the entry's GUID.
bool sameTeredoInterface(const win::MIB_IF_ROW2& row, const defaultRouteV6& entry) {
  if (!trustedTeredoDefaultRouteInterface(&row)) return false;
  std::string current = normalizedNetworkGUID(row.InterfaceGuid);
  return !current.empty() && sameGUID(current, entry.interfaceGUID);
}

teredoGateObservation goneObservation(const defaultRouteV6& entry) {
  teredoGateObservation o;
  o.entry = entry;
  o.gone = true;
  return o;
}

// Observation with a LUID other than the one the entry was written under
// counts as gone: the interface was re-created meanwhile.
base::Result<teredoGateObservation> observeUnder(const teredoDefaultRouteGateOps& ops,
                                                 const defaultRouteV6& entry) {
  auto obs = observeTeredoDefaultRouteGate(ops, entry);
  // The GUID may by now lead to another LUID, whose row says nothing about the write just made
  // under the old one.
  if (obs && !obs->gone && obs->entry.luid != entry.luid) return goneObservation(entry);
  return obs;
}

base::Result<bool> setDurableAcquired(const std::shared_ptr<leakState>& held,
                                      const leakStateWriter& writer, bool acquired,
                                      const defaultRouteV6& entry) {
  if (!held || !writer)
    return base::newError("Teredo leak-state durability operations are incomplete");
  bool present = false;
  for (const auto& r : leakStateIPv6Gateways(*held))
    if (isTeredoBarrier(r) && sameDefaultRouteV6Identity(r, entry)) present = true;
  // Promotion only flips a flag on an entry already on record and never adds one, so the barrier
  // has to be recorded before it is acquired.
  if (!present) return base::newError("Teredo ownership target is missing from durable leak state");
  teredoLeakStateUpdate next = leakStateWithTeredoBarrierAcquired(*held, entry, acquired);
  // False tells the caller that this call changed nothing, so a later failure does not withdraw an
  // ownership that was on record before.
  if (!next.changed) return false;
  // The writer goes first: if it fails, the held state still equals the last one written.
  if (base::Error err = writer(next.state)) return err;
  *held = std::move(next.state);
  return true;
}

}  // namespace

teredoDefaultRouteGateOps defaultTeredoDefaultRouteGateOps() {
  teredoDefaultRouteGateOps ops;
  auto table = ipHelper();
  // Each operation is bound only when the table has it. A lambda around a missing entry would look
  // present and get past the completeness check.
  if (table->ifRow) ops.ifRow = [table](interfaceLUID luid) { return table->ifRow(luid); };
  if (table->ipInterfaceRow)
    ops.ipInterface = [table](interfaceLUID luid) {
      return table->ipInterfaceRow(luid, familyIPv6);
    };
  if (table->setIpInterfaceRow) ops.setIPInterface = table->setIpInterfaceRow;
  if (table->guidToLUID) ops.luidFromGUID = table->guidToLUID;
  return ops;
}

base::Result<teredoRouteResolution> resolveTeredoRouteLUID(const teredoDefaultRouteGateOps& ops,
                                                           const defaultRouteV6& entry) {
  teredoRouteResolution res{entry, true};
  // Without a lookup the recorded LUID is taken as found; the GUID comparison on the interface row
  // then has to catch a reused LUID.
  if (!ops.luidFromGUID) return res;
  win::GUID guid{};
  std::string_view text = base::trimSpace(entry.interfaceGUID);
  if (!parseBracedGUID(text, guid))
    return base::errorf("parse Teredo interface identity: %w",
                        base::errorf("not a braced GUID: %q", std::string(text)));
  auto luid = ops.luidFromGUID(guid);
  if (!luid) {
    // A missing interface is an answer, not a failure. Other errors leave its presence unknown and
    // are passed up.
    if (isScopedLeakMissingInterfaceError(luid.error())) return teredoRouteResolution{entry, false};
    return base::errorf("resolve Teredo interface identity: %w", luid.error());
  }
  res.entry.luid = *luid;
  return res;
}

base::Result<teredoGateObservation> observeTeredoDefaultRouteGate(
    const teredoDefaultRouteGateOps& ops, const defaultRouteV6& entry) {
  if (!isTeredoBarrier(entry))
    return base::errorf("unsupported IPv6 interface barrier kind %q", entry.barrierKind);
  // Both halves are needed: the LUID to read the rows, the GUID to recognise the interface behind
  // them.
  if (entry.luid.empty() || base::trimSpace(entry.interfaceGUID).empty())
    return base::newError("Teredo default-route barrier has no stable interface identity");
  if (!gateOpsComplete(ops))
    return base::newError("Teredo default-route barrier operations are incomplete");
  auto first = resolveTeredoRouteLUID(ops, entry);
  if (!first) return first.error();
  if (!first->found) return goneObservation(entry);
  const defaultRouteV6& current = first->entry;
  auto row = ops.ifRow(current.luid);
  if (!row) {
    if (isScopedLeakMissingInterfaceError(row.error())) return goneObservation(entry);
    return base::errorf("read Teredo interface %d: %w", current.luid, row.error());
  }
  if (!sameTeredoInterface(*row, entry)) return goneObservation(entry);
  auto ipif = ops.ipInterface(current.luid);
  if (!ipif) {
    if (isScopedLeakMissingInterfaceError(ipif.error())) return goneObservation(entry);
    return base::errorf("read Teredo IPv6 interface %d: %w", current.luid, ipif.error());
  }
  // Looking the GUID up again brackets the two reads. If it gave LUID 7 before and gives 9 now,
  // the interface was re-created in between and the rows may not belong together, so the result is
  // gone.
  auto again = resolveTeredoRouteLUID(ops, entry);
  if (!again) return again.error();
  if (!again->found || again->entry.luid != current.luid) return goneObservation(entry);
  teredoGateObservation o;
  // The entry returned carries the LUID just resolved, which can differ from the one passed in;
  // later steps must use this one.
  o.entry = current;
  o.row = *ipif;
  return o;
}

base::Result<bool> teredoRouteIdentityStillOwned(const teredoDefaultRouteGateOps& ops,
                                                 const defaultRouteV6& entry) {
  auto res = resolveTeredoRouteLUID(ops, entry);
  if (!res) return res.error();
  // Unlike the observation, a moved LUID is not followed but answered with false, because the row
  // about to be written was read under the old one.
  if (!res->found || res->entry.luid != entry.luid) return false;
  auto row = ops.ifRow(entry.luid);
  if (!row) {
    if (isScopedLeakMissingInterfaceError(row.error())) return false;
    return base::errorf("recheck Teredo interface %d: %w", entry.luid, row.error());
  }
  return sameTeredoInterface(*row, entry);
}

base::Error releaseTeredoBarrierPromotion(bool promoted, const base::Error& cause,
                                          const teredoBarrierDurabilityOps& durability,
                                          const defaultRouteV6& entry) {
  // Only a promotion made by this acquisition is undone. Otherwise the cause goes back alone and
  // the record stays as it was.
  if (!promoted) return cause;
  if (!durability.demote)
    return base::join(cause, base::errorf("%w: durable Teredo ownership cannot be demoted",
                                          errTunnelCleanupIncomplete));
  // When the demotion fails, the record still claims the gate, so the cleanup error is joined to
  // the cause rather than replacing it.
  base::Error err = durability.demote(entry);
  if (!err) return cause;
  return base::join(
      cause, err, base::errorf("%w: demote durable Teredo ownership", errTunnelCleanupIncomplete));
}

// True means the gate was read back closed after this call's write. False without an error means
// that nothing was acquired, for example because the interface is gone.
base::Result<bool> acquireTeredoDefaultRouteDurablyWith(
    const teredoDefaultRouteGateOps& ops, const teredoBarrierDurabilityOps& durability,
    const defaultRouteV6& entry) {
  bool promoted = false;
  // Captures the flag by reference, so each exit sees whether a promotion has happened by then.
  auto release = [&](const defaultRouteV6& e, const base::Error& cause) -> base::Result<bool> {
    return releaseTeredoBarrierPromotion(promoted, cause, durability, e);
  };
  auto obs = observeTeredoDefaultRouteGate(ops, entry);
  if (!obs) return obs.error();
  if (obs->gone) return false;
  defaultRouteV6 cur = obs->entry;
  win::MIB_IPINTERFACE_ROW row = obs->row;
  // A gate found closed was not closed by this call. Claiming it would let a later restore open a
  // setting that belongs to someone else.
  if (row.DisableDefaultRoutes)
    return base::newError("Teredo default-route gate changed before ownership was acquired");
  if (durability.promote) {
    // The record is promoted before the gate is written. A process that dies in between leaves a
    // claim on an open gate, which the restore passes over; the reverse order could leave a closed
    // gate that no record owns.
    auto changed = durability.promote(cur);
    if (!changed) return changed.error();
    promoted = *changed;
    auto again = observeTeredoDefaultRouteGate(ops, cur);
    if (!again) return release(cur, again.error());
    if (again->gone)
      return release(
          cur,
          base::newError("Teredo interface identity changed after durable ownership promotion"));
    // The interface came back under a new LUID, say 9 instead of 7, so the record is promoted
    // again to name the one about to be written.
    if (again->entry.luid != cur.luid) {
      cur = again->entry;
      auto changedAgain = durability.promote(cur);
      if (!changedAgain) return release(cur, changedAgain.error());
      // A second promotion that changes nothing must not erase the first, or a failure below would
      // leave the claim standing.
      promoted = promoted || *changedAgain;
    }
    row = again->row;
    // The gate closed while the record was being written, and not by this call, so a fresh
    // promotion is withdrawn; an ownership recorded earlier stays.
    if (row.DisableDefaultRoutes) {
      if (!promoted) return false;
      return release(
          cur,
          base::newError("Teredo default-route gate changed after durable ownership promotion"));
    }
  }
  // Starts from the row read last, so the other interface settings go back as they were read.
  win::MIB_IPINTERFACE_ROW want = row;
  want.DisableDefaultRoutes = 1;
  auto owned = teredoRouteIdentityStillOwned(ops, cur);
  if (!owned) return release(cur, owned.error());
  if (!*owned) {
    if (!promoted) return false;
    return release(
        cur,
        base::newError("Teredo interface identity changed immediately before SetIpInterfaceEntry"));
  }
  // The return value does not decide the outcome, the row read back does: an error with the gate
  // closed is a success, and a clean return with it open is a failure.
  base::Error writeErr = ops.setIPInterface(want);
  auto after = observeUnder(ops, cur);
  // With the interface gone there is no row to show what the write did, so the durable claim is
  // kept and the cleanup reported as incomplete.
  if (after && after->gone)
    return base::join(writeErr,
                      base::errorf("%w: Teredo interface identity changed while acquiring its "
                                   "default-route gate",
                                   errTunnelCleanupIncomplete));
  if (after && after->row.DisableDefaultRoutes) {
    if (writeErr)
      diagnosticLogf(
          "Teredo default-route gate converged after SetIpInterfaceEntry error; interface_luid=%v "
          "error=%v",
          cur.luid, writeErr);
    return true;
  }
  if (after) {
    // Provably open: the ownership can be withdrawn.
    return release(
        cur,
        base::join(writeErr, base::newError("Teredo default-route gate postcondition failed")));
  }
  // The gate could not be read back and may be closed. It is reopened first, and the claim is
  // withdrawn only if that works; otherwise the record remains as the trace of a gate that may
  // still need opening.
  base::Error failure = base::join(writeErr, after.error());
  if (base::Error restoreErr = restoreTeredoDefaultRouteGateWith(ops, cur))
    return base::join(failure, base::errorf("%w: restore uncertain Teredo default-route gate: %v",
                                            errTunnelCleanupIncomplete, restoreErr));
  return release(cur, failure);
}

base::Result<bool> acquireTeredoDefaultRouteWith(const teredoDefaultRouteGateOps& ops,
                                                 const defaultRouteV6& entry) {
  // With no promote operation the record steps are skipped and failures come back with their cause
  // alone.
  return acquireTeredoDefaultRouteDurablyWith(ops, teredoBarrierDurabilityOps{}, entry);
}

base::Error blockTeredoDefaultRouteWith(const teredoDefaultRouteGateOps& ops,
                                        const defaultRouteV6& entry) {
  // Drops the flag, so an interface that is gone counts as success here.
  return acquireTeredoDefaultRouteWith(ops, entry).error();
}

base::Error restoreTeredoDefaultRouteGateWith(const teredoDefaultRouteGateOps& ops,
                                              const defaultRouteV6& entry) {
  auto obs = observeTeredoDefaultRouteGate(ops, entry);
  if (!obs) return obs.error();
  // Nothing is left to reopen, which ends the restore without an error.
  if (obs->gone) {
    diagnosticLogf(
        "Teredo default-route gate restore skipped; interface_luid=%v "
        "reason=interface_identity_changed ownership=released",
        entry.luid);
    return {};
  }
  const defaultRouteV6 cur = obs->entry;
  // An open gate is left alone, so restoring twice is harmless: the second call finds the flag at
  // 0 and writes nothing.
  if (!obs->row.DisableDefaultRoutes) {
    diagnosticLogf(
        "Teredo default-route gate restore skipped; interface_luid=%v "
        "reason=current_setting_not_owned ownership=compare_and_set",
        cur.luid);
    return {};
  }
  win::MIB_IPINTERFACE_ROW want = obs->row;
  want.DisableDefaultRoutes = 0;
  auto owned = teredoRouteIdentityStillOwned(ops, cur);
  if (!owned) return owned.error();
  if (!*owned) {
    diagnosticLogf(
        "Teredo default-route gate restore skipped; interface_luid=%v "
        "reason=interface_identity_changed_before_set ownership=released",
        cur.luid);
    return {};
  }
  base::Error writeErr = ops.setIPInterface(want);
  auto after = observeUnder(ops, cur);
  if (!after)
    return base::join(writeErr,
                      base::errorf("verify Teredo default-route gate restore: %w", after.error()));
  // Gone after the write is an error, while gone before it is not: a write was attempted and its
  // effect can no longer be confirmed.
  if (after->gone)
    return base::join(writeErr,
                      base::errorf("%w: Teredo interface identity changed while restoring its "
                                   "default-route gate",
                                   errTunnelCleanupIncomplete));
  if (after->row.DisableDefaultRoutes)
    return base::join(writeErr,
                      base::newError("Teredo default-route gate restore postcondition failed"));
  if (writeErr)
    diagnosticLogf(
        "Teredo default-route gate restore converged after SetIpInterfaceEntry error; "
        "interface_luid=%v error=%v",
        cur.luid, writeErr);
  return {};
}

teredoRouteListUpdate setTeredoBarrierAcquired(const std::vector<defaultRouteV6>& routes,
                                               bool acquired, const defaultRouteV6& entry) {
  teredoRouteListUpdate out{flattenDefaultRoutesV6(routes), false};
  for (auto& item : out.routes) {
    if (!isTeredoBarrier(item) || !sameDefaultRouteV6Identity(item, entry)) continue;
    // Worked out before the two assignments, which would make both comparisons equal. An entry
    // already acquired under LUID 7 and now given LUID 9 counts as changed, so the new LUID gets
    // written.
    out.changed = item.barrierAcquired != acquired || item.luid != entry.luid;
    item.luid = entry.luid;
    item.barrierAcquired = acquired;
    break;
  }
  return out;
}

teredoLeakStateUpdate leakStateWithTeredoBarrierAcquired(const leakState& state,
                                                         const defaultRouteV6& entry,
                                                         bool acquired) {
  teredoLeakStateUpdate out{state, false};
  // The state holds the routes twice, as a list and folded into a single head. Both get the flag,
  // so that a reader of either form sees the same ownership.
  teredoRouteListUpdate list = setTeredoBarrierAcquired(state.gatewaysV6, acquired, entry);
  out.state.gatewaysV6 = std::move(list.routes);
  out.changed = list.changed;
  if (state.gatewayV6.nextHop.isValid()) {
    teredoRouteListUpdate single = setTeredoBarrierAcquired({state.gatewayV6}, acquired, entry);
    if (!single.routes.empty()) {
      // The head keeps the rest of its folded snapshot, so no owned route
      // drops out of the record with the flag change.
      defaultRouteV6 head = single.routes.front();
      // Flattening puts the head first and its additional routes after it; this folds them back.
      // With three routes, the first becomes the head and the other two its additional routes.
      head.additionalRoutes.assign(single.routes.begin() + 1, single.routes.end());
      head.snapshotComplete = state.gatewayV6.snapshotComplete;
      out.state.gatewayV6 = std::move(head);
    }
    out.changed = out.changed || single.changed;
  }
  return out;
}

teredoRouteListUpdate markAcquiredTeredoBarriers(const std::vector<defaultRouteV6>& routes,
                                                 const std::vector<defaultRouteV6>& durable) {
  teredoRouteListUpdate out{flattenDefaultRoutesV6(routes), false};
  for (auto& item : out.routes) {
    // Works in one direction only: a flag is raised from the durable list and never cleared, and
    // an entry already acquired keeps its own LUID.
    if (!isTeredoBarrier(item) || item.barrierAcquired) continue;
    for (const auto& d : durable) {
      if (!isTeredoBarrier(d) || !d.barrierAcquired || !sameDefaultRouteV6Identity(item, d))
        continue;
      // The LUID comes along with the flag, so the entry names the interface under which the
      // acquisition was recorded.
      item.luid = d.luid;
      item.barrierAcquired = true;
      out.changed = true;
      break;
    }
  }
  return out;
}

teredoDurabilityFactory teredoLeakStateDurability(std::shared_ptr<leakState> held,
                                                  leakStateWriter writer) {
  // The factory ignores its argument, and the operations it makes share one held state. A demotion
  // therefore starts from what the promotion wrote, not from an older copy. No lock is taken here,
  // so calls sharing that state must not overlap.
  return [held = std::move(held), writer = std::move(writer)](const defaultRouteV6&) {
    teredoBarrierDurabilityOps ops;
    ops.promote = [held, writer](const defaultRouteV6& e) {
      return setDurableAcquired(held, writer, true, e);
    };
    ops.demote = [held, writer](const defaultRouteV6& e) {
      return setDurableAcquired(held, writer, false, e).error();
    };
    return ops;
  };
}

// Returns a reference to one process-wide writer, so assigning through it replaces the writer for
// later calls.
persistLeakStateFn& teredoPersistLeakStateSlot() {
  static persistLeakStateFn slot = [](const std::string& runFolder, bool replace,
                                      const leakState& state) {
    return persistLeakState(runFolder, replace, state);
  };
  return slot;
}

teredoDurabilityFactory teredoRunFolderDurability(std::shared_ptr<leakState> held,
                                                  std::string runFolder) {
  return teredoLeakStateDurability(
      std::move(held), [runFolder = std::move(runFolder)](const leakState& s) {
        // The slot is read at each write, not when the factory is made, so a replaced writer also
        // reaches factories already handed out.
        const persistLeakStateFn& persist = teredoPersistLeakStateSlot();
        // An empty slot makes the promotion fail, and the acquisition then stops before it writes
        // the gate.
        if (!persist)
          return base::errorf("%w: leak-state writer for Teredo ownership is not bound",
                              errTunnelCleanupIncomplete);
        return persist(runFolder, true, s);
      });
}

}  // namespace tessaline
