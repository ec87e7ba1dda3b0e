// The guard's physical lease (the physical IPv4 default route, adapter name
// and IPv4 DNS servers its policy is bound to): capturing it from Windows,
// telling one network from another, and classifying a later look against
// the lease the guard holds.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip_address.h"
#include "platform/win/iphlpapi.h"
#include "vpn/client/cmd/tessaline/common/luid.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_guard_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_records.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace tessaline {

// Higher values take precedence.
enum scopedTransitionLeaseState : uint8_t {
  scopedTransitionLeaseCurrent = 0,
  scopedTransitionLeaseStale = 1,
  scopedTransitionLeaseExposed = 2,
  scopedTransitionLeaseChanged = 3,
};

struct scopedTransitionPhysicalLeaseObservation {
  scopedTransitionPhysicalLease lease;
  scopedTransitionLeaseState state = scopedTransitionLeaseCurrent;
  uint64_t generation = 0;  // the guard's, at the end of the observation
};

// IPv4 only (mapped forms unmapped), without unspecified, loopback and
// multicast addresses, duplicates dropped, ascending.
std::vector<base::ipAddress> normalizeScopedTransitionDNS(const std::vector<base::ipAddress>& in);

// The servers saved before the barrier for this adapter on this network.
std::vector<base::ipAddress> scopedTransitionDNSForNetwork(const std::vector<interfaceDNS>& records,
                                                           interfaceLUID luid,
                                                           const std::string& networkGUID);

struct scopedTransitionDNSObservation {
  std::vector<base::ipAddress> dns;
  bool exposed = false;
};
// Exposed when the adapter shows servers other than the guard's barrier.
scopedTransitionDNSObservation scopedTransitionPhysicalDNSObservation(
    const std::vector<base::ipAddress>& current, const std::vector<interfaceDNS>& records,
    interfaceLUID luid, const std::string& networkGUID);

// An adapter recorded as automatic takes its DHCP servers, when it has some
// and is not exposed.
std::vector<base::ipAddress> scopedTransitionAutomaticDHCPObservation(
    const std::vector<base::ipAddress>& dns, bool exposed, bool recordFound,
    const std::vector<base::ipAddress>& dhcp, const interfaceDNS& record);

// The Windows reads of a capture.
struct scopedTransitionLeaseCaptureOps {
  std::function<base::Result<defaultRoute>(const std::set<interfaceLUID>& excluded)>
      defaultRouteExcept;
  std::function<base::Result<win::MIB_IF_ROW2>(interfaceLUID luid)> ifRow;
  std::function<base::Result<std::vector<base::ipAddress>>(interfaceLUID luid)> dnsServers;
  std::function<base::Result<std::vector<base::ipAddress>>(interfaceLUID luid)> dhcpIPv4DNS;
};
scopedTransitionLeaseCaptureOps defaultScopedTransitionLeaseCaptureOps();

struct scopedTransitionLeaseCapture {
  bool exposed = false;
  scopedTransitionPhysicalLease lease;
};
// Every error wraps errScopedTransitionPhysicalNetworkUnavailable.
base::Result<scopedTransitionLeaseCapture> captureScopedTransitionPhysicalLease(
    const std::vector<interfaceDNS>& records, const std::set<interfaceLUID>& excluded);
base::Result<scopedTransitionLeaseCapture> captureScopedTransitionPhysicalLeaseWith(
    const std::vector<interfaceDNS>& records, const std::set<interfaceLUID>& excluded,
    const scopedTransitionLeaseCaptureOps& ops);

// The route metric is not compared: a metric change is the same network.
bool sameScopedTransitionPhysicalLease(const scopedTransitionPhysicalLease& a,
                                       const scopedTransitionPhysicalLease& b);

scopedTransitionLeaseState classifyScopedTransitionPhysicalLeaseObservation(
    uint64_t generationBefore, uint64_t generationAfter, bool invalidated, bool exposed,
    const scopedTransitionPhysicalLease& guardLease, const scopedTransitionPhysicalLease& observed);

// What the start checks once the watchers exist: nothing moved since it took
// the lease at the given generation.
base::Error validateScopedTransitionPostRegistration(
    uint64_t generation, const std::function<base::Error()>& resecure,
    const std::function<base::Error()>& verify,
    const std::function<base::Result<scopedTransitionPhysicalLeaseObservation>()>& observe,
    const scopedTransitionPhysicalLease& lease);

// A default route (either family) with a real gateway.
bool scopedTransitionPhysicalDefaultAppeared(const base::ipPrefix& destination,
                                             const base::ipAddress& nextHop);

// The servers as texts joined by ",", for the log.
std::string scopedTransitionDNSText(const std::vector<base::ipAddress>& dns);

}  // namespace tessaline
