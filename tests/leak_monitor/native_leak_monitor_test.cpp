// The monitor's logic over the fake machine: coalescing, the attempt limit,
// widening with its write-ahead and rollback, the ownership Stop hands back,
// and the event queue.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_world.h"
#include "tests/netconfig/test_env.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_default_capture_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_file_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/default_routes_windows.h"

namespace {

using namespace std::chrono_literals;
using namespace leakmontest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Opens when the test says so; reports that a caller is waiting.
struct gate {
  // Both channels are buffered, so the hook's announcement does not wait for the test, and a
  // release sent before the hook reaches its receive is kept for it.
  base::Channel<int> entered{64};
  base::Channel<bool> release{64};
  // Called from a fakeWorld hook, so it holds the monitor's run in the middle of a step. The
  // number tells the test which call arrived; the run then waits for one release value or for the
  // channel to close.
  void pass(int n) {
    entered.trySend(n);
    release.recv();
  }
  // Declared after the monitor: a failed assertion never leaves its task
  // held, so the monitor's Stop can finish.
  struct opener {
    gate* g;
    // Closing, unlike sending one value, lets the waiting call and any later one through, however
    // many runs are still to come.
    ~opener() { g->release.close(); }
  };
  opener openAtExit() { return opener{this}; }
};

class Monitor : public nctest::netconfigTest {
 protected:
  // One blocked IPv4 gateway on adapter 10 and no IPv6 gateways or DNS records. Tests add what
  // they need to this copy before building, since the monitor takes its ownership from the
  // configuration.
  nativeLeakMonitor::config base() {
    nativeLeakMonitor::config c;
    c.dir = (dir_ / "run").string();
    c.origV4 = v4Route(10, "192.168.1.1");
    c.blockV4 = true;
    c.excludedLUID = 99;
    c.protectIPv6 = true;
    c.protectDNS = true;
    return c;
  }
  nativeLeakMonitorPtr build(const nativeLeakMonitor::config& c) {
    auto m = newNativeLeakMonitorWithOps(c, world.ops());
    // The ticker is replaced before the start. Many tests count runs or calls exactly, and a poll
    // falling between two steps would add to them.
    m->setPoller(2s, silentTicker);
    return m;
  }
  // The next event, within a generous limit.
  std::optional<nativeLeakMonitorEvent> nextEvent(const nativeLeakMonitorPtr& m) {
    return m->Events()->recvFor(10s);
  }

  fakeWorld world;
};

TEST_F(Monitor, UnchangedNetworkRecordsOwnershipAndQueuesNothing) {
  auto c = base();
  c.dns = {dnsRecord(20)};
  auto m = build(c);
  ASSERT_FALSE(startNativeLeakMonitor(m));
  // The file holds the initial ownership before anything was watched.
  auto calls = world.calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "persist");
  EXPECT_EQ(calls[1], "register:route");
  EXPECT_EQ(calls[2], "register:iface");
  auto file = world.file();
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->ipv4Blocked);
  // The configuration lists no gateways of its own, so the single one in the record comes from
  // origV4 together with blockV4.
  ASSERT_EQ(file->gatewaysV4.size(), 1u);
  EXPECT_EQ(file->dns.size(), 1u);
  EXPECT_EQ(world.count("applyIPv4"), 0);
  // A second start of the same monitor is refused with an error and does not register again.
  EXPECT_FALSE(startNativeLeakMonitor(m).isNil());

  auto first = m->Stop();
  // Stop may be repeated: the later call gives the same ownership as the first, so two cleanup
  // paths can both ask for it.
  auto second = m->Stop();
  EXPECT_FALSE(first.err);
  EXPECT_FALSE(second.err);
  EXPECT_EQ(first.snapshot.GatewaysV4, second.snapshot.GatewaysV4);
  EXPECT_EQ(first.snapshot.DNS, second.snapshot.DNS);
  EXPECT_TRUE(first.snapshot.IPv4Blocked);
  EXPECT_EQ(world.count("unregister"), 2) << "the second Stop unregisters nothing";
  EXPECT_TRUE(m->Events()->closed());
  // The queue is closed and also empty, so a run that found nothing to do left no event behind.
  EXPECT_FALSE(m->Events()->tryRecv());
  std::string log = logText();
  size_t a = log.find("native leak monitor stopped");
  ASSERT_NE(a, std::string::npos);
  // The search goes on past the first hit, so the line must appear twice: each Stop writes it,
  // even the one with nothing left to undo.
  EXPECT_NE(log.find("native leak monitor stopped", a + 1), std::string::npos) << log;
}

TEST_F(Monitor, TwentyNotificationsDuringARunCostOneMoreRun) {
  gate g;
  // Every run after the first fails fast, so each shows as one event.
  world.onGetIPv4 = [&](int n) -> base::Error {
    if (n == 1) return {};
    if (n == 2) g.pass(n);
    return base::errorf("enumeration %d refused", n);
  };
  auto m = build(base());
  auto open = g.openAtExit();
  ASSERT_FALSE(startNativeLeakMonitor(m));
  world.notifyRoute("ipv4-route-change");
  // The notifications below must come during a run. Waiting until the run is inside its
  // enumeration makes sure that they do.
  ASSERT_TRUE(g.entered.recvFor(10s));
  for (int i = 0; i < 20; ++i) world.notifyRoute("ipv4-route-change");
  g.release.trySend(true);
  auto e1 = nextEvent(m);
  auto e2 = nextEvent(m);
  ASSERT_TRUE(e1 && e2);
  EXPECT_EQ(e1->Reason, "ipv4-route-change");
  // The rerun stands for many notifications at once, so it carries a reason of its own in place of
  // any single notification's.
  EXPECT_EQ(e2->Reason, "coalesced-network-change");
  EXPECT_THAT(e2->Err.message(), HasSubstr("enumerate newly exposed IPv4 defaults"));
  // Stopping before the count is read means that no further run can begin and change it.
  auto stopped = m->Stop();
  EXPECT_EQ(world.count("getIPv4Routes"), 3) << "start, the notified run, one coalesced run";
  EXPECT_FALSE(m->Events()->tryRecv());
}

TEST_F(Monitor, VerificationThatNeverPassesEndsAfterEightAttempts) {
  // The error stays set for the whole test, so every attempt fails. The returned message must hold
  // both the attempt limit and this underlying cause.
  world.verifyIPv4Err = base::newError("a route keeps coming back");
  auto m = build(base());
  base::Error err = startNativeLeakMonitor(m);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("native leak barrier kept changing after 8 attempts"));
  EXPECT_THAT(err.message(), HasSubstr("a route keeps coming back"));
  EXPECT_EQ(world.count("verifyIPv4"), 8);
  EXPECT_EQ(world.count("restoreIPv4"), 0) << "the barriers stay";
  EXPECT_EQ(world.count("unregister"), 2) << "a failed start unregisters";
  EXPECT_TRUE(world.file()) << "the record stays";
}

// Gateways another program keeps adding outlast one run's attempts: the
// rerun their notifications queued goes on, no failure is reported, and the
// record holds every gateway deleted.
TEST_F(Monitor, AttemptsRunOutWhileRoutesKeepArrivingAndTheQueuedRerunGoesOn) {
  base::Channel<int> settled(4);
  // Zero while the start runs, which lets the start's verification pass. Once set, it is the
  // number of verifications to subtract, so that attempts count from the notified run.
  int started = 0;
  world.onVerifyIPv4 = [&](int n) -> base::Error {
    const int k = n - started;
    if (started == 0 || k > nativeLeakMonitorAttempts) {
      if (started != 0) settled.trySend(n);
      return {};
    }
    // Comes after the attempt's delete, and notifies as the host would.
    {
      // The lock covers the route list and ends with this block, so the hook does not hold it
      // while the notification below calls into the monitor.
      std::lock_guard lock(world.mu);
      world.exposedV4.push_back(v4Route(10, ("192.168.1." + std::to_string(100 + k)).c_str()));
    }
    world.notifyRoute("ipv4-route-change");
    return base::newError("a new gateway arrived");
  };
  auto m = build(base());
  ASSERT_FALSE(startNativeLeakMonitor(m));
  started = world.count("verifyIPv4");
  world.notifyRoute("ipv4-route-change");
  // Only the verification that passes after the eight failing ones sends here, so the rerun is
  // known to have got that far before the queue is examined.
  ASSERT_TRUE(settled.recvFor(10s)) << logText();
  auto failed = m->Events()->tryRecv();
  EXPECT_FALSE(failed) << failed->Err.message();
  EXPECT_THAT(logText(), HasSubstr("behavior=rerun_queued"));
  auto stopped = m->Stop();
  EXPECT_FALSE(stopped.err);
  auto file = world.file();
  ASSERT_TRUE(file);
  // The new gateways share adapter 10 with the user's route, so they are kept in the removed list
  // and not among the owned gateways. One was added per attempt, which gives eight.
  EXPECT_EQ(file->removedV4.size(), static_cast<size_t>(nativeLeakMonitorAttempts))
      << "every gateway deleted is recorded";
}

// The monitor's own deletes notify it too, so a rerun is always queued: runs
// that take nothing away end after the bounded reruns with the failure.
TEST_F(Monitor, RerunsThatTakeNothingAwayEndInAFailure) {
  auto m = build(base());
  ASSERT_FALSE(startNativeLeakMonitor(m));
  const int started = world.count("verifyIPv4");
  // Each failed verification also queues a rerun, although no route is exposed. A queued rerun
  // alone would therefore keep the monitor going without end; the limit on runs that delete
  // nothing is what stops it.
  world.onVerifyIPv4 = [this](int) -> base::Error {
    world.notifyRoute("ipv4-route-change");
    return base::newError("a route no look finds");
  };
  world.notifyRoute("ipv4-route-change");
  auto ev = nextEvent(m);
  ASSERT_TRUE(ev) << logText();
  EXPECT_THAT(ev->Err.message(), HasSubstr("native leak barrier kept changing after 8 attempts"));
  // The first run and each permitted idle rerun use all their attempts. With R idle reruns that is
  // at least (1 + R) times 8 verifications before the failure is reported.
  EXPECT_GE(world.count("verifyIPv4") - started,
            (1 + nativeLeakMonitorIdleReruns) * nativeLeakMonitorAttempts)
      << "the bounded reruns came first";
  // No delete was made in any of these runs, which is what makes them idle and lets the limit
  // apply.
  EXPECT_EQ(world.count("applyIPv4"), 0);
  (void)m->Stop();
}

// Neither the poller's tick during a run nor a notification after a lost
// tunnel policy is a change still arriving: the run that ran out fails at
// once.
TEST_F(Monitor, ATickOrALostPolicyIsNoChangeStillArriving) {
  struct row {
    const char* name;
    bool tick;
    base::Error err;
  };
  // Both rows have something arrive during the failing run, yet neither may earn a rerun: a tick
  // says nothing about the network, and a lost policy is not cured by looking at the routes again.
  const row rows[] = {
      {"the poller ticked", true, base::newError("a route no look finds")},
      {"the policy is lost", false,
       base::errorf("%w: the tunnel's address is gone", errNativeTunnelPolicyIntegrity)},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fakeWorld w;
    base::Channel<bool> ticks(4), ticked(4);
    // The poller calls this for each wait. Every call announces itself first, so a second
    // announcement proves that the previous tick has been dealt with. When the stop context ends
    // the wait there is no value, and false is returned.
    auto ticker = [&](std::chrono::nanoseconds, const base::ContextPtr& stop) {
      ticked.trySend(true);  // the tick before was scheduled
      return ticks.recv(stop).value_or(false);
    };
    int started = 0;
    w.onVerifyIPv4 = [&](int n) -> base::Error {
      if (started == 0) return {};
      // The disturbance comes once, in the first attempt of the notified run. The remaining
      // attempts fail undisturbed.
      if (n == started + 1) {
        if (r.tick) {
          ticks.trySend(true);
          // Waits for the poller to ask for its next tick, so the one just sent is scheduled while
          // this run is still going and not after it.
          ticked.recvFor(10s);
        } else {
          w.notifyRoute("ipv4-route-change");
        }
      }
      return r.err;
    };
    auto m = newNativeLeakMonitorWithOps(base(), w.ops());
    m->setPoller(2s, ticker);
    ASSERT_FALSE(startNativeLeakMonitor(m));
    // Takes the poller's first announcement. Left in the channel, it would satisfy the wait inside
    // the hook at once, before the tick had been scheduled.
    ASSERT_TRUE(ticked.recvFor(10s)) << "the poller waits";
    started = w.count("verifyIPv4");
    w.notifyRoute("ipv4-route-change");
    auto ev = m->Events()->recvFor(10s);
    ASSERT_TRUE(ev) << logText();
    // A rerun would report the coalesced reason, so seeing the notification's own reason shows
    // that the failure came from the run that ran out.
    EXPECT_EQ(ev->Reason, "ipv4-route-change") << "the first run reports";
    EXPECT_THAT(ev->Err.message(), HasSubstr("kept changing after 8 attempts"));
    (void)m->Stop();
  }
}

TEST_F(Monitor, WideningRecordsTheTargetBeforeTheDelete) {
  std::optional<leakState> atDelete;
  gate done;
  auto m = build(base());
  ASSERT_FALSE(startNativeLeakMonitor(m));
  {
    std::lock_guard lock(world.mu);
    // The route appears after a clean start, so the widening belongs to the notified run and its
    // reason can be checked in the log.
    world.exposedV4 = {v4Route(11, "10.0.0.1", "{net-b}")};
  }
  world.onApplyIPv4 = [&] {
    // The hook runs inside the delete step, so this copy is what the disk held at that moment.
    // After a crash there, the record would still name the route to put back.
    atDelete = world.file();
    done.entered.trySend(1);
    return base::Error();
  };
  world.notifyRoute("ipv4-route-change");
  ASSERT_TRUE(done.entered.recvFor(10s));
  // The run may still be finishing when the hook returns. Stop waits for it, so the ownership and
  // the log line below are complete.
  auto stopped = m->Stop();
  ASSERT_TRUE(atDelete);
  EXPECT_EQ(atDelete->gatewaysV4.size(), 2u) << "the file named the new route before its delete";
  ASSERT_EQ(stopped.snapshot.GatewaysV4.size(), 2u);
  EXPECT_TRUE(
      logged("native leak monitor barrier expanded; reason=ipv4-route-change "
             "ipv4_routes=1 ipv6_routes=0 dns_adapters=0 attempt=1"))
      << logText();
}

// The routes the teardown puts back are the user's: one more gateway on a
// network the user had is recorded before its delete and never owned, while
// an interface that moved to another network, or a new one, is represented
// by its new routes. A gateway without a network identity proves neither
// another router on the user's network nor another network: it is owned
// beside the user's route, and both are put back.
TEST_F(Monitor, MergesByIdentityAndDropsOnlyForAnotherNetwork) {
  const defaultRoute user = v4Route(10, "192.168.1.1");
  const defaultRoute second = v4Route(10, "192.168.1.101");
  defaultRoute userAgain = user;
  // Only the metric differs, so identity must ignore it. Otherwise the user's own route would be
  // taken for a second one.
  userAgain.routeMetric = 5;
  const defaultRoute moved = v4Route(10, "10.9.0.1", "{net-z}");
  const defaultRoute newIface = v4Route(11, "10.0.0.1", "{net-b}");
  const defaultRoute anonUser = v4Route(10, "192.168.1.1", ""),
                     anonSecond = v4Route(10, "192.168.1.101", "");
  struct row {
    const char* name;
    defaultRoute held;
    // The run sees the exposed routes. Those in owned are what a teardown puts back; those in
    // removed are recorded as deleted but are not owned.
    std::vector<defaultRoute> exposed, owned, removed;
  };
  const row rows[] = {
      {"another gateway on the user's network", user, {second}, {user}, {second}},
      {"the user's own route again, with another metric", user, {userAgain}, {user}, {}},
      {"the interface moved to another network", user, {moved}, {moved}, {}},
      {"a new interface", user, {newIface}, {user, newIface}, {}},
      {"another gateway, neither with a network",
       anonUser,
       {anonSecond},
       {anonUser, anonSecond},
       {}},
      {"a gateway without a network beside the user's", user, {anonSecond}, {user, anonSecond}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fakeWorld w;
    // Exposed before the monitor is built, so the start's own run does the merging and no
    // notification is needed.
    w.exposedV4 = r.exposed;
    std::optional<leakState> atDelete;
    w.onApplyIPv4 = [&] {
      atDelete = w.file();
      return base::Error();
    };
    auto c = base();
    c.origV4 = r.held;
    auto m = newNativeLeakMonitorWithOps(c, w.ops());
    m->setPoller(2s, silentTicker);
    ASSERT_FALSE(startNativeLeakMonitor(m));
    auto stopped = m->Stop();
    ASSERT_FALSE(stopped.err) << stopped.err.message();
    EXPECT_EQ(stopped.snapshot.GatewaysV4, r.owned);
    ASSERT_TRUE(atDelete);
    auto named = leakStateIPv4Gateways(*atDelete);
    // A second gateway on the user's network stands in the removed list and not among the owned
    // ones, so both lists are joined before looking for a route's record.
    for (const auto& x : atDelete->removedV4)
      named.push_back({x.luid, x.nextHop, x.routeMetric, x.networkGUID});
    for (const auto& x : r.exposed)
      EXPECT_THAT(named, ::testing::Contains(::testing::Truly([&](const defaultRoute& n) {
                    // Compared by identity because the record may keep the held metric while the
                    // exposed route shows another, as in the row where the metric is 5.
                    return sameDefaultRouteIdentity(n, x);
                  })))
          << "recorded before its delete";
    auto file = w.file();
    ASSERT_TRUE(file);
    // The record on disk and the snapshot from Stop must agree, since a recovery from the file has
    // to restore the same routes as an orderly teardown.
    EXPECT_EQ(leakStateIPv4Gateways(*file), r.owned);
    std::vector<defaultRoute> removed;
    for (const auto& x : file->removedV4)
      removed.push_back({x.luid, x.nextHop, x.routeMetric, x.networkGUID});
    EXPECT_EQ(removed, r.removed);
  }
}

// The IPv6 twin: another router on the user's network is recorded before its
// delete and never owned; the user's route seen again keeps its metric.
// Without a network identity on either side nothing proves another router on
// the user's network: the route may be the user's own on a network the
// adapter moved to, so it is owned and put back rather than dropped for good.
TEST_F(Monitor, IPv6MergesByIdentityAndDropsOnlyForAnotherNetwork) {
  const defaultRouteV6 user = v6Route(10, "fe80::1");
  defaultRouteV6 second = v6Route(10, "fe80::101");
  defaultRouteV6 userAgain = user;
  userAgain.routeMetric = 5;
  defaultRouteV6 moved = v6Route(10, "fe80::9");
  // A different network on the same adapter is the proof needed to drop the held route. A
  // different next hop alone would mean another router on the user's network.
  moved.networkGUID = "{net6-z}";
  const defaultRouteV6 newIface = v6Route(11, "fe80::b");
  // Takes its argument by value, so the named route it is built from keeps its network.
  auto anonymous = [](defaultRouteV6 r) {
    r.networkGUID.clear();
    return r;
  };
  const defaultRouteV6 anonUser = anonymous(user), anonSecond = anonymous(second),
                       anonUserAgain = anonymous(userAgain);
  struct row {
    const char* name;
    std::vector<defaultRouteV6> held, exposed, owned, removed;
  };
  const row rows[] = {
      {"another router on the user's network", {user}, {second}, {user}, {second}},
      {"the user's own route again, with another metric", {user}, {userAgain}, {user}, {}},
      {"the interface moved to another network", {user}, {moved}, {moved}, {}},
      {"a new interface", {user}, {newIface}, {user, newIface}, {}},
      {"another router, neither with a network",
       {anonUser},
       {anonSecond},
       {anonUser, anonSecond},
       {}},
      {"the user's route without a network again", {anonUser}, {anonUserAgain}, {anonUser}, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fakeWorld w;
    w.exposedV6 = r.exposed;
    std::optional<leakState> atDelete;
    w.onApplyIPv6 = [&] {
      atDelete = w.file();
      return base::Error();
    };
    auto c = base();
    // The held IPv6 routes go in as a list, whereas the IPv4 twin passes its single held route as
    // origV4.
    c.ipv6 = r.held;
    auto m = newNativeLeakMonitorWithOps(c, w.ops());
    m->setPoller(2s, silentTicker);
    ASSERT_FALSE(startNativeLeakMonitor(m));
    auto stopped = m->Stop();
    ASSERT_FALSE(stopped.err) << stopped.err.message();
    EXPECT_EQ(stopped.snapshot.GatewaysV6, r.owned);
    ASSERT_TRUE(atDelete);
    auto named = leakStateIPv6Gateways(*atDelete);
    // As with IPv4, a route recorded only as removed still counts as written down before its
    // delete.
    named.insert(named.end(), atDelete->removedV6.begin(), atDelete->removedV6.end());
    for (const auto& x : r.exposed)
      EXPECT_THAT(named, ::testing::Contains(::testing::Truly([&](const defaultRouteV6& n) {
                    return sameDefaultRouteV6Identity(n, x);
                  })))
          << "recorded before its delete";
    auto file = w.file();
    ASSERT_TRUE(file);
    EXPECT_EQ(flattenDefaultRoutesV6(leakStateIPv6Gateways(*file)), r.owned);
    EXPECT_EQ(file->removedV6, r.removed);
  }
}

TEST_F(Monitor, AFailedDeleteRolledBackPutsThePreviousRecordBack) {
  auto m = build(base());
  ASSERT_FALSE(startNativeLeakMonitor(m));
  // Taken after the start, so it holds the initial ownership that a complete rollback must bring
  // back.
  auto before = world.file();
  {
    std::lock_guard lock(world.mu);
    world.exposedV4 = {v4Route(11, "10.0.0.1", "{net-b}")};
    world.applyIPv4Err = base::newError("delete refused");
  }
  world.notifyRoute("ipv4-route-change");
  auto e = nextEvent(m);
  ASSERT_TRUE(e);
  // The rollback succeeded, so the ownership is what it was before the run. The caller learns of
  // the failure but has nothing new to take over.
  EXPECT_FALSE(e->Changed);
  EXPECT_THAT(e->Err.message(), HasSubstr("write-ahead native leak barrier refresh"));
  EXPECT_FALSE(base::is(e->Err, errTunnelCleanupIncomplete));
  // The wider record was written ahead of the delete. Leaving it would have a later recovery
  // restore a route that this monitor no longer holds.
  EXPECT_EQ(world.file(), before);
  auto stopped = m->Stop();
  EXPECT_EQ(stopped.snapshot.GatewaysV4.size(), 1u);
}

// Routes another program removed before the monitor's delete hold the
// barrier as deleted ones do; they are neither put back by a rollback nor
// owned afterwards.
TEST_F(Monitor, RoutesGoneBeforeTheirDeleteAreNeitherPutBackNorOwned) {
  const defaultRoute stays = v4Route(11, "10.0.0.1", "{net-b}");
  const defaultRoute gone4 = v4Route(12, "10.0.0.9", "{net-c}");
  const defaultRouteV6 gone6 = v6Route(13, "fe80::9");
  {
    SCOPED_TRACE("a later step fails: the rollback");
    auto m = build(base());
    ASSERT_FALSE(startNativeLeakMonitor(m));
    {
      std::lock_guard lock(world.mu);
      world.exposedV4 = {stays, gone4};
      // Still listed as exposed, but already absent when the delete reaches it, as when another
      // program is quicker.
      world.goneV4 = {gone4};
      world.exposedV6 = {v6Route(14, "fe80::1")};
      // The IPv6 step comes after the IPv4 deletes, so refusing it forces a rollback that has IPv4
      // routes to undo.
      world.applyIPv6Err = base::newError("IPv6 delete refused");
    }
    world.notifyRoute("ipv4-route-change");
    auto e = nextEvent(m);
    ASSERT_TRUE(e) << ::testing::PrintToString(world.calls());
    EXPECT_FALSE(base::is(e->Err, errTunnelCleanupIncomplete)) << e->Err.message();
    // Two IPv4 routes were to be deleted but one was already gone, so the rollback puts back one.
    // Restoring two would create a route that another program had removed.
    EXPECT_THAT(world.calls(), ::testing::Contains("restoreIPv4:1"))
        << ::testing::PrintToString(world.calls());
    EXPECT_THAT(world.calls(), ::testing::Not(::testing::Contains("restoreIPv4:2")));
    (void)m->Stop();
  }
  {
    SCOPED_TRACE("the widening succeeds: the ownership");
    {
      std::lock_guard lock(world.mu);
      // The same world serves both halves, so the refused delete is cleared here and the route
      // lists are set again before a new monitor starts.
      world.applyIPv6Err = {};
      world.exposedV4 = {stays, gone4};
      world.exposedV6 = {gone6};
      world.goneV6 = {gone6};
    }
    auto m = build(base());
    ASSERT_FALSE(startNativeLeakMonitor(m));
    auto stopped = m->Stop();
    ASSERT_FALSE(stopped.err) << stopped.err.message();
    // The user's route and the one really deleted are owned. The route on adapter 12 held the
    // barrier while absent, but the monitor has no claim to restore it.
    EXPECT_EQ(stopped.snapshot.GatewaysV4,
              (std::vector<defaultRoute>{v4Route(10, "192.168.1.1"), stays}));
    EXPECT_TRUE(stopped.snapshot.GatewaysV6.empty())
        << ::testing::PrintToString(stopped.snapshot.GatewaysV6.size());
  }
}

TEST_F(Monitor, AnUnconfirmedRollbackLeavesTheMonitorOwningTheTarget) {
  auto m = build(base());
  ASSERT_FALSE(startNativeLeakMonitor(m));
  {
    std::lock_guard lock(world.mu);
    world.exposedV4 = {v4Route(11, "10.0.0.1", "{net-b}")};
    world.exposedV6 = {v6Route(12, "fe80::1")};
    world.applyIPv6Err = base::newError("IPv6 delete refused");
    // Two failures are needed: the refused IPv6 delete starts the rollback, and this one keeps the
    // deleted IPv4 route from coming back.
    world.restoreIPv4Err = base::newError("IPv4 route could not come back");
  }
  world.notifyRoute("ipv4-route-change");
  auto e = nextEvent(m);
  ASSERT_TRUE(e) << ::testing::PrintToString(world.calls());
  // Changed is true although the run failed, because the monitor now owns the wider target. A
  // reader that skipped failed events would miss the new ownership.
  EXPECT_TRUE(e->Changed);
  EXPECT_TRUE(base::is(e->Err, errTunnelCleanupIncomplete));
  // The incomplete cleanup does not hide what set it off; the first error stays in the message.
  EXPECT_THAT(e->Err.message(), HasSubstr("IPv6 delete refused"));
  auto file = world.file();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->gatewaysV4.size(), 2u) << "the file keeps the wider record";
  EXPECT_EQ(file->gatewaysV6.size(), 1u);
  auto stopped = m->Stop();
  EXPECT_EQ(stopped.snapshot.GatewaysV4.size(), 2u);
  EXPECT_EQ(stopped.snapshot.GatewaysV6.size(), 1u);
  // The IPv6 delete itself was refused, yet its target is still owned. When the state is uncertain
  // the monitor keeps the wider claim, so that a teardown tries to restore everything that may be
  // gone.
  EXPECT_TRUE(stopped.snapshot.IPv6Blocked);
  EXPECT_TRUE(logged("retained fail-closed target ownership after incomplete rollback"));
}

TEST_F(Monitor, StopDuringARunWaitsForItsWidening) {
  gate g;
  auto m = build(base());
  auto open = g.openAtExit();
  ASSERT_FALSE(startNativeLeakMonitor(m));
  // Holds the run in its delete step, where the route is recorded but the widening is not yet
  // finished.
  world.onApplyIPv4 = [&] {
    g.pass(1);
    return base::Error();
  };
  {
    std::lock_guard lock(world.mu);
    world.exposedV4 = {v4Route(11, "10.0.0.1", "{net-b}")};
  }
  world.notifyRoute("ipv4-route-change");
  ASSERT_TRUE(g.entered.recvFor(10s));
  base::Channel<nativeLeakMonitorStopAnswer> stopped(1);
  // Stop waits for the held run, so calling it on the test's own thread would block before the
  // release below. Whether the release or Stop comes first does not matter: the answer must
  // include the widening either way.
  std::thread stopper([&] { stopped.trySend(m->Stop()); });
  g.release.trySend(true);
  auto answer = stopped.recvFor(10s);
  // Joined before the assertion, because a failed assertion returns from the test and destroying a
  // thread that is still joinable ends the program.
  stopper.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->snapshot.GatewaysV4.size(), 2u) << "the run's widening is in the ownership";
}

TEST_F(Monitor, NineFailedRunsUnreadLeaveTheLastEight) {
  gate g;
  world.onGetIPv4 = [&](int n) -> base::Error {
    if (n == 1) return {};
    g.pass(n);
    // Enumeration 1 is the start's, so run r makes enumeration r + 1. Subtracting one makes the
    // text match the loop's numbering below.
    return base::errorf("run %d", n - 1);
  };
  auto m = build(base());
  auto open = g.openAtExit();
  ASSERT_FALSE(startNativeLeakMonitor(m));
  // A copy, so the test can still call it after Stop has unregistered the monitor.
  auto trigger = world.routeTrigger;
  trigger("ipv4-route-change");
  // Each run is held until the next trigger has arrived, which makes the
  // next one; the ninth has no successor.
  for (int run = 1; run <= 9; ++run) {
    ASSERT_TRUE(g.entered.recvFor(10s)) << run;
    if (run < 9) trigger("ipv4-route-change");
    g.release.trySend(true);
  }
  auto stopped = m->Stop();
  std::vector<std::string> seen;
  while (auto e = m->Events()->tryRecv()) seen.push_back(e->Err.message());
  // Nine failures entered a queue that keeps eight, and the oldest was dropped, leaving runs 2 to
  // 9. The events stay readable after Stop has closed the queue.
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_THAT(seen.front(), HasSubstr("run 2"));
  EXPECT_THAT(seen.back(), HasSubstr("run 9"));
  // After Stop a notification starts nothing.
  trigger("ipv4-route-change");
  // One enumeration from the start and nine from the runs; the trigger sent after Stop adds none.
  EXPECT_EQ(world.count("getIPv4Routes"), 10);
}

TEST_F(Monitor, TeredoWithoutPersistenceFailsBeforeAnyIPv6ChangeAndUndoesIPv4) {
  auto ops = world.ops();
  // The start succeeds without it because no Teredo route is exposed yet. The need arises when one
  // has to be deleted.
  ops.persistState = nullptr;
  auto m = newNativeLeakMonitorWithOps(base(), ops);
  m->setPoller(2s, silentTicker);
  ASSERT_FALSE(startNativeLeakMonitor(m));
  auto before = world.file();
  {
    std::lock_guard lock(world.mu);
    world.exposedV4 = {v4Route(11, "10.0.0.1", "{net-b}")};
    world.exposedV6 = {teredoGate(13)};
  }
  world.notifyRoute("ipv6-default-route-change");
  auto e = nextEvent(m);
  ASSERT_TRUE(e);
  EXPECT_THAT(e->Err.message(), HasSubstr("write-ahead native leak barrier refresh"));
  EXPECT_THAT(e->Err.message(), HasSubstr("native Teredo ownership persistence is unavailable"));
  // Neither form of the IPv6 delete may be tried. A Teredo change that cannot be recorded first
  // could not be undone after a crash.
  EXPECT_EQ(world.count("applyIPv6Durably"), 0);
  EXPECT_EQ(world.count("applyIPv6"), 0);
  auto calls = world.calls();
  // The ordinary route on adapter 11 had already been deleted when the Teredo step failed, so that
  // one route is put back.
  EXPECT_THAT(calls, ::testing::Contains("restoreIPv4:1"));
  EXPECT_EQ(world.file(), before) << "the previous record is written again";
  m->Stop();
}

TEST_F(Monitor, AFailedRegistrationUnregistersTheOther) {
  world.registerIfaceErr = base::newError("no notifications");
  auto m = build(base());
  base::Error err = startNativeLeakMonitor(m);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("could not watch native tunnel interface changes"));
  // The route registration succeeded before the interface one failed. Left in place, it would go
  // on calling a monitor that never started.
  EXPECT_EQ(world.count("unregister:route"), 1);
  EXPECT_EQ(world.count("getIPv4Routes"), 0) << "no run";
  auto stopped = m->Stop();
  // Stop also works after a failed start and closes the queue, so a reader waiting for events is
  // not left hanging.
  EXPECT_TRUE(m->Events()->closed());
}

TEST(MonitorNil, AbsentMonitorAnswersPlainly) {
  EXPECT_EQ(startNativeLeakMonitor(nullptr).message(), "native leak monitor is nil");
  auto s = stopNativeLeakMonitor(nullptr);
  EXPECT_FALSE(s.err);
  EXPECT_TRUE(s.snapshot.GatewaysV4.empty());
  // With no monitor the event channel is itself null, so a caller must check it before receiving.
  EXPECT_EQ(nativeLeakMonitorEvents(nullptr), nullptr);
}

TEST_F(Monitor, ApplicationMonitorOwnsCapturesAndExpectsTheRouterAdapter) {
  nativeTunnelPolicyExpectation seen;
  auto ops = world.ops();
  // Replaces the world's own check in order to catch the expectation that the monitor builds,
  // which the call does not return.
  ops.verifyPolicy = [&](const nativeTunnelPolicyExpectation& p) {
    seen = p;
    return base::Error();
  };
  auto started = startApplicationNativeLeakMonitorWithOps(
      (dir_ / "run").string(), v4Route(10, "192.168.1.1"), true,
      {v4Route(10, "192.168.1.1"), v4Route(11, "10.0.0.1")}, 77, v6Route(12, "fe80::1"), true,
      {dnsRecord(20)}, ops);
  ASSERT_FALSE(started.err) << started.err.message();
  ASSERT_TRUE(started.monitor);
  // Both captured gateways are owned from the beginning, although nothing was exposed for a run to
  // find.
  EXPECT_EQ(started.snapshot.GatewaysV4.size(), 2u);
  EXPECT_TRUE(started.snapshot.IPv6Blocked);
  EXPECT_EQ(seen.LUID, 77u);
  // The address and the default route below are not arguments of the call. This way of starting
  // supplies them itself, together with the adapter number 77 that was passed in.
  EXPECT_EQ(seen.Address.String(), "10.255.255.9/30");
  ASSERT_EQ(seen.Routes.size(), 1u);
  EXPECT_EQ(seen.Routes[0].String(), "0.0.0.0/0");
  started.monitor->Stop();

  // A failed first run hands its ownership back with the error.
  fakeWorld failing;
  failing.verifyIPv4Err = base::newError("stuck");
  auto failed = startApplicationNativeLeakMonitorWithOps(
      (dir_ / "run").string(), v4Route(10, "192.168.1.1"), true, {v4Route(10, "192.168.1.1")}, 77,
      {}, false, {}, failing.ops());
  EXPECT_FALSE(failed.monitor);
  EXPECT_THAT(failed.err.message(), HasSubstr("kept changing"));
  // There is no monitor left to ask, so the snapshot beside the error is how the caller learns
  // which gateway it still has to restore.
  EXPECT_EQ(failed.snapshot.GatewaysV4.size(), 1u);
}

}  // namespace
