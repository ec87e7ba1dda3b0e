// The guard's start and close on the simulated host, with a policy router
// that is a real Wintun adapter: what the start holds, what a failing step
// leaves, and that a close gives the host back exactly as it was.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guard_host_fixture.h"
#include "loopback_peer.h"
#include "platform/win/winsock2.h"
#include "testbed/topology/child_process.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_close_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_resecure_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_watchers_windows.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_barrier_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_default_capture_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_recovery_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_file_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_json.h"
#include "vpn/client/cmd/tessaline/netconfig/best_route_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/default_routes_windows.h"

namespace guardtest {
namespace {

workerConfig fullTunnel() {
  workerConfig c;
  c.KillSwitch = true;
  c.TrafficMode = "exclude_domains";
  c.DNS = "10.8.0.1";
  c.Transport = "reality";
  c.MTU = 1400;
  return c;
}

class GuardStartOnHost : public guardHostTest {
 protected:
  void expectStartHoldsAndCloseRestores();
  void expectAnotherRouterIsNeverPutBack();
  // With nothing attached, a connection through the relay ends at once.
  void expectRelayRefusesAtOnce() {
    int port = 0;
    {
      std::lock_guard lock(guard_->mu);
      port = guard_->proxyPort;
    }
    int fd = relaytest::connectLoopback(port);
    ASSERT_GE(fd, 0);
    bool ended = false;
    EXPECT_EQ(relaytest::readToEnd(fd, &ended), "");
    EXPECT_TRUE(ended) << "the relay held the connection open";
    relaytest::closeFd(fd);
  }
};

// After the start every barrier holds and the physical routes are as they
// were; after the close the host is as before.
void GuardStartOnHost::expectStartHoldsAndCloseRestores() {
  auto before = hostAndRun();
  ASSERT_TRUE(before.ok()) << before.error().message();
  auto physical = getPhysicalDefaultRoutesV4Except(0);
  ASSERT_TRUE(physical.ok()) << physical.error().message();

  auto guard = startScopedTransitionGuardWith(run_, fullTunnel(), ops());
  ASSERT_TRUE(guard.ok()) << guard.error().message();
  guard_ = *guard;
  const uint64_t policy = routers_.made.at(0)->luid;
  {
    SCOPED_TRACE("held");
    EXPECT_TRUE(isActive(guard_));
    EXPECT_FALSE(verifyTunnelOwnsIPv4Default(policy));
    auto now = getPhysicalDefaultRoutesV4Except(policy);
    ASSERT_TRUE(now.ok()) << now.error().message();
    EXPECT_EQ(*now, *physical) << "the physical defaults stay";
    auto toHost =
        windowsBestRouteToIPv4(*base::ipAddress::parse(tb::Topology::internetHostAddress()));
    ASSERT_TRUE(toHost.ok()) << toHost.error().message();
    EXPECT_EQ(toHost->row.InterfaceLuid.Value, policy) << "the policy takes the internet";
    EXPECT_FALSE(verifyNoIPv6DefaultRoutes()) << "no IPv6 default, Teredo's gate shut";
    auto state = readLeakStateFile(run_);
    ASSERT_TRUE(state.ok() && state->has_value());
    auto decoded = decodeLeakState(**state);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_TRUE(decoded->ipv6Blocked);
    EXPECT_EQ(decoded->dns.size(), topo_->adapters().size() + 1) << "and Teredo";
    EXPECT_FALSE(verifyOtherDNSBarrier({policy}, decoded->dns));
    EXPECT_NE(leakdnstest::lookUp("held.test"), 0);
    expectRelayRefusesAtOnce();
    EXPECT_EQ(routers_.requests.at(0).physicalInterface, topo_->adapters().at(0).alias);
  }
  ASSERT_FALSE(closeScopedTransitionGuard(guard_));
  EXPECT_FALSE(isActive(guard_));
  EXPECT_FALSE(closeScopedTransitionGuard(guard_)) << "a second close is none";
  EXPECT_TRUE(logged("scoped transition guard stopped; interface_luid="));
  expectHostAsBefore(*before);
}

TEST_F(GuardStartOnHost, StartHoldsEveryBarrierAndCloseRestoresTheHost) {
  expectStartHoldsAndCloseRestores();
}

// The address beside a gateway on its network, as a second router on the
// LAN would have.
std::string besideOnTheNetwork(const std::string& gateway) {
  auto a = base::ipAddress::parse(gateway);
  if (!a || !a->is6()) return {};
  auto b = a->bytes();
  b[15] = 0x65;
  return base::ipAddress::v6(b).String();
}

std::vector<std::string> hopsOf(const std::vector<defaultRouteV6>& routes) {
  std::vector<std::string> out;
  for (const auto& r : routes)
    if (r.barrierKind.empty()) out.push_back(r.nextHop.String());
  std::sort(out.begin(), out.end());
  return out;
}

// Another IPv6 router on each user network while the guard holds: the
// re-secure deletes its default and names it as removed before the delete,
// and neither the close nor the recovery after a worker killed there
// creates a route the user never had.
void GuardStartOnHost::expectAnotherRouterIsNeverPutBack() {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed and recovered" : "closed");
    auto before = hostAndRun();
    ASSERT_TRUE(before.ok()) << before.error().message();
    auto guard = startScopedTransitionGuardWith(run_, fullTunnel(), ops());
    ASSERT_TRUE(guard.ok()) << guard.error().message();
    guard_ = *guard;
    // The host's start leaves the watch out; this row needs the real one.
    ASSERT_FALSE(registerNetworkWatchers(guard_));
    std::vector<std::string> users, removed;
    std::optional<leakState> seen;
    auto recorded = [&] {
      auto bytes = readLeakStateFile(run_);
      if (!bytes.ok() || !bytes->has_value()) return false;
      auto st = decodeLeakState(**bytes);
      if (!st.ok()) return false;
      std::vector<std::string> named = hopsOf(st->removedV6);
      for (const auto& h : hopsOf(leakStateIPv6Gateways(*st))) named.push_back(h);
      for (const auto& r : removed)
        if (std::find(named.begin(), named.end(), r) == named.end()) return false;
      auto v6 = getDefaultRoutesV6Except(0);
      if (!v6.ok() || !v6->empty()) return false;
      seen = *st;
      return true;
    };
    auto fileText = [&]() -> std::string {
      auto bytes = readLeakStateFile(run_);
      return bytes.ok() && bytes->has_value() ? **bytes : std::string("no record");
    };
    // One adapter at a time, each routed and then deleted and recorded.
    for (const auto& a : topo_->adapters()) {
      ASSERT_FALSE(a.gateway6.empty()) << a.alias;
      users.push_back(base::ipAddress::parse(a.gateway6)->String());
      const std::string second = besideOnTheNetwork(a.gateway6);
      removed.push_back(second);
      std::sort(removed.begin(), removed.end());
      auto added = tb::runCommand({"ip", "-n", topo_->clientNamespace(), "-6", "route", "add",
                                   "default", "via", second, "dev", a.kernelName, "metric", "1"});
      ASSERT_TRUE(added.ok()) << added.error().message();
      ASSERT_TRUE(waitUntil(recorded, std::chrono::seconds(20)))
          << "the second router's default on " << a.alias << " was not deleted and named\n"
          << fileText() << "\n"
          << logText();
    }
    std::sort(users.begin(), users.end());
    ASSERT_TRUE(waitScopedTransitionBackgroundIdle(guard_, std::chrono::seconds(15)));
    EXPECT_EQ(hopsOf(leakStateIPv6Gateways(*seen)), users) << "only the user's are put back";
    EXPECT_EQ(hopsOf(seen->removedV6), removed) << "the others are named as removed";
    ASSERT_FALSE(unregisterNetworkWatchers(guard_));
    ASSERT_TRUE(waitScopedTransitionBackgroundIdle(guard_, std::chrono::seconds(15)));
    if (!killed) {
      ASSERT_FALSE(closeScopedTransitionGuard(guard_));
    } else {
      // What a killed worker leaves: its barriers and their record. Its
      // sockets and adapters end with the process.
      {
        std::lock_guard lock(guard_->mu);
        guard_->active = false;
        guard_->closed = true;
      }
      EXPECT_FALSE(guard_->relay->Close());
      EXPECT_FALSE(guard_->dnsBarrier->Close());
      EXPECT_FALSE(guard_->router->Close());
      ASSERT_FALSE(recoverLeakState(run_));
    }
    guard_.reset();
    expectHostAsBefore(*before);
    routers_.made.clear();
  }
}

TEST_F(GuardStartOnHost, AnotherRouterOnTheUsersNetworkIsNeverPutBack) {
  expectAnotherRouterIsNeverPutBack();
}

class GuardStartOnWifiAndEthernet : public GuardStartOnHost {
 protected:
  leakdnstest::hostCase config() const override {
    return {"wifiPlusEthernetAndTeredo", tb::Variant::wifiPlusEthernet, false, true};
  }
};

TEST_F(GuardStartOnWifiAndEthernet, StartHoldsEveryBarrierAndCloseRestoresTheHost) {
  expectStartHoldsAndCloseRestores();
}

TEST_F(GuardStartOnWifiAndEthernet, AnotherRouterOnTheUsersNetworkIsNeverPutBack) {
  expectAnotherRouterIsNeverPutBack();
}

// One row per step of the start: the step fails, the start's error keeps
// its identity, and what was built is gone again, or, for a policy whose
// removal is not proven, the barriers and their record stay.
TEST_F(GuardStartOnHost, EachFailingStepUndoesWhatWasBuilt) {
  const base::Error injected = base::newError("injected step failure");
  using breaker = std::function<void(scopedTransitionStartOps&, workerConfig&)>;
  struct row {
    const char* name;
    breaker breakStep;
    const char* message;  // a part of the start's error
    bool incomplete = false;
    bool leaseError = false;
    bool retained = false;
  };
  auto fail = [injected](auto& slot) { slot = [injected](auto&&...) { return injected; }; };
  const row rows[] = {
      {"policy only_domains without lists",
       [](auto&, workerConfig& c) { c.TrafficMode = "only_domains"; }, "список пуст"},
      {"kill switch off", [](auto&, workerConfig& c) { c.KillSwitch = false; },
       "transition guard requested for a policy without Kill Switch protection"},
      {"relay", [&](scopedTransitionStartOps& o, auto&) { fail(o.startRelay); },
       "injected step failure"},
      {"lease capture",
       [](scopedTransitionStartOps& o, auto&) {
         o.captureLease = []() -> base::Result<scopedTransitionLeaseCapture> {
           return base::errorf("%w: no route", errScopedTransitionPhysicalNetworkUnavailable);
         };
       },
       "no route", false, true},
      {"reservation", [&](scopedTransitionStartOps& o, auto&) { fail(o.startReservation); },
       "injected step failure"},
      {"first barrier", [&](scopedTransitionStartOps& o, auto&) { fail(o.enableBarrier); },
       "injected step failure"},
      {"IPv6 enumeration", [&](scopedTransitionStartOps& o, auto&) { fail(o.ipv6Defaults); },
       "injected step failure"},
      {"IPv6 default back after the barrier",
       [](scopedTransitionStartOps& o, auto&) {
         o.ipv6Defaults = []() -> base::Result<std::vector<defaultRouteV6>> {
           return std::vector<defaultRouteV6>(1);
         };
       },
       "IPv6 default route appeared during write-ahead protection", false, true},
      {"leak-state rewrite", [&](scopedTransitionStartOps& o, auto&) { fail(o.replaceLeakState); },
       "injected step failure"},
      {"failing undo of the barrier",
       [injected](scopedTransitionStartOps& o, auto&) {
         o.ipv6Defaults = [injected]() -> base::Result<std::vector<defaultRouteV6>> {
           return injected;
         };
         auto real = o.rollbackBarrier;
         o.rollbackBarrier = [real](std::string_view dir, const scopedTransitionLeakProtection& p) {
           base::Error err = real(dir, p);
           return err ? err : base::newError("undo refused");
         };
       },
       "undo refused", true},
      {"router before its adapter",
       [this](auto&, auto&) { routers_.fail = routerFailure::beforeAdapter; },
       "policy router refused its options"},
      {"router after its adapter, release proven",
       [this](auto&, auto&) { routers_.fail = routerFailure::afterAdapterReleased; },
       "policy router failed after its adapter", true},
      {"router after its adapter, release unproven",
       [this](auto&, auto&) { routers_.fail = routerFailure::afterAdapterStuck; },
       "policy router failed after its adapter", true, false, true},
      {"policy integrity", [&](scopedTransitionStartOps& o, auto&) { fail(o.verifyPolicy); },
       "injected step failure"},
      {"watcher registration",
       [&](scopedTransitionStartOps& o, auto&) { fail(o.registerWatchers); },
       "injected step failure"},
      {"network moved while the watchers were installed",
       [](scopedTransitionStartOps& o, auto&) {
         auto real = o.observeLease;
         o.observeLease = [real](const scopedTransitionGuardPtr& g) {
           auto seen = real(g);
           if (seen.ok()) seen->generation += 1;
           return seen;
         };
       },
       "network changed while transition-guard watchers were being installed", false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    routers_ = fakeRouterFactory{};
    auto before = hostAndRun();
    ASSERT_TRUE(before.ok()) << before.error().message();
    scopedTransitionStartOps o = ops();
    workerConfig cfg = fullTunnel();
    r.breakStep(o, cfg);
    auto guard = startScopedTransitionGuardWith(run_, cfg, o);
    ASSERT_FALSE(guard.ok());
    const base::Error& err = guard.error();
    EXPECT_NE(err.message().find(r.message), std::string::npos) << err.message();
    if (r.incomplete && !r.retained && routers_.made.empty()) {
      // An undo that failed reads as the unfinished clean-up and its cause.
      EXPECT_NE(err.message().find(errTunnelCleanupIncomplete.message() + ": " + r.message),
                std::string::npos)
          << err.message();
    }
    EXPECT_EQ(base::is(err, errTunnelCleanupIncomplete), r.incomplete) << err.message();
    EXPECT_EQ(isScopedTransitionPhysicalLeaseError(err), r.leaseError) << err.message();
    if (r.retained) {
      EXPECT_TRUE(logged("scoped transition guard startup retained DNS/IPv6 barriers"));
      EXPECT_TRUE(std::filesystem::exists(leakStatePath(run_)));
      EXPECT_FALSE(verifyNoIPv6DefaultRoutes());
      EXPECT_NE(leakdnstest::lookUp("retained.test"), 0);
      // What a later recovery does with what was kept.
      routers_.gate->release();
      ASSERT_TRUE(routers_.made.at(0)->waitClosed());
      EXPECT_FALSE(closeRetainedScopedTransitionReservations());
      ASSERT_FALSE(recoverLeakState(run_));
    }
    expectHostAsBefore(*before);
  }
}

// A close whose policy adapter outlives the bounded release keeps the
// machine closed: an adapter that appears meanwhile is barred too (by the
// closing monitor's scan, or at once by the network notification), and the
// next close, once the adapter is gone, gives everything back.
class CloseHeldFailClosed : public GuardStartOnHost, public ::testing::WithParamInterface<bool> {
 protected:
  bool byNotification() const { return GetParam(); }
  scopedTransitionStartOps heldOps() {
    scopedTransitionStartOps o = ops();
    if (byNotification()) {
      o.registerWatchers = registerNetworkWatchers;
      o.services.unregisterWatchers = unregisterNetworkWatchers;
      o.services.closingMonitorInterval = std::chrono::hours(1);
    }
    return o;
  }
};

TEST_P(CloseHeldFailClosed, BarsANewAdapterAndTheNextCloseRestores) {
  auto before = hostAndRun();
  ASSERT_TRUE(before.ok()) << before.error().message();
  auto guard = startScopedTransitionGuardWith(run_, fullTunnel(), heldOps());
  ASSERT_TRUE(guard.ok()) << guard.error().message();
  guard_ = *guard;
  routers_.gate->shut();

  base::Error held = closeScopedTransitionGuard(guard_);
  ASSERT_TRUE(held);
  EXPECT_TRUE(base::is(held, errTunnelCleanupIncomplete)) << held.message();
  EXPECT_TRUE(isClosingFailClosed(guard_));
  EXPECT_FALSE(isActive(guard_));
  EXPECT_TRUE(
      logged("scoped transition guard teardown held fail-closed with network monitoring "
             "active"));
  EXPECT_TRUE(std::filesystem::exists(leakStatePath(run_)));

  auto added = topo_->hotAddAdapter("Ethernet 3");
  ASSERT_TRUE(added.ok()) << added.error().message();
  const uint64_t newcomer = topo_->adapters().at(*added).luid;
  EXPECT_TRUE(waitUntil([&] { return adapterOnBarrier(newcomer); }))
      << "the new adapter kept its own DNS servers";
  EXPECT_NE(leakdnstest::lookUp("newcomer.test"), 0);

  routers_.gate->release();
  ASSERT_TRUE(routers_.made.at(0)->waitClosed());
  ASSERT_FALSE(closeScopedTransitionGuard(guard_));
  EXPECT_FALSE(isClosingFailClosed(guard_));
  EXPECT_FALSE(std::filesystem::exists(leakStatePath(run_)));
  EXPECT_EQ(leakdnstest::lookUp("internet.test"), 0);
  // Only the newcomer's own lines are new; nothing of before is missing.
  auto after = hostAndRun();
  ASSERT_TRUE(after.ok()) << after.error().message();
  auto d = tb::snapshot::diff(*before, *after);
  std::erase_if(d.removed, [this](const std::string& l) { return ownedByNobody(l); });
  // The newcomer's own IPv6 default joins the old one as a second next hop.
  const std::string v6Default = "route v6 table=main type=unicast default via ";
  std::erase_if(d.removed, [&](const std::string& l) {
    if (l.rfind(v6Default, 0) != 0) return false;
    const std::string hop = l.substr(v6Default.size(), l.find(" proto") - v6Default.size());
    for (const auto& added : d.added) {
      if (added.find("nexthop via " + hop) != std::string::npos) return true;
    }
    return false;
  });
  EXPECT_TRUE(d.removed.empty()) << d.text();
  const tb::PhysicalAdapter& a = topo_->adapters().at(*added);
  for (const auto& line : d.added) {
    if (ownedByNobody(line)) continue;
    EXPECT_TRUE(line.find(a.kernelName) != std::string::npos ||
                line.rfind("route v6 table=main type=unicast default ", 0) == 0 ||
                line.find(std::to_string(newcomer)) != std::string::npos ||
                line.find(a.alias) != std::string::npos || line.find(a.guid) != std::string::npos)
        << line;
  }
  // What the newcomer had before the barrier is what it has now.
  EXPECT_FALSE(adapterOnBarrier(newcomer));
  // A re-secure that waited out the close finds nothing left to guard.
  auto late = securePhysicalDNS(guard_, {});
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(base::is(late.error(), errScopedTransitionGuardInactive)) << late.error().message();
  EXPECT_FALSE(std::filesystem::exists(leakStatePath(run_)));
  EXPECT_FALSE(adapterOnBarrier(newcomer));
}

INSTANTIATE_TEST_SUITE_P(ByMonitorOrNotification, CloseHeldFailClosed, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "networkNotification" : "closingMonitor";
                         });

}  // namespace
}  // namespace guardtest
