// A guard put together by hand for the lease tests: active, with a real
// loopback relay, a policy whose probe answers "intact", and a lease on a
// scripted network. The start builds the real thing; these tests only need
// the state it leaves.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "base/channel.h"
#include "tests/netconfig/test_env.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_guard_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_lease_windows.h"
#include "vpn/client/cmd/tessaline/guard/transition_relay_windows.h"

namespace gtest {

// A router whose close does nothing.
struct fakeRouter : tessaline::closable {
  base::Error Close() override { return {}; }
};
inline tessaline::closablePtr newFakeRouter() {
  return std::make_shared<fakeRouter>();
}

// Every field, the route metric included.
inline bool sameLease(const tessaline::scopedTransitionPhysicalLease& a,
                      const tessaline::scopedTransitionPhysicalLease& b) {
  return a.route == b.route && a.interfaceName == b.interfaceName && a.dns == b.dns;
}

inline tessaline::scopedTransitionPhysicalLease leaseOn(uint64_t luid, const char* hop,
                                                        const char* net, const char* name,
                                                        const char* dns) {
  tessaline::scopedTransitionPhysicalLease l;
  l.route = {luid, *base::ipAddress::parse(hop), 25, net};
  l.interfaceName = name;
  l.dns = {*base::ipAddress::parse(dns)};
  return l;
}

// The observation of an intact policy adapter.
inline tessaline::scopedTransitionPolicyObservation intactPolicy() {
  tessaline::scopedTransitionPolicyObservation o;
  o.interfacePresent = true;
  o.interfaceUp = true;
  o.addresses = {*base::ipPrefix::parse("10.255.255.9/30")};
  o.routes = {{*base::ipPrefix::parse("0.0.0.0/0"), *base::ipAddress::parse("0.0.0.0")}};
  return o;
}

class guardFixture : public nctest::netconfigTest {
 public:
  static constexpr uint64_t policyLUID = 41;

 protected:
  void SetUp() override {
    nctest::netconfigTest::SetUp();
    resetGuard();
  }
  void TearDown() override {
    if (guard && guard->relay) (void)guard->relay->Close();
    guard.reset();
    nctest::netconfigTest::TearDown();
  }

  void resetGuard() {
    if (guard && guard->relay) (void)guard->relay->Close();
    guard = std::make_shared<tessaline::scopedTransitionGuard>();
    auto relay = tessaline::startScopedTransitionRelay();
    ASSERT_TRUE(relay) << relay.error().message();
    std::lock_guard lock(guard->mu);
    guard->relay = *relay;
    guard->router = newFakeRouter();
    guard->luid = policyLUID;
    guard->policyExpected = tessaline::scopedTransitionPolicyExpectationFor(policyLUID);
    guard->policyProbe = [](const tessaline::scopedTransitionPolicyExpectation&)
        -> base::Result<tessaline::scopedTransitionPolicyObservation> { return intactPolicy(); };
    guard->proxyPort = guard->relay->Port();
    guard->policyKey = "key";
    guard->physicalLease = leaseOn(12, "192.168.1.1", "{net-a}", "Ethernet", "192.168.1.1");
    guard->dir = (dir_ / "run").string();
    guard->active = true;
  }

  uint64_t generation() {
    std::lock_guard lock(guard->mu);
    return guard->generation;
  }
  static tessaline::scopedTransitionPhysicalLease movedLease() {
    return leaseOn(13, "10.0.0.1", "{net-b}", "Wi-Fi", "10.0.0.1");
  }

  tessaline::scopedTransitionGuardPtr guard;
};

}  // namespace gtest
