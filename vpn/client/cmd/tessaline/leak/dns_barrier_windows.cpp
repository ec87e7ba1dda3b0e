/*
 * Points the DNS servers of the adapters picked by isOtherDNSAdapter at barrier servers, and
 * checks later that they still do. The plan reads each adapter through dnsBarrierOps and builds
 * records holding both the servers to write and the settings to put back; the apply writes those
 * records, and the verification compares fresh readings with them. The plan has to run before the
 * apply, because it saves the settings the barrier replaces. Earlier records go into the next plan
 * as previous, which is how it tells its own barrier from servers set by others.
 */
#include "vpn/client/cmd/tessaline/leak/dns_barrier_windows.h"

#include <chrono>

#include "base/format.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_restore_windows.h"
#include "vpn/client/cmd/tessaline/leak/interface_dns_registry_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace tessaline {
namespace {

bool sameBothFamilies(const std::vector<base::ipAddress>& a,
                      const std::vector<base::ipAddress>& b) {
  return sameDNSFamily(a, b, true) && sameDNSFamily(a, b, false);
}

// The previous record still shows exactly its barrier in this family.
bool familyHeld(const dnsOwnership& own, const std::vector<base::ipAddress>& present, bool ipv4) {
  if (!own.previous) return false;
  const auto& blocked = own.previous->blockedServers;
  // Two empty sets compare equal, so without this test a family the previous record never barred
  // would count as held whenever the adapter shows no server in it, and its old mode and servers
  // would be carried over.
  bool has = ipv4 ? dnsListHasIPv4(blocked) : dnsListHasIPv6(blocked);
  return has && sameDNSFamily(present, blocked, ipv4);
}

// Calling an empty std::function throws, so the plan, apply and verification test the whole set
// first. dnsBarrierServersForInterface and observedDNSAutomaticModesForFamilies call their
// operations without this test, so a direct caller must supply them.
bool opsComplete(const dnsBarrierOps& ops) {
  return ops.adapters && ops.currentServers && ops.familyAvailable && ops.automatic &&
         ops.staticServers && ops.setServers && ops.restore;
}

base::Error incomplete() {
  return base::newError("DNS barrier operations are incomplete");
}

// Searches from the back, so the last of several records for one LUID wins. The pointer leads into
// records and is valid only while that vector is unchanged.
const interfaceDNS* lastRecordOf(const std::vector<interfaceDNS>& records, interfaceLUID luid) {
  for (auto it = records.rbegin(); it != records.rend(); ++it)
    if (it->luid == luid) return &*it;
  return nullptr;
}

// One adapter of the plan; no record when its barrier is in place or it has
// nothing to bar.
base::Result<std::optional<interfaceDNS>> planAdapter(const dnsAdapter& a,
                                                      const std::vector<base::ipAddress>& servers,
                                                      const std::vector<interfaceDNS>& previous,
                                                      const dnsBarrierOps& ops) {
  using planned = std::optional<interfaceDNS>;
  const std::string& network = a.networkGUID;
  // A record without a network identity could not be matched to the adapter's network later, so a
  // blank one is an error and ends the whole plan.
  if (network.empty())
    return base::errorf("could not safely identify DNS network on interface %d", a.luid);
  auto present = ops.currentServers(a.luid);
  if (!present.ok())
    return base::errorf("не удалось прочитать DNS интерфейса %d: %w", a.luid, present.error());
  dnsOwnership own = dnsPlanningOwnership(previous, a.luid, network);
  // The previous barrier is taken out even when the network has changed since. Otherwise the
  // program's own barrier servers would pass for foreign ones and be saved as the servers to
  // restore.
  auto foreign = dnsWithoutOwnedServers(
      *present, own.previous ? own.previous->blockedServers : std::vector<base::ipAddress>{});
  auto barrier = dnsBarrierServersForInterface(a.luid, *present, servers, ops);
  if (!barrier.ok()) return barrier.error();
  if (barrier->empty()) {
    diagnosticLogf(
        "DNS barrier adapter skipped; interface_luid=%v reason=no_available_address_family "
        "behavior=monitor_for_family_bind",
        a.luid);
    return planned();
  }
  // A new record without a family would lack the barrier servers that show this family as held, so
  // its saved settings could not be carried over. If the old record barred IPv4 and IPv6 and the
  // new barrier has only IPv4, the plan therefore stops.
  if (own.owned && dnsBarrierOwnershipShrank(own.ownedRecord.blockedServers, *barrier))
    return base::errorf(
        "%w: DNS family ownership on interface %d cannot shrink without verified "
        "release",
        errTunnelCleanupIncomplete, a.luid);
  // own.owned means the networks matched, which is why the identity is passed as proven. This
  // check comes before dnsBarrierPlanRequired because that one looks only at the live list, and
  // would rewrite a barrier that is missing there but still held in the static settings.
  if (own.owned && sameBothFamilies(own.ownedRecord.blockedServers, *barrier)) {
    auto post = dnsBarrierPostconditionSatisfiedWithStatic(*present, true, ops.staticServers,
                                                           own.ownedRecord);
    if (!post.ok())
      return base::errorf("verify retained DNS barrier on interface %d: %w", a.luid, post.error());
    if (post->satisfied) return planned();
  }
  if (!dnsBarrierPlanRequired(foreign, own, *barrier, *present)) return planned();
  auto modes = observedDNSAutomaticModesForFamilies(a.luid, own, *present, foreign, ops);
  if (!modes.ok()) return modes.error();
  if (!dnsListHasIPv4(*barrier))
    diagnosticLogf(
        "DNS barrier IPv4 family skipped; interface_luid=%v reason=ipv4_family_unavailable",
        a.luid);
  if (!dnsListHasIPv6(*barrier))
    diagnosticLogf(
        "DNS barrier IPv6 family skipped; interface_luid=%v reason=ipv6_family_unavailable",
        a.luid);
  interfaceDNS rec;
  rec.luid = a.luid;
  rec.networkGUID = network;
  // Storing *present here would, on a second plan over a standing barrier, save the barrier itself
  // as the state to go back to.
  rec.servers = dnsRestorationServers(own, *present, foreign);
  rec.blockedServers = *barrier;
  rec.automaticIPv4 = modes->ipv4;
  rec.automaticIPv6 = modes->ipv6;
  rec.interfaceGUID = a.interfaceGUID;
  return planned(std::move(rec));
}

// Undoes the writes of this apply; a restore that cannot finish marks the
// error so the caller keeps its records.
base::Error undoApply(base::Error err, const std::vector<interfaceDNS>& written,
                      const dnsBarrierOps& ops) {
  if (base::Error r = ops.restore(written))
    return base::join(err, base::errorf("%w: %v", errTunnelCleanupIncomplete, r));
  return err;
}

}  // namespace

dnsOwnership dnsPlanningOwnership(const std::vector<interfaceDNS>& previous, interfaceLUID luid,
                                  const std::string& network) {
  dnsOwnership out;
  // A matching LUID is enough for previous, while owned also needs the same network. After a move
  // from network N1 to N2 the old record still serves to recognise its barrier servers, but
  // ownedRecord stays empty.
  if (const interfaceDNS* p = lastRecordOf(previous, luid)) {
    out.previous = *p;
    out.owned = sameDNSNetworkIdentity(p->networkGUID, network);
    if (out.owned) out.ownedRecord = *p;
  }
  return out;
}

std::vector<base::ipAddress> dnsBarrierServersForFamilies(
    const std::vector<base::ipAddress>& barrierServers, bool ipv4, bool ipv6) {
  std::vector<base::ipAddress> out;
  for (const auto& s : barrierServers) {
    if (!s.isValid()) continue;
    // Unmapping comes first so that an IPv4-mapped IPv6 address is counted and written as IPv4.
    base::ipAddress a = s.unmap();
    if (a.is4() ? ipv4 : ipv6) out.push_back(a);
  }
  return out;
}

base::Result<std::vector<base::ipAddress>> dnsBarrierServersForInterface(
    interfaceLUID luid, const std::vector<base::ipAddress>& present,
    const std::vector<base::ipAddress>& barrierServers, const dnsBarrierOps& ops) {
  auto v4 = ops.familyAvailable(luid, false);
  if (!v4.ok())
    return base::errorf("could not determine DNS address families on interface %d: %w", luid,
                        base::errorf("probe IPv4 DNS family: %w", v4.error()));
  auto v6 = ops.familyAvailable(luid, true);
  if (!v6.ok())
    return base::errorf("could not determine DNS address families on interface %d: %w", luid,
                        base::errorf("probe IPv6 DNS family: %w", v6.error()));
  // A server already shown in a family brings that family in even when the probe finds it
  // unavailable. The barrier's own servers count too, so a barred family does not drop out of the
  // next plan while its servers are still shown.
  return dnsBarrierServersForFamilies(barrierServers, *v4 || dnsListHasIPv4(present),
                                      *v6 || dnsListHasIPv6(present));
}

bool dnsBarrierOwnershipShrank(const std::vector<base::ipAddress>& before,
                               const std::vector<base::ipAddress>& now) {
  return (dnsListHasIPv4(before) && !dnsListHasIPv4(now)) ||
         (dnsListHasIPv6(before) && !dnsListHasIPv6(now));
}

bool dnsBarrierPlanRequired(const std::vector<base::ipAddress>& foreign, const dnsOwnership& own,
                            const std::vector<base::ipAddress>& barrier,
                            const std::vector<base::ipAddress>& present) {
  // The last test catches missing barrier servers: with an owned barrier {B4, B6} and present
  // {B4}, nothing is foreign, yet B6 has to be written again.
  return !foreign.empty() || !own.owned ||
         !sameBothFamilies(own.ownedRecord.blockedServers, barrier) ||
         !sameBothFamilies(present, barrier);
}

base::Result<dnsAutomaticModes> observedDNSAutomaticModesForFamilies(
    interfaceLUID luid, const dnsOwnership& own, const std::vector<base::ipAddress>& present,
    const std::vector<base::ipAddress>& foreign, const dnsBarrierOps& ops) {
  dnsAutomaticModes out;
  for (bool ipv4 : {true, false}) {
    bool foreignHas = ipv4 ? dnsListHasIPv4(foreign) : dnsListHasIPv6(foreign);
    bool mode = false;
    // While the barrier stands, a probe would describe the barrier's own setting and not the one
    // it replaced, so the saved mode is reused. A family that shows anything else is probed
    // afresh.
    if (familyHeld(own, present, ipv4) && !foreignHas) {
      mode = ipv4 ? own.previous->automaticIPv4 : own.previous->automaticIPv6;
    } else {
      auto probed = ops.automatic(luid, !ipv4);
      if (!probed.ok())
        return base::errorf("не удалось определить режим DNS интерфейса %d: %w", luid,
                            probed.error());
      mode = *probed;
    }
    (ipv4 ? out.ipv4 : out.ipv6) = mode;
  }
  return out;
}

// A family that still shows exactly the previous barrier keeps the servers
// recorded before it, owned or not: after a network change the adapter's
// static servers are still the ones the barrier replaced.
std::vector<base::ipAddress> dnsRestorationServers(const dnsOwnership& own,
                                                   const std::vector<base::ipAddress>& present,
                                                   const std::vector<base::ipAddress>& foreign) {
  // Take a previous record with servers {S} and barrier {B}, all in one family. If the adapter
  // shows {B}, foreign is empty and the result is {S}. If it shows {B, X}, the family is no longer
  // held, foreign is {X} and the result is {X}, so a server set since then wins over the older
  // one.
  std::vector<base::ipAddress> out = foreign;
  if (!own.previous) return out;
  bool carry4 = !dnsListHasIPv4(foreign) && familyHeld(own, present, true);
  bool carry6 = !dnsListHasIPv6(foreign) && familyHeld(own, present, false);
  for (const auto& s : own.previous->servers) {
    if (!s.isValid()) continue;
    base::ipAddress a = s.unmap();
    if (a.is4() ? carry4 : carry6) out.push_back(a);
  }
  return out;
}

base::Result<std::vector<interfaceDNS>> planOtherDNSExceptWithServersWith(
    const std::set<interfaceLUID>& excluded, const std::vector<base::ipAddress>& barrierServers,
    const std::vector<interfaceDNS>& previous, const dnsBarrierOps& ops) {
  if (!opsComplete(ops)) return incomplete();
  // An empty list does not mean "no barrier": the default endpoints take its place.
  std::vector<base::ipAddress> servers =
      barrierServers.empty() ? failClosedDNSEndpoints() : barrierServers;
  auto adapters = ops.adapters();
  if (!adapters.ok())
    return base::errorf("не удалось перечислить сетевые интерфейсы для защиты DNS: %w",
                        adapters.error());
  std::vector<interfaceDNS> plan;
  for (const auto& a : *adapters) {
    if (!isOtherDNSAdapter(a, excluded)) continue;
    auto rec = planAdapter(a, servers, previous, ops);
    // One adapter that cannot be planned fails the whole plan; nothing has been written yet, so
    // there is nothing to undo.
    if (!rec.ok()) return rec.error();
    if (*rec) plan.push_back(std::move(**rec));
  }
  return plan;
}

base::Result<std::vector<interfaceDNS>> applyDNSBarrierPlanWith(
    const std::vector<interfaceDNS>& records, const dnsBarrierOps& ops) {
  using out = base::Result<std::vector<interfaceDNS>>;
  if (!opsComplete(ops)) return incomplete();
  std::vector<interfaceDNS> applied;
  for (const auto& rec : records) {
    bool v4 = dnsListHasIPv4(rec.blockedServers), v6 = dnsListHasIPv6(rec.blockedServers);
    if (!v4 && !v6)
      return out(applied,
                 base::errorf("DNS barrier for interface %d has no address family", rec.luid));
    if (v4) {
      if (base::Error e = ops.setServers(rec.luid, dnsFamilyIPv4, rec.blockedServers)) {
        auto err = base::errorf("не удалось заблокировать IPv4 DNS интерфейса %d: %w", rec.luid, e);
        return out(applied, undoApply(err, applied, ops));
      }
    }
    if (v6) {
      if (base::Error e = ops.setServers(rec.luid, dnsFamilyIPv6, rec.blockedServers)) {
        auto err = base::errorf("не удалось заблокировать IPv6 DNS интерфейса %d: %w", rec.luid, e);
        auto written = applied;
        // The IPv4 write of this adapter may already have gone through, so the undo needs its
        // record as well. If R2 after R1 fails on IPv6, the undo gets R1 and R2; if it fails on
        // IPv4, only R1.
        written.push_back(rec);
        return out(applied, undoApply(err, written, ops));
      }
    }
    applied.push_back(rec);
  }
  return applied;
}

base::Result<dnsPostcondition> dnsBarrierPostconditionSatisfiedWithStatic(
    const std::vector<base::ipAddress>& present, bool identityProven,
    const dnsStaticServerReader& staticServers, const interfaceDNS& record) {
  dnsPostcondition out;
  // Matching servers alone are not enough: without a proven network or a recorded barrier the
  // result is unsatisfied, though not an error.
  if (!identityProven || record.blockedServers.empty()) return out;
  for (uint16_t family : {dnsFamilyIPv4, dnsFamilyIPv6}) {
    bool ipv4 = family == dnsFamilyIPv4;
    if (sameDNSFamily(present, record.blockedServers, ipv4)) continue;
    bool bars =
        ipv4 ? dnsListHasIPv4(record.blockedServers) : dnsListHasIPv6(record.blockedServers);
    bool shownNone = sameDNSFamily(present, {}, ipv4);
    // The static settings may stand in only for a barred family that shows no live server. With
    // barrier {B4, B6} and present {B4}, the reader is asked about IPv6; with present {B4, X6} the
    // check fails at once, whatever is stored.
    if (!bars || !shownNone || !staticServers) return dnsPostcondition{};
    auto statics = staticServers(record.luid, family);
    if (!statics.ok()) return base::Result<dnsPostcondition>(dnsPostcondition{}, statics.error());
    if (!sameDNSFamily(*statics, record.blockedServers, ipv4)) return dnsPostcondition{};
    out.throughRegistry = true;
  }
  out.satisfied = true;
  return out;
}

base::Error verifyOtherDNSBarrierWith(const std::set<interfaceLUID>& excluded,
                                      const std::vector<interfaceDNS>& records,
                                      const dnsBarrierOps& ops) {
  if (!opsComplete(ops)) return incomplete();
  auto adapters = ops.adapters();
  if (!adapters.ok()) return base::errorf("verify DNS barrier adapters: %w", adapters.error());
  for (const auto& a : *adapters) {
    if (!isOtherDNSAdapter(a, excluded)) continue;
    auto present = ops.currentServers(a.luid);
    if (!present.ok())
      return base::errorf("verify DNS barrier on interface %d: %w", a.luid, present.error());
    // An adapter with no IP family and no server cannot resolve anything,
    // so there is nothing to bar; the plan gives it no record either.
    if (present->empty()) {
      // Only whether the result is empty matters here, so the default endpoints serve whichever
      // servers were planned. With present empty, the families come from the probes alone.
      auto barrier = dnsBarrierServersForInterface(a.luid, *present, failClosedDNSEndpoints(), ops);
      if (!barrier.ok())
        return base::errorf("verify DNS barrier on interface %d: %w", a.luid, barrier.error());
      if (barrier->empty()) continue;
    }
    // An adapter without a record, such as one that appeared after the plan, is not proven and
    // fails even if it shows barrier servers.
    const interfaceDNS* rec = lastRecordOf(records, a.luid);
    bool proven = rec && sameDNSNetworkIdentity(rec->networkGUID, a.networkGUID);
    auto post = dnsBarrierPostconditionSatisfiedWithStatic(*present, proven, ops.staticServers,
                                                           rec ? *rec : interfaceDNS{});
    if (!post.ok())
      return base::errorf("verify hidden DNS barrier on interface %d: %w", a.luid, post.error());
    if (!post->satisfied)
      return base::errorf("DNS barrier postcondition failed on interface %d", a.luid);
    if (post->throughRegistry)
      diagnosticLogRateLimited(
          base::sprintf("dns-hidden-barrier|%d", a.luid), std::chrono::seconds(60),
          "DNS barrier postcondition verified through static registry; interface_luid=%v "
          "ownership=registry_exact behavior=retain",
          a.luid);
  }
  return {};
}

// Sets all the operations, so opsComplete holds for the result. The lambda calls ipHelper() anew
// on each read and does not hold on to one helper.
dnsBarrierOps defaultDNSBarrierOps() {
  dnsBarrierOps ops;
  ops.adapters = enumerateDNSAdapters;
  ops.currentServers = [](interfaceLUID luid) { return ipHelper()->adapterDNSServers(luid); };
  ops.familyAvailable = interfaceDNSFamilyAvailable;
  ops.automatic = interfaceDNSAutomatic;
  ops.staticServers = interfaceDNSStaticServers;
  ops.setServers = setInterfaceDNSServers;
  ops.restore = restoreOtherDNSChecked;
  return ops;
}

base::Result<std::vector<interfaceDNS>> planOtherDNSExceptWithServers(
    const std::set<interfaceLUID>& excluded, const std::vector<base::ipAddress>& barrierServers,
    const std::vector<interfaceDNS>& previous) {
  return planOtherDNSExceptWithServersWith(excluded, barrierServers, previous,
                                           defaultDNSBarrierOps());
}

base::Result<std::vector<interfaceDNS>> applyDNSBarrierPlan(
    const std::vector<interfaceDNS>& records) {
  return applyDNSBarrierPlanWith(records, defaultDNSBarrierOps());
}

base::Error verifyOtherDNSBarrier(const std::set<interfaceLUID>& excluded,
                                  const std::vector<interfaceDNS>& records) {
  return verifyOtherDNSBarrierWith(excluded, records, defaultDNSBarrierOps());
}

}  // namespace tessaline
