/*
 * Proves from Windows state that the policy adapter still holds the IPv4 default, and records the
 * loss when it does not. A check copies the expectation and probe out of the guard under its lock,
 * then observes the host and compares the result with the expectation without holding that lock.
 * The winner test against other adapters is part of the host observation, not of the comparison. A
 * failed check changes nothing in the guard; the caller has to pass the failure on for it to
 * become sticky and cut the relay off.
 */
#include "vpn/client/cmd/tessaline/guard/scoped_transition_integrity_windows.h"

#include <algorithm>
#include <limits>

#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_guard_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/tunnel_interface_windows.h"

namespace tessaline {

namespace {

// IPv4-mapped forms compare as IPv4; a mapped prefix keeps its IPv4 length.
base::ipPrefix asIPv4Prefix(const base::ipPrefix& p) {
  if (!p.isValid() || !p.addr().is4In6()) return p;
  // A prefix shorter than 96 bits reaches beyond the mapped range and has no IPv4 counterpart, so
  // the result is invalid and the callers' isValid tests reject it.
  if (p.bits() < 96) return {};
  // The mapped range uses up the first 96 bits: a mapped /126 becomes /30.
  return base::ipPrefix(p.addr().unmap(), p.bits() - 96);
}

bool isIPv4Default(const base::ipPrefix& p) {
  base::ipPrefix v4 = asIPv4Prefix(p);
  return v4.isValid() && v4.addr().is4() && v4.bits() == 0;
}

bool hasAddress(const scopedTransitionPolicyObservation& seen, const base::ipPrefix& want) {
  for (const auto& a : seen.addresses) {
    base::ipPrefix p = asIPv4Prefix(a);
    // Compares the full address, not the masked network, so another host of the same /30 does not
    // count.
    if (p.isValid() && p.addr() == want.addr() && p.bits() == want.bits()) return true;
  }
  return false;
}

bool hasOnLinkDefault(const scopedTransitionPolicyObservation& seen, const base::ipPrefix& want) {
  const base::ipPrefix target = want.masked();
  for (const auto& r : seen.routes) {
    base::ipPrefix p = asIPv4Prefix(r.prefix);
    // Both sides are masked, so stray host bits in a route row do not hide a match.
    if (!p.isValid() || p.masked() != target) continue;
    const base::ipAddress hop = r.nextHop.unmap();
    if (hop.is4() && hop.isUnspecified()) return true;
  }
  return false;
}

bool wrapsLeaseError(const base::Error& err) {
  return base::is(err, errScopedTransitionPhysicalNetworkChanged) ||
         base::is(err, errScopedTransitionPhysicalNetworkUnavailable);
}

}  // namespace

scopedTransitionPolicyExpectation scopedTransitionPolicyExpectationFor(interfaceLUID luid) {
  scopedTransitionPolicyExpectation want;
  want.luid = luid;
  want.address = base::ipPrefix(base::ipAddress::v4(10, 255, 255, 9), 30);
  want.defaultRoute = base::ipPrefix(base::ipAddress::v4(0, 0, 0, 0), 0);
  return want;
}

bool isScopedTransitionPhysicalLeaseError(const base::Error& err) {
  return err && wrapsLeaseError(err);
}

base::Error verifyPolicyGroupOwnsIPv4Default(interfaceLUID luid,
                                             const std::vector<interfaceLUID>& own) {
  auto w = readIPv4DefaultWinners(luid, own);
  if (!w) return base::errorf("read IPv4 route table: %w", w.error());
  // Tested before the group metric, because another adapter of the guard must not stand in for a
  // policy adapter that has lost its own default.
  if (w->self == ipv4DefaultWinners::none)
    return base::errorf("interface LUID %d has no connected IPv4 default route", luid);
  // A tie fails, since the group must be strictly lower: 5 against 5 is an error, 5 against 6
  // passes. The group's best metric counts, so luid at 25 passes against another interface at 25
  // if one of own stands at 5. With no other default there is nothing to beat.
  if (w->other != ipv4DefaultWinners::none && w->group >= w->other)
    return base::errorf(
        "policy adapters' best IPv4 default metric %d is not below interface LUID %d at %d",
        w->group, w->otherLUID, w->other);
  return {};
}

base::Result<scopedTransitionPolicyObservation> observeScopedTransitionPolicyIntegrity(
    const scopedTransitionPolicyExpectation& want) {
  if (want.luid.empty())
    return scopedTransitionPolicyIntegrityError("policy interface LUID is zero");
  auto ops = ipHelper();
  scopedTransitionPolicyObservation seen;
  auto row = ops->ifRow(want.luid);
  // A failed row query ends the observation here, so interfacePresent is set in every observation
  // of the host; the absent case in the validation concerns supplied probes.
  if (!row)
    return scopedTransitionPolicyIntegrityError("query policy interface LUID %d: %v", want.luid,
                                                row.error().message());
  seen.interfacePresent = true;
  seen.interfaceUp = row->OperStatus == win::IfOperStatusUp;

  auto addresses = ops->unicastAddressTable(familyIPv4);
  if (!addresses)
    return scopedTransitionPolicyIntegrityError("enumerate policy IPv4 addresses: %v",
                                                addresses.error().message());
  for (const auto& a : *addresses) {
    // The table covers all interfaces, so rows of other adapters are dropped here, as they are for
    // the routes below.
    if (interfaceLUID(a.InterfaceLuid) != want.luid) continue;
    const base::ipAddress ip = addressFromSockaddr(a.Address).unmap();
    if (!ip.is4()) continue;
    // A length beyond 32 gives an invalid prefix, which matches nothing.
    seen.addresses.push_back(a.OnLinkPrefixLength <= 32 ? base::ipPrefix(ip, a.OnLinkPrefixLength)
                                                        : base::ipPrefix());
  }

  auto routes = ops->forwardTable(familyIPv4);
  if (!routes)
    return scopedTransitionPolicyIntegrityError("enumerate policy IPv4 routes: %v",
                                                routes.error().message());
  for (const auto& r : *routes) {
    if (interfaceLUID(r.InterfaceLuid) != want.luid) continue;
    seen.routes.push_back({prefixFromWin(r.DestinationPrefix), addressFromSockaddr(r.NextHop)});
  }

  // The validation does not repeat this test, so with a supplied probe the winner question rests
  // on that probe alone.
  if (base::Error err = verifyPolicyGroupOwnsIPv4Default(want.luid, want.ownLUIDs))
    return scopedTransitionPolicyIntegrityError(
        "policy IPv4 default is not the effective winner: %v", err.message());
  return seen;
}

base::Error validateScopedTransitionPolicyIntegrity(const scopedTransitionPolicyExpectation& want,
                                                    const scopedTransitionPolicyObservation& seen) {
  if (want.luid.empty())
    return scopedTransitionPolicyIntegrityError("policy interface LUID is zero");
  // The expectation is checked before the observation, so a malformed one is reported as such and
  // not as a missing address or route.
  const base::ipPrefix address = asIPv4Prefix(want.address);
  if (!address.isValid() || !address.addr().is4())
    return scopedTransitionPolicyIntegrityError("invalid expected policy address %s",
                                                want.address.String());
  if (!isIPv4Default(want.defaultRoute))
    return scopedTransitionPolicyIntegrityError("invalid expected policy default route %s",
                                                want.defaultRoute.String());
  if (!seen.interfacePresent)
    return scopedTransitionPolicyIntegrityError("policy interface LUID %d is absent", want.luid);
  if (!seen.interfaceUp)
    return scopedTransitionPolicyIntegrityError("policy interface LUID %d is not up", want.luid);
  if (!hasAddress(seen, address))
    return scopedTransitionPolicyIntegrityError("policy interface LUID %d is missing address %s",
                                                want.luid, address.String());
  if (!hasOnLinkDefault(seen, asIPv4Prefix(want.defaultRoute)))
    return scopedTransitionPolicyIntegrityError(
        "policy interface LUID %d is missing its on-link IPv4 default route", want.luid);
  return {};
}

base::Error probeScopedTransitionPolicyIntegrity(const scopedTransitionPolicyExpectation& want,
                                                 const scopedTransitionPolicyProbe& probe) {
  auto seen = probe ? probe(want) : observeScopedTransitionPolicyIntegrity(want);
  if (!seen) {
    // An error that is already of the integrity kind goes back untouched, which avoids a doubled
    // prefix; anything else is wrapped so that callers meet a single kind.
    if (base::is(seen.error(), errScopedTransitionPolicyIntegrity)) return seen.error();
    return scopedTransitionPolicyIntegrityError("probe policy interface LUID %d: %v", want.luid,
                                                seen.error().message());
  }
  return validateScopedTransitionPolicyIntegrity(want, *seen);
}

interfaceLUID expectedPolicyLUID(scopedTransitionGuard* g) {
  if (!g) return interfaceLUID();
  std::lock_guard lock(g->mu);
  return g->policyExpected.luid;
}

namespace {

// A check runs beside a replacement: the new adapter's LUID can become known
// and its default route appear between taking the guard's adapters and
// reading the host. A failure seen against adapters that have changed since
// is judged again against the new ones; with the same adapters it stands.
constexpr int kIntegrityReads = 3;

// A snapshot for one probe. The list own keeps the order of guardPolicyLUIDsLocked and serves to
// detect changes, while want.ownLUIDs holds the same adapters without the policy's own.
struct policyCheck {
  scopedTransitionPolicyExpectation want;
  scopedTransitionPolicyProbe probe;
  std::vector<interfaceLUID> own;
};

base::Result<policyCheck> policyCheckOf(scopedTransitionGuard& g) {
  std::lock_guard lock(g.mu);
  if (!g.active) return errScopedTransitionGuardInactive;
  // A recorded failure ends the check before any probe, so a policy that looks healthy again
  // cannot clear it.
  if (g.policyErr) return g.policyErr;
  policyCheck c{g.policyExpected, g.policyProbe, guardPolicyLUIDsLocked(g)};
  for (interfaceLUID luid : c.own)
    if (luid != c.want.luid) c.want.ownLUIDs.push_back(luid);
  return c;
}

}  // namespace

base::Error verifyPolicyIntegrity(scopedTransitionGuard* g) {
  if (!g) return errScopedTransitionGuardInactive;
  auto check = policyCheckOf(*g);
  if (!check) return check.error();
  // Say the guard owns 7 and the probe fails because 9 has the same metric. If 9 has meanwhile
  // become the replacement, the second snapshot is 7, 9 and the next probe counts both on one
  // side.
  for (int read = 1;; ++read) {
    base::Error err = probeScopedTransitionPolicyIntegrity(check->want, check->probe);
    // Success returns at once. The third failure stands even if the adapters have changed again,
    // which bounds the loop.
    if (!err || read == kIntegrityReads) return err;
    // The fresh snapshot also notices a guard that went inactive or recorded a failure during the
    // probe; that error then replaces the probe's.
    auto now = policyCheckOf(*g);
    if (!now) return now.error();
    // The comparison depends on order, so adapters that only swapped roles cost another read
    // rather than a wrong verdict.
    if (now->own == check->own && now->want.luid == check->want.luid) return err;
    check = std::move(now);
  }
}

base::Error invalidatePolicyIntegrity(scopedTransitionGuard* g, const std::string& reason,
                                      const base::Error& err) {
  base::Error failure = err;
  // Only the message of a foreign error is carried over, so base::is no longer finds its original
  // kind in the result. An empty err still becomes a failure, with empty detail.
  if (!base::is(failure, errScopedTransitionPolicyIntegrity))
    failure = scopedTransitionPolicyIntegrityError("%s", err ? err.message() : std::string());
  if (!g) return errScopedTransitionGuardInactive;
  bool recorded = false;
  base::Error result;
  uint64_t generation = 0;
  guardSignalChannel changes;
  {
    std::lock_guard lock(g->mu);
    if (!g->active) return errScopedTransitionGuardInactive;
    // The first failure wins: later callers get the recorded one back, and neither the generation
    // nor the relay is touched again.
    if (!g->policyErr) {
      g->policyErr = failure;
      g->invalidated = true;
      ++g->generation;
      // Revoked under the same lock that records the failure, so no other holder of mu can see
      // policyErr set before the relay has been revoked.
      if (g->relay) g->relay->Revoke();
      recorded = true;
    }
    result = g->policyErr;
    generation = g->generation;
    changes = g->changes;
  }
  if (recorded) {
    // The signal and the log come after mu is released. The queue holds one signal, so a dropped
    // one loses nothing: the signal already queued still wakes the receiver.
    if (changes) changes->trySend(guardSignal{});
    diagnosticLogf(
        "scoped transition policy integrity failed; generation=%d reason=%s error=%v "
        "behavior=relay_revoked_guard_rebuild_required",
        generation, reason, result.message());
  }
  return result;
}

}  // namespace tessaline
