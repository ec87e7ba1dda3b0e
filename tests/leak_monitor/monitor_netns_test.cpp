// The monitor with its default operations over a Wintun adapter of the
// simulated host: a physical IPv4 default route that another program adds
// back is named in the leak-state file before it is deleted, and deleted; an
// IPv6 default route added back is deleted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/channel.h"
#include "client/wintun/embedded_wintun.h"
#include "client/wintun/wintun.h"
#include "tests/netconfig/netns_env.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_restore_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_default_capture_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_mutation_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_file_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_json.h"
#include "vpn/client/cmd/tessaline/leak/native_leak_monitor_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/default_routes_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/tunnel_interface_windows.h"

namespace {

using namespace std::chrono_literals;
using namespace tessaline;
using ::testing::HasSubstr;
using ::testing::Not;

// Dereferences the parse result without a check, so it takes only literals known to be valid
// prefixes.
base::ipPrefix pfx(const char* t) {
  return *base::ipPrefix::parse(t);
}

class MonitorOnHost : public nctest::netnsTest {
 protected:
  std::string runFolder() { return (dir_ / "run").string(); }
  // Decodes whatever is on disk at the moment of the call. A missing file and one that does not
  // decode both give nullopt, so a caller cannot tell the two apart.
  std::optional<leakState> fileNow() {
    std::ifstream in(dir_ / "run" / "leakstate.json", std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    auto st = decodeLeakState(s.str());
    return st ? std::optional<leakState>(*st) : std::nullopt;
  }
  // Polls the interface row every 20 ms for at most 10 s. A row that cannot be read counts as not
  // up yet, so only the deadline ends the wait with false.
  bool awaitUp(uint64_t luid) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto row = ipHelper()->ifRow(luid);
      if (row && row->OperStatus == win::IfOperStatusUp) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Asks the namespace's kernel through the ip tool, not through the IP Helper layer the helpers
  // use, so the route checks do not rest on that layer's view. A failed command returns "", which
  // would satisfy a Not(HasSubstr) check, hence the EXPECT_TRUE.
  std::string kernelDefaults(const char* family) {
    auto out = tessaline::testbed::runCommand(
        {"ip", "-n", topo_->clientNamespace(), family, "route", "show", "default"});
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : "";
  }
};

TEST_F(MonitorOnHost, ReAddedDefaultRoutesAreRecordedThenDeleted) {
  std::filesystem::create_directories(dir_ / "run");
  ASSERT_FALSE(wintun::configureEmbeddedWintun());
  auto adapter = wintun::CreateAdapter("TessalineTunnel", "Tessaline", std::nullopt);
  ASSERT_TRUE(adapter) << adapter.error().message();
  auto session = (*adapter)->StartSession(0x400000);
  ASSERT_TRUE(session) << session.error().message();
  const uint64_t tun = (*adapter)->LUID();
  // The TUN gets its carrier once the session is attached, a moment later.
  ASSERT_TRUE(awaitUp(tun));

  // The bring-up's barriers, then the tunnel's own configuration.
  auto v4 = getPhysicalDefaultRoutesV4Except(tun);
  // Both captures are taken before any barrier is applied. This list later becomes the monitor's
  // original route and its owned set, so it has to show the host as it was before the tunnel.
  ASSERT_TRUE(v4) << v4.error().message();
  ASSERT_EQ(v4->size(), 1u);
  auto v6 = getDefaultRoutesV6Except(tun);
  ASSERT_TRUE(v6) << v6.error().message();
  ASSERT_FALSE(applyIPv4DefaultRouteSnapshotExcept(*v4, tun));
  // The value returned here, not the captured plan, goes into c.ipv6, so the monitor starts from
  // what the barrier reports it applied.
  auto blocked6 = applyIPv6BarrierPlan(*v6);
  ASSERT_TRUE(blocked6) << blocked6.error().message();
  base::Error configured =
      configureInterface(tun, pfx("10.64.0.2/32"), {}, 1420, {pfx("0.0.0.0/0")});
  ASSERT_FALSE(configured) << configured.message();

  // The default operations, with the deletes watched.
  struct deletion {
    // Pairs the routes handed to one delete with the leak state read just before it, so the order
    // of write and delete can be checked later.
    std::vector<defaultRoute> routes;
    std::optional<leakState> fileAtDelete;
  };
  base::Channel<deletion> deleted4(8);
  base::Channel<size_t> deleted6(8);
  auto ops = defaultNativeLeakMonitorOps(tun);
  // The default operation is copied out, and captured by copy, before ops.applyIPv4 is replaced.
  // Calling through ops inside the wrapper would make it call itself.
  auto apply4 = ops.applyIPv4;
  ops.applyIPv4 = [&, apply4](const std::vector<defaultRoute>& routes) {
    // The file has to be read before apply4 runs. A read after the delete would also find a record
    // written too late.
    deletion d{routes, fileNow()};
    auto deleted = apply4(routes);
    // Only a successful delete is reported, so a failed attempt cannot satisfy the wait in the
    // test body.
    if (deleted.ok()) deleted4.trySend(d);
    return deleted;
  };
  auto apply6 = ops.applyIPv6Durably;
  ops.applyIPv6Durably = [&, apply6](const std::vector<defaultRouteV6>& routes,
                                     const teredoDurabilityFactory& f) {
    auto r = apply6(routes, f);
    if (r.ok()) deleted6.trySend(routes.size());
    return r;
  };
  nativeLeakMonitor::config c;
  c.dir = runFolder();
  c.origV4 = v4->front();
  c.blockV4 = true;
  c.excludedLUID = tun;
  c.protectIPv6 = true;
  c.ipv6 = *blocked6;
  auto m = newNativeLeakMonitorWithOps(c, ops);
  m->setOwnedIPv4(*v4);
  m->setPolicy({tun, pfx("10.64.0.2/32"), {pfx("0.0.0.0/0")}});
  // Only notifications start runs here.
  m->setPoller(2s, [](std::chrono::nanoseconds, const base::ContextPtr& stop) {
    // Blocks until the monitor stops and then reports no tick. The 2s interval is ignored, so a
    // delete seen below cannot come from polling.
    stop->wait();
    return false;
  });
  ASSERT_FALSE(startNativeLeakMonitor(m)) << logText();
  // Read before the route is added back, so this state comes from the monitor's start and not from
  // a reaction to a leak.
  auto initial = fileNow();
  ASSERT_TRUE(initial) << "the monitor's ownership is on disk";
  EXPECT_TRUE(initial->ipv4Blocked);

  const auto& phys = physical();
  ASSERT_TRUE(ipClient(
      {"route", "add", "default", "via", phys.gateway4, "dev", phys.kernelName, "metric", "1"}));
  auto d = deleted4.recvFor(20s);
  ASSERT_TRUE(d) << logText();
  ASSERT_EQ(d->routes.size(), 1u);
  ASSERT_TRUE(d->fileAtDelete);
  // The user's route keeps its metric from before the tunnel.
  EXPECT_THAT(leakStateIPv4Gateways(*d->fileAtDelete),
              ::testing::Contains(::testing::Truly([&](const defaultRoute& r) {
                // Compares by identity, not by full equality: the re-added route has metric 1,
                // while the recorded one may carry its earlier metric.
                return sameDefaultRouteIdentity(r, d->routes[0]);
              })))
      << "the route was on disk before its delete";
  EXPECT_THAT(kernelDefaults("-4"), Not(HasSubstr(phys.kernelName)));

  ASSERT_FALSE(phys.gateway6.empty()) << "the topology gives eth0 an IPv6 router";
  {
    ASSERT_TRUE(ipClient({"-6", "route", "add", "default", "via", phys.gateway6, "dev",
                          phys.kernelName, "metric", "1"}));
    auto n6 = deleted6.recvFor(20s);
    ASSERT_TRUE(n6) << logText();
    EXPECT_EQ(*n6, 1u);
  }

  // The monitor has to stop before the restores below, since it deletes physical defaults that
  // come back while it runs. Its result also carries the snapshot those restores use.
  auto stopped = m->Stop();
  ASSERT_FALSE(stopped.err) << stopped.err.message();
  EXPECT_THAT(kernelDefaults("-4"), Not(HasSubstr(phys.kernelName)));
  EXPECT_THAT(kernelDefaults("-6"), Not(HasSubstr(phys.kernelName)));
  // Which notification carried the route depends on how the host coalesced them.
  auto expanded4 = [&] {
    // Both fragments must stand on the same log line. The spaces around ipv4_routes=1 keep a count
    // such as 10 from matching.
    std::istringstream lines(logText());
    for (std::string line; std::getline(lines, line);)
      if (line.find("native leak monitor barrier expanded; reason=") != std::string::npos &&
          line.find(" ipv4_routes=1 ") != std::string::npos)
        return true;
    return false;
  };
  EXPECT_TRUE(expanded4()) << logText();

  // The teardown's restores, from what Stop handed back.
  ASSERT_FALSE(deconfigureInterfaceChecked(tun));
  // The defaults come back only after the tunnel's configuration is gone, and the state file is
  // cleared last, so the record outlives the restores it describes.
  EXPECT_FALSE(restoreScopedIPv6Defaults(stopped.snapshot.GatewaysV6));
  EXPECT_FALSE(restorePhysicalDefaultRoutesV4(stopped.snapshot.GatewaysV4));
  EXPECT_FALSE(clearLeakStateChecked(runFolder()));
  EXPECT_THAT(kernelDefaults("-4"), HasSubstr(phys.kernelName));
  session->End();
  EXPECT_FALSE((*adapter)->Close());
}

}  // namespace
