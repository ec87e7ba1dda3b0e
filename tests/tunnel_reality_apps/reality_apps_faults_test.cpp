// Failures of the REALITY bridge application core, injected at each step on
// the simulated host: what was made is undone newest first (the router's
// rollback, the SOCKS server, the device, the stack, the bridge client, the
// host route), a host route that was there before stays, and the stack's
// MTU and the guard's refusal come before any change. Behind a guard both
// cores over the stack attach to its relay and start nothing of their own.
#include <atomic>
#include <memory>
#include <mutex>

#include "tests/tunnel_reality_apps/reality_apps_host.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_guard_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/bypass_routes_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/application_awg_core_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/application_reality_core_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_teardown_windows.h"

namespace realityapps {
namespace {

using namespace tessaline;

// Ordered log of step names shared between the test and the hooks it installs. The mutex lets a
// hook add from whichever thread it runs on, and get returns a copy, so a comparison does not race
// with later additions.
struct undoRecord {
  std::mutex mu;
  std::vector<std::string> steps;
  void add(const std::string& s) {
    std::lock_guard lock(mu);
    steps.push_back(s);
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return steps;
  }
};

// Relays nothing; a device's datagrams to it are lost.
struct fakeBridge final : realityBridge {
  void Start(const tessaline::proxy::Endpoint&) override { started = true; }
  std::string LocalAddr() const override { return "127.0.0.1:9"; }
  base::Error Close() override {
    closed = true;
    return {};
  }
  relayCounts carried() const override { return {}; }
  // made: handed to a bring-up, which must close it whatever happens.
  std::atomic<bool> made{false}, started{false}, closed{false};
};

base::Error injected() {
  return base::newError("injected");
}

// The real steps with a fake bridge client; the undo steps recorded.
applicationRealityCoreOps recordedOps(undoRecord& rec, std::shared_ptr<fakeBridge> bridge) {
  // The hooks hold rec by reference, so the record must outlive the returned ops and their copies.
  // The bridge is shared, which lets a test look at its flags after the bring-up has dropped it.
  applicationRealityCoreOps ops = defaultApplicationRealityCoreOps();
  ops.newClient = [bridge](const realityBridgeSettings&) -> base::Result<realityBridgePtr> {
    // Set only when the bridge is really handed over. A run that fails earlier leaves both made
    // and closed false, so comparing the two flags holds for each failure point.
    bridge->made = true;
    return realityBridgePtr(bridge);
  };
  ops.core.closeComponent = [&rec](const std::string& name, const closeOperation& close) {
    // Recorded before the real close runs, so the log shows the order in which closes begin, even
    // if one of them fails.
    rec.add(name);
    return closeTunnelComponent(name, close);
  };
  // The default step is copied out before its slot is replaced. Calling through the slot from
  // inside the new hook would call the hook itself, and a reference to the local ops would dangle
  // after the return.
  auto remove = ops.core.removeRouteAround;
  ops.core.removeRouteAround = [&rec, remove](const base::ipAddress& s, const defaultRoute& r) {
    rec.add("route");
    return remove(s, r);
  };
  auto rollback = ops.core.rollbackProtectedRouter;
  ops.core.rollbackProtectedRouter = [&rec, rollback](const protectedRouterRollback& r) {
    rec.add("router");
    return rollback(r);
  };
  return ops;
}

using RealityAppsFaults = realityAppsHostTest;

// Runs the unguarded bring-up once per row with a single step made to fail, then compares the
// recorded undo steps, the bridge's flags and the host's state with what the row expects.
TEST_F(RealityAppsFaults, EachFailedStepUndoesWhatWasMadeNewestFirst) {
  // Each list puts the newer component in front of the older ones. After a started router the full
  // order is router, reality-socks, reality-device, reality-netstack-tun, reality-bridge, route.
  const std::vector<std::string> transport = {"reality-device", "reality-netstack-tun",
                                              "reality-bridge", "route"};
  std::vector<std::string> afterSocks = {"reality-socks"};
  afterSocks.insert(afterSocks.end(), transport.begin(), transport.end());
  std::vector<std::string> afterRouter = {"router"};
  afterRouter.insert(afterRouter.end(), afterSocks.begin(), afterSocks.end());
  struct row {
    const char* step;
    bool killSwitch;
    std::vector<std::string> undo;
  };
  // A step that fails adds nothing of its own: without a bridge client only the route is undone,
  // and without a stack the bridge and the route. Device configuration is different, since the
  // device already exists when its settings are rejected and so is closed too. The kill switch row
  // is the only one that turns the switch on.
  const std::vector<row> rows = {
      {"interface name", false, {"route"}},
      {"bridge client", false, {"route"}},
      {"stack", false, {"reality-bridge", "route"}},
      {"device configuration", false, transport},
      {"SOCKS server", false, transport},
      {"protected router", false, afterSocks},
      {"kill switch", true, afterRouter},
      {"leak monitor", false, afterRouter},
  };
  auto before = hostNow();
  ASSERT_TRUE(before.ok()) << before.error().message();
  for (const row& r : rows) {
    SCOPED_TRACE(r.step);
    const std::string step = r.step;
    undoRecord rec;
    auto bridge = std::make_shared<fakeBridge>();
    applicationRealityCoreOps ops = recordedOps(rec, bridge);
    workerConfig cfg = candidate();
    cfg.KillSwitch = r.killSwitch;
    if (step == "interface name")
      ops.physicalName = [](const defaultRoute&) -> base::Result<std::string> {
        return injected();
      };
    if (step == "bridge client")
      ops.newClient = [](const realityBridgeSettings&) -> base::Result<realityBridgePtr> {
        return injected();
      };
    if (step == "stack")
      ops.core.createStack = [](const base::ipAddress&, const std::vector<base::ipAddress>&,
                                int) -> base::Result<std::shared_ptr<netstack::Stack>> {
        return injected();
      };
    // No hook is replaced for this row. The malformed key makes the real configuration fail, which
    // is why the error text is not compared with "injected" below.
    if (step == "device configuration") cfg.WGPrivateKey = "not a key";
    if (step == "SOCKS server")
      ops.core.startSocks = [](const std::shared_ptr<netstack::Stack>&, const std::string&)
          -> base::Result<std::shared_ptr<awgSocksServer>> { return injected(); };
    if (step == "protected router")
      ops.core.startProtectedRouter = [](const protectedApplicationRouterRequest&) {
        protectedApplicationRouter out;
        out.err = injected();
        return out;
      };
    if (step == "kill switch")
      ops.core.killSwitch =
          [](const std::string&, const defaultRoute&, interfaceLUID, const defaultRouteV6&, bool,
             const std::vector<interfaceDNS>&) -> base::Result<std::vector<defaultRoute>> {
        return injected();
      };
    // A start that fails keeps the records it was given.
    if (step == "leak monitor")
      ops.core.startMonitor = [](const std::string&, const defaultRoute& physical, bool,
                                 const std::vector<defaultRoute>& v4, interfaceLUID,
                                 const defaultRouteV6& v6, bool blocked,
                                 const std::vector<interfaceDNS>& dns) {
        applicationNativeLeakMonitorStart out;
        // The result carries the routes and DNS records the core passed in next to the error, so
        // the failure reaches the core with the host's earlier state still attached.
        out.snapshot.OrigV4 = physical;
        out.snapshot.GatewaysV4 = v4;
        out.snapshot.GatewayV6 = v6;
        out.snapshot.IPv6Blocked = blocked;
        out.snapshot.DNS = cloneNativeLeakMonitorDNS(dns);
        out.err = injected();
        return out;
      };
    auto up = bringUpApplicationRealityBridgeCoreWith(run_, nullptr,
                                                      {"exclude_domains", {}, {}, {}}, cfg, ops);
    ASSERT_FALSE(up.ok());
    if (step != "device configuration") {
      EXPECT_EQ(up.error().message(), "injected");
    }
    // This error would mean that an undo step itself had failed; here the original failure must
    // come back without it.
    EXPECT_FALSE(base::is(up.error(), errTunnelCleanupIncomplete)) << up.error().message();
    EXPECT_EQ(rec.get(), r.undo);
    EXPECT_EQ(bridge->closed.load(), bridge->made.load());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "run" / "leakstate.json"));
    expectHostIs(*before);
    // All rows compare with the one snapshot taken before the loop, so after a fatal failure the
    // later rows would only report the same leftovers again.
    if (HasFatalFailure()) return;
  }
}

// Puts the host route in place first, fails the bring-up at the stack, and checks that the core
// undoes only its bridge client. The route belongs to whoever made it, so the test removes it
// itself.
TEST_F(RealityAppsFaults, HostRouteThatWasThereStays) {
  auto before = hostNow();
  ASSERT_TRUE(before.ok()) << before.error().message();
  const base::ipAddress server = *base::ipAddress::parse(nodeAddress());
  ownedRoute pre = routeAroundTunnel(server, physicalRoute_);
  ASSERT_FALSE(pre.err) << pre.err.message();
  // Owned means this call created the route. If it had existed already, the removal at the end
  // would not bring the host back to the first snapshot.
  ASSERT_TRUE(pre.owned);
  auto withRoute = hostNow();
  ASSERT_TRUE(withRoute.ok()) << withRoute.error().message();

  undoRecord rec;
  applicationRealityCoreOps ops = recordedOps(rec, std::make_shared<fakeBridge>());
  ops.core.createStack = [](const base::ipAddress&, const std::vector<base::ipAddress>&,
                            int) -> base::Result<std::shared_ptr<netstack::Stack>> {
    return injected();
  };
  auto up = bringUpApplicationRealityBridgeCoreWith(run_, nullptr, {"exclude_domains", {}, {}, {}},
                                                    candidate(), ops);
  ASSERT_FALSE(up.ok());
  // The same failure without an earlier route gives reality-bridge and then route; the missing
  // second entry is the point of this test.
  EXPECT_EQ(rec.get(), std::vector<std::string>{"reality-bridge"});
  expectHostIs(*withRoute);
  EXPECT_FALSE(removeRouteAroundTunnelChecked(server, physicalRoute_));
  expectHostIs(*before);
}

// Counts its closes instead of keeping a flag, so a test can tell one release from none and from
// two.
struct fakeLease final : closable {
  base::Error Close() override {
    closes.fetch_add(1);
    return {};
  }
  std::atomic<int> closes{0};
};

// A bare guard record behind fake guard slots; what the core asked of the
// guard, and of the slots it must leave alone behind one, goes into calls.
struct fakeGuardSide {
  static constexpr int kRelayPort = 47001;
  transitionGuardPtr guard = std::make_shared<scopedTransitionGuard>();
  // Both are empty by default, which means success. The hooks read them when called, so a test may
  // set them after bind but must do so before the bring-up.
  base::Error refusal, attachFailure;
  std::shared_ptr<fakeLease> lease = std::make_shared<fakeLease>();
  undoRecord calls;

  // The port is only a value to recognise: a ready handle must report it as its health proxy port.
  // Nothing in this struct listens on it.
  fakeGuardSide() { guard->proxyPort = kRelayPort; }

  // Replaces the guard's slots and the host's slots in ops. The hooks capture this, so the object
  // must stay alive, and in place, for as long as the ops are used.
  void bind(applicationNetstackCoreOps& ops, const defaultRoute& physical) {
    ops.accepts = [this](const transitionGuardPtr& g, const workerConfig&) {
      // The pointer is compared, so a core that passes on some other guard leaves a different
      // entry and fails the exact comparison of calls.
      calls.add(g == guard ? "accepts" : "accepts another guard");
      return refusal;
    };
    ops.endpointRoute = [this, physical](const transitionGuardPtr&,
                                         const base::ipAddress& endpoint) {
      // The physical route comes from the guard's side here, so a core behind a guard has no need
      // to ask bestRoute.
      calls.add("endpoint route " + endpoint.String());
      return base::Result<defaultRoute>(physical);
    };
    ops.attachProxy = [this](const transitionGuardPtr&, int port) -> base::Result<closablePtr> {
      calls.add("attach " + std::to_string(port));
      if (attachFailure) return attachFailure;
      return closablePtr(lease);
    };
    // From here on the hooks stand for steps a guarded core must not take. Each one records itself
    // and then fails, so a wrong call shows both in calls and as a failed bring-up.
    ops.bestRoute = [this](const base::ipAddress&) -> base::Result<defaultRoute> {
      calls.add("best route");
      return injected();
    };
    ops.startProtectedRouter = [this](const protectedApplicationRouterRequest&) {
      calls.add("own router");
      protectedApplicationRouter out;
      out.err = injected();
      return out;
    };
    ops.killSwitch =
        [this](const std::string&, const defaultRoute&, interfaceLUID, const defaultRouteV6&, bool,
               const std::vector<interfaceDNS>&) -> base::Result<std::vector<defaultRoute>> {
      calls.add("kill switch");
      return injected();
    };
    ops.startMonitor = [this](const std::string&, const defaultRoute&, bool,
                              const std::vector<defaultRoute>&, interfaceLUID,
                              const defaultRouteV6&, bool, const std::vector<interfaceDNS>&) {
      calls.add("monitor");
      applicationNativeLeakMonitorStart out;
      out.err = injected();
      return out;
    };
  }
};

// One core over the user-space stack. The label also selects the bring-up function and the
// matching worker configuration.
struct netstackCoreCase {
  const char* label;
  std::vector<std::string> transportUndo;  // newest first, the route's removal not included
};

using GuardedNetstackCores = realityAppsHostTest;

// Each core goes through three failures, six runs in all. A refusal must come before anything is
// made, while a failed attachment comes after the whole transport is up and has to undo it.
TEST_F(GuardedNetstackCores, RefusalChangesNothingAndAFailedAttachUndoesTheTransport) {
  const std::vector<netstackCoreCase> cores = {
      {"Reality", {"reality-socks", "reality-device", "reality-netstack-tun", "reality-bridge"}},
      {"AmneziaWG", {"amneziawg-socks", "amneziawg-device", "amneziawg-netstack-tun"}},
  };
  enum class step { refused, attachFails, attachFailsRouteThere };
  struct row {
    const char* name;
    step fail;
  };
  const std::vector<row> rows = {
      {"the guard refuses", step::refused},
      {"the attachment fails", step::attachFails},
      {"the attachment fails, the host route was there", step::attachFailsRouteThere},
  };
  const base::ipAddress server = *base::ipAddress::parse(nodeAddress());
  auto before = hostNow();
  ASSERT_TRUE(before.ok()) << before.error().message();
  for (const netstackCoreCase& core : cores) {
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(core.label) + ": " + r.name);
      const bool reality = std::string(core.label) == "Reality";
      undoRecord rec;
      auto bridge = std::make_shared<fakeBridge>();
      applicationRealityCoreOps ops = recordedOps(rec, bridge);
      fakeGuardSide side;
      side.bind(ops.core, physicalRoute_);
      const base::Error refusal = base::newError("candidate refused");
      // Only one of the two errors is set per run, so the other slot behaves as it would in a
      // successful bring-up.
      if (r.fail == step::refused) side.refusal = refusal;
      if (r.fail != step::refused) side.attachFailure = injected();
      // Created by the test before the bring-up, so the core finds the route present and must not
      // remove it.
      if (r.fail == step::attachFailsRouteThere) {
        ownedRoute pre = routeAroundTunnel(server, physicalRoute_);
        ASSERT_FALSE(pre.err) << pre.err.message();
      }
      // Taken after the optional route, so the same check serves all three cases: the failed
      // bring-up has to restore exactly this state.
      auto withRoute = hostNow();
      ASSERT_TRUE(withRoute.ok()) << withRoute.error().message();

      const trafficPolicy policy{"exclude_domains", {}, {}, {}};
      // The AmneziaWG core takes only the shared part of the ops. It never asks for a bridge
      // client, so the bridge's flags both stay false in its runs.
      auto up =
          reality
              ? bringUpApplicationRealityBridgeCoreWith("", side.guard, policy, candidate(), ops)
              : bringUpApplicationAWGCoreWith("", side.guard, policy, awgCandidate(), ops.core);
      ASSERT_FALSE(up.ok());
      EXPECT_FALSE(base::is(up.error(), errTunnelCleanupIncomplete)) << up.error().message();
      std::vector<std::string> undo, calls = side.calls.get();
      if (r.fail == step::refused) {
        // Matched by identity and not by text: the guard's own error must still be found in what
        // the bring-up returns.
        EXPECT_TRUE(base::is(up.error(), refusal)) << up.error().message();
        // The single entry shows that not even the endpoint route was asked for after the refusal.
        EXPECT_EQ(calls, std::vector<std::string>{"accepts"});
      } else {
        EXPECT_EQ(up.error().message(), "injected");
        undo = core.transportUndo;
        // The route's removal is expected only where the core added it. For Reality the list then
        // ends with reality-bridge, route; with the route there beforehand it ends with
        // reality-bridge.
        if (r.fail == step::attachFails) undo.push_back("route");
        // Must be fatal, because the entries are indexed below. The last one is checked by its
        // prefix only: the SOCKS port is chosen at run time, and after a failure there is no
        // handle to read it from.
        ASSERT_EQ(calls.size(), 3u) << ::testing::PrintToString(calls);
        EXPECT_EQ(calls[0], "accepts");
        EXPECT_EQ(calls[1], "endpoint route " + nodeAddress());
        EXPECT_TRUE(calls[2].starts_with("attach ")) << calls[2];
      }
      EXPECT_EQ(rec.get(), undo);
      EXPECT_EQ(bridge->closed.load(), bridge->made.load());
      // The failing hooks never hand the lease out, so no close of it may be seen.
      EXPECT_EQ(side.lease->closes.load(), 0);
      expectHostIs(*withRoute);
      if (r.fail == step::attachFailsRouteThere) {
        EXPECT_FALSE(removeRouteAroundTunnelChecked(server, physicalRoute_));
      }
      expectHostIs(*before);
      if (HasFatalFailure()) return;
    }
  }
}

// Brings each core up behind the fake guard, checks what the handle holds and what it leaves
// empty, and then tears it down. The closing host check covers the route the core made.
TEST_F(GuardedNetstackCores, ReadyCandidateHoldsTheLeaseAndNoRouterOfItsOwn) {
  for (const char* label : {"Reality", "AmneziaWG"}) {
    SCOPED_TRACE(label);
    const bool reality = std::string(label) == "Reality";
    auto before = hostNow();
    ASSERT_TRUE(before.ok()) << before.error().message();
    undoRecord rec;
    auto bridge = std::make_shared<fakeBridge>();
    applicationRealityCoreOps ops = recordedOps(rec, bridge);
    fakeGuardSide side;
    side.bind(ops.core, physicalRoute_);
    workerConfig cfg = reality ? candidate() : awgCandidate();
    // Switched on deliberately: behind a guard this must show as the scoped kill switch on the
    // handle, without the core calling its own kill switch slot.
    cfg.KillSwitch = true;
    // One domain and two applications, the counts expected in the log line further down.
    const trafficPolicy policy{"only_domains", {}, {"site.test"}, {"fetch.exe", "other.exe"}};
    auto up = reality ? bringUpApplicationRealityBridgeCoreWith("", side.guard, policy, cfg, ops)
                      : bringUpApplicationAWGCoreWith("", side.guard, policy, cfg, ops.core);
    ASSERT_TRUE(up.ok()) << up.error().message();
    tunnelHandlePtr h = *up;
    // The concrete type is needed for its port, which must be the very port that was attached to
    // the guard's relay.
    auto socks = std::dynamic_pointer_cast<awgSocksServer>(h->router.appProxy);
    ASSERT_TRUE(socks);
    // The whole list is compared, so any call to a router, kill switch, monitor or best route slot
    // would fail here.
    EXPECT_EQ(side.calls.get(),
              (std::vector<std::string>{"accepts", "endpoint route " + nodeAddress(),
                                        "attach " + std::to_string(socks->Port())}));
    EXPECT_EQ(h->router.transitionLease, closablePtr(side.lease));
    EXPECT_TRUE(h->router.scopedKillSwitchOn);
    EXPECT_FALSE(h->killSwitchOn);
    EXPECT_EQ(h->router.healthProxyPort, fakeGuardSide::kRelayPort);
    EXPECT_EQ(h->nativeProtocol, label);
    EXPECT_TRUE(h->serverRouteOwned);
    EXPECT_EQ(h->endpointRoute, physicalRoute_);
    EXPECT_TRUE(h->native.dev && h->native.tunDevice);
    // Only the Reality core has a bridge client to keep in its handle.
    EXPECT_EQ(h->bridge.relay != nullptr, reality);
    EXPECT_FALSE(h->router.appRouter || h->nativeLeakMonitor || h->dnsBarrier);
    // The stack lives in user space, so the handle names no host interface and has no interface
    // settings to restore.
    EXPECT_EQ(h->luid, 0u);
    EXPECT_FALSE(h->configuredByWorker);
    EXPECT_TRUE(h->blockedDNS.empty() && h->origGatewaysV4.empty());
    EXPECT_TRUE(h->dir.empty());
    EXPECT_TRUE(logged(base::sprintf(
        "scoped transition candidate transport ready for validation; protocol=%s proxy_port=%d "
        "traffic_mode=only_domains domains=1 applications=2",
        label, fakeGuardSide::kRelayPort)));
    // A successful bring-up must not have closed or rolled back anything; this is checked before
    // the teardown, which closes components itself.
    EXPECT_TRUE(rec.get().empty());

    base::Error down = tearDown(h);
    EXPECT_FALSE(down) << down.message();
    // Exactly one close: the teardown has to release the lease and must not release it twice.
    EXPECT_EQ(side.lease->closes.load(), 1);
    // The AmneziaWG run never receives the bridge, so the flag counts only for Reality.
    EXPECT_TRUE(bridge->closed.load() || !reality);
    expectHostIs(*before);
    if (HasFatalFailure()) return;
  }
}

// No host: the route's steps are stand-ins.
applicationRealityCoreOps hostlessOps(std::vector<std::string>& calls) {
  // Slots not replaced here keep their defaults, the guard's admission among them. calls is held
  // by reference and must outlive the ops.
  applicationRealityCoreOps ops = defaultApplicationRealityCoreOps();
  ops.core.bestRoute = [&calls](const base::ipAddress&) -> base::Result<defaultRoute> {
    // Leaves a trace of the route lookup, so a test can show that a bring-up was refused before it
    // got that far.
    calls.push_back("route");
    return defaultRoute{};
  };
  ops.core.routeAround = [](const base::ipAddress&, const defaultRoute&) { return ownedRoute{}; };
  ops.physicalName = [](const defaultRoute&) -> base::Result<std::string> {
    return std::string("Ethernet");
  };
  ops.newClient = [](const realityBridgeSettings&) -> base::Result<realityBridgePtr> {
    return realityBridgePtr(std::make_shared<fakeBridge>());
  };
  return ops;
}

// Follows the configured MTU to the stack's constructor. 1280 and 1420 arrive unchanged, while 0
// and 1421 both become 1360, so a value just above the range is replaced and not cut down to 1420.
TEST(RealityAppsStack, MTUOutsideTheDeviceRangeBecomes1360) {
  struct row {
    int64_t configured;
    int stack;
  };
  for (row r : {row{0, 1360}, row{1421, 1360}, row{1280, 1280}, row{1420, 1420}}) {
    SCOPED_TRACE(r.configured);
    std::vector<std::string> calls;
    applicationRealityCoreOps ops = hostlessOps(calls);
    int mtu = 0;
    std::vector<std::string> seen;
    // Serves as a probe: it notes the arguments and then fails, which ends the bring-up before a
    // device is needed.
    ops.core.createStack = [&](const base::ipAddress& local,
                               const std::vector<base::ipAddress>& dns,
                               int m) -> base::Result<std::shared_ptr<netstack::Stack>> {
      mtu = m;
      seen.push_back(local.String());
      for (const auto& d : dns) seen.push_back(d.String());
      return base::newError("stop here");
    };
    workerConfig cfg;
    // An address and not a name, so the bring-up gets past the endpoint check that the next test
    // relies on.
    cfg.RealityEndpoint = "203.0.113.10:443";
    cfg.WGAddress = "10.66.0.2/24";
    cfg.DNS = "10.66.0.1";
    cfg.MTU = r.configured;
    cfg.AmneziaWGMTU = 1300;  // not the REALITY device's field
    auto up = bringUpApplicationRealityBridgeCoreWith("run", nullptr,
                                                      {"exclude_domains", {}, {}, {}}, cfg, ops);
    ASSERT_FALSE(up.ok());
    EXPECT_EQ(up.error().message(), "stop here");
    EXPECT_EQ(mtu, r.stack);
    EXPECT_EQ(seen, (std::vector<std::string>{"10.66.0.2", "10.66.0.1"}));
  }
}

// Two refusals in a row, first by a guard and then, with no guard, over the endpoint. Both share
// one calls list, so its being empty at the end covers the two of them.
TEST(RealityAppsStack, RefusalsBeforeAnyChange) {
  // The real admission: a guard that protects another policy.
  auto guard = std::make_shared<scopedTransitionGuard>();
  guard->policyKey = "another policy";
  workerConfig cfg;
  cfg.KillSwitch = true;
  cfg.RealityEndpoint = "203.0.113.10:443";
  std::vector<std::string> calls;
  auto up = bringUpApplicationRealityBridgeCoreWith("", guard, {"exclude_domains", {}, {}, {}}, cfg,
                                                    hostlessOps(calls));
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error().message(),
            "candidate routing/DNS policy differs from the active transition guard");
  EXPECT_FALSE(base::is(up.error(), errTunnelCleanupIncomplete));
  EXPECT_TRUE(calls.empty());

  // A host name in place of an address. The kill switch setting stays from the first part, but the
  // guard is gone, so the refusal now comes from the endpoint alone.
  cfg.RealityEndpoint = "reality.test:443";
  up = bringUpApplicationRealityBridgeCoreWith("run", nullptr, {"exclude_domains", {}, {}, {}}, cfg,
                                               hostlessOps(calls));
  ASSERT_FALSE(up.ok());
  EXPECT_NE(up.error().message().find("endpoint Reality \"reality.test:443\" was not pinned"),
            std::string::npos)
      << up.error().message();
  EXPECT_FALSE(base::is(up.error(), errTunnelCleanupIncomplete));
  EXPECT_TRUE(calls.empty()) << "an endpoint that is no address asks for no route";
}

}  // namespace
}  // namespace realityapps
