/*
 * Drives the leak barriers through apply, failure, undo and teardown, and turns each outcome into
 * 0, or 1 with a message on stderr. A sequence captures its targets first, builds the leak-state
 * record that describes them, and hands that record to the write-ahead mutation with an apply and
 * an undo, directly or through allBarriers. Where an error is forced after a successful apply,
 * getting that same error back is the pass. Teardown restores the captured state before it clears
 * the record in the folder.
 */
#include "testbed/leak-scenario/combined_scenarios.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "platform/winsim/net_faults.h"
#include "testbed/leak-scenario/barrier_set.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_restore_windows.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_default_capture_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_file_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_json.h"
#include "vpn/client/cmd/tessaline/netconfig/default_routes_windows.h"

namespace tessaline::scenario {
namespace {

int fail(const char* what, const base::Error& err) {
  std::fprintf(stderr, "tsl-leak-scenario: %s: %s\n", what, err.message().c_str());
  return 1;
}

// A read error, an absent record and one that does not decode all count as a mismatch.
bool recordIs(const std::string& folder, const leakState& want) {
  auto bytes = readLeakStateFile(folder);
  if (!bytes.ok() || !bytes->has_value()) return false;
  auto state = decodeLeakState(**bytes);
  return state.ok() && *state == want;
}

// A failed read is not taken as proof of absence: only a successful read that finds no record
// returns true.
bool recordGone(const std::string& folder) {
  auto bytes = readLeakStateFile(folder);
  return bytes.ok() && !bytes->has_value();
}

}  // namespace

int combined(const std::string& folder, bool forceUndo) {
  auto t = captureBarrierTargets();
  if (!t.ok()) return fail("capture", t.error());
  allBarriers all(*t, folder);
  const base::Error forced = base::newError("forced verification failure");
  base::Error err = all.hold([&] { return forceUndo ? forced : base::Error(); });
  if (forceUndo) {
    // Success or a different error, such as a barrier that failed to apply, means the forced undo
    // was not what ended the mutation.
    if (err != forced) return fail("undone mutation", err);
    return recordGone(folder) ? 0 : fail("undone mutation", base::newError("the record stayed"));
  }
  if (err) return fail("combined barrier", err);
  if (auto e = all.release()) return fail("teardown", e);
  return 0;
}

int replaceMode(const std::string& folder) {
  auto t = captureBarrierTargets();
  if (!t.ok()) return fail("capture", t.error());
  const leakState killSwitch = killSwitchRecord(*t);
  base::Error err = applyScopedLeakMutationWriteAhead(
      folder, false, std::nullopt, [&] { return applyIPv4DefaultRouteSnapshotExcept(t->v4, 0); },
      [&] { return restorePhysicalDefaultRoutesV4(t->v4); }, killSwitch);
  if (err) return fail("kill switch", err);

  // The replacement record still includes the kill switch, because the IPv4 routes stay blocked
  // while the other barriers are added.
  const leakState after = fullBarrierRecord(*t, true);
  ipv6AndDNSBarriers rest{t->v6, t->dns, folder, std::make_shared<leakState>(after)};
  const base::Error forced = base::newError("forced verification failure");
  err = applyScopedLeakMutationWriteAhead(
      folder, true, killSwitch,
      [&] {
        // A genuine apply error is returned ahead of the forced one, so the comparison below
        // reports it instead of passing.
        if (auto e = rest.apply()) return e;
        return forced;
      },
      [&] { return rest.undo(); }, after);
  if (err != forced) return fail("replace-mode mutation", err);
  if (!recordIs(folder, killSwitch))
    return fail("replace-mode mutation", base::newError("the before-state was not put back"));

  // The undo above covered only the IPv6 and DNS barriers, so the IPv4 routes are still blocked
  // here.
  if (auto e = restorePhysicalDefaultRoutesV4(t->v4)) return fail("teardown", e);
  if (auto e = clearLeakStateChecked(folder)) return fail("teardown", e);
  return 0;
}

int teredoIdentity(const std::string& folder) {
  auto captured = getDefaultRoutesV6();
  if (!captured.ok()) return fail("capture", captured.error());
  // Points into the captured vector, which must stay unchanged while the gate is in use; the
  // barriers below work on their own copy.
  const defaultRouteV6* gate = nullptr;
  for (const auto& r : *captured)
    if (isTeredoBarrier(r)) gate = &r;
  if (!gate) return fail("capture", base::newError("no Teredo gate"));
  leakState record;
  record.ipv6Blocked = true;
  record.gatewaysV6 = *captured;
  record.gatewayV6 = captured->front();
  ipv6AndDNSBarriers v6{*captured, {}, folder, std::make_shared<leakState>(record)};
  base::Error err = applyScopedLeakMutationWriteAhead(
      folder, false, std::nullopt,
      [&] {
        if (auto e = v6.apply()) return e;
        // Every captured route must end up owned: with two plain routes and one gate, fewer than
        // three entries fails the mutation and runs its undo.
        return v6.ownedV6.size() == captured->size() ? base::Error()
                                                     : base::newError("the gate was not acquired");
      },
      [&] { return v6.undo(); }, record);
  if (err) return fail("IPv6 barrier", err);

  auto fresh = winsim::netfaults::recreateInterfaceWithNewLuid(gate->luid.value());
  if (!fresh.ok()) return fail("re-create the Teredo interface", fresh.error());

  // The ownership being undone was recorded under the old LUID, so this restore has to find the
  // re-created interface.
  if (auto e = v6.undo()) return fail("restore", e);
  auto open = getDefaultRoutesV6();
  if (!open.ok()) return fail("restore", open.error());
  bool reopened = false;
  // Matching the new LUID as well keeps another interface's open gate from passing for this one.
  for (const auto& r : *open) reopened = reopened || (isTeredoBarrier(r) && r.luid == *fresh);
  if (!reopened) return fail("restore", base::newError("the gate stayed closed"));
  if (auto e = clearLeakStateChecked(folder)) return fail("teardown", e);
  return 0;
}

int dnsUndo(const std::string& folder) {
  auto t = captureBarrierTargets();
  if (!t.ok()) return fail("capture", t.error());
  // With a single adapter, no earlier adapter's write would be there to put back.
  if (t->dns.size() < 2) return fail("plan", base::newError("fewer than two adapters to bar"));
  leakState barred;
  barred.dns = t->dns;
  // The last write (the last adapter's last family) fails: what came before
  // it, that adapter's other family included, is the apply's to undo.
  int writes = 0;
  // One write per address family present: two adapters with both families give 4, so the fourth
  // call fails after three succeeded.
  for (const auto& r : t->dns)
    writes += int(dnsListHasIPv4(r.blockedServers)) + int(dnsListHasIPv6(r.blockedServers));
  if (auto e = winsim::netfaults::failCall("SetInterfaceDnsSettings", writes, 87))
    return fail("arm the failure", e);
  base::Error err = applyScopedLeakMutationWriteAhead(
      folder, false, std::nullopt, [&] { return applyDNSBarrierPlan(t->dns).error(); },
      [&] { return restoreOtherDNSChecked(t->dns); }, barred);
  if (!err) return fail("DNS apply", base::newError("the failure never came"));
  // An incomplete cleanup is told apart from the expected write failure, since it means the undo
  // itself did not finish.
  if (base::is(err, errTunnelCleanupIncomplete)) return fail("DNS apply's undo", err);
  if (!recordGone(folder))
    return fail("DNS apply", base::newError("the record outlived the failed mutation"));
  return 0;
}

}  // namespace tessaline::scenario
