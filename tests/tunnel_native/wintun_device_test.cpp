// The device's packet face over a Wintun session, against the testbed node:
// traffic through to the internet host, and a close that unblocks a read.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/format.h"
#include "client/wintun/embedded_wintun.h"
#include "client/wintun/wintun.h"
#include "platform/wg/bind.h"
#include "platform/wg/device.h"
#include "tests/netconfig/netns_env.h"
#include "tests/tunnel_native/awg_node.h"
#include "tests/tunnel_native/whoami_check.h"
#include "vpn/client/cmd/tessaline/netconfig/tunnel_interface_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/native/wintun_device_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/winsock_bind_windows.h"

namespace {

using namespace std::chrono_literals;
using tessaline::testbed::Topology;

// Fixture for a real Wintun device in the test topology. The base SetUp may skip or fail, and that
// only returns from the base method, so the state is checked again before the embedded Wintun is
// configured.
class WintunDevice : public nctest::netnsTest {
 protected:
  void SetUp() override {
    nctest::netnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(tessaline::wintun::configureEmbeddedWintun());
  }
  void TearDown() override {
    // The node runs in a namespace of the topology, so it goes before the base fixture tears down.
    node_.reset();
    nctest::netnsTest::TearDown();
  }
  std::unique_ptr<tunneltest::awgNode> node_;
};

TEST_F(WintunDevice, CarriesTcpThroughTheNodeToTheInternetHost) {
  tessaline::wintunDeviceOptions opts;
  opts.name = "TessalineTunnel";
  opts.mtu = 1360;
  auto tun = tessaline::createWintunDevice(opts);
  ASSERT_TRUE(tun.ok()) << tun.error().message();
  // Kept now because the adapter is looked up by this value after the device has closed.
  const uint64_t luid = (*tun)->luid().value();
  ASSERT_NE(luid, 0u);

  wg::Key ours = wg::generatePrivateKey();
  tunneltest::awgNodeOptions no;
  no.netns = topo_->ispNamespace();
  no.peerPublic = wg::publicKey(ours);
  auto node = tunneltest::awgNode::start(no);
  ASSERT_TRUE(node.ok()) << node.error().message();
  node_ = std::move(*node);

  // Only the internet host goes through the tunnel; the node stays physical.
  base::Error configured = tessaline::configureInterface(
      luid, *base::ipPrefix::parse("10.66.0.2/24"), {}, 1340,
      {*base::ipPrefix::parse(Topology::internetHostAddress() + "/32")});
  ASSERT_FALSE(configured) << configured.message();

  wg::Device dev(*tun, tessaline::newWinsockBind(64),
                 wg::newLogger(wg::LogLevel::error, "test: ", stderr));
  // The peer may carry any IPv4 address here; what enters the tunnel is narrowed by the /32 route
  // configured above.
  ASSERT_FALSE(dev.IpcSet(base::sprintf(
      "private_key=%s\npublic_key=%s\nendpoint=%s:51820\nallowed_ip=0.0.0.0/0\n", wg::toHex(ours),
      wg::toHex(node_->publicKey()), Topology::vpnNodeAddresses()[0])));
  ASSERT_FALSE(dev.Up());

  ASSERT_TRUE(tunneltest::whoamiTcpSees("10.66.0.2", 10s));

  auto state = dev.IpcGet();
  ASSERT_TRUE(state.ok());
  // The counter must be present first: the next check alone would also pass if the line were
  // missing.
  EXPECT_NE(state->find("rx_bytes="), std::string::npos);
  EXPECT_EQ(state->find("rx_bytes=0\n"), std::string::npos) << *state;

  // tun is still in scope, so the adapter has to disappear through this close and not through the
  // last reference going away.
  dev.Close();
  // The adapter went with the device's close.
  win::MIB_IF_ROW2 row{};
  row.InterfaceLuid.Value = luid;
  EXPECT_NE(win::GetIfEntry2(&row), win::ERROR_SUCCESS);
}

TEST_F(WintunDevice, CloseUnblocksAReadAndIsSafeTwice) {
  tessaline::wintunDeviceOptions opts;
  opts.name = "TessalineTunnel";
  auto tun = tessaline::createWintunDevice(opts);
  ASSERT_TRUE(tun.ok()) << tun.error().message();
  std::shared_ptr<tessaline::wintunDevice> dev = *tun;

  // Declared before the future, whose destructor waits for the reader, so the buffer outlives the
  // thread even when an assertion returns early.
  std::vector<uint8_t> storage(2048);
  std::promise<bool> entered;
  auto enteredFuture = entered.get_future();
  // The kernel may hand the link a packet of its own (a router
  // solicitation); the reader goes on until the close ends it.
  auto result = std::async(std::launch::async, [&]() -> base::Error {
    // Set before the first read, so the close may land just before the read or while it blocks;
    // both must end in an error.
    entered.set_value(true);
    for (;;) {
      wg::PacketBuf buf{storage.data(), storage.size(), 0};
      auto r = dev->read(&buf, 1, 0);
      if (!r.ok()) return r.error();
    }
  });
  enteredFuture.wait();
  EXPECT_FALSE(dev->close());
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  // A true base::Error is a failure: the reader left its loop with an error, while the second
  // close below must still report none.
  EXPECT_TRUE(result.get());
  EXPECT_FALSE(dev->close());

  wg::PacketBuf buf{storage.data(), storage.size(), 0};
  EXPECT_FALSE(dev->read(&buf, 1, 0).ok());
  // Gives the write a non-empty packet, so its refusal comes from the closed device and not from a
  // zero length.
  buf.size = 20;
  EXPECT_TRUE(dev->write(&buf, 1, 0));
}

TEST_F(WintunDevice, OpensAnAdapterThatAlreadyExists) {
  auto first = tessaline::wintun::CreateAdapter("TessalineTunnel", "WireGuard", std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error().message();
  tessaline::wintunDeviceOptions opts;
  opts.name = "TessalineTunnel";
  auto tun = tessaline::createWintunDevice(opts);
  ASSERT_TRUE(tun.ok()) << tun.error().message();
  // Equal LUIDs show that the existing adapter was opened rather than a second one created;
  // closing the device must then leave the first handle closable without error.
  EXPECT_EQ((*tun)->luid(), (*first)->LUID());
  EXPECT_FALSE((*tun)->close());
  EXPECT_FALSE((*first)->Close());
}

}  // namespace
