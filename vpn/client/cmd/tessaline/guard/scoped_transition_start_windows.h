// The guard's start: relay, physical lease, port 53 reservation, first
// barrier recorded create-only, and the policy router, built in that order;
// what was built is undone on a failure before the hand-over, and the
// guard's own Close cleans up after one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_address.h"
#include "vpn/client/cmd/tessaline/common/closable.h"
#include "vpn/client/cmd/tessaline/common/worker_config.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_close_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_guard_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_lease_windows.h"
#include "vpn/client/cmd/tessaline/guard/transition_relay_windows.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_reservation_windows.h"
#include "vpn/client/cmd/tessaline/leak/leakprotect_application_windows.h"

namespace tessaline {

// The normalised traffic policy of the first candidate.
struct scopedTransitionTrafficPolicy {
  std::string mode;
  std::vector<base::ipPrefix> prefixes;
  std::vector<std::string> domains;
  std::vector<std::string> applications;
};

// What the policy router is started with: its VPN branch goes to the relay
// on proxyPort, its direct branch out of the leased adapter.
struct scopedTransitionRouterRequest {
  int proxyPort = 0;
  scopedTransitionTrafficPolicy policy;
  std::string physicalInterface;
  std::vector<base::ipAddress> physicalDNS;
  int64_t mtu = 0;
  std::vector<std::string> vpnDNS;
  std::string dnsRoutingLogPath;
  std::string transport;
};

struct scopedTransitionStartOps {
  std::function<base::Result<scopedTransitionTrafficPolicy>(const workerConfig&)> preparePolicy;
  std::function<int64_t(const workerConfig&)> mtu;
  std::function<scopedTransitionRouterStart(const scopedTransitionRouterRequest&)> startRouter;
  std::function<base::Result<scopedTransitionRelayPtr>()> startRelay;
  // With no DNS records and no interface excluded.
  std::function<base::Result<scopedTransitionLeaseCapture>()> captureLease;
  std::function<base::Result<std::shared_ptr<scopedDNSBarrierReservation>>(int port)>
      startReservation;
  std::function<base::Result<scopedTransitionLeakProtection>(std::string_view runFolder)>
      enableBarrier;
  std::function<base::Error(std::string_view runFolder, const scopedTransitionLeakProtection&)>
      rollbackBarrier;
  std::function<base::Result<std::vector<defaultRouteV6>>()> ipv6Defaults;
  std::function<base::Error(std::string_view runFolder, const std::vector<defaultRouteV6>&,
                            const std::vector<interfaceDNS>&)>
      replaceLeakState;
  // Releases a router that failed partway, with proof.
  partialPolicyReleaseFn releasePartial;
  std::function<base::Error(const scopedTransitionGuardPtr&)> verifyPolicy;
  std::function<base::Error(const scopedTransitionGuardPtr&)> registerWatchers;
  std::function<base::Result<scopedTransitionPhysicalLeaseObservation>(
      const scopedTransitionGuardPtr&)>
      observeLease;
  // Stored in the guard for its close and its closing monitor.
  scopedTransitionGuardServices services;
};
// The leak layer's own calls; the policy, MTU, router, lease, watcher and
// validation slots, and the services the close leaves open, are the caller's.
scopedTransitionStartOps baseScopedTransitionStartOps();

base::Result<scopedTransitionGuardPtr> startScopedTransitionGuardWith(
    const std::string& runFolder, const workerConfig& cfg, const scopedTransitionStartOps& ops);

// Closes the port 53 reservations that failed starts kept beside their
// barriers; for the caller that has restored DNS.
base::Error closeRetainedScopedTransitionReservations();

}  // namespace tessaline
