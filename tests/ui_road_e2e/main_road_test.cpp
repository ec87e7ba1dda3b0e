// The main road end to end: sign in, connect with the power button, watch
// the counters, disconnect, and find the host as it was.
#include <gtest/gtest.h>

#include "main_road_fixture.h"
#include "tests/proxy_reality/node_peers.h"
#include "tests/tunnel_hysteria2/node_fixture.h"
#include "vpn/client/cmd/tessaline/ui/controller_windows.h"
#include "vpn/client/cmd/tessaline/ui/session_windows.h"

namespace tessaline::uitest {
namespace {

using namespace std::chrono_literals;
namespace snap = testbed::snapshot;

// Both tests of the plain AmneziaWG road share this walk, and they differ solely in what the
// virtual killSwitch() answers. The expectations are the same either way, so the kill switch may
// neither disturb the connection nor leave anything behind on the host.
class MainRoad : public mainRoadFixture {
 protected:
  // The helpers called here use ASSERT, which returns from the helper alone. HasFatalFailure()
  // after each one stops the walk, so that a failed sign-in or connect is not followed by
  // misleading errors further down.
  void walkTheRoad() {
    const serverConfig s = node(0, "Рига");
    account({s});
    // Taken after the account is set up and before the window opens, so the comparison at the end
    // covers signing in as well as connecting and disconnecting.
    const snap::Lines before = hostNow();
    openAndSignIn();
    if (HasFatalFailure()) return;
    clientUI& ui = *ui_;
    // openAndSignIn() starts the address lookup but waits for the title alone, so the dash of an
    // unfinished lookup may still be shown here.
    ASSERT_TRUE(waitUntil([&] { return shown(ui.providerIPValue) != "—"; }, 30000));
    EXPECT_EQ(shown(ui.providerIPValue), topo_->adapters()[0].address4);
    // One server gives two rows. Row 1 is the server itself, and choosing it makes the test
    // independent of the automatic choice.
    ASSERT_EQ(ui.serverCombo->count(), 2);
    ui.serverCombo->setCurrentIndex(1);

    connectAndWait("Активный протокол: AmneziaWG 2.0");
    if (HasFatalFailure()) return;
    EXPECT_EQ(shown(ui.serverValue), "Рига");
    EXPECT_EQ(shown(ui.externalIPValue), "203.0.113.10");
    EXPECT_FALSE(ui.serverCombo->isEnabled());
    auto saved = loadLastSession();
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->ServerName, "Рига");
    // account() stored ours_ as this device's key. Finding it in the saved session shows that the
    // client connected with the stored key and did not make a new one.
    EXPECT_EQ(saved->WGPrivateKey, wg::toBase64(ours_));
    screenshot(std::string("main-connected") + (killSwitch() ? "-kill-switch" : ""));

    // Traffic through the tunnel shows in the counters at the next ticks.
    expectTunnelledFrom(s);
    // The counters follow ticks, so the text may lag behind the traffic just sent; the wait gives
    // it up to five seconds.
    EXPECT_TRUE(waitUntil([&] { return shown(ui.downloadValue) != "↓ 0 Б"; }, 5000))
        << shown(ui.downloadValue);
    EXPECT_NE(shown(ui.uploadValue), "↑ 0 Б");
    EXPECT_TRUE(waitUntil([&] { return shown(ui.durationValue) != "00:00:00"; }, 5000));
    // The internet check through the tunnel passed: the state stays connected.
    EXPECT_TRUE(ui.connectivityProblem.empty());
    EXPECT_EQ(shown(ui.statusTitle), "VPN защищает соединение");

    disconnectAndWait();
    if (HasFatalFailure()) return;
    EXPECT_EQ(ui.active, nullptr);
    // A disconnect by the user removes the saved session, while the server list stays usable, as
    // the combo enabled again below shows.
    EXPECT_FALSE(loadLastSession().has_value());
    EXPECT_EQ(shown(ui.serverValue), "—");
    EXPECT_TRUE(ui.serverCombo->isEnabled());
    // An empty diff means the host is back at its first snapshot; otherwise the text names what
    // differs.
    snap::Diff d = snap::diff(before, hostNow());
    EXPECT_TRUE(d.empty()) << d.text();
  }
};

class MainRoadKillSwitch : public MainRoad {
 protected:
  bool killSwitch() const override { return true; }
};

// The server record carries no WireGuard keys, so a connection can come from the Hysteria2 fields
// alone. The node starts first because its endpoint and certificate digest go into that record.
TEST_F(MainRoadKillSwitch, Hysteria2) {
  auto hy = hy2test::node::start(*topo_, {});
  ASSERT_TRUE(hy.ok()) << hy.error().message();
  serverConfig s;
  s.ServerName = "Вена";
  s.ServerID = "vienna";
  s.HysteriaEndpoint = (*hy)->endpoint();
  s.HysteriaAuth = hy2test::kPassword;
  s.HysteriaServerName = "node.test";
  s.HysteriaCertificateSHA256 = (*hy)->digest();
  s.MTU = 1420;
  s.AllowedIPs = "0.0.0.0/0";
  s.DNS = testbed::Topology::dnsServerAddress();
  account({s});
  const snap::Lines before = hostNow();
  openAndSignIn();
  if (HasFatalFailure()) return;
  // Row 3 has to mean Hysteria2: the protocol status checked in connectAndWait() fails if the
  // order of the list changes.
  ui_->protocolCombo->setCurrentIndex(3);
  connectAndWait("Активный протокол: Hysteria2");
  if (HasFatalFailure()) return;
  EXPECT_EQ(shown(ui_->serverValue), "Вена");
  EXPECT_EQ(loadLastSession()->HysteriaEndpoint, s.HysteriaEndpoint);
  screenshot("main-connected-hysteria2");
  // Unlike walkTheRoad(), the test sends no traffic of its own here. The count rests on what
  // already passes through the tunnel, hence the longer wait.
  EXPECT_TRUE(waitUntil([&] { return shown(ui_->downloadValue) != "↓ 0 Б"; }, 10000))
      << shown(ui_->downloadValue);
  disconnectAndWait();
  if (HasFatalFailure()) return;
  snap::Diff d = snap::diff(before, hostNow());
  EXPECT_TRUE(d.empty()) << d.text();
}

// Two nodes stand behind one server record: the client speaks to the REALITY node, and the
// WireGuard peer described in the same record is the node beside it.
TEST_F(MainRoadKillSwitch, RealityDirect) {
  // The REALITY node bridges to a WireGuard node beside it.
  tunneltest::awgNodeOptions wgOptions;
  wgOptions.netns = topo_->ispNamespace();
  // The node must know the public half of ours_, the device key that account() stores for the
  // client.
  wgOptions.peerPublic = wg::publicKey(ours_);
  auto wgNode = tunneltest::awgNode::start(wgOptions);
  ASSERT_TRUE(wgNode.ok()) << wgNode.error().message();
  auto node = realitytest::startRoadBridgedNode(topo_->ispNamespace(),
                                                testbed::Topology::vpnNodeAddresses()[1] + ":8443",
                                                (root_ / "reality.key").string());
  ASSERT_TRUE(node.ok()) << node.error().message();
  // The REALITY node supplies its own connection fields; the name, the WireGuard peer and the
  // routing are laid over them below.
  serverConfig s = node->server;
  s.ServerName = "Осло";
  s.ServerID = "oslo";
  s.WGServerPublicKey = wg::toBase64((*wgNode)->publicKey());
  s.WGAddress = "10.66.0.2/24";
  s.AllowedIPs = "0.0.0.0/0";
  s.MTU = 1420;
  s.DNS = testbed::Topology::dnsServerAddress();
  account({s});
  const snap::Lines before = hostNow();
  openAndSignIn();
  if (HasFatalFailure()) return;
  // The probe reaches the REALITY endpoint: the list shows its latency.
  EXPECT_TRUE(ui_->serverCombo->itemText(1).endsWith(QString::fromUtf8(" мс)")))
      << ui_->serverCombo->itemText(1).toStdString();
  ui_->protocolCombo->setCurrentIndex(2);
  connectAndWait("Активный протокол: VLESS + Reality Direct-TUN");
  if (HasFatalFailure()) return;
  EXPECT_EQ(shown(ui_->serverValue), "Осло");
  // The internet sees the address the REALITY node was started on, the same element [1] as above.
  EXPECT_EQ(shown(ui_->externalIPValue), testbed::Topology::vpnNodeAddresses()[1]);
  EXPECT_TRUE(waitUntil([&] { return shown(ui_->downloadValue) != "↓ 0 Б"; }, 10000))
      << shown(ui_->downloadValue);
  disconnectAndWait();
  if (HasFatalFailure()) return;
  snap::Diff d = snap::diff(before, hostNow());
  EXPECT_TRUE(d.empty()) << d.text();
}

TEST_F(MainRoad, AmneziaWGWithTheKillSwitchOff) {
  walkTheRoad();
}

// The same walk with the kill switch on; its screenshot becomes "main-connected-kill-switch" and
// does not overwrite the other one.
TEST_F(MainRoadKillSwitch, AmneziaWGWithTheKillSwitchOn) {
  walkTheRoad();
}

}  // namespace
}  // namespace tessaline::uitest
