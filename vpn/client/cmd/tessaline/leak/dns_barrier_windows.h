// The DNS barrier on every other adapter: the plan (what to write, and what
// to put back later), the apply that undoes itself on failure, and the proof
// from live Windows state that the barrier holds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "base/error.h"
#include "base/ip_address.h"
#include "vpn/client/cmd/tessaline/common/luid.h"
#include "vpn/client/cmd/tessaline/leak/dns_adapters_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_records.h"

namespace tessaline {

// The steps below reach the adapters through these callbacks. The plan, the apply and the
// verification refuse to start while one is empty, even one they do not use: the verification
// never calls setServers, yet needs it set.
struct dnsBarrierOps {
  std::function<base::Result<std::vector<dnsAdapter>>()> adapters;
  // Both families come in one list. A barred family missing from it is not yet proof that its
  // barrier is gone; staticServers is asked then.
  std::function<base::Result<std::vector<base::ipAddress>>(interfaceLUID luid)> currentServers;
  std::function<base::Result<bool>(interfaceLUID luid, bool ipv6)> familyAvailable;
  // The flag is true for IPv6, the reverse of the ipv4 flags in the helpers, so the mode loop
  // passes !ipv4.
  std::function<base::Result<bool>(interfaceLUID luid, bool ipv6)> automatic;
  std::function<base::Result<std::vector<base::ipAddress>>(interfaceLUID luid, uint16_t family)>
      staticServers;
  // The apply passes a record's whole blockedServers in each call, both families mixed, so an
  // implementation cannot assume that each address belongs to the given family.
  std::function<base::Error(interfaceLUID luid, uint16_t family,
                            const std::vector<base::ipAddress>& servers)>
      setServers;
  // The apply's undo: the lenient restore.
  std::function<base::Error(const std::vector<interfaceDNS>& records)> restore;
};
dnsBarrierOps defaultDNSBarrierOps();

// ---- plan steps ----
struct dnsOwnership {
  std::optional<interfaceDNS> previous;  // the last previous record of the LUID
  bool owned = false;                    // ... and on the adapter's present network
  interfaceDNS ownedRecord;              // previous when owned, else empty
};
dnsOwnership dnsPlanningOwnership(const std::vector<interfaceDNS>& previous, interfaceLUID luid,
                                  const std::string& network);
std::vector<base::ipAddress> dnsBarrierServersForFamilies(
    const std::vector<base::ipAddress>& barrierServers, bool ipv4, bool ipv6);
base::Result<std::vector<base::ipAddress>> dnsBarrierServersForInterface(
    interfaceLUID luid, const std::vector<base::ipAddress>& present,
    const std::vector<base::ipAddress>& barrierServers, const dnsBarrierOps& ops);
bool dnsBarrierOwnershipShrank(const std::vector<base::ipAddress>& before,
                               const std::vector<base::ipAddress>& now);
bool dnsBarrierPlanRequired(const std::vector<base::ipAddress>& foreign, const dnsOwnership& own,
                            const std::vector<base::ipAddress>& barrier,
                            const std::vector<base::ipAddress>& present);
// Per family, the mode to record for the later restore: carried over from the previous record
// while its barrier stands, else probed.
struct dnsAutomaticModes {
  bool ipv4 = false, ipv6 = false;
};
base::Result<dnsAutomaticModes> observedDNSAutomaticModesForFamilies(
    interfaceLUID luid, const dnsOwnership& own, const std::vector<base::ipAddress>& present,
    const std::vector<base::ipAddress>& foreign, const dnsBarrierOps& ops);
std::vector<base::ipAddress> dnsRestorationServers(const dnsOwnership& own,
                                                   const std::vector<base::ipAddress>& present,
                                                   const std::vector<base::ipAddress>& foreign);

// ---- the barrier ----
base::Result<std::vector<interfaceDNS>> planOtherDNSExceptWithServers(
    const std::set<interfaceLUID>& excluded, const std::vector<base::ipAddress>& barrierServers,
    const std::vector<interfaceDNS>& previous);
// An adapter whose barrier already holds gets no record, so an empty plan is a success. The caller
// has to keep the previous records of such adapters, since the new plan does not repeat what they
// restore.
base::Result<std::vector<interfaceDNS>> planOtherDNSExceptWithServersWith(
    const std::set<interfaceLUID>& excluded, const std::vector<base::ipAddress>& barrierServers,
    const std::vector<interfaceDNS>& previous, const dnsBarrierOps& ops);

// The records applied so far come back with the error too.
base::Result<std::vector<interfaceDNS>> applyDNSBarrierPlan(
    const std::vector<interfaceDNS>& records);
// When a write fails, the undo has already run on return. The records that come back then name the
// adapters finished before the failure, not barriers that still stand.
base::Result<std::vector<interfaceDNS>> applyDNSBarrierPlanWith(
    const std::vector<interfaceDNS>& records, const dnsBarrierOps& ops);

struct dnsPostcondition {
  bool satisfied = false;
  // True only together with satisfied: when one family fails, a fresh value is returned, so an
  // earlier family's registry proof does not show through.
  bool throughRegistry = false;
};
using dnsStaticServerReader =
    std::function<base::Result<std::vector<base::ipAddress>>(interfaceLUID luid, uint16_t family)>;
// With an empty staticServers, a barred family that shows no live server is simply unsatisfied.
base::Result<dnsPostcondition> dnsBarrierPostconditionSatisfiedWithStatic(
    const std::vector<base::ipAddress>& present, bool identityProven,
    const dnsStaticServerReader& staticServers, const interfaceDNS& record);

base::Error verifyOtherDNSBarrier(const std::set<interfaceLUID>& excluded,
                                  const std::vector<interfaceDNS>& records);
// Walks the adapters and not the records, so a record whose adapter has disappeared causes no
// failure. The first adapter that fails ends the check.
base::Error verifyOtherDNSBarrierWith(const std::set<interfaceLUID>& excluded,
                                      const std::vector<interfaceDNS>& records,
                                      const dnsBarrierOps& ops);

}  // namespace tessaline
