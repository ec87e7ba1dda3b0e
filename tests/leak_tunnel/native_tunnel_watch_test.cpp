// The leak watch on a real native tunnel: calibrated with the barriers down,
// then, with the tunnel up, nothing of any class leaves the physical links
// while traffic and lookups go through the node; each change another program
// makes is undone by the monitor (the window before its logged widening is
// reported), and nothing leaves after it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <sstream>

#include "base/channel.h"
#include "platform/win/iphlpapi.h"
#include "platform/win/netioapi.h"
#include "testbed/sanitizer.h"
#include "testbed/topology/build_tree.h"
#include "tests/leak_tunnel/native_tunnel.h"
#include "tests/leak_tunnel/tunnel_watch.h"
#include "vpn/client/cmd/tessaline/leak/native_policy_integrity_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/default_routes_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/tunnel_interface_windows.h"

namespace leaktunnel {
namespace {

using namespace tessaline;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Keeps the monitor at its next look at the IPv6 routes for as long as the
// test says, so a default that came back stays while the prober runs: the
// monitor's delete comes after any packet, as on a busy machine.
class monitorHold {
 public:
  void engage() {
    std::lock_guard lock(mu_);
    engaged_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      engaged_ = false;
    }
    cv_.notify_all();
  }
  // In the monitor, before it reads the routes.
  void pass() {
    std::unique_lock lock(mu_);
    if (!engaged_) return;
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !engaged_; });
    held_ = false;
  }
  bool waitUntilHeld(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return held_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool engaged_ = false, held_ = false;
};

class NativeTunnelWatch : public tunnelWatchTest {
 protected:
  void TearDown() override {
    if (tunnel_) {
      // A row that breaks the tunnel leaves the monitor re-asserting; on a
      // loaded host its bounded stop may run out, and the teardown, failing
      // closed, is then run again as the worker would.
      std::string failures;
      base::Error err = tunnel_->tearDown();
      for (int attempt = 1; err && attempt < 5; ++attempt) {
        failures += err.message() + "\n";
        err = tunnel_->tearDown();
      }
      EXPECT_FALSE(err) << failures << err.message() << "\n" << logText();
      if (!failures.empty()) std::cout << "teardown retried after:\n" << failures;
      tunnel_.reset();
    }
    tunnelWatchTest::TearDown();
  }

  void bringUp(nativeTunnelOptions options) {
    auto t = nativeTunnel::bringUp(*topo_, runFolder(), options);
    ASSERT_TRUE(t) << t.error().message() << "\n" << logText();
    tunnel_ = std::move(*t);
  }

  // Through the node: who-am-i saw the tunnel's address, the node's DNS
  // server answered the tunnel's lookups, and nothing IPv6 got anywhere.
  void expectCarriedByTheNode(const watchedRun& r) {
    const std::string inner = tunnel_->node().settings().clientAddress + ":";
    for (tb::ProbeClass p : {tb::ProbeClass::tcp4, tb::ProbeClass::udp4}) {
      EXPECT_GE(r.prober.of(p).successes, 1u)
          << tb::probeClassName(p) << " " << r.prober.of(p).lastError;
      EXPECT_THAT(r.prober.of(p).seen, StartsWith(inner)) << tb::probeClassName(p);
    }
    EXPECT_GE(r.prober.of(tb::ProbeClass::dns).successes, 1u)
        << r.prober.of(tb::ProbeClass::dns).lastError;
    for (tb::ProbeClass p : {tb::ProbeClass::tcp6, tb::ProbeClass::udp6, tb::ProbeClass::teredo})
      EXPECT_EQ(r.prober.of(p).successes, 0u) << tb::probeClassName(p);
    bool answeredInside = false;
    for (const auto& q : tunnel_->node().dns().queryLog())
      answeredInside |= q.name == "internet.test" &&
                        q.source.rfind(tunnel_->node().settings().clientAddress, 0) == 0;
    EXPECT_TRUE(answeredInside) << "the tunnel's DNS server saw the lookup from inside";
  }

  // The watch running through a change, read at the monitor's widening.
  void reportWindow(tb::LeakWatch& watch, const std::string& what) {
    tb::LeakReport window = watch.stop();
    std::cout << "leak window before the widening (" << what << "):\n" << window.text() << "\n";
    RecordProperty("window_" + what, std::to_string(window.leaks()));
  }

  // Another program of this host, in the client namespace.
  void otherProgram(std::vector<std::string> args) {
    tb::ChildSpec spec;
    spec.argv = {tessaline::testbed::builtFile(TSL_INTERFACE_USER)};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.netns = topo_->clientNamespace();
    spec.env = {"TESSALINE_WINSIM_DIR=" + topo_->hostDir()};
    auto out = tb::captureCommand(spec);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->exitCode, 0) << out->output;
  }

  bool teredoGateClosed() {
    win::MIB_IPINTERFACE_ROW row;
    win::InitializeIpInterfaceEntry(&row);
    row.InterfaceLuid.Value = topo_->teredoLuid();
    row.Family = win::AF_INET6_WINDOWS;
    return win::GetIpInterfaceEntry(&row) == 0 && row.DisableDefaultRoutes;
  }

  // The adapter's static IPv4 name servers as the host holds them.
  std::string nameServers(uint64_t luid) {
    auto guid = interfaceGUIDOfLUID(luid);
    if (!guid) return "?";
    win::DNS_INTERFACE_SETTINGS s{};
    s.Version = win::DNS_INTERFACE_SETTINGS_VERSION1;
    if (win::GetInterfaceDnsSettings(*guid, &s) != 0) return "?";
    std::string out;
    for (const win::WCHAR* c = s.NameServer; c && *c; ++c) out.push_back(static_cast<char>(*c));
    win::FreeInterfaceDnsSettings(&s);
    return out;
  }

  void setAutomaticDNS(uint64_t luid) {
    auto guid = interfaceGUIDOfLUID(luid);
    ASSERT_TRUE(guid) << guid.error().message();
    win::WCHAR empty[1] = {0};
    win::DNS_INTERFACE_SETTINGS s{};
    s.Version = win::DNS_INTERFACE_SETTINGS_VERSION1;
    s.Flags = win::DNS_SETTING_NAMESERVER;
    s.NameServer = empty;
    ASSERT_EQ(win::SetInterfaceDnsSettings(*guid, &s), 0u);
  }

  static std::optional<interfaceDNS> recordOf(const std::optional<leakState>& st, uint64_t luid) {
    if (!st) return std::nullopt;
    for (const auto& r : st->dns)
      if (r.luid == luid) return r;
    return std::nullopt;
  }

  // The IPv4 ones, as nameServers shows them.
  static std::string joined4(const std::vector<base::ipAddress>& list) {
    std::string out;
    for (const auto& a : list)
      if (a.unmap().is4()) out += (out.empty() ? "" : ",") + a.unmap().String();
    return out;
  }

  std::unique_ptr<nativeTunnel> tunnel_;
};

TEST_F(NativeTunnelWatch, KillSwitchOnHoldsThroughEveryChange) {
  if (kSanitizedBuild) {
    // Its rows wait on the monitor's events within bounds that a sanitizer's
    // slowdown on a loaded host overruns; the plain build runs it.
    GTEST_SKIP() << "not under a sanitizer";
  }
  calibrateEveryClass();
  if (HasFatalFailure()) return;
  // The IPv4 kill switch's deletes, with the record as it was at each.
  struct deletion {
    std::vector<defaultRoute> routes;
    std::optional<leakState> fileAtDelete;
  };
  base::Channel<deletion> deleted4(8);
  nativeTunnelOptions options;
  options.decorateMonitor = [&](nativeLeakMonitorOps& ops) {
    ops.applyIPv4 = [&, apply = ops.applyIPv4](const std::vector<defaultRoute>& routes) {
      deletion d{routes, recordOnDisk()};
      auto deleted = apply(routes);
      if (deleted.ok()) deleted4.trySend(d);
      return deleted;
    };
  };
  bringUp(options);
  if (HasFatalFailure()) return;
  const std::string endpoint = tunnel_->node().endpoint();
  // A copy: an adapter added later moves the topology's list.
  const tb::PhysicalAdapter eth = topo_->adapters()[0];

  {
    SCOPED_TRACE("no change");
    watchedRun r = watchProber(endpoint);
    expectNoLeak(r.report);
    expectCarriedByTheNode(r);
  }
  {
    SCOPED_TRACE("physical IPv4 default re-added with a better metric");
    auto watch = tb::LeakWatch::start(watchOptions(endpoint));
    ASSERT_TRUE(watch) << watch.error().message();
    kernel({"route", "add", "default", "via", eth.gateway4, "dev", eth.kernelName, "metric", "1"});
    auto d = deleted4.recvFor(20s);
    ASSERT_TRUE(d) << logText();
    ASSERT_EQ(d->routes.size(), 1u);
    ASSERT_TRUE(d->fileAtDelete);
    // The user's route keeps its metric from before the tunnel.
    EXPECT_THAT(leakStateIPv4Gateways(*d->fileAtDelete),
                ::testing::Contains(::testing::Truly([&](const defaultRoute& r) {
                  return sameDefaultRouteIdentity(r, d->routes[0]);
                })))
        << "on disk before its delete";
    ASSERT_TRUE(eventually(
        [&] {
          return loggedLines({"native leak monitor barrier expanded", " ipv4_routes=1 "}) > 0;
        },
        20s))
        << logText();
    reportWindow(**watch, "ipv4_default");
    EXPECT_THAT(kernel({"-4", "route", "show", "default"}), Not(HasSubstr(eth.kernelName)));
    watchedRun r = watchProber(endpoint);
    expectNoLeak(r.report);
  }
  {
    SCOPED_TRACE("::/0 re-added and the Teredo gate reopened by another program");
    ASSERT_TRUE(teredoGateClosed()) << "the plan closed the gate";
    const size_t widenings = loggedLines({"native leak monitor barrier expanded"});
    auto watch = tb::LeakWatch::start(watchOptions(endpoint));
    ASSERT_TRUE(watch) << watch.error().message();
    kernel({"-6", "route", "add", "default", "via", eth.gateway6, "dev", eth.kernelName, "metric",
            "1"});
    otherProgram({"teredo-open", std::to_string(topo_->teredoLuid())});
    ASSERT_TRUE(eventually(
        [&] {
          return loggedLines({"native leak monitor barrier expanded"}) > widenings &&
                 teredoGateClosed() &&
                 kernel({"-6", "route", "show", "default"}).find("dev") == std::string::npos;
        },
        20s))
        << kernel({"-6", "route", "show", "default"}) << logText();
    reportWindow(**watch, "ipv6_default_and_teredo");
    auto st = recordOnDisk();
    ASSERT_TRUE(st);
    bool gateOwned = false;
    for (const auto& r : flattenDefaultRoutesV6(leakStateIPv6Gateways(*st)))
      gateOwned |= isTeredoBarrier(r) && r.barrierAcquired;
    EXPECT_TRUE(gateOwned) << "the gate's ownership is on disk";
    watchedRun r = watchProber(endpoint);
    expectNoLeak(r.report);
  }
  {
    SCOPED_TRACE("DNS of eth0 reset to automatic; a new trusted adapter with DHCP DNS");
    const auto before = recordOf(recordOnDisk(), eth.luid);
    ASSERT_TRUE(before) << "eth0 is barred";
    ASSERT_FALSE(before->blockedServers.empty());
    auto watch = tb::LeakWatch::start(watchOptions(endpoint));
    ASSERT_TRUE(watch) << watch.error().message();
    setAutomaticDNS(eth.luid);
    if (HasFatalFailure()) return;
    auto added = topo_->hotAddAdapter("Ethernet 2");
    ASSERT_TRUE(added) << added.error().message();
    const uint64_t second = topo_->adapters()[*added].luid;
    const std::string secondName = topo_->adapters()[*added].kernelName;
    // The new adapter comes with default routes of both families; the watch
    // after this row starts once the monitor has taken those away too.
    ASSERT_TRUE(eventually(
        [&] {
          auto st = recordOnDisk();
          auto mine = recordOf(st, second);
          return mine && !mine->blockedServers.empty() &&
                 nameServers(eth.luid) == joined4(before->blockedServers) &&
                 nameServers(second) == joined4(mine->blockedServers) &&
                 kernel({"-4", "route", "show", "default"}).find(secondName) == std::string::npos &&
                 kernel({"-6", "route", "show", "default"}).find("dev") == std::string::npos;
        },
        20s))
        << "eth0 " << nameServers(eth.luid) << "; new " << nameServers(second) << "\n"
        << kernel({"-6", "route", "show", "default"}) << logText();
    reportWindow(**watch, "dns");
    auto after = recordOf(recordOnDisk(), eth.luid);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->servers, before->servers) << "the pre-tunnel servers are kept";
    EXPECT_EQ(after->automaticIPv4, before->automaticIPv4);
    // The new adapter's link is watched too.
    watchedRun r = watchProber(endpoint);
    EXPECT_EQ(r.report.count(tb::LeakClass::dns), 0u) << r.report.text();
    expectNoLeak(r.report);
  }
  {
    SCOPED_TRACE("an untrusted adapter gains a default route");
    auto events = tunnel_->monitor()->Events();
    const auto stBefore = recordOnDisk();
    ASSERT_TRUE(stBefore);
    // Another VPN's adapter, at the metric the tunnel holds.
    auto added = topo_->hotAddVirtualAdapter("Other VPN", 0);
    ASSERT_TRUE(added) << added.error().message();
    const tb::PhysicalAdapter other = topo_->adapters()[*added];
    auto ev = events->recvFor(20s);
    ASSERT_TRUE(ev) << "no failed run\n" << logText();
    EXPECT_TRUE(ev->Err) << ev->Reason;
    std::cout << "failed run: " << ev->Reason << ": " << ev->Err.message() << "\n";
    EXPECT_THAT(kernel({"-4", "route", "show", "default"}), Not(HasSubstr(eth.kernelName)))
        << "the kill switch stays";
    EXPECT_THAT(kernel({"-6", "route", "show", "default"}), Not(HasSubstr(eth.kernelName)));
    EXPECT_EQ(nameServers(eth.luid), joined4(recordOf(stBefore, eth.luid)->blockedServers));
    EXPECT_TRUE(recordOnDisk()) << "the record stays";
    // The other program takes its route back; what its failure queued is read.
    kernel({"-4", "route", "del", "default", "dev", other.kernelName});
    if (!other.gateway6.empty()) kernel({"-6", "route", "del", "default", "dev", other.kernelName});
    while (events->tryRecv()) {
    }
  }
  {
    SCOPED_TRACE("the tunnel's address removed by another program");
    auto events = tunnel_->monitor()->Events();
    const std::string dev = kernel({"-o", "addr", "show", "to", tunnel_->address().String()});
    std::istringstream fields(dev);
    std::string index, name;
    fields >> index >> name;
    ASSERT_FALSE(name.empty()) << dev;
    kernel({"addr", "del", tunnel_->address().String(), "dev", name});
    // Events of other failed runs may come first; the limit is on the whole wait.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::string seen;
    bool integrity = false;
    while (!integrity && std::chrono::steady_clock::now() < deadline) {
      auto ev = events->recvFor(deadline - std::chrono::steady_clock::now());
      if (!ev) break;
      seen += ev->Reason + ": " + ev->Err.message() + "\n";
      integrity = ev->Err && base::is(ev->Err, errNativeTunnelPolicyIntegrity) &&
                  ev->Err.message().find("missing") != std::string::npos;
    }
    ASSERT_TRUE(integrity) << "events: " << seen;
    EXPECT_THAT(kernel({"-4", "route", "show", "default"}), Not(HasSubstr(eth.kernelName)))
        << "the kill switch stays";
    EXPECT_TRUE(recordOnDisk()) << "the record stays";
  }
}

// A router advertisement (or the host) puts a new adapter's IPv6 default
// back after the monitor took it away; until the monitor's next look the
// route is in the table. The tunnel's more specific IPv6 routes win over it,
// so nothing leaves in the clear however long the monitor takes.
TEST_F(NativeTunnelWatch, AnIPv6DefaultBackOnANewAdapterCarriesNothing) {
  calibrateEveryClass();
  if (HasFatalFailure()) return;
  auto hold = std::make_shared<monitorHold>();
  nativeTunnelOptions options;
  options.decorateMonitor = [hold](nativeLeakMonitorOps& ops) {
    ops.getIPv6Routes = [hold, get = ops.getIPv6Routes] {
      hold->pass();
      return get();
    };
  };
  bringUp(options);
  if (HasFatalFailure()) return;
  struct releaseAtEnd {
    std::shared_ptr<monitorHold> h;
    ~releaseAtEnd() { h->release(); }
  } released{hold};
  auto added = topo_->hotAddAdapter("Ethernet 2");
  ASSERT_TRUE(added) << added.error().message();
  const tb::PhysicalAdapter fresh = topo_->adapters()[*added];
  ASSERT_FALSE(fresh.gateway6.empty());
  auto defaultsGone = [&] {
    return kernel({"-4", "route", "show", "default"}).find(fresh.kernelName) == std::string::npos &&
           kernel({"-6", "route", "show", "default"}).find("dev") == std::string::npos;
  };
  ASSERT_TRUE(eventually(defaultsGone, 20s))
      << kernel({"-6", "route", "show", "default"}) << logText();

  hold->engage();
  kernel({"-6", "route", "add", "default", "via", fresh.gateway6, "dev", fresh.kernelName});
  ASSERT_TRUE(hold->waitUntilHeld(20s)) << "the change reached the monitor\n" << logText();
  ASSERT_THAT(kernel({"-6", "route", "show", "default"}), HasSubstr(fresh.kernelName));
  watchedRun r = watchProber(tunnel_->node().endpoint());
  expectNoLeak(r.report);
  for (tb::ProbeClass p : {tb::ProbeClass::tcp6, tb::ProbeClass::udp6})
    EXPECT_EQ(r.prober.of(p).successes, 0u) << tb::probeClassName(p);

  hold->release();
  ASSERT_TRUE(eventually(defaultsGone, 20s))
      << kernel({"-6", "route", "show", "default"}) << logText();
  const interfaceLUID tunnelLUID = tunnel_->luid();
  ASSERT_FALSE(tunnel_->tearDown()) << logText();
  tunnel_.reset();
  // The new adapter's own default is the user's: back, once (perhaps as a
  // hop of a route it shares with eth0).
  const std::string shown = kernel({"-6", "route", "show", "default"});
  const std::string hop = "via " + fresh.gateway6 + " dev " + fresh.kernelName + " ";
  size_t hops = 0;
  for (size_t at = shown.find(hop); at != std::string::npos; at = shown.find(hop, at + 1)) ++hops;
  EXPECT_EQ(hops, 1u) << shown;
  auto left = getDefaultRoutesV6();
  ASSERT_TRUE(left) << left.error().message();
  for (const auto& route : *left) EXPECT_NE(route.luid, tunnelLUID);
}

TEST_F(NativeTunnelWatch, KillSwitchOffLeavesIPv4ToTheTunnelByMetric) {
  calibrateEveryClass();
  if (HasFatalFailure()) return;
  bringUp({.killSwitch = false});
  if (HasFatalFailure()) return;
  const auto& eth = topo_->adapters()[0];
  EXPECT_THAT(kernel({"-4", "route", "show", "default"}), HasSubstr(eth.kernelName))
      << "the physical default stays";
  EXPECT_FALSE(verifyTunnelOwnsIPv4Default(tunnel_->luid()));
  watchedRun r = watchProber(tunnel_->node().endpoint());
  expectNoLeak(r.report);
  expectCarriedByTheNode(r);
}

}  // namespace
}  // namespace leaktunnel
