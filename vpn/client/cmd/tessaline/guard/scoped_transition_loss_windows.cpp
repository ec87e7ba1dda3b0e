#include "vpn/client/cmd/tessaline/guard/scoped_transition_loss_windows.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

#include "platform/win/synchapi.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_errors_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv4_default_owners_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_file_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/default_routes_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/leak_network_identity.h"

namespace tessaline {
namespace {

// Windows may add a default again while the last ones go (DHCP, a second
// router): each pass takes what a fresh look finds.
constexpr int kClosePasses = 32;
constexpr win::DWORD kBarrierSliceMs = 5;

defaultRouteState stateOf(const defaultRoute& r) {
  return {r.luid, r.nextHop, r.routeMetric, r.networkGUID};
}

// A close holds barrierMu while it unregisters the watchers, which waits for
// the callbacks in flight: a callback waiting for the lock would never end.
// The wait is in slices and gives way once a close has begun; bounded, it
// leaves the lock to a holder that may itself await a notification. Tries
// and pauses rather than a timed lock, which the thread checker cannot follow.
std::optional<std::unique_lock<std::mutex>> lockBarriersUnlessClosing(scopedTransitionGuard& g,
                                                                      bool bounded) {
  std::unique_lock lock(g.barrierMu, std::defer_lock);
  for (int slice = 0; !lock.try_lock(); ++slice) {
    if (bounded && slice > 0) return std::nullopt;
    {
      std::lock_guard state(g.mu);
      if (!g.active || g.closing || g.closed) return std::nullopt;
    }
    win::Sleep(kBarrierSliceMs);
  }
  return lock;
}

struct lossRecord {
  ipv6RouteList ipv6;
  dnsRecordList dns;
  std::vector<defaultRoute> ipv4;
  std::string dir;
  interfaceLUID luid;
  ipv6RouteList removedV6;
  std::vector<defaultRoute> removedV4;
};

std::optional<lossRecord> recordOf(scopedTransitionGuard& g) {
  std::lock_guard lock(g.mu);
  if (!g.active || g.closed) return std::nullopt;
  return lossRecord{g.ipv6Gateways, g.blockedDNS, g.ipv4Gateways, g.dir,
                    g.luid,         g.removedV6,  g.removedV4};
}

bool inRoutes(const std::vector<defaultRoute>& routes, const defaultRoute& r) {
  return std::any_of(routes.begin(), routes.end(),
                     [&](const defaultRoute& o) { return sameDefaultRouteIdentity(o, r); });
}

std::vector<defaultRoute> withRoutes(std::vector<defaultRoute> owned,
                                     const std::vector<defaultRoute>& more) {
  for (const auto& r : more)
    if (!inRoutes(owned, r)) owned.push_back(r);
  return owned;
}

std::vector<defaultRoute> withoutRoutes(std::vector<defaultRoute> owned,
                                        const std::vector<defaultRoute>& gone) {
  std::erase_if(owned, [&](const defaultRoute& o) { return inRoutes(gone, o); });
  return owned;
}

// The record first; the guard owns what the file names.
base::Error recordIPv4(scopedTransitionGuard& g, const lossRecord& rec,
                       const std::vector<defaultRoute>& ipv4,
                       const std::vector<defaultRoute>& removedV4) {
  if (base::Error err = persistLeakState(
          rec.dir, true,
          scopedLeakStateWithIPv4(rec.ipv6, rec.dns, ipv4, rec.removedV6, removedV4)))
    return base::errorf("record physical IPv4 defaults before their removal: %w", err);
  std::lock_guard lock(g.mu);
  g.ipv4Gateways = ipv4;
  g.removedV4 = removedV4;
  g.lossClosed = true;
  return {};
}

void markLossClosed(scopedTransitionGuard& g) {
  std::lock_guard lock(g.mu);
  g.lossClosed = true;
}

struct removal {
  std::vector<defaultRoute> gone;  // already gone: not ours to put back
  base::Error err;
};

// Never put back on a failure: the loss leaves nothing else holding the
// machine, and what stands in the record is restored by the recovery.
removal removeEach(const std::vector<defaultRoute>& routes) {
  removal out;
  std::vector<base::Error> errs;
  auto ops = ipHelper();
  const base::ipPrefix any(base::ipAddress::v4(0, 0, 0, 0), 0);
  for (const auto& r : routes) {
    base::Error err = ops->deleteForwardEntry(routeRow(r.luid, any, r.nextHop.unmap(), 0));
    if (routeAlreadyGone(err)) {
      out.gone.push_back(r);
    } else if (err) {
      errs.push_back(base::errorf("interface %d: %w", r.luid, err));
    }
  }
  out.err = base::join(errs);
  return out;
}

bool stillOnItsNetwork(const defaultRoute& r) {
  auto row = ipHelper()->ifRow(r.luid);
  return row && sameProvenNetwork(r.networkGUID, normalizedNetworkGUID(row->NetworkGuid));
}

// The user's defaults the record names since the guard's start go before
// any look at the table: nothing is written first, so the machine is closed
// as soon as the deletes return. The passes that follow take what else a
// look finds.
base::Error removeNamedUserDefaults(scopedTransitionGuard& g, const std::string& reason) {
  if (heldClosedAfterPolicyLoss(g)) return {};  // a look finds any that came back
  auto rec = recordOf(g);
  if (!rec) return {};
  // An adapter on another network since the start has a default the record
  // does not name: the passes write it first.
  std::vector<defaultRoute> named;
  for (const auto& r : rec->ipv4)
    if (stillOnItsNetwork(r)) named.push_back(r);
  if (named.empty()) return {};
  markLossClosed(g);
  removal r = removeEach(named);
  diagnosticLogf(
      "scoped transition policy lost; recorded physical IPv4 defaults removed; removed=%d "
      "already_gone=%d reason=%s error=%v behavior=kill_switch_held_until_client_recovery",
      static_cast<uint64_t>(named.size() - r.gone.size()), static_cast<uint64_t>(r.gone.size()),
      reason, r.err);
  return r.err;
}

}  // namespace

leakState scopedLeakStateWithIPv4(const ipv6RouteList& ipv6, const dnsRecordList& dns,
                                  const std::vector<defaultRoute>& ipv4,
                                  const ipv6RouteList& removedV6,
                                  const std::vector<defaultRoute>& removedV4) {
  leakState s = scopedLeakState(ipv6, dns);
  s.removedV6 = removedV6;
  for (const auto& r : removedV4) s.removedV4.push_back(stateOf(r));
  if (ipv4.empty()) return s;
  s.ipv4Blocked = true;
  s.gatewayV4 = stateOf(ipv4.front());
  for (const auto& r : ipv4) s.gatewaysV4.push_back(stateOf(r));
  return s;
}

base::Error recordUserIPv4DefaultsBeforeLoss(const scopedTransitionGuardPtr& guard) {
  if (!guard) return errScopedTransitionGuardInactive;
  std::lock_guard barrier(guard->barrierMu);
  auto rec = recordOf(*guard);
  if (!rec) return errScopedTransitionGuardInactive;
  auto found = getPhysicalDefaultRoutesV4Except(rec->luid);
  if (!found) return base::errorf("read the user's physical IPv4 defaults: %w", found.error());
  if (found->empty()) return {};
  const std::vector<defaultRoute> user = withRoutes(rec->ipv4, *found);
  if (base::Error err = persistLeakState(
          rec->dir, true,
          scopedLeakStateWithIPv4(rec->ipv6, rec->dns, user, rec->removedV6, rec->removedV4)))
    return base::errorf("record the user's physical IPv4 defaults: %w", err);
  std::lock_guard lock(guard->mu);
  guard->ipv4Gateways = user;
  return {};
}

bool heldClosedAfterPolicyLoss(scopedTransitionGuard& guard) {
  std::lock_guard lock(guard.mu);
  return guard.lossClosed;
}

const base::Error errScopedTransitionBarriersBusy =
    base::newError("scoped transition barriers are being changed");

base::Error closePhysicalDefaultsAfterPolicyLoss(const scopedTransitionGuardPtr& guard,
                                                 const std::string& reason, bool bounded) {
  if (!guard) return errScopedTransitionGuardInactive;
  auto lock = lockBarriersUnlessClosing(*guard, bounded);
  if (!lock) return bounded ? errScopedTransitionBarriersBusy : errScopedTransitionGuardInactive;
  base::Error last = removeNamedUserDefaults(*guard, reason);
  for (int pass = 0; pass < kClosePasses; ++pass) {
    auto rec = recordOf(*guard);
    if (!rec) return errScopedTransitionGuardInactive;
    auto found = getPhysicalDefaultRoutesV4Except(rec->luid);
    if (!found)
      return base::errorf("read physical IPv4 defaults after policy loss: %w", found.error());
    if (found->empty()) {
      std::lock_guard state(guard->mu);
      guard->lossClosed = true;
      return {};
    }
    // Only a default the record does not name yet costs a write before the
    // deletes; the user's were named at the guard's start.
    // Another gateway on one of the user's networks (a second router, a
    // program adding its own) is named as removed, never as the user's. The
    // record keeps every route it named, whatever network its adapter shows
    // now: the recovery puts one back only onto the network it was on.
    const ipv4DefaultSorting seen = sortObservedIPv4Defaults(rec->ipv4, *found);
    const std::vector<defaultRoute> owned = withRoutes(rec->ipv4, seen.user);
    const std::vector<defaultRoute> removed = withRoutes(rec->removedV4, seen.extra);
    if (seen.extra.empty() && seen.user.empty()) {
      markLossClosed(*guard);
    } else if (base::Error err = recordIPv4(*guard, *rec, owned, removed)) {
      return err;
    }
    removal r = removeEach(*found);
    // A route the record held before this pass stays the user's even when
    // another program took it away meanwhile.
    const std::vector<defaultRoute> notOurs = withoutRoutes(r.gone, rec->ipv4);
    if (std::any_of(notOurs.begin(), notOurs.end(),
                    [&](const defaultRoute& n) { return inRoutes(seen.user, n); }))
      if (base::Error err = recordIPv4(*guard, *rec, withoutRoutes(owned, notOurs), removed))
        return err;
    last = r.err;
    diagnosticLogf(
        "scoped transition policy lost; physical IPv4 defaults removed write-ahead; removed=%d "
        "already_gone=%d reason=%s error=%v behavior=kill_switch_held_until_client_recovery",
        static_cast<uint64_t>(found->size() - r.gone.size()), static_cast<uint64_t>(r.gone.size()),
        reason, r.err);
  }
  return base::errorf("physical IPv4 default route kept reappearing after %d removals: %v",
                      kClosePasses, last);
}

}  // namespace tessaline
