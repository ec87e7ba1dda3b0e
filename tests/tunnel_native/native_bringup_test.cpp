// The native AmneziaWG tunnel on the simulated host against the testbed
// node: up with traffic through and counters back, torn down to the host it
// found; failures after the device and after the barriers undo in order and
// leave the host as it was.
#include <algorithm>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "base/format.h"
#include "client/wintun/embedded_wintun.h"
#include "testbed/snapshot/snapshot.h"
#include "tests/netconfig/netns_env.h"
#include "tests/tunnel_native/awg_node.h"
#include "tests/tunnel_native/host_lines.h"
#include "tests/tunnel_native/whoami_check.h"
#include "vpn/client/cmd/tessaline/netconfig/bypass_routes_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/bringup_dispatch_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_health_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_teardown_windows.h"

namespace {

using namespace std::chrono_literals;
using namespace tessaline;
using tessaline::testbed::Topology;
namespace snap = tessaline::testbed::snapshot;

// What the undo steps did, in order; closes run on threads of their own.
struct callRecord {
  // Guards calls, as a close on another thread can add an entry while the test reads.
  std::mutex mu;
  std::vector<std::string> calls;
  void add(const std::string& c) {
    std::lock_guard lock(mu);
    calls.push_back(c);
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return calls;
  }
};

// Passes every call through to the real TUN and notes only close, so the data path behaves as it
// would without the wrapper.
class recordingTun final : public wintunDevice {
 public:
  recordingTun(std::shared_ptr<wintunDevice> t, callRecord* r) : tun_(std::move(t)), rec_(r) {}
  base::Result<size_t> read(wg::PacketBuf* b, size_t n, size_t o) override {
    return tun_->read(b, n, o);
  }
  base::Error write(const wg::PacketBuf* b, size_t n, size_t o) override {
    return tun_->write(b, n, o);
  }
  int mtu() const override { return tun_->mtu(); }
  size_t batchSize() const override { return tun_->batchSize(); }
  interfaceLUID luid() const override { return tun_->luid(); }
  base::Error close() override {
    rec_->add("tun.close");
    return tun_->close();
  }

 private:
  std::shared_ptr<wintunDevice> tun_;
  // Not owned; the fixture's record has to outlive the device.
  callRecord* rec_;
};

class recordingDevice final : public awgDevice {
 public:
  recordingDevice(std::shared_ptr<awgDevice> d, callRecord* r, bool failUp)
      : dev_(std::move(d)), rec_(r), failUp_(failUp) {}
  void Close() override {
    // Noted before forwarding, so a TUN close that the device triggers from inside its own Close
    // is listed after it.
    rec_->add("device.close");
    dev_->Close();
  }
  base::Result<std::string> IpcGet() override { return dev_->IpcGet(); }
  base::Error IpcSet(std::string_view text) override { return dev_->IpcSet(text); }
  base::Error Up() override {
    // The real device is never brought up in this case, but it exists and still has to be closed
    // by the undo.
    if (failUp_) return base::newError("injected up failure");
    return dev_->Up();
  }

 private:
  std::shared_ptr<awgDevice> dev_;
  callRecord* rec_;
  bool failUp_;
};

class NativeTunnel : public nctest::netnsTest {
 protected:
  void SetUp() override {
    nctest::netnsTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(wintun::configureEmbeddedWintun());
    run_ = (dir_ / "run").string();
    std::filesystem::create_directories(run_);
    // Made before startNode and candidate, which both derive from it: the node gets the public
    // half, the client configuration the private one.
    ours_ = wg::generatePrivateKey();
  }
  void TearDown() override {
    // The node runs inside the topology's ISP namespace, so it is stopped before the base class
    // tears down.
    node_.reset();
    nctest::netnsTest::TearDown();
  }

  void startNode() {
    tunneltest::awgNodeOptions o;
    o.netns = topo_->ispNamespace();
    o.peerPublic = wg::publicKey(ours_);
    o.extra = tunneltest::kNodeObfuscation;
    auto node = tunneltest::awgNode::start(o);
    // A fatal failure here leaves only this helper; node_ then stays null.
    ASSERT_TRUE(node.ok()) << node.error().message();
    node_ = std::move(*node);
  }

  workerConfig candidate(bool killSwitch) const {
    workerConfig c;
    c.ServerName = "Node";
    c.Transport = "amneziawg";
    c.WGPrivateKey = wg::toBase64(ours_);
    // The failure tests start no node. Our own public key then fills the field with a well-formed
    // value, since no handshake is needed to reach the injected errors.
    c.AmneziaWGServerPublicKey =
        node_ ? wg::toBase64(node_->publicKey()) : wg::toBase64(wg::publicKey(ours_));
    c.AmneziaWGEndpoint = Topology::vpnNodeAddresses()[0] + ":51820";
    c.AmneziaWGAddress = "10.66.0.2/24";
    // The second entry is the whole-IPv4 prefix; the first shows it need not stand alone in the
    // list.
    c.AllowedIPs = "10.0.0.0/8, 0.0.0.0/0";
    c.DNS = Topology::dnsServerAddress();
    tunneltest::setNodeObfuscation(c.AmneziaWG);
    c.KillSwitch = killSwitch;
    return c;
  }

  // A failed snapshot marks the test as failed and yields no lines, so the caller's diff can still
  // run.
  snap::Lines hostNow() {
    auto lines = snap::take({topo_->clientNamespace(), topo_->hostDir(), run_});
    EXPECT_TRUE(lines.ok()) << lines.error().message();
    return lines.ok() ? tunneltest::withoutRemovedInterfaceKeys(*lines) : snap::Lines{};
  }

  // The real operations, each undo step recorded.
  nativeAWGOps recordedOps(bool failUp, base::Error monitorErr) {
    // Each wrapper captures a copy of the original operation taken before the member is replaced.
    // Calling through ops itself would lead the wrapper back into itself.
    nativeAWGOps ops = defaultNativeAWGOps();
    auto* rec = &record_;
    auto removeRoute = ops.removeRouteAround;
    ops.removeRouteAround = [rec, removeRoute](const base::ipAddress& s, const defaultRoute& r) {
      rec->add("route.remove");
      return removeRoute(s, r);
    };
    auto createTun = ops.createTun;
    ops.createTun =
        [rec,
         createTun](const wintunDeviceOptions& o) -> base::Result<std::shared_ptr<wintunDevice>> {
      auto t = createTun(o);
      if (!t.ok()) return t.error();
      // The bring-up receives the wrapper, so closes made by its own undo and closes made by the
      // device both pass through the record.
      return std::shared_ptr<wintunDevice>(std::make_shared<recordingTun>(*t, rec));
    };
    auto createDevice = ops.createDevice;
    ops.createDevice = [rec, createDevice, failUp](
                           const std::shared_ptr<wg::Tun>& tun,
                           int mtu) -> base::Result<std::shared_ptr<awgDevice>> {
      auto d = createDevice(tun, mtu);
      if (!d.ok()) return d.error();
      return std::shared_ptr<awgDevice>(std::make_shared<recordingDevice>(*d, rec, failUp));
    };
    auto deconfigure = ops.gated.deconfigureInterface;
    ops.gated.deconfigureInterface = [rec, deconfigure](interfaceLUID luid) {
      rec->add("interface.deconfigure");
      return deconfigure(luid);
    };
    auto verify = ops.gated.verifyReleased;
    ops.gated.verifyReleased = [rec, verify](interfaceLUID luid, const std::string& name) {
      rec->add("release.verify");
      return verify(luid, name);
    };
    auto rollback = ops.rollbackLeakPlan;
    ops.rollbackLeakPlan = [rec, rollback](nativeLeakProtectionPlan* plan) {
      rec->add("leak.rollback");
      return rollback(plan);
    };
    // An empty error leaves the real monitor in place; a set one replaces the start entirely, so
    // no monitor ever runs.
    if (monitorErr) {
      ops.startMonitor =
          [monitorErr](nativeLeakProtectionPlan*, interfaceLUID, bool, bool, const base::ipPrefix&,
                       const std::vector<base::ipPrefix>&) -> base::Result<nativeLeakMonitorPtr> {
        return monitorErr;
      };
    }
    return ops;
  }

  // Goes through the dispatcher rather than straight to the native function. With a null guard and
  // no traffic rules, "amneziawg" leads to the native way, and the lambda adds the operations that
  // the dispatcher's signature has no room for.
  bringUpResult bringUp(const workerConfig& cfg, const nativeAWGOps& native) {
    bringUpDispatchOps ops = defaultBringUpDispatchOps();
    ops.nativeAWG = [native](const std::string& runFolder, const workerConfig& c) {
      return bringUpNativeAmneziaWG(runFolder, c, native);
    };
    return bringUpTunnelWithTransitionGuard(run_, nullptr, cfg, ops);
  }

  std::string run_;
  wg::Key ours_{};
  std::unique_ptr<tunneltest::awgNode> node_;
  callRecord record_;
};

TEST_F(NativeTunnel, ComesUpCarriesTcpAndTearsDownToTheHostItFound) {
  startNode();
  // A host route to the server that the user made stays theirs.
  const auto server = *base::ipAddress::parse(Topology::vpnNodeAddresses()[0]);
  // Added before the bring-up, so the tunnel finds the server's route already there and must not
  // claim it; serverRouteOwned is checked for that below.
  ownedRoute existing = addRouteIfMissing(physLUID(), base::ipPrefix(server, 32),
                                          *base::ipAddress::parse(physical().gateway4), 0);
  ASSERT_FALSE(existing.err) << existing.err.message();
  ASSERT_TRUE(existing.owned);
  // Taken after the route was added, so the final comparison also fails if teardown removes it.
  const snap::Lines before = hostNow();
  // The physical adapter's own keys stay in the comparison.
  EXPECT_NE(std::count_if(before.begin(), before.end(),
                          [&](const std::string& l) {
                            // Checks that the snapshot filter did not drop a live adapter's keys,
                            // which would hide changes to them from the diff.
                            return l.rfind("reg tcpip\\" + physical().guid, 0) == 0;
                          }),
            0);

  auto up = bringUp(candidate(true), recordedOps(false, {}));
  ASSERT_TRUE(up.ok()) << up.error().message();
  tunnelHandlePtr h = *up;
  EXPECT_FALSE(h->serverRouteOwned);
  EXPECT_EQ(h->serverIP, server);
  EXPECT_NE(h->luid, 0u);
  EXPECT_TRUE(h->killSwitchOn);
  EXPECT_TRUE(h->configuredByWorker);
  EXPECT_TRUE(h->dnsBarrier);
  EXPECT_TRUE(h->nativeLeakMonitor);
  EXPECT_TRUE(h->native.dev);
  EXPECT_TRUE(h->native.tunDevice);
  EXPECT_EQ(h->native.probeIP.String(), "1.1.1.1");
  EXPECT_TRUE(h->native.probeRouted);
  EXPECT_EQ(h->nativeProtocol, "AmneziaWG");
  EXPECT_EQ(h->dir, run_);
  EXPECT_EQ(h->endpointRoute.luid, physLUID());
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(run_) / "leakstate.json"));

  // The service must see the client's tunnel address; the physical one would mean the traffic went
  // round the tunnel.
  ASSERT_TRUE(tunneltest::whoamiTcpSees("10.66.0.2", 10s));

  // Read after the exchange, which had to move bytes both ways, and before teardown closes the
  // device.
  tunnelDiagnosticTelemetry t = stats(*h);
  EXPECT_TRUE(t.valid);
  EXPECT_GT(t.receivedBytes, 0);
  EXPECT_GT(t.sentBytes, 0);

  base::Error down = tearDown(h);
  ASSERT_FALSE(down) << down.message();
  snap::Diff d = snap::diff(before, hostNow());
  EXPECT_TRUE(d.empty()) << d.text();
}

// The record must hold no interface.deconfigure, release.verify or leak.rollback: the device fails
// to come up before there is anything for those steps to undo.
TEST_F(NativeTunnel, DeviceThatWillNotComeUpIsUndoneBeforeAnyBarrier) {
  const snap::Lines before = hostNow();
  auto up = bringUp(candidate(true), recordedOps(true, {}));
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error().message(), "не удалось поднять AmneziaWG: injected up failure");
  // The undo itself succeeded, so the error must not carry the mark of an incomplete cleanup.
  EXPECT_FALSE(base::is(up.error(), errTunnelCleanupIncomplete));
  // The device closes its TUN, the TUN's own undo closes it again, harmlessly.
  EXPECT_EQ(record_.get(),
            (std::vector<std::string>{"device.close", "tun.close", "tun.close", "route.remove"}));
  snap::Diff d = snap::diff(before, hostNow());
  EXPECT_TRUE(d.empty()) << d.text();
}

// Here the interface is configured and the barriers are up when the monitor fails. The barriers
// must hold until the interface is verified as released, so leak.rollback is last in the expected
// order, after the device, TUN and route are gone.
TEST_F(NativeTunnel, MonitorThatWillNotStartRollsBackBarriersLastAfterTheRelease) {
  const snap::Lines before = hostNow();
  base::Error injected = base::newError("injected monitor failure");
  auto up = bringUp(candidate(true), recordedOps(false, injected));
  ASSERT_FALSE(up.ok());
  // Looks for the injected error within the returned one, so the bring-up may add context around
  // it.
  EXPECT_TRUE(base::is(up.error(), injected));
  EXPECT_FALSE(base::is(up.error(), errTunnelCleanupIncomplete)) << up.error().message();
  EXPECT_EQ(record_.get(), (std::vector<std::string>{"interface.deconfigure", "device.close",
                                                     "tun.close", "tun.close", "route.remove",
                                                     "release.verify", "leak.rollback"}));
  snap::Diff d = snap::diff(before, hostNow());
  EXPECT_TRUE(d.empty()) << d.text();
}

}  // namespace
