/*
 * Puts back the DNS servers of adapters whose servers were replaced by blocking ones, and tells
 * whether another adapter still has servers that are not ours. For each record a restore reads the
 * adapter's network and servers, chooses a proof of ownership, compares each address family with
 * the recorded barrier, checks the network again and only then writes. A failing record does not
 * stop the ones after it. Host access in the restore and exposure logic goes through operation
 * structs, so the same decisions run on whatever calls are supplied.
 */
#include "vpn/client/cmd/tessaline/leak/dns_barrier_restore_windows.h"

#include "base/format.h"
#include "base/strings.h"
#include "vpn/client/cmd/tessaline/common/close_progress.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/leak/interface_dns_registry_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/leak_network_identity.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace tessaline {
namespace {

bool ofIPv4(const base::ipAddress& a) {
  return a.isValid() && a.unmap().is4();
}

std::set<base::ipAddress> familySet(const std::vector<base::ipAddress>& list, bool ipv4) {
  std::set<base::ipAddress> out;
  for (const auto& a : list)
    if (a.isValid() && ofIPv4(a) == ipv4) out.insert(a.unmap());
  return out;
}

const char* familyLabel(uint16_t family) {
  return family == dnsFamilyIPv4 ? "ipv4" : "ipv6";
}

// The network is the one read at the first check; blank equals blank here,
// since an unknown network that stayed unknown did not change.
bool unchangedNetwork(std::string_view a, std::string_view b) {
  return sameGUID(a, b);
}

// A record without an interface GUID (older layout) is proven by its LUID.
bool sameAdapter(const interfaceDNS& record, const dnsNetworkObservation& now) {
  if (base::trimSpace(record.interfaceGUID).empty()) return true;
  return sameDNSNetworkIdentity(record.interfaceGUID, now.interfaceGUID);
}

// The network check right before a write; true when the write may go ahead.
base::Result<bool> ownedBeforeWrite(const std::string& presentNetwork, uint16_t family,
                                    const interfaceDNS& record, const dnsRestoreOps& ops,
                                    dnsRestoreProof proof) {
  // Read afresh, since the adapter may have joined another network after restoreRecord looked at
  // it.
  auto now = ops.currentNetwork(record.luid);
  if (!now.ok())
    return base::errorf("verify DNS interface %d network before restore: %w", record.luid,
                        now.error());
  // Stays false for an adapter that is gone or has another interface GUID. With sameNetwork the
  // network must match both the record and the first check. With the other proof it need only be
  // unchanged since the first check: recorded A, first seen B, the write goes ahead on B and is
  // refused on C.
  bool owned = false;
  if (!now->gone && sameAdapter(record, *now)) {
    owned = proof == dnsRestoreProof::sameNetwork
                ? sameDNSNetworkIdentity(now->network, record.networkGUID) &&
                      sameDNSNetworkIdentity(now->network, presentNetwork)
                : unchangedNetwork(now->network, presentNetwork);
  }
  if (owned) return true;
  diagnosticLogf(
      "physical DNS restore skipped; interface_luid=%v family=%v "
      "reason=network_identity_changed_during_restore recorded_network=%q current_network=%q "
      "ownership=released",
      record.luid, family, record.networkGUID, now->network);
  // Only strict callers see this as an error; for the others the skipped write is a plain false.
  if (ops.strict)
    return base::errorf(
        "DNS recovery interface %d network changed during restore: recorded=%q current=%q",
        record.luid, record.networkGUID, now->network);
  return false;
}

// Whether the record's barrier of one family can be restored on this
// adapter as it is now, and by which proof; false with a log line when not.
dnsRestoreProof proofFor(const interfaceDNS& record, const dnsNetworkObservation& now,
                         bool& released) {
  released = false;
  bool recordedNetwork = !base::trimSpace(record.networkGUID).empty();
  const char* reason =
      recordedNetwork ? "network_identity_changed" : "legacy_state_missing_network_identity";
  // The proof returned here means nothing; the caller must look at released first and leave the
  // record alone.
  if (!sameAdapter(record, now)) {
    released = true;
    diagnosticLogf(
        "physical DNS restore skipped; interface_luid=%v reason=interface_identity_changed "
        "recorded_interface=%q current_interface=%q ownership=released",
        record.luid, record.interfaceGUID, now.interfaceGUID);
    return dnsRestoreProof::sameNetwork;
  }
  // A record with a blank network GUID is not meant to pass as the same network. It goes on to the
  // weaker proof below, logged with the legacy reason.
  if (sameDNSNetworkIdentity(now.network, record.networkGUID)) return dnsRestoreProof::sameNetwork;
  // The barrier servers are this program's own; where the adapter still shows
  // exactly them, leaving them would keep the adapter without DNS for good.
  diagnosticLogf(
      "physical DNS restore on another network; interface_luid=%v reason=%s "
      "recorded_network=%q current_network=%q ownership=exact_barrier_only",
      record.luid, reason, record.networkGUID, now.network);
  return dnsRestoreProof::exactBarrierOnAdapter;
}

base::Error restoreFamilyOfRecord(const interfaceDNS& record, const dnsNetworkObservation& now,
                                  const std::vector<base::ipAddress>& present, uint16_t family,
                                  const dnsRestoreOps& ops, dnsRestoreProof proof) {
  bool automatic = family == dnsFamilyIPv4 ? record.automaticIPv4 : record.automaticIPv6;
  auto restored =
      restoreOwnedDNSFamily(now.network, present, family, automatic, record, ops, proof);
  const char* name = family == dnsFamilyIPv4 ? "IPv4" : "IPv6";
  if (!restored.ok()) {
    // The adapter may have vanished during the attempt, so a failure is judged only after asking
    // again. If that question fails too, both errors are reported.
    auto again = ops.currentNetwork(record.luid);
    if (!again.ok())
      return base::join(restored.error(), base::errorf("%s DNS interface %d ownership recheck: %w",
                                                       name, record.luid, again.error()));
    // Nothing is left to restore, so the error is dropped. This also covers a strict run where the
    // adapter went away just before the write and was reported as a changed network.
    if (again->gone) return {};
    return base::errorf("%s DNS интерфейса %d: %w", name, record.luid, restored.error());
  }
  // False is not a failure: the servers are no longer the recorded barrier, or the network changed
  // before the write, and they stay as they are.
  if (!*restored) {
    diagnosticLogf(
        "physical DNS restore skipped; interface_luid=%v family=%s reason=current_dns_not_owned "
        "ownership=%s",
        record.luid, familyLabel(family),
        proof == dnsRestoreProof::sameNetwork ? "compare_and_set" : "released");
  }
  return {};
}

void restoreRecord(const interfaceDNS& record, const dnsRestoreOps& ops,
                   std::vector<base::Error>& errs) {
  auto now = ops.currentNetwork(record.luid);
  if (!now.ok()) {
    errs.push_back(base::errorf("DNS interface %d ownership check: %w", record.luid, now.error()));
    return;
  }
  // A gone interface took the barrier with it; nothing is left to restore,
  // and refusing would keep every later recovery failing.
  if (now->gone) {
    diagnosticLogf(
        "physical DNS restore skipped; interface_luid=%v reason=interface_removed "
        "ownership=released",
        record.luid);
    return;
  }
  bool released = false;
  dnsRestoreProof proof = proofFor(record, *now, released);
  if (released) return;
  // Read once for both families. Each comparison looks only at its own family, so the IPv4 write
  // does not upset the IPv6 check.
  auto present = ops.currentServers(record.luid);
  if (!present.ok()) {
    errs.push_back(
        base::errorf("DNS интерфейса %d перед восстановлением: %w", record.luid, present.error()));
    return;
  }
  // A family without blocked servers must be skipped: its empty set would equal that of an adapter
  // with no servers in that family, and the adapter would be written to as if it carried the
  // barrier.
  if (dnsListHasIPv4(record.blockedServers))
    errs.push_back(restoreFamilyOfRecord(record, *now, *present, dnsFamilyIPv4, ops, proof));
  if (dnsListHasIPv6(record.blockedServers))
    errs.push_back(restoreFamilyOfRecord(record, *now, *present, dnsFamilyIPv6, ops, proof));
}

}  // namespace

bool dnsListHasIPv4(const std::vector<base::ipAddress>& servers) {
  for (const auto& a : servers)
    if (a.is4()) return true;
  return false;
}

bool dnsListHasIPv6(const std::vector<base::ipAddress>& servers) {
  for (const auto& a : servers)
    if (a.isValid() && !a.is4()) return true;
  return false;
}

bool sameDNSFamily(const std::vector<base::ipAddress>& a, const std::vector<base::ipAddress>& b,
                   bool ipv4) {
  return familySet(a, ipv4) == familySet(b, ipv4);
}

std::vector<base::ipAddress> dnsWithoutOwnedServers(const std::vector<base::ipAddress>& servers,
                                                    const std::vector<base::ipAddress>& owned) {
  std::set<base::ipAddress> ownedSet;
  for (const auto& a : owned)
    if (a.isValid()) ownedSet.insert(a.unmap());
  std::vector<base::ipAddress> out;
  for (const auto& a : servers) {
    base::ipAddress plain = a.isValid() ? a.unmap() : a;
    if (!ownedSet.contains(plain)) out.push_back(plain);
  }
  return out;
}

std::vector<base::ipAddress> blockedDNSServersForNetwork(const std::vector<interfaceDNS>& records,
                                                         interfaceLUID luid,
                                                         std::string_view network) {
  // Walks from the newest record back, and the first one for this adapter decides. If its network
  // differs, an older match is not looked for, and the empty result means that no server there
  // counts as ours.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->luid != luid) continue;
    if (sameDNSNetworkIdentity(it->networkGUID, network)) return it->blockedServers;
    return {};
  }
  return {};
}

base::Result<bool> otherDNSExposedWith(const std::set<interfaceLUID>& excluded,
                                       const std::vector<interfaceDNS>& records,
                                       const dnsExposureOps& ops) {
  if (!ops.adapters || !ops.currentServers)
    return base::newError("DNS exposure operations are incomplete");
  auto adapters = ops.adapters();
  if (!adapters.ok()) return adapters.error();
  for (const auto& a : *adapters) {
    if (!isOtherDNSAdapter(a, excluded)) continue;
    auto present = ops.currentServers(a.luid);
    // An adapter that cannot be read ends the check with an error, so that an unknown state is not
    // taken for "not exposed".
    if (!present.ok()) return present.error();
    auto blocked = blockedDNSServersForNetwork(records, a.luid, a.networkGUID);
    // One server beyond the barrier recorded for this adapter and network is enough. An adapter
    // showing just its barrier leaves an empty list and the search goes on.
    if (!dnsWithoutOwnedServers(*present, blocked).empty()) return true;
  }
  return false;
}

base::Result<bool> otherDNSExposed(const std::set<interfaceLUID>& excluded,
                                   const std::vector<interfaceDNS>& records) {
  dnsExposureOps ops;
  ops.adapters = enumerateDNSAdapters;
  ops.currentServers = [](interfaceLUID luid) { return ipHelper()->adapterDNSServers(luid); };
  return otherDNSExposedWith(excluded, records, ops);
}

base::Result<dnsNetworkObservation> currentDNSNetwork(interfaceLUID luid) {
  auto row = ipHelper()->ifRow(luid);
  dnsNetworkObservation out;
  if (!row.ok()) {
    // Only a missing interface becomes a successful answer with gone set. Other errors do not
    // prove that the adapter went away, and treating them so would make restoreRecord give up its
    // barrier.
    if (!isScopedLeakMissingInterfaceError(row.error())) return row.error();
    out.gone = true;
    return out;
  }
  out.network = normalizedNetworkGUID(row->NetworkGuid);
  out.interfaceGUID = normalizedNetworkGUID(row->InterfaceGuid);
  return out;
}

base::Error restoreDNSFamily(uint16_t family, bool automatic, const interfaceDNS& record) {
  // The empty list asks for a return to automatic servers; record.servers is not used in this
  // case.
  if (automatic) return setInterfaceDNSServers(record.luid, family, {});
  return setInterfaceDNSServers(record.luid, family, record.servers);
}

// A write refused by the network check returns no error unless ops.strict is set, so success here
// does not prove that anything was written. restoreOwnedDNSFamily reports that difference.
base::Error restoreDNSFamilyIfNetworkOwned(const std::string& presentNetwork, uint16_t family,
                                           bool automatic, const interfaceDNS& record,
                                           const dnsRestoreOps& ops, dnsRestoreProof proof) {
  auto owned = ownedBeforeWrite(presentNetwork, family, record, ops, proof);
  if (!owned.ok()) return owned.error();
  if (!*owned) return {};
  return ops.restoreFamily(family, automatic, record);
}

// A compare-and-set on one family: true means the barrier was found and the restore written, false
// means nothing was written because the servers or the network are not ours.
base::Result<bool> restoreOwnedDNSFamily(const std::string& presentNetwork,
                                         const std::vector<base::ipAddress>& presentServers,
                                         uint16_t family, bool automatic,
                                         const interfaceDNS& record, const dnsRestoreOps& ops,
                                         dnsRestoreProof proof) {
  if (family != dnsFamilyIPv4 && family != dnsFamilyIPv6)
    return base::winError(win::ERROR_PROTOCOL_UNREACHABLE);
  bool ipv4 = family == dnsFamilyIPv4;
  bool hidden = false;
  if (!sameDNSFamily(presentServers, record.blockedServers, ipv4)) {
    if (!ops.staticServers) return false;
    auto statics = ops.staticServers(record.luid, family);
    if (!statics.ok())
      return base::errorf("read hidden DNS ownership for interface %d family %d: %w", record.luid,
                          family, statics.error());
    if (!sameDNSFamily(*statics, record.blockedServers, ipv4)) return false;
    hidden = true;
    diagnosticLogf(
        "hidden physical DNS barrier found; interface_luid=%v family=%v "
        "ownership=registry_compare_and_set behavior=restore",
        record.luid, family);
  }
  // Comes after all the reads above, which keeps the time between this check and the write short.
  auto owned = ownedBeforeWrite(presentNetwork, family, record, ops, proof);
  if (!owned.ok()) return owned.error();
  if (!*owned) return false;
  if (auto err = ops.restoreFamily(family, automatic, record)) return err;
  if (!hidden) return true;
  // The barrier was not visible in the shown servers, so they could not confirm its removal; the
  // static list is read again. The reader is known to be set, because hidden becomes true only
  // after it was used.
  auto after = ops.staticServers(record.luid, family);
  if (!after.ok())
    return base::errorf("verify hidden DNS restoration for interface %d family %d: %w", record.luid,
                        family, after.error());
  const std::vector<base::ipAddress> none;
  if (!sameDNSFamily(*after, automatic ? none : record.servers, ipv4))
    return base::errorf("%w: hidden DNS restoration postcondition failed on interface %d family %d",
                        errTunnelCleanupIncomplete, record.luid, family);
  return true;
}

base::Error restoreOtherDNSCheckedWith(const std::vector<interfaceDNS>& records,
                                       const dnsRestoreOps& ops) {
  // staticServers may be missing: restoreOwnedDNSFamily then just does not look for a hidden
  // barrier.
  if (!ops.currentNetwork || !ops.currentServers || !ops.restoreFamily)
    return base::newError("DNS restore operations are incomplete");
  std::vector<base::Error> errs;
  for (const auto& record : records) restoreRecord(record, ops, errs);
  return base::join(errs);
}

namespace {

// Every answer of the host is a step of the restore: on a slow machine a
// close that runs it is awaited while the answers keep coming.
template <class F>
auto reportingSteps(F f) {
  return [f](auto&&... args) {
    auto r = f(std::forward<decltype(args)>(args)...);
    // The result is not inspected, so a failed answer counts as a step too: the host is still
    // responding.
    noteCloseProgress();
    return r;
  };
}

}  // namespace

dnsRestoreOps defaultDNSRestoreOps() {
  dnsRestoreOps ops;
  ops.currentNetwork = reportingSteps(currentDNSNetwork);
  ops.currentServers =
      reportingSteps([](interfaceLUID luid) { return ipHelper()->adapterDNSServers(luid); });
  // Setting this turns on the search for a hidden barrier and the reading back after its removal.
  ops.staticServers = reportingSteps(interfaceDNSStaticServers);
  ops.restoreFamily = reportingSteps(restoreDNSFamily);
  return ops;
}

base::Error restoreOtherDNSChecked(const std::vector<interfaceDNS>& records) {
  return restoreOtherDNSCheckedWith(records, defaultDNSRestoreOps());
}

base::Error restoreOtherDNSStrict(const std::vector<interfaceDNS>& records) {
  dnsRestoreOps ops = defaultDNSRestoreOps();
  // Turns a network or adapter change between the first check and the write into an error. A
  // network that already differed at the first check may still be restored by the exact barrier
  // proof.
  ops.strict = true;
  return restoreOtherDNSCheckedWith(records, ops);
}

}  // namespace tessaline
