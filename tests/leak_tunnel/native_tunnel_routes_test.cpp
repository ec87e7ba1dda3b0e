// Other programs changing the physical default routes while a native tunnel
// is up, watched by the calibrated leak watch: a route removed by another
// program just before the monitor's delete leaves the tunnel up, another
// gateway on the user's network is recorded and deleted, and either way the
// teardown leaves the host as it was before the tunnel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include "base/channel.h"
#include "base/strings.h"
#include "tests/leak_tunnel/native_tunnel.h"
#include "tests/leak_tunnel/tunnel_watch.h"
#include "vpn/client/cmd/tessaline/netconfig/default_routes_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/leak_network_identity.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace leaktunnel {
namespace {

using namespace tessaline;
using ::testing::HasSubstr;
using ::testing::Not;

class NativeTunnelRoutes : public tunnelWatchTest {
 protected:
  void TearDown() override {
    if (tunnel_) {
      EXPECT_FALSE(tunnel_->tearDown()) << logText();
    }
    tunnel_.reset();
    tunnelWatchTest::TearDown();
  }

  void bringUp(const nativeTunnelOptions& options) {
    auto t = nativeTunnel::bringUp(*topo_, runFolder(), options);
    ASSERT_TRUE(t) << t.error().message() << "\n" << logText();
    tunnel_ = std::move(*t);
  }

  // Tears down and compares the host with what it was before the tunnel. The
  // host keeps a removed adapter's interface record and registry keys, as
  // Windows does; only those may be new.
  void expectHostAsBefore(const tb::snapshot::Lines& before) {
    auto guid = interfaceGUIDOfLUID(tunnel_->luid());
    ASSERT_TRUE(guid) << guid.error().message();
    const std::string adapter = normalizedNetworkGUID(*guid);
    ASSERT_FALSE(tunnel_->tearDown()) << logText();
    tunnel_.reset();
    auto d = tb::snapshot::diff(before, hostSnapshot());
    std::erase_if(d.added, [&](const std::string& l) {
      return base::toLowerASCII(l).find(adapter) != std::string::npos;
    });
    EXPECT_TRUE(d.empty()) << d.text();
  }

  std::unique_ptr<nativeTunnel> tunnel_;
};

// The other program's route is gone when the monitor's delete comes: the
// barrier holds as though the monitor had deleted it, so no run fails.
TEST_F(NativeTunnelRoutes, ARouteGoneBeforeTheMonitorsDeleteLeavesTheTunnelUp) {
  calibrateEveryClass();
  if (HasFatalFailure()) return;
  const tb::PhysicalAdapter eth = topo_->adapters()[0];
  ASSERT_FALSE(eth.gateway6.empty());
  const auto before = hostSnapshot();

  // Set before a change: the next delete of that family finds its routes
  // already removed by "another program".
  std::atomic<int> vanishNext{0};  // 4, 6 or 0
  std::atomic<int> vanished{0};
  base::Channel<int> passedAfter(256);  // the vanish count at each passing run
  auto removeFirst = [&](const char* family, const std::vector<std::string>& hops) {
    for (const auto& hop : hops)
      kernel({family, "route", "del", "default", "via", hop, "dev", eth.kernelName});
    ++vanished;
  };
  nativeTunnelOptions options;
  options.decorateMonitor = [&](nativeLeakMonitorOps& ops) {
    ops.applyIPv4 = [&, apply = ops.applyIPv4](const std::vector<defaultRoute>& routes) {
      int want = 4;
      if (vanishNext.compare_exchange_strong(want, 0)) {
        std::vector<std::string> hops;
        for (const auto& r : routes) hops.push_back(r.nextHop.String());
        removeFirst("-4", hops);
      }
      return apply(routes);
    };
    ops.applyIPv6Durably = [&, apply = ops.applyIPv6Durably](
                               const std::vector<defaultRouteV6>& routes,
                               const teredoDurabilityFactory& durability) {
      int want = 6;
      if (vanishNext.compare_exchange_strong(want, 0)) {
        std::vector<std::string> hops;
        for (const auto& r : flattenDefaultRoutesV6(routes))
          if (!isTeredoBarrier(r)) hops.push_back(r.nextHop.String());
        removeFirst("-6", hops);
      }
      return apply(routes, durability);
    };
    ops.verifyPolicy = [&, verify = ops.verifyPolicy](const nativeTunnelPolicyExpectation& p) {
      base::Error err = verify(p);
      if (!err) passedAfter.trySend(vanished.load());
      return err;
    };
  };
  bringUp(options);
  if (HasFatalFailure()) return;
  const std::string endpoint = tunnel_->node().endpoint();
  auto events = tunnel_->monitor()->Events();

  struct row {
    int family;
    std::vector<std::string> add;
  };
  const row rows[] = {
      {4,
       {"-4", "route", "add", "default", "via", eth.gateway4, "dev", eth.kernelName, "metric",
        "1"}},
      {6,
       {"-6", "route", "add", "default", "via", eth.gateway6, "dev", eth.kernelName, "metric",
        "1"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE("IPv" + std::to_string(r.family));
    const int count = vanished.load() + 1;
    vanishNext = r.family;
    kernel(r.add);
    // A run after the vanished delete passed its checks.
    bool passed = false;
    while (!passed) {
      auto n = passedAfter.recvFor(20s);
      ASSERT_TRUE(n) << "no run passed after the route vanished\n" << logText();
      passed = *n >= count;
    }
    auto failed = events->tryRecv();
    EXPECT_FALSE(failed) << failed->Reason << ": " << failed->Err.message();
    EXPECT_THAT(kernel({"-4", "route", "show", "default"}), Not(HasSubstr(eth.kernelName)));
    EXPECT_THAT(kernel({"-6", "route", "show", "default"}), Not(HasSubstr(eth.kernelName)));
  }
  watchedRun w = watchProber(endpoint);
  expectNoLeak(w.report);
  EXPECT_GE(w.prober.of(tb::ProbeClass::tcp4).successes, 1u) << "the tunnel carries traffic";
  expectHostAsBefore(before);
}

// The address beside a gateway on its network: the same but for the last
// byte, as a second router on the LAN would have.
std::string besideOnTheNetwork(const std::string& gateway) {
  auto a = base::ipAddress::parse(gateway);
  if (!a) return {};
  if (a->is4()) {
    auto b = a->as4();
    b[3] = 101;
    return base::ipAddress::v4(b).String();
  }
  auto b = a->bytes();
  b[15] = 0x65;
  return base::ipAddress::v6(b).String();
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The same on a machine with one wired adapter and on one with Ethernet and
// Wi-Fi both up, each getting a second router in turn.
struct topologyRow {
  const char* name;
  tb::Variant variant;
};
void PrintTo(const topologyRow& t, std::ostream* os) {
  *os << t.name;
}

class NativeTunnelRoutesOn : public NativeTunnelRoutes,
                             public ::testing::WithParamInterface<topologyRow> {
 protected:
  tb::Variant variant() const override { return GetParam().variant; }
};

// Another router on the user's LAN (or a program adding its gateway) while
// the tunnel is up, of either family: the monitor records and deletes the
// route; whether the other program takes it back or not, the teardown gives
// the user their own default routes and nothing else.
TEST_P(NativeTunnelRoutesOn, AnotherGatewayOnTheUsersNetworkLeavesTheHostAsBefore) {
  calibrateEveryClass();
  if (HasFatalFailure()) return;
  const std::vector<tb::PhysicalAdapter> adapters = topo_->adapters();
  struct family {
    const char* flag;
    std::function<std::string(const tb::PhysicalAdapter&)> gateway;
    const char* widened;  // what the monitor's widening logs
    std::function<std::vector<std::string>(const leakState&)> users, removed;
  };
  const family families[] = {
      {"-4", [](const tb::PhysicalAdapter& a) { return a.gateway4; }, " ipv4_routes=1 ",
       [](const leakState& s) {
         std::vector<std::string> out;
         for (const auto& r : leakStateIPv4Gateways(s)) out.push_back(r.nextHop.String());
         return sorted(out);
       },
       [](const leakState& s) {
         std::vector<std::string> out;
         for (const auto& r : s.removedV4) out.push_back(r.nextHop.String());
         return sorted(out);
       }},
      {"-6", [](const tb::PhysicalAdapter& a) { return a.gateway6; }, " ipv6_routes=1 ",
       [](const leakState& s) {
         std::vector<std::string> out;
         for (const auto& r : leakStateIPv6Gateways(s))
           if (r.barrierKind.empty()) out.push_back(r.nextHop.String());
         return sorted(out);
       },
       [](const leakState& s) {
         std::vector<std::string> out;
         for (const auto& r : s.removedV6) out.push_back(r.nextHop.String());
         return sorted(out);
       }},
  };
  const auto before = hostSnapshot();
  bringUp({});
  if (HasFatalFailure()) return;
  const std::string endpoint = tunnel_->node().endpoint();
  auto events = tunnel_->monitor()->Events();
  for (const family& f : families) {
    std::vector<std::string> users, removed;
    for (const auto& a : adapters) {
      ASSERT_FALSE(f.gateway(a).empty()) << a.alias;
      users.push_back(base::ipAddress::parse(f.gateway(a))->String());
    }
    users = sorted(users);
    for (const auto& a : adapters) {
      const std::string second = besideOnTheNetwork(f.gateway(a));
      removed.push_back(second);
      removed = sorted(removed);
      for (bool takenBack : {false, true}) {
        SCOPED_TRACE(
            std::string(f.flag) + " on " + a.alias +
            (takenBack ? ", taken back by the other program" : ", left by the other program"));
        const size_t widenings = loggedLines({"native leak monitor barrier expanded", f.widened});
        kernel(
            {f.flag, "route", "add", "default", "via", second, "dev", a.kernelName, "metric", "1"});
        ASSERT_TRUE(eventually(
            [&] {
              return loggedLines({"native leak monitor barrier expanded", f.widened}) > widenings &&
                     kernel({f.flag, "route", "show", "default"}).find(a.kernelName) ==
                         std::string::npos;
            },
            20s))
            << logText();
        auto st = recordOnDisk();
        ASSERT_TRUE(st);
        EXPECT_EQ(f.users(*st), users) << "the user's routes stay owned";
        EXPECT_EQ(f.removed(*st), removed) << "the deleted routes are recorded";
        // The other program's delete finds nothing: the monitor took it first.
        if (takenBack)
          (void)tb::runCommand({"ip", "-n", topo_->clientNamespace(), f.flag, "route", "del",
                                "default", "via", second, "dev", a.kernelName});
        auto failed = events->tryRecv();
        EXPECT_FALSE(failed) << failed->Reason << ": " << failed->Err.message();
      }
    }
  }
  watchedRun w = watchProber(endpoint);
  expectNoLeak(w.report);
  expectHostAsBefore(before);
}

INSTANTIATE_TEST_SUITE_P(
    topologies, NativeTunnelRoutesOn,
    ::testing::Values(topologyRow{"ethernet", tb::Variant::ethernet},
                      topologyRow{"wifiAndEthernet", tb::Variant::wifiPlusEthernet}),
    [](const ::testing::TestParamInfo<topologyRow>& i) { return std::string(i.param.name); });

// Another program flapping gateways on the user's network, 20 add and delete
// pairs in about a second: every route the monitor deletes is on disk at
// its delete, no run fails (the monitor's delete may find a route already
// gone), and the teardown leaves the host as before.
TEST_F(NativeTunnelRoutes, TwentyFlapsKeepTheTunnelUpAndTheRecordAhead) {
  calibrateEveryClass();
  if (HasFatalFailure()) return;
  const tb::PhysicalAdapter eth = topo_->adapters()[0];
  auto gateway = base::ipAddress::parse(eth.gateway4);
  ASSERT_TRUE(gateway);
  const auto before = hostSnapshot();
  std::atomic<int> deletes{0}, uncovered{0};
  std::atomic<bool> burstOver{false};
  base::Channel<bool> passed(256);  // whether the burst was over at each passing run
  nativeTunnelOptions options;
  options.decorateMonitor = [&](nativeLeakMonitorOps& ops) {
    ops.applyIPv4 = [&, apply = ops.applyIPv4](const std::vector<defaultRoute>& routes) {
      auto st = recordOnDisk();
      for (const auto& r : routes) {
        ++deletes;
        std::vector<defaultRoute> named;
        if (st) named = leakStateIPv4Gateways(*st);
        if (st)
          for (const auto& x : st->removedV4)
            named.push_back({x.luid, x.nextHop, x.routeMetric, x.networkGUID});
        bool covered = std::any_of(named.begin(), named.end(), [&](const defaultRoute& n) {
          return sameDefaultRouteIdentity(n, r);
        });
        if (!covered) ++uncovered;
      }
      return apply(routes);
    };
    ops.verifyPolicy = [&, verify = ops.verifyPolicy](const nativeTunnelPolicyExpectation& p) {
      const bool over = burstOver.load();
      base::Error err = verify(p);
      if (!err) passed.trySend(over);
      return err;
    };
  };
  bringUp(options);
  if (HasFatalFailure()) return;
  auto events = tunnel_->monitor()->Events();
  for (int i = 0; i < 20; ++i) {
    auto bytes = gateway->as4();
    bytes[3] = static_cast<uint8_t>(101 + i);
    const std::string hop = base::ipAddress::v4(bytes).String();
    kernel({"-4", "route", "add", "default", "via", hop, "dev", eth.kernelName, "metric", "1"});
    // The other program's pace, not a wait for the monitor.
    std::this_thread::sleep_for(25ms);
    (void)tb::runCommand({"ip", "-n", topo_->clientNamespace(), "-4", "route", "del", "default",
                          "via", hop, "dev", eth.kernelName});
    std::this_thread::sleep_for(25ms);
  }
  burstOver = true;
  bool settled = false;
  while (!settled) {
    auto over = passed.recvFor(20s);
    ASSERT_TRUE(over) << "no run passed after the burst\n" << logText();
    settled = *over &&
              kernel({"-4", "route", "show", "default"}).find(eth.kernelName) == std::string::npos;
  }
  auto failed = events->tryRecv();
  EXPECT_FALSE(failed) << failed->Reason << ": " << failed->Err.message();
  EXPECT_EQ(uncovered.load(), 0) << "of " << deletes.load() << " deleted routes";
  std::cout << "flaps: " << deletes.load() << " routes deleted by the monitor\n";
  auto st = recordOnDisk();
  ASSERT_TRUE(st);
  std::vector<std::string> users;
  for (const auto& r : leakStateIPv4Gateways(*st)) users.push_back(r.nextHop.String());
  EXPECT_EQ(users, std::vector<std::string>{eth.gateway4}) << "the user's route stays owned";
  watchedRun w = watchProber(tunnel_->node().endpoint());
  expectNoLeak(w.report);
  expectHostAsBefore(before);
}

}  // namespace
}  // namespace leaktunnel
