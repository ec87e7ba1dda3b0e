// The road with the kill switch on: the real worker holds the machine
// through its transition guard, its candidate attached to the guard's relay
// behind the policy router; it follows a change of the physical network to
// a new policy and comes up again, and after the stop the host is as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "road_fixture.h"
#include "testbed/topology/network_pool.h"
#include "tests/leak_dns/dns_lookup.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_file_windows.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
using namespace roadtest;
namespace snap = testbed::snapshot;

class GuardedRoad : public roadFixture {
 protected:
  bool killSwitch() const override { return true; }

  // The guard's barriers and record hold while the candidate is up.
  void expectHeld() {
    EXPECT_TRUE(std::filesystem::exists(leakStatePath(runFolder_)));
    EXPECT_NE(leakdnstest::lookUp("held.test"), 0) << "names resolve only inside the tunnel";
  }
};

TEST_F(GuardedRoad, FullScopeComesUpCarriesTrafficAndStopsClean) {
  // The readiness probe goes through the relay to a TLS server of the test CA.
  healthTargetAndSchedule("250,250,10000");
  if (HasFatalFailure()) return;
  const serverConfig s = node(0, "node");
  const snap::Lines before = hostNow();

  auto t = connect(s);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Status(), upStatus("node"));
  expectTunnelledFrom(s);
  expectHeld();

  base::Error stopped = Stop(*t);
  ASSERT_FALSE(stopped) << stopped.message();
  snap::Diff d = snap::diff(before, hostNow());
  EXPECT_TRUE(d.empty()) << d.text();
}

TEST_F(GuardedRoad, FollowsANetworkChangeAndComesUpAgain) {
  // tick, readiness poll and limit
  healthTargetAndSchedule("250,250,10000");
  if (HasFatalFailure()) return;
  const serverConfig s = node(0, "node");
  const snap::Lines before = hostNow();

  auto t = connect(s);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->Status(), upStatus("node"));
  expectTunnelledFrom(s);

  ASSERT_FALSE(topo_->changePhysicalNetwork(0));
  const auto changed = std::chrono::steady_clock::now();
  std::vector<std::string> seen;
  ASSERT_TRUE(waitStatus(t->statusPath, "reconnecting: изменилась физическая сеть", 30s, seen))
      << ::testing::PrintToString(seen);
  const bool cameBack = waitStatus(t->statusPath, upStatus("node"), 60s, seen);
  ASSERT_TRUE(cameBack) << ::testing::PrintToString(seen);
  // A figure for the record, not a gate: the schedule is shrunk.
  std::printf("network change to up: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - changed)
                                         .count()));
  expectTunnelledFrom(s);
  expectHeld();

  base::Error stopped = Stop(*t);
  ASSERT_FALSE(stopped) << stopped.message();
  // Back on the first network, the host is as before.
  for (size_t i = 1; i < testbed::kNetworksPerAdapter; ++i)
    ASSERT_FALSE(topo_->changePhysicalNetwork(0));
  snap::Diff d = snap::diff(before, hostNow());
  EXPECT_TRUE(d.empty()) << d.text();
}

}  // namespace
}  // namespace tessaline
