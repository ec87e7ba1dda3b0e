// The road with the kill switch on: the real worker holds the machine
// through its transition guard, its candidate attached to the guard's relay
// behind the policy router; it follows a change of the physical network to
// a new policy and comes up again, and after the stop the host is as it was.
// In split scope the guard's policy sends an excluded name past the tunnel.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "road_fixture.h"
#include "testbed/topology/build_tree.h"
#include "testbed/topology/child_process.h"
#include "testbed/topology/network_pool.h"
#include "tests/leak_dns/dns_lookup.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_file_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/default_routes_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/application_router_lease_windows.h"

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

// Another program deletes the policy's default route: the worker ends with
// the machine closed and says so, and only the client's next action opens
// it again (the stronger stop with its recovery, or a new connection's
// start-up clean-up), giving back the host as it was.
class GuardedLoss : public GuardedRoad {
 protected:
  void loseThePolicy(tunnel& t) {
    ASSERT_TRUE(deletePolicyDefault());
    ASSERT_EQ(win::WaitForSingleObject(t.workerProcess.get(), 30000), win::WAIT_OBJECT_0)
        << t.Status();
    const std::string status = readWorkerStatus(t.statusPath);
    EXPECT_TRUE(
        status.starts_with("down-error: Kill Switch держит сеть закрытой до отключения VPN: "
                           "защищённая маршрутизация нарушена"))
        << status;
    auto left = getPhysicalDefaultRoutesV4Except(0);
    ASSERT_TRUE(left.ok()) << left.error().message();
    EXPECT_TRUE(left->empty()) << "the worker reopened the network on its own";
    EXPECT_TRUE(std::filesystem::exists(leakStatePath(runFolder_)));
    EXPECT_FALSE(tunneltest::askWhoamiTcp(testbed::Topology::internetHostAddress(),
                                          testbed::kWhoamiTcpPort, 2s)
                     .ok())
        << "the internet is reachable in the clear";
  }
};

TEST_F(GuardedLoss, TheStrongerStopReopens) {
  healthTargetAndSchedule("250,250,10000");
  if (HasFatalFailure()) return;
  const serverConfig s = node(0, "node");
  const snap::Lines before = hostNow();
  auto t = connect(s);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->Status(), upStatus("node"));
  loseThePolicy(*t);
  if (HasFatalFailure()) return;

  base::Error stopped = retryStopWithRecoveryOwned(t.get(), tunnelStopLimit, nullptr);
  ASSERT_FALSE(stopped) << stopped.message();
  snap::Diff d = snap::diff(before, hostNow());
  EXPECT_TRUE(d.empty()) << d.text();
}

TEST_F(GuardedLoss, TheNextConnectionReopens) {
  healthTargetAndSchedule("250,250,10000");
  if (HasFatalFailure()) return;
  const serverConfig s = node(0, "node");
  const snap::Lines before = hostNow();
  auto t = connect(s);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->Status(), upStatus("node"));
  loseThePolicy(*t);
  if (HasFatalFailure()) return;

  auto next = connect(s);
  ASSERT_TRUE(next);
  ASSERT_EQ(next->Status(), upStatus("node"));
  expectTunnelledFrom(s);
  base::Error stopped = Stop(*next);
  ASSERT_FALSE(stopped) << stopped.message();
  snap::Diff d = snap::diff(before, hostNow());
  EXPECT_TRUE(d.empty()) << d.text();
}

class GuardedSplitRoad : public GuardedRoad {
 protected:
  std::string settingsJSON() const override {
    return R"({"kill_switch": true, "traffic_mode": "exclude_domains",)"
           R"( "exclude_traffic_domains": ["site.test"]})";
  }
  void SetUp() override {
    GuardedRoad::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* name : {"site.test", "other.test"})
      topo_->dns().setRecord(name, testbed::Topology::internetHostAddress());
  }

  struct reached {
    std::string answer, seenFrom;
  };
  // An application resolving through the policy adapter's DNS server, as the
  // Windows resolver would, then asking who-am-i at the answer.
  reached runApp(const std::string& name) {
    testbed::ChildSpec spec;
    spec.argv = {tessaline::testbed::builtFile(APP_CLIENT_PATH), applicationRouterDNSServer, name,
                 "7007"};
    spec.netns = topo_->clientNamespace();
    auto out = testbed::captureCommand(spec);
    if (!out.ok()) {
      ADD_FAILURE() << out.error().message();
      return {};
    }
    const std::string& o = out->output;
    auto ipAt = o.find("ip="), seenAt = o.find(" seen=");
    if (ipAt == std::string::npos || seenAt == std::string::npos) {
      ADD_FAILURE() << o;
      return {};
    }
    auto seen = testbed::parseWhoamiReply(o.substr(seenAt + 6));
    if (!seen.ok()) {
      ADD_FAILURE() << o;
      return {};
    }
    return {o.substr(ipAt + 3, seenAt - ipAt - 3), seen->address.String()};
  }
  std::set<std::string> askedFrom(const std::string& name) {
    std::set<std::string> from;
    for (const auto& q : topo_->dns().queryLog())
      if (q.name == name) from.insert(q.source);
    return from;
  }
};

TEST_F(GuardedSplitRoad, ExcludedNameLeavesDirectAndTheRestThroughTheTunnel) {
  healthTargetAndSchedule("250,250,10000");
  if (HasFatalFailure()) return;
  const serverConfig s = node(0, "node");
  const std::string tunnelAddress = s.AmneziaWGAddress.substr(0, s.AmneziaWGAddress.find('/'));
  const std::string physicalAddress = topo_->adapters()[0].address4;
  const snap::Lines before = hostNow();

  auto t = connect(s);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->Status(), upStatus("node"));
  expectHeld();

  // The excluded name gets an address of the fake pool and leaves by the
  // physical link; the router asks the ISP's server for it from there.
  reached excluded = runApp("site.test");
  EXPECT_TRUE(excluded.answer.starts_with("198.18.") || excluded.answer.starts_with("198.19."))
      << excluded.answer;
  EXPECT_EQ(excluded.seenFrom, physicalAddress);
  EXPECT_EQ(askedFrom("site.test"), std::set<std::string>{physicalAddress});

  // Any other name is resolved and carried through the tunnel only.
  reached other = runApp("other.test");
  EXPECT_EQ(other.answer, testbed::Topology::internetHostAddress());
  EXPECT_EQ(other.seenFrom, tunnelAddress);
  EXPECT_EQ(askedFrom("other.test"), std::set<std::string>{tunnelAddress});
  expectTunnelledFrom(s);

  base::Error stopped = Stop(*t);
  ASSERT_FALSE(stopped) << stopped.message();
  snap::Diff d = snap::diff(before, hostNow());
  EXPECT_TRUE(d.empty()) << d.text();
}

}  // namespace
}  // namespace tessaline
