// The direct core with fakes in its slots: the order of its steps, what
// each failure undoes and in which order, and what the handle carries, with
// its own router and behind the guard.
#include "vpn/client/cmd/tessaline/tunnel/approuter/application_direct_core_windows.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vpn/client/cmd/tessaline/guard/scoped_transition_guard_windows.h"

namespace tessaline {
namespace {

// Runs bringUpApplicationDirectCoreWith against a fixture whose ops() fills the core's slots with
// lambdas that append to one event list and answer from a faults record. The step tables set one
// fault per failing row and compare the whole list, so a missing, extra or reordered step fails
// the row. The other tests read the returned handle, or the joined error when an undo fails too.
// The lambdas and the fake client point back into the fixture, so it has to stay in place and
// outlive both the call and the handle.
constexpr int kPort = 40123;
// Handed out only by a successful router start, so seeing 77 in the rollback event or in the
// handle's luid shows that the value came from the router's answer.
constexpr uint64_t kRouterLUID = 77;
// Differs from kPort so that the guarded handle test can tell which of the two ports ended up in
// healthProxyPort.
constexpr int kRelayPort = 47001;

// Records no event, so closing it would not show in the step tables; the guarded handle test only
// compares its identity.
struct fakeLease : closable {
  base::Error Close() override { return {}; }
};

struct fakeTunnel : directTunnel {
  // Borrowed from the fixture and set by newClient before the core sees the tunnel; Start and
  // Close use it without a null check. The tests declare the handle after the fixture, so the
  // handle is destroyed first.
  std::vector<std::string>* events = nullptr;
  base::Error startErr, closeErr;
  base::Error Close() override {
    // Logged before the answer, so a close that fails still appears in the list.
    events->push_back("client close");
    return closeErr;
  }
  base::Error Start() override {
    events->push_back("client start");
    return startErr;
  }
  directTunnelStats Stats() override { return {}; }
};

// Which step fails, and how.
struct faults {
  // A default base::Error means the step succeeds. Rows fill this struct with designated
  // initialisers, which must follow declaration order, so moving a field can stop a row such as
  // {.routeExisted = true, .attach = boom} from compiling.
  base::Error resolve, router, client, start, killSwitch, monitor, rollback, closeClient;
  // True makes routeAround report a route the core does not own, and the undo must then leave it
  // in place.
  bool routeExisted = false;
  base::Error accepts, attach;  // the guard's
};

struct fixture {
  std::vector<std::string> events;
  faults f;
  // Stays null until newClient succeeds. It shares ownership with the handle, so tests can compare
  // the two pointers.
  std::shared_ptr<fakeTunnel> tunnel;
  // Differs from leased in every value given, so comparing a handle's route with either one shows
  // which source it came from.
  defaultRoute physical{5, *base::ipAddress::parse("192.168.50.1"), 10, "{net}"};
  // The guard's lease: not the routing table's best route.
  defaultRoute leased{6, *base::ipAddress::parse("192.168.60.1"), 20, "{leased}"};
  std::shared_ptr<fakeLease> lease = std::make_shared<fakeLease>();

  // Every lambda that needs state captures this, so the fixture must not be copied or moved once
  // the slots are handed out.
  applicationDirectCoreOps ops() {
    applicationDirectCoreOps o;
    o.resolveEndpoint = [this](std::string_view endpoint,
                               std::string_view label) -> base::Result<base::ipAddress> {
      events.push_back("resolve " + std::string(endpoint) + " " + std::string(label));
      // The fault is looked at after the event is recorded, so a refused resolve still leaves its
      // one line in the list.
      if (f.resolve) return f.resolve;
      return *base::ipAddress::parse("203.0.113.10");
    };
    // Leaves no event, so the tables do not pin when or how often the best route is asked for.
    o.bestRoute = [this](const base::ipAddress&) -> base::Result<defaultRoute> { return physical; };
    o.routeAround = [this](const base::ipAddress& s, const defaultRoute&) {
      events.push_back("route " + s.String());
      // The first member is the ownership flag: true by default, which the handle shows as
      // serverRouteOwned, and false when routeExisted is set.
      return ownedRoute{!f.routeExisted, {}};
    };
    o.removeRouteAround = [this](const base::ipAddress& s, const defaultRoute&) {
      events.push_back("remove route " + s.String());
      return base::Error();
    };
    o.startProtectedRouter = [this](const protectedApplicationRouterRequest& req) {
      events.push_back("router " + std::to_string(req.socksPort) + " mtu " +
                       std::to_string(req.mtu));
      protectedApplicationRouter r;
      r.err = f.router;
      if (!r.err) r.luid = kRouterLUID;
      return r;
    };
    o.rollbackProtectedRouter = [this](const protectedRouterRollback& r) {
      events.push_back("router rollback " + r.reason + " luid " + std::to_string(r.luid.value()));
      return f.rollback;
    };
    o.killSwitch =
        [this](const std::string&, const defaultRoute& p, interfaceLUID, const defaultRouteV6&,
               bool, const std::vector<interfaceDNS>&) -> base::Result<std::vector<defaultRoute>> {
      events.push_back("kill switch");
      if (f.killSwitch) return f.killSwitch;
      // Answers with just the physical route it was given, which is why the handle holds one
      // original IPv4 gateway when the full kill switch is on.
      return std::vector<defaultRoute>{p};
    };
    o.startMonitor = [this](const std::string&, const defaultRoute&, bool blockV4,
                            const std::vector<defaultRoute>& v4, interfaceLUID,
                            const defaultRouteV6&, bool, const std::vector<interfaceDNS>&) {
      // The suffix exposes the blockV4 argument, so a row also checks that the monitor was told of
      // the IPv4 block and not merely started.
      events.push_back(std::string("monitor") + (blockV4 ? " v4 blocked" : ""));
      applicationNativeLeakMonitorStart m;
      // Echoes the routes passed in, and the snapshot is filled even when the start is scripted to
      // fail.
      m.snapshot.GatewaysV4 = v4;
      m.snapshot.IPv6Blocked = true;
      m.err = f.monitor;
      return m;
    };
    // A fixed clock, so lastHealthCheck can be compared exactly with 1000 seconds after the epoch.
    o.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1000)); };
    o.freePort = [this]() -> base::Result<int> {
      events.push_back("port");
      return kPort;
    };
    o.newClient = [this](int port,
                         const workerConfig& c) -> base::Result<std::shared_ptr<directTunnel>> {
      events.push_back("client " + std::to_string(port) + " " + c.HysteriaEndpoint);
      // Returns before any tunnel exists, so the "client not built" rows expect no "client close"
      // among the undo steps.
      if (f.client) return f.client;
      tunnel = std::make_shared<fakeTunnel>();
      tunnel->events = &events;
      // The faults are copied into the tunnel here, so a test has to set f before the bring-up;
      // later changes would not reach Start or Close.
      tunnel->startErr = f.start;
      tunnel->closeErr = f.closeClient;
      return std::shared_ptr<directTunnel>(tunnel);
    };
    o.accepts = [this](const transitionGuardPtr&, const workerConfig&) {
      events.push_back("accepts");
      return f.accepts;
    };
    o.endpointRoute = [this](const transitionGuardPtr&,
                             const base::ipAddress& endpoint) -> base::Result<defaultRoute> {
      events.push_back("endpoint route " + endpoint.String());
      return leased;
    };
    o.attachProxy = [this](const transitionGuardPtr&, int port) -> base::Result<closablePtr> {
      events.push_back("attach " + std::to_string(port));
      // On a fault no lease is handed over, so the undo begins with the client.
      if (f.attach) return f.attach;
      return closablePtr(lease);
    };
    return o;
  }
};

// The MTU of 1350 reappears in the router event, and the endpoint's host matches the address the
// fake resolver returns.
workerConfig candidate(bool killSwitch) {
  workerConfig c;
  c.Transport = "hysteria2";
  c.HysteriaEndpoint = "203.0.113.10:443";
  c.MTU = 1350;
  c.KillSwitch = killSwitch;
  return c;
}

// Excludes nothing: all three lists are empty. The last one takes application names, as the
// "fetch.exe" row below shows.
const trafficPolicy kNoLists{"exclude_domains", {}, {}, {}};

// A step table: each row's faults, the error it ends with ("" for success,
// always caused by boom and never an unfinished clean-up) and the steps seen.
struct stepRow {
  const char* what;
  faults f;
  std::string err;
  std::vector<std::string> events;
};

// The guard comes as a factory so that each row gets its own. The candidate always asks for the
// kill switch, with or without a guard.
void runStepRows(const std::vector<stepRow>& rows, const std::string& runFolder,
                 const std::function<transitionGuardPtr()>& guard, const base::Error& boom) {
  for (const stepRow& r : rows) {
    SCOPED_TRACE(r.what);
    fixture fx;
    fx.f = r.f;
    auto h =
        bringUpApplicationDirectCoreWith(runFolder, guard(), kNoLists, candidate(true), fx.ops());
    // An expectation rather than an assertion, so on a mismatch the event list is still compared
    // and the later rows still run.
    EXPECT_EQ(h.ok(), r.err.empty());
    if (!h.ok()) {
      EXPECT_EQ(h.error().message(), r.err);
      // Looks for boom within the error, so it also holds for the row whose message puts a prefix
      // before it.
      EXPECT_TRUE(base::is(h.error(), boom));
      EXPECT_FALSE(base::is(h.error(), errTunnelCleanupIncomplete));
    }
    EXPECT_EQ(fx.events, r.events);
  }
}

TEST(DirectCore, StepsAndUndoOrder) {
  const base::Error boom = base::newError("boom");
  const std::vector<std::string> opening = {"resolve 203.0.113.10:443 Hysteria2",
                                            "route 203.0.113.10", "port", "router 40123 mtu 1350"};
  // Copies the shared opening and appends the row's own steps: a router failure gives the four
  // opening events plus the route removal, five in all.
  auto then = [&](std::vector<std::string> rest) {
    std::vector<std::string> all = opening;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  const std::string rollback = "router rollback direct-tun-setup-rollback luid 77";
  const std::vector<stepRow> rows = {
      {"up, the IPv4 kill switch after the client",
       {},
       "",
       then(
           {"client 40123 203.0.113.10:443", "client start", "kill switch", "monitor v4 blocked"})},
      {"endpoint refused: nothing changed",
       {.resolve = boom},
       "boom",
       {"resolve 203.0.113.10:443 Hysteria2"}},
      {"router fails: the route goes",
       {.router = boom},
       "boom",
       then({"remove route 203.0.113.10"})},
      {"client not built",
       {.client = boom},
       "не удалось подготовить Hysteria2 для маршрутизации программ: boom",
       then({"client 40123 203.0.113.10:443", rollback, "remove route 203.0.113.10"})},
      {"start fails: the client closed, then the router, then the route",
       {.start = boom},
       "boom",
       then({"client 40123 203.0.113.10:443", "client start", "client close", rollback,
             "remove route 203.0.113.10"})},
      {"kill switch fails",
       {.killSwitch = boom},
       "boom",
       then({"client 40123 203.0.113.10:443", "client start", "kill switch", "client close",
             rollback, "remove route 203.0.113.10"})},
      {"monitor fails",
       {.monitor = boom},
       "boom",
       then({"client 40123 203.0.113.10:443", "client start", "kill switch", "monitor v4 blocked",
             "client close", rollback, "remove route 203.0.113.10"})},
      {"a route that already existed stays",
       {.start = boom, .routeExisted = true},
       "boom",
       then({"client 40123 203.0.113.10:443", "client start", "client close", rollback})},
  };
  runStepRows(
      rows, "run", [] { return transitionGuardPtr(); }, boom);
}

// A failed undo is joined into the error, which then reads as an unfinished
// clean-up; the undo actions after it still run.
TEST(DirectCore, FailedUndoMarksTheCleanupIncomplete) {
  const base::Error boom = base::newError("boom");
  struct row {
    const char* what;
    faults f;
  };
  // Both rows fail at the monitor, the last step, so client, router and route are all there to
  // undo. Each broken undo comes before the route removal, which makes that final event the proof
  // that the rest still ran.
  const std::vector<row> rows = {
      {"the client's close fails", {.monitor = boom, .closeClient = base::newError("close")}},
      {"the router's rollback fails", {.monitor = boom, .rollback = base::newError("rollback")}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fixture fx;
    fx.f = r.f;
    auto h = bringUpApplicationDirectCoreWith("run", nullptr, kNoLists, candidate(true), fx.ops());
    ASSERT_FALSE(h.ok());
    EXPECT_TRUE(base::is(h.error(), boom));
    EXPECT_TRUE(base::is(h.error(), errTunnelCleanupIncomplete)) << h.error().message();
    // Must stop the test here, because back() on an empty vector is undefined.
    ASSERT_FALSE(fx.events.empty());
    EXPECT_EQ(fx.events.back(), "remove route 203.0.113.10");
  }
}

TEST(DirectCore, HandleCarriesTheClientItsPortAndTheRouter) {
  struct row {
    const char* what;
    bool killSwitch;
    trafficPolicy policy;
    bool killSwitchOn, scopedKillSwitchOn;
  };
  // The full kill switch needs both the request and a policy that leaves nothing out. An
  // "only_domains" policy with empty lists turns on neither kind, while one listed application
  // turns on the scoped kind instead.
  const std::vector<row> rows = {
      {"kill switch off", false, kNoLists, false, false},
      {"no lists", true, kNoLists, true, false},
      {"no lists, only domains", true, {"only_domains", {}, {}, {}}, false, false},
      {"an application", true, {"exclude_domains", {}, {}, {"fetch.exe"}}, false, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    fixture fx;
    auto h = bringUpApplicationDirectCoreWith("run", nullptr, r.policy, candidate(r.killSwitch),
                                              fx.ops());
    // Stops before **h, which is only valid when the bring-up succeeded.
    ASSERT_TRUE(h.ok()) << h.error().message();
    const tunnelHandle& t = **h;
    EXPECT_EQ(t.direct.tunnel, fx.tunnel);
    EXPECT_EQ(t.router.healthProxyPort, kPort);
    EXPECT_EQ(t.nativeProtocol, "Hysteria2");
    EXPECT_EQ(t.serverIP.String(), "203.0.113.10");
    EXPECT_TRUE(t.serverRouteOwned);
    EXPECT_EQ(t.endpointRoute, fx.physical);
    EXPECT_EQ(t.origGateway, fx.physical);
    EXPECT_EQ(t.luid, kRouterLUID);
    EXPECT_EQ(t.killSwitchOn, r.killSwitchOn);
    EXPECT_EQ(t.router.scopedKillSwitchOn, r.scopedKillSwitchOn);
    EXPECT_TRUE(t.configuredByWorker);
    EXPECT_TRUE(t.ipv6Blocked) << "taken from the monitor's snapshot";
    EXPECT_EQ(t.origGatewaysV4.size(), r.killSwitchOn ? 1u : 0u);
    EXPECT_EQ(t.dir, "run");
    EXPECT_EQ(t.lastHealthCheck, std::chrono::system_clock::time_point(std::chrono::seconds(1000)));
    EXPECT_EQ(t.native.dev, nullptr);
    EXPECT_EQ(t.native.tunDevice, nullptr);
    EXPECT_EQ(t.router.appProxy, nullptr);
  }
}

// Sets nothing but the relay port; the fake slots ignore the guard they are given, so the core
// itself is the reader of that port.
transitionGuardPtr relayGuard() {
  auto g = std::make_shared<scopedTransitionGuard>();
  g->proxyPort = kRelayPort;
  return g;
}

// Behind the guard: its admission first, its lease as the physical route,
// no router before the client, the attachment last.
TEST(DirectCore, GuardedStepsAndUndoOrder) {
  const base::Error boom = base::newError("boom");
  const std::vector<std::string> opening = {"accepts", "resolve 203.0.113.10:443 Hysteria2",
                                            "endpoint route 203.0.113.10", "route 203.0.113.10",
                                            "port"};
  auto then = [&](std::vector<std::string> rest) {
    std::vector<std::string> all = opening;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  const std::vector<std::string> started = {"client 40123 203.0.113.10:443", "client start"};
  // Builds on then(): five opening events, two for the client, then the row's rest, so the
  // successful row expects eight with its attachment.
  auto afterStart = [&](std::vector<std::string> rest) {
    std::vector<std::string> all = then(started);
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  // No row lists a kill switch or monitor event although the candidate asks for the kill switch,
  // so a call to either slot behind the guard fails the table.
  const std::vector<stepRow> rows = {
      {"up", {}, "", afterStart({"attach 40123"})},
      {"refused: nothing changed", {.accepts = boom}, "boom", {"accepts"}},
      {"client not built",
       {.client = boom},
       "не удалось подготовить Hysteria2 для маршрутизации программ: boom",
       then({"client 40123 203.0.113.10:443", "remove route 203.0.113.10"})},
      {"start fails",
       {.start = boom},
       "boom",
       afterStart({"client close", "remove route 203.0.113.10"})},
      {"attachment fails: the client closed, then the route",
       {.attach = boom},
       "boom",
       afterStart({"attach 40123", "client close", "remove route 203.0.113.10"})},
      {"attachment fails, a route that already existed stays",
       {.routeExisted = true, .attach = boom},
       "boom",
       afterStart({"attach 40123", "client close"})},
  };
  runStepRows(rows, "", relayGuard, boom);
}

TEST(DirectCore, GuardedHandleCarriesTheLeaseAndTheRelayPort) {
  // Both settings expect the same handle: behind the guard the scoped kill switch reads on and the
  // full one off, whatever the candidate asked for.
  for (bool killSwitch : {false, true}) {
    SCOPED_TRACE(killSwitch);
    fixture fx;
    auto h = bringUpApplicationDirectCoreWith("", relayGuard(), kNoLists, candidate(killSwitch),
                                              fx.ops());
    ASSERT_TRUE(h.ok()) << h.error().message();
    const tunnelHandle& t = **h;
    EXPECT_EQ(t.direct.tunnel, fx.tunnel);
    EXPECT_EQ(t.router.transitionLease, closablePtr(fx.lease));
    EXPECT_TRUE(t.router.scopedKillSwitchOn);
    EXPECT_FALSE(t.killSwitchOn);
    // The relay's 47001, not the 40123 that was passed to the attachment.
    EXPECT_EQ(t.router.healthProxyPort, kRelayPort);
    EXPECT_EQ(t.nativeProtocol, "Hysteria2");
    EXPECT_EQ(t.serverIP.String(), "203.0.113.10");
    EXPECT_TRUE(t.serverRouteOwned);
    EXPECT_EQ(t.endpointRoute, fx.leased);
    EXPECT_EQ(t.origGateway, fx.leased);
    EXPECT_EQ(t.router.appRouter, nullptr);
    // With no router started there is no interface to name, so the LUID stays zero.
    EXPECT_EQ(t.luid, 0u);
    EXPECT_FALSE(t.configuredByWorker);
    EXPECT_EQ(t.nativeLeakMonitor, nullptr);
    EXPECT_EQ(t.dnsBarrier, nullptr);
    EXPECT_TRUE(t.origGatewaysV4.empty());
    EXPECT_EQ(t.dir, "");
  }
}

}  // namespace
}  // namespace tessaline
