// A scoped transition guard started on the simulated host for a test: its
// policy router is a real Wintun adapter with the policy's address and
// on-link default, its watchers' side is done in place, and the start's
// slots are the real calls otherwise. Shared by the guard's suites and the
// suites of what runs behind the guard.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/wintun/embedded_wintun.h"
#include "platform/win/netioapi.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_close_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_errors_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_lease_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_start_windows.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_windows.h"
#include "vpn/client/cmd/tessaline/leak/interface_dns_registry_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_mutation_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_file_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/leak_network_identity.h"
#include "vpn/client/cmd/tessaline/netconfig/tunnel_interface_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/native/wintun_device_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/traffic_policy_prepare_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_handle_windows.h"
#include "vpn/client/cmd/tessaline/worker/connection_identity_windows.h"

namespace guardtest {

using namespace tessaline;

// A gate the test opens: a router close that waits on it stays running.
struct closeGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  void shut() {
    std::lock_guard lock(mu);
    open = false;
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return open; });
  }
};

// The policy: its adapter goes when it closes, unless the test holds the
// close at its gate.
class fakePolicyRouter : public closable {
 public:
  fakePolicyRouter(std::shared_ptr<wintunDevice> tun, std::shared_ptr<closeGate> gate)
      : tun_(std::move(tun)), gate_(std::move(gate)) {}
  base::Error Close() override {
    closes.fetch_add(1);
    if (gate_) gate_->pass();
    base::Error err = tun_->close();
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return err;
  }
  // True once a close went through, within a bound.
  bool waitClosed() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [this] { return closed_; });
  }
  std::atomic<int> closes{0};
  uint64_t luid = 0;
  std::string guid;

 private:
  std::shared_ptr<wintunDevice> tun_;
  std::shared_ptr<closeGate> gate_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

enum class routerFailure { none, beforeAdapter, afterAdapterReleased, afterAdapterStuck };

// Starts the policy the way the real router does: one Wintun adapter with
// 10.255.255.9/30, DNS 10.255.255.10 and an on-link 0.0.0.0/0 at metric 0.
struct fakeRouterFactory {
  routerFailure fail = routerFailure::none;
  std::shared_ptr<closeGate> gate = std::make_shared<closeGate>();
  std::vector<std::shared_ptr<fakePolicyRouter>> made;
  std::vector<scopedTransitionRouterRequest> requests;

  scopedTransitionRouterStart operator()(const scopedTransitionRouterRequest& req) {
    requests.push_back(req);
    if (fail == routerFailure::beforeAdapter)
      return {nullptr, 0, base::newError("policy router refused its options")};
    if (auto err = wintun::configureEmbeddedWintun()) return {nullptr, 0, err};
    auto tun = createWintunDevice(
        {.name = "TessalinePolicy", .tunnelType = "Tessaline", .mtu = static_cast<int>(req.mtu)});
    if (!tun.ok()) return {nullptr, 0, tun.error()};
    auto router = std::make_shared<fakePolicyRouter>(*tun, gate);
    made.push_back(router);
    const uint64_t luid = (*tun)->luid().value();
    router->luid = luid;
    if (auto guid = interfaceGUIDOfLUID(luid); guid.ok()) router->guid = guidText(*guid, false);
    base::Error err = configureInterface(
        luid, *base::ipPrefix::parse("10.255.255.9/30"), {*base::ipAddress::parse("10.255.255.10")},
        static_cast<uint32_t>(req.mtu), {*base::ipPrefix::parse("0.0.0.0/0")});
    if (!err && fail == routerFailure::none) return {router, luid, {}};
    if (fail == routerFailure::afterAdapterStuck) gate->shut();
    if (!err) err = base::newError("policy router failed after its adapter");
    return {router, luid, base::errorf("%w: %v", errTunnelCleanupIncomplete, err)};
  }
};

// What the watchers' side of the guard would do, for a test without them:
// the lease looked at again, and every other adapter's DNS barred and owned.
inline base::Result<scopedTransitionPhysicalLeaseObservation> observeLeaseHere(
    const scopedTransitionGuardPtr& g) {
  std::vector<interfaceDNS> owned;
  scopedTransitionPhysicalLease held;
  uint64_t generation = 0, luid = 0;
  {
    std::lock_guard lock(g->mu);
    owned = g->blockedDNS;
    held = g->physicalLease;
    generation = g->generation;
    luid = g->luid.value();
  }
  auto seen = captureScopedTransitionPhysicalLease(owned, {luid});
  if (!seen.ok()) return seen.error();
  scopedTransitionPhysicalLeaseObservation o;
  o.lease = seen->lease;
  o.generation = generation;
  o.state = classifyScopedTransitionPhysicalLeaseObservation(generation, generation, false,
                                                             seen->exposed, held, seen->lease);
  return o;
}

inline base::Error securePhysicalDNSHere(const scopedTransitionGuardPtr& g) {
  std::lock_guard barrier(g->barrierMu);
  std::vector<interfaceDNS> owned;
  std::vector<defaultRouteV6> ipv6;
  std::string dir;
  uint64_t luid = 0;
  {
    std::lock_guard lock(g->mu);
    if (!g->active && !g->closing) return errScopedTransitionGuardInactive;
    owned = g->blockedDNS;
    ipv6 = g->ipv6Gateways;
    dir = g->dir;
    luid = g->luid.value();
  }
  auto plan = planOtherDNSExceptWithServers({luid}, failClosedDNSEndpoints(), owned);
  if (!plan.ok()) return plan.error();
  if (plan->empty()) return base::Error();
  auto merged = mergeScopedTransitionDNS(owned, *plan);
  if (auto err = replaceScopedLeakState(dir, ipv6, merged)) return err;
  auto applied = applyDNSBarrierPlan(*plan);
  if (!applied.ok()) return applied.error();
  std::lock_guard lock(g->mu);
  g->blockedDNS = merged;
  return base::Error();
}

// The start's slots: the real calls, the routers of routers, and the
// watchers' side done in place.
inline scopedTransitionStartOps hostGuardStartOps(fakeRouterFactory& routers) {
  scopedTransitionStartOps o = baseScopedTransitionStartOps();
  o.preparePolicy = [](const workerConfig& cfg) -> base::Result<scopedTransitionTrafficPolicy> {
    auto p = prepareTrafficPolicy(cfg);
    if (!p.ok()) return p.error();
    return scopedTransitionTrafficPolicy{p->mode, p->bypassPrefixes, p->domains, p->applications};
  };
  o.mtu = [](const workerConfig& cfg) { return effectiveWorkerMTU(cfg); };
  o.startRouter = [&routers](const scopedTransitionRouterRequest& r) { return routers(r); };
  o.registerWatchers = [](const scopedTransitionGuardPtr&) { return base::Error(); };
  o.observeLease = observeLeaseHere;
  o.services.unregisterWatchers = [](const scopedTransitionGuardPtr&) { return base::Error(); };
  o.services.ownershipForClose = [](const scopedTransitionGuardPtr& g) {
    std::lock_guard lock(g->mu);
    return scopedLeakCloseOwnership{g->ipv6Gateways, g->blockedDNS};
  };
  o.services.securePhysicalDNS = securePhysicalDNSHere;
  o.services.closeComponent = [](const std::string& name, const std::function<base::Error()>& c) {
    return closeTunnelComponent(name, c);
  };
  o.services.closingMonitorInterval = std::chrono::milliseconds(50);
  return o;
}

// The host drops a gone adapter's record at its next read, and a snapshot
// reads the state files as they lie: read the host before each snapshot.
inline void readHostFirst() {
  win::PMIB_IF_TABLE2 table = nullptr;
  if (win::GetIfTable2(&table) == 0) win::FreeMibTable(table);
}

}  // namespace guardtest
