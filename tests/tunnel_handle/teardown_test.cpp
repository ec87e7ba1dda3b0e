// The teardown's order, its bounded and remembered closes, and the bounded
// stop of the leak monitor, with fakes in every slot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include "teardown_env.h"

#include "vpn/client/cmd/tessaline/tunnel/setup_rollback_windows.h"

namespace tuntest {
namespace {

using ::testing::ElementsAre;

// Runs the teardown over a handle whose slots hold fakes, and checks the order of the steps, how
// long they are waited for, and what the handle remembers between teardowns. A confirmed close is
// not repeated, a failed one is called again, and one that has not returned stays in flight and is
// awaited by the next teardown. Gates hold a close past a 30 ms limit until the test opens them.
// The last tests do without the fixture and cover single closes and the order in which a dropped
// handle frees its parts.
class Teardown : public teardownTest {};

TEST_F(Teardown, ClosesEveryComponentInTheFixedOrderThenRestores) {
  auto h = fullHandle();
  base::Error err = tearDown(h);
  ASSERT_FALSE(err) << err.message();
  // The lease, router and proxy close before the device they use. The release is observed after
  // the closes, the monitor stops only after that proof, and the physical restore waits for the
  // monitor to stop. The DNS barrier follows restore-dns.
  EXPECT_THAT(
      host.log->calls(),
      ElementsAre("scoped-transition-lease", "deconfigure", "application-router",
                  "application-proxy", "wireguard-device", "direct-tunnel", "transport-bridge",
                  "bypass-routes", "server-route", "disable TessalineTunnel", "observe",
                  "monitor-stop", "restore-ipv4", "restore-ipv6", "restore-dns", "DNS-barrier",
                  "clear-leak-state", "flush split-dns-policy-removed"));
  // The restore works from the monitor's final snapshot.
  ASSERT_EQ(host.ipv4Restored.size(), 1u);
  EXPECT_EQ(host.ipv4Restored[0], monitor->snapshot.GatewaysV4);
  EXPECT_EQ(h->dnsBarrier, nullptr);
  EXPECT_EQ(h->nativeLeakMonitor, nullptr);
  EXPECT_TRUE(logged("tunnel teardown started; attempt=4242-1 connection=Node · AmneziaWG 2.0"));
  EXPECT_TRUE(logged("tunnel teardown finished; attempt=4242-1 connection=Node · AmneziaWG 2.0"));

  // Everything was confirmed: a second teardown closes, probes and stops
  // nothing again; only the file clear and the flush repeat.
  const size_t before = host.log->calls().size();
  ASSERT_FALSE(tearDown(h));
  auto calls = host.log->calls();
  EXPECT_THAT(std::vector<std::string>(calls.begin() + before, calls.end()),
              ElementsAre("clear-leak-state", "flush split-dns-policy-removed"));
}

TEST_F(Teardown, NoHandleAndEmptyHandle) {
  // No handle is no error, and not even the start of a teardown is logged.
  EXPECT_FALSE(tearDown(nullptr));
  EXPECT_FALSE(logged("tunnel teardown started"));

  auto h = std::make_shared<tunnelHandle>();
  ASSERT_FALSE(tearDown(h));
  // With LUID 0, empty slots and no folder, the interface, monitor, barrier and file steps drop
  // out. The bypass routes and DNS are still handled, as neither needs a filled slot.
  EXPECT_THAT(host.log->calls(), ElementsAre("bypass-routes", "restore-dns"));
  EXPECT_TRUE(logged("tunnel teardown finished"));
}

TEST_F(Teardown, CloseThatBlocksIsAwaitedAgainAndNeverCalledTwice) {
  limits({std::chrono::milliseconds(30), kGenerous.releaseTimeout});
  auto h = nativeHandle();
  // The one prepared result is what the close reports once its gate opens.
  auto router = component("application-router", {base::newError("router stuck")});
  router->hold = std::make_shared<gate>();
  h->router.appRouter = router;

  base::Error first = tearDown(h);
  EXPECT_TRUE(contains(first, "закрытие application-router не подтверждено за 30ms"))
      << first.message();
  EXPECT_TRUE(
      logged("tunnel component close timed out; component=application-router "
             "timeout=30ms; retaining in-flight close for retry"));
  EXPECT_TRUE(componentCloseInFlight(h.get(), "application-router"));
  // The other steps ran all the same.
  EXPECT_EQ(host.log->count("wireguard-device"), 1);
  EXPECT_EQ(host.log->count("restore-dns"), 1);

  base::Error second = tearDown(h);
  EXPECT_TRUE(contains(second, "закрытие application-router не подтверждено за 30ms"));

  // The close finishes; the next teardown takes its own result.
  router->hold->open();
  ASSERT_TRUE(router->hold->waitPassed(1));
  // The close has passed the gate, but its result may still be on the way, so the last wait gets
  // the long limit.
  limits(kGenerous);
  base::Error third = tearDown(h);
  EXPECT_TRUE(contains(third, "закрытие application-router: router stuck")) << third.message();
  EXPECT_FALSE(contains(third, "не подтверждено"));
  EXPECT_EQ(host.log->count("application-router"), 1) << "never a second close in flight";
  EXPECT_TRUE(
      logged("tunnel component close failed; component=application-router "
             "error=router stuck"));
}

TEST_F(Teardown, FailedClosesRunAgainConfirmedOnesNot) {
  auto h = nativeHandle();
  // The first close takes the busy error, the second the empty one, which is success.
  h->router.appRouter = component("application-router", {base::newError("busy"), base::Error()});
  h->bridge.relay = component("transport-bridge");
  base::Error first = tearDown(h);
  ASSERT_TRUE(first);
  EXPECT_TRUE(contains(first, "закрытие application-router: busy"));

  ASSERT_FALSE(tearDown(h));
  EXPECT_EQ(host.log->count("application-router"), 2);
  EXPECT_EQ(host.log->count("transport-bridge"), 1);
  EXPECT_EQ(host.log->count("wireguard-device"), 1);
  // The lease's slot is empty in this handle, so there is no close to log.
  EXPECT_EQ(host.log->count("scoped-transition-lease"), 0);
}

TEST_F(Teardown, ProxyStillClosingIsAwaitedOnceMoreAfterTheDevice) {
  limits({std::chrono::milliseconds(30), kGenerous.releaseTimeout});
  auto h = nativeHandle();
  auto proxy = component("application-proxy");
  proxy->hold = std::make_shared<gate>();
  h->router.appProxy = proxy;
  // The proxy's close ends only once the device is gone.
  auto dev = std::make_shared<fakeDevice>(host.log);
  // Closing the device opens the proxy's gate and waits until the proxy has passed it, so the
  // overdue proxy close can end before the recheck.
  dev->onClose = [hold = proxy->hold] {
    hold->open();
    hold->waitPassed(1);
  };
  h->native.dev = dev;
  // The proxy's first wait runs out; the device's and the recheck's must not.
  generousFromFirstLogLine();
  // The first timeout leaves no trace in the result, because the recheck confirms the same close.
  // The count of one below shows that it was not started again.
  ASSERT_FALSE(closeApplicationProxyAndDevice(h.get()));
  EXPECT_TRUE(
      logged("application proxy close not yet confirmed; rechecking after WireGuard "
             "device close"));
  EXPECT_TRUE(logged("application proxy close confirmed after WireGuard device close"));
  EXPECT_EQ(host.log->count("application-proxy"), 1);
}

TEST_F(Teardown, MonitorStopThatNeverReturnsKeepsEveryBarrier) {
  limits({std::chrono::milliseconds(30), kGenerous.releaseTimeout});
  auto h = nativeHandle();
  // A component that hangs does not hold up the other steps, but a monitor that hangs does:
  // nothing physical is restored until its stop has returned.
  monitor->hold = std::make_shared<gate>();

  base::Error err = tearDown(h);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::is(err, errTunnelCleanupIncomplete)) << err.message();
  EXPECT_TRUE(contains(err, "native leak monitor did not stop within 30ms"));
  EXPECT_TRUE(
      logged("native leak monitor stop timed out; timeout=30ms "
             "behavior=retain_physical_barriers"));
  for (const char* step :
       {"restore-ipv4", "restore-ipv6", "restore-dns", "DNS-barrier", "clear-leak-state"}) {
    EXPECT_EQ(host.log->count(step), 0) << step;
  }
  EXPECT_NE(h->dnsBarrier, nullptr);

  // Awaited again, not stopped twice; once it returns the restore follows.
  base::Error again = tearDown(h);
  EXPECT_TRUE(contains(again, "native leak monitor did not stop"));
  monitor->hold->open();
  ASSERT_TRUE(monitor->hold->waitPassed(1));
  ASSERT_FALSE(tearDown(h));
  EXPECT_EQ(host.log->count("monitor-stop"), 1);
  EXPECT_EQ(host.log->count("clear-leak-state"), 1);
}

TEST_F(Teardown, MonitorStopErrorStillHandsOverItsSnapshot) {
  auto h = nativeHandle();
  // Cleared so that the true value below can only come from the snapshot's IPv4Blocked.
  h->killSwitchOn = false;
  // A stop that fails but returns a snapshot is unlike one that does not return: the restore goes
  // on to its end, and the error is still reported.
  monitor->stopErr = base::newError("unregister failed");
  base::Error err = tearDown(h);
  ASSERT_TRUE(err);
  EXPECT_TRUE(contains(err, "unregister failed"));
  EXPECT_TRUE(h->killSwitchOn) << "taken from the snapshot";
  EXPECT_EQ(host.log->count("restore-ipv4"), 1);
  EXPECT_EQ(host.log->count("clear-leak-state"), 1);
}

TEST_F(Teardown, ResolverFlushOnlyAfterARestoredRouterTeardown) {
  struct row {
    const char* name;
    bool router;
    bool dnsFails;
    int flushes;
  };
  for (const row& r : {row{"router restored", true, false, 1}, row{"no router", false, false, 0},
                       row{"router, restore failed", true, true, 0}}) {
    SCOPED_TRACE(r.name);
    host.log = std::make_shared<callLog>();
    host.dnsErr = r.dnsFails ? base::newError("dns stays") : base::Error();
    // The installed operations date from before the log and the DNS answer changed, so they are
    // installed again. The handle is made after that too, as its fakes write to the log that is
    // current when they are created.
    reinstallOps();
    auto h = nativeHandle();
    if (r.router) h->router.appRouter = component("application-router");
    (void)tearDown(h);
    EXPECT_EQ(host.log->count("flush split-dns-policy-removed"), r.flushes);
  }
}

TEST(TunnelComponentClose, BoundedCloseWithoutMemory) {
  scopedTunnelTeardownLimits limits({std::chrono::milliseconds(30), std::chrono::seconds(1)});
  EXPECT_FALSE(closeTunnelComponent("x", nullptr));
  EXPECT_FALSE(closeTunnelComponent("x", [] { return base::Error(); }));
  base::Error failed = closeTunnelComponent("x", [] { return base::newError("boom"); });
  EXPECT_EQ(failed.message(), "закрытие x: boom");

  auto hold = std::make_shared<gate>();
  // There is no handle to keep this close for a later wait, so the timeout is reported and the
  // close runs on alone.
  base::Error late = closeTunnelComponent("slow", [hold] {
    hold->pass();
    return base::Error();
  });
  EXPECT_EQ(late.message(), "закрытие slow не подтверждено за 30ms");
  hold->open();
  ASSERT_TRUE(hold->waitPassed(1));
}

// A close three times as long as the limit, reporting a step every tenth of
// it, is confirmed, remembered or not: only a silent stretch of the limit
// fails a close, as a machine that runs the close slowly must not.
TEST(TunnelComponentClose, SlowCloseThatReportsItsStepsIsConfirmed) {
  using namespace std::chrono_literals;
  // 30 steps of 20 ms make 600 ms against a limit of 200 ms. Each report starts the wait anew, so
  // the longest silence is about 20 ms and the limit is not reached.
  scopedTunnelTeardownLimits limits({200ms, 1s});
  auto slow = [] {
    for (int i = 0; i < 30; ++i) {
      std::this_thread::sleep_for(20ms);
      noteCloseProgress();
    }
    return base::Error();
  };
  EXPECT_FALSE(closeTunnelComponent("slow", slow));
  tunnelHandle h;
  EXPECT_FALSE(closeComponent(&h, "slow", slow));
  EXPECT_FALSE(componentCloseInFlight(&h, "slow"));
}

TEST(TunnelComponentClose, AbandonedCloseOutlivesTheHandle) {
  scopedTunnelTeardownLimits limits({std::chrono::milliseconds(30), std::chrono::seconds(1)});
  auto hold = std::make_shared<gate>();
  // A weak pointer shows that the close in flight does not own the handle: if its thread held a
  // reference, the handle would not have expired after the block.
  std::weak_ptr<tunnelHandle> gone;
  {
    auto h = std::make_shared<tunnelHandle>();
    gone = h;
    base::Error err = closeComponent(h.get(), "late", [hold] {
      hold->pass();
      return base::newError("late failure");
    });
    // This is the timeout; the close is still at the gate and its own failure has not been
    // returned.
    EXPECT_TRUE(err);
  }
  EXPECT_TRUE(gone.expired());
  // Delivers into the state it shares, not into the freed handle.
  hold->open();
  ASSERT_TRUE(hold->waitPassed(1));
}

// What a teardown leaves open goes when the last holder lets the handle go:
// the device last, after the relay, the guard's lease, the proxy and the
// router that feed it, and after the DNS barrier.
TEST(HandleParts, TheDeviceGoesLastWhenTheHandleIsDropped) {
  auto dropped = std::make_shared<std::vector<std::string>>();
  // Logs its destruction and not its close, since dropping the handle is what is under test. One
  // type fits the six slots other than the device and the direct tunnel.
  struct part : datagramRelay {
    part(std::shared_ptr<std::vector<std::string>> log, std::string name)
        : log(std::move(log)), name(std::move(name)) {}
    ~part() override { log->push_back(name); }
    base::Error Close() override { return {}; }
    relayCounts carried() const override { return {}; }
    std::shared_ptr<std::vector<std::string>> log;
    std::string name;
  };
  struct device : ipcTunnelDevice {
    explicit device(std::shared_ptr<std::vector<std::string>> log) : log(std::move(log)) {}
    ~device() override { log->push_back("device"); }
    void Close() override {}
    base::Result<std::string> IpcGet() override { return std::string(); }
    std::shared_ptr<std::vector<std::string>> log;
  };
  struct transport : directTunnel {
    explicit transport(std::shared_ptr<std::vector<std::string>> log) : log(std::move(log)) {}
    ~transport() override { log->push_back("direct"); }
    base::Error Close() override { return {}; }
    base::Error Start() override { return {}; }
    directTunnelStats Stats() override { return {}; }
    std::shared_ptr<std::vector<std::string>> log;
  };
  auto h = std::make_shared<tunnelHandle>();
  h->native.dev = std::make_shared<device>(dropped);
  h->native.tunDevice = std::make_shared<part>(dropped, "adapter");
  h->direct.tunnel = std::make_shared<transport>(dropped);
  h->router.appRouter = std::make_shared<part>(dropped, "router");
  h->router.appProxy = std::make_shared<part>(dropped, "proxy");
  h->router.transitionLease = std::make_shared<part>(dropped, "lease");
  h->bridge.relay = std::make_shared<part>(dropped, "relay");
  h->dnsBarrier = std::make_shared<part>(dropped, "DNS-barrier");
  // The handle holds the only references to the parts, so they are destroyed here. C++ destroys
  // members in reverse order of declaration, so moving a field of tunnelHandle or of its nested
  // groups can change this list and let the device go before a part that uses it.
  h.reset();
  EXPECT_THAT(*dropped, ElementsAre("DNS-barrier", "relay", "lease", "proxy", "router", "direct",
                                    "adapter", "device"));
}

}  // namespace
}  // namespace tuntest
