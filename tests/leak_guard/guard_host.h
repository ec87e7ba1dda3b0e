// A guard on the simulated host of a testbed namespace: its policy is a
// Wintun adapter configured as the policy router's (10.255.255.9/30, an
// on-link 0.0.0.0/0 at metric 0), its first barrier is the real one, its
// watchers are registered. The router engine itself is not needed here.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "client/wintun/embedded_wintun.h"
#include "client/wintun/wintun.h"
#include "tests/netconfig/netns_env.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_guard_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_lease_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_resecure_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_watchers_windows.h"
#include "vpn/client/cmd/tessaline/guard/transition_relay_windows.h"
#include "vpn/client/cmd/tessaline/leak/interface_dns_registry_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_json.h"
#include "vpn/client/cmd/tessaline/leak/leakprotect_application_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/tunnel_interface_windows.h"

namespace gtest {

// A policy adapter; Close ends the session and removes the adapter.
class wintunPolicy : public tessaline::closable {
 public:
  // alone: the only policy, so its configuration proves it wins; otherwise
  // its default route is added beside the guard's other policy at the same
  // metric, as a replacement's is.
  // found hears the LUID once the adapter exists, before it is configured.
  static base::Result<std::shared_ptr<wintunPolicy>> start(
      const std::string& name, bool alone = true,
      const std::function<void(tessaline::interfaceLUID)>& found = nullptr) {
    // Done before CreateAdapter, so a failure here returns before there is an adapter to clean up.
    if (base::Error e = tessaline::wintun::configureEmbeddedWintun()) return e;
    auto adapter = tessaline::wintun::CreateAdapter(name, "Tessaline", std::nullopt);
    if (!adapter) return adapter.error();
    auto session = (*adapter)->StartSession(0x400000);
    if (!session) return session.error();
    // The constructor is private, which rules out make_shared. From here on the object holds both
    // the adapter and its session.
    auto p = std::shared_ptr<wintunPolicy>(new wintunPolicy(*adapter, std::move(*session)));
    // Called before the wait and the configuration, so the caller knows the LUID even when one of
    // the later steps fails.
    if (found) found(p->luid());
    if (!p->awaitUp()) return base::newError("policy adapter never came up");
    std::vector<base::ipPrefix> routes;
    // A lone policy gets its default route as part of the interface configuration. Otherwise the
    // list stays empty and the route is added as a separate row below.
    if (alone) routes.push_back(*base::ipPrefix::parse("0.0.0.0/0"));
    if (base::Error e =
            tessaline::configureInterface(p->luid(), *base::ipPrefix::parse("10.255.255.9/30"),
                                          {*base::ipAddress::parse("10.255.255.10")}, 1400, routes))
      return e;
    if (!alone) {
      auto row = tessaline::routeRow(p->luid(), *base::ipPrefix::parse("0.0.0.0/0"),
                                     *base::ipAddress::parse("0.0.0.0"), 0);
      if (base::Error e = tessaline::ipHelper()->createForwardEntry(row)) return e;
    }
    return p;
  }
  tessaline::interfaceLUID luid() const { return tessaline::interfaceLUID(adapter_->LUID()); }
  // May be called more than once, which the fixture relies on: its teardown closes this object
  // through guard->router and again through policy_. The session ends before the adapter is
  // closed. The flag is set first, so an error from the adapter is reported once and later calls
  // return none.
  base::Error Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    session_.End();
    return adapter_->Close();
  }

 private:
  wintunPolicy(tessaline::wintun::AdapterPtr a, tessaline::wintun::Session s)
      : adapter_(std::move(a)), session_(std::move(s)) {}
  // Polls every 20 ms for up to 10 seconds. A failed row query counts as "not up yet" and is
  // simply tried again.
  bool awaitUp() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      auto row = tessaline::ipHelper()->ifRow(luid());
      if (row && row->OperStatus == win::IfOperStatusUp) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Declared before the session, so that on destruction the session goes first and the adapter
  // after it.
  tessaline::wintun::AdapterPtr adapter_;
  tessaline::wintun::Session session_;
  std::mutex mu_;
  bool closed_ = false;
};

// SetUp builds the guard from real parts in dependency order: policy adapter, physical lease,
// first barrier, relay, then the guard's fields. TearDown undoes them, rolling back the barrier
// while the policy adapter still exists.
class guardOnHost : public nctest::netnsTest {
 protected:
  void SetUp() override {
    nctest::netnsTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the host is touched.
    if (IsSkipped() || HasFatalFailure()) return;
    std::filesystem::create_directories(dir_ / "run");
    // The policy comes first because both the lease capture and the barrier below take its LUID.
    auto policy = wintunPolicy::start("KorvestaneApps-7e57-1");
    ASSERT_TRUE(policy) << policy.error().message();
    policy_ = *policy;
    auto lease = tessaline::captureScopedTransitionPhysicalLease({}, {policy_->luid()});
    ASSERT_TRUE(lease) << lease.error().message();
    // The result lists the IPv6 gateways and DNS settings the barrier affected. They are handed to
    // the guard below, which is asked for its share again at teardown.
    auto first = tessaline::enableScopedTransitionLeakProtectionWriteAhead(
        runFolder(), {policy_->luid()}, tessaline::failClosedDNSEndpoints());
    ASSERT_TRUE(first) << first.error().message();
    auto relay = tessaline::startScopedTransitionRelay();
    ASSERT_TRUE(relay) << relay.error().message();

    guard = std::make_shared<tessaline::scopedTransitionGuard>();
    {
      // The fields are filled under the guard's own mutex, with active set last.
      std::lock_guard lock(guard->mu);
      guard->relay = *relay;
      guard->router = policy_;
      guard->luid = policy_->luid();
      guard->policyExpected = tessaline::scopedTransitionPolicyExpectationFor(policy_->luid());
      guard->policyProbe = tessaline::observeScopedTransitionPolicyIntegrity;
      guard->ipv6Gateways = first->ipv6;
      guard->ipv6Blocked = !first->ipv6.empty();
      // front() on an empty list is undefined, so the first gateway is copied only when there is
      // one.
      if (guard->ipv6Blocked) guard->origGatewayV6 = first->ipv6.front();
      guard->blockedDNS = first->dns;
      guard->proxyPort = guard->relay->Port();
      guard->physicalLease = lease->lease;
      guard->dir = runFolder();
      guard->active = true;
    }
    // A failed assertion above returns early, so this is true only after a complete setup.
    started_ = true;
  }

  // The order matters. Watchers are unregistered first and background work is awaited, so that
  // neither changes what the guard owns while it is being read. Only then is the guard made
  // inactive and the barrier rolled back, and the relay and router are closed last.
  void TearDown() override {
    if (guard) {
      (void)tessaline::unregisterNetworkWatchers(guard);
      // An expectation, not an assertion: after a timeout the rollback and the closes below must
      // still run.
      EXPECT_TRUE(tessaline::waitScopedTransitionBackgroundIdle(guard, std::chrono::seconds(10)));
      // Read before active is cleared and without holding guard->mu. The result tells the rollback
      // which IPv6 and DNS changes to undo.
      auto owned = tessaline::scopedLeakOwnershipForClose(guard);
      {
        std::lock_guard lock(guard->mu);
        guard->active = false;
      }
      base::Error rb = tessaline::rollbackScopedTransitionLeakProtection(
          runFolder(), {owned.ipv6, owned.dns, true});
      EXPECT_FALSE(rb) << rb.message();
      if (guard->relay) (void)guard->relay->Close();
      if (guard->router) (void)guard->router->Close();
      guard.reset();
    }
    // Covers a setup that stopped before the guard existed. After a full one the adapter is
    // already closed and this does nothing.
    if (policy_) (void)policy_->Close();
    nctest::netnsTest::TearDown();
  }

  std::string runFolder() const { return (dir_ / "run").string(); }
  // Empty both when the file is missing and when it can't be decoded, so a test can't tell the two
  // apart from this result. Binary mode keeps the bytes as written.
  std::optional<tessaline::leakState> fileNow() const {
    std::ifstream in(dir_ / "run" / "leakstate.json", std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    auto st = tessaline::decodeLeakState(s.str());
    return st ? std::optional<tessaline::leakState>(*st) : std::nullopt;
  }
  // Takes guard->mu, so it must not be called by a thread that already holds it.
  uint64_t generation() {
    std::lock_guard lock(guard->mu);
    return guard->generation;
  }

  tessaline::scopedTransitionGuardPtr guard;
  // The same object as guard->router after a full setup, kept here with its concrete type so that
  // luid() can be reached.
  std::shared_ptr<wintunPolicy> policy_;
  bool started_ = false;
};

}  // namespace gtest
