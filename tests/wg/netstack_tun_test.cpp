// Our device over the user-space stack against the testbed node: a TCP
// connection dialled by the stack reaches the "internet" host behind the node.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "platform/netstack/stack.h"
#include "platform/wg/device.h"
#include "platform/wg/netstack_tun.h"
#include "testbed/topology/build_tree.h"
#include "tests/wg/harness.h"

namespace wg {
namespace {

using namespace std::chrono_literals;

// The node in namespace b (10.97.0.2, forwarding to 10.201.0.2 in namespace
// c, which echoes TCP on port 7100); our device in namespace a with the stack at 10.97.0.1.
struct StackOverNode {
  wgtest::NsPair ns;
  wgtest::Netns internet{"c"};
  std::string nodeIf = base::sprintf("tslsn%d", getpid() % 100000);
  std::string confPath = base::sprintf("/tmp/tsl-wg-stack-node-%d.conf", getpid());
  Key nodeKey = generatePrivateKey(), ourKey = generatePrivateKey();
  std::unique_ptr<wgtest::Child> node;
  int listener = -1;
  std::atomic<int> accepted{-1};
  std::thread echo;
  std::shared_ptr<netstack::Stack> stack;
  std::unique_ptr<Device> dev;

  StackOverNode() {
    std::string vb = base::sprintf("tsls%db", getpid() % 100000),
                vc = base::sprintf("tsls%dc", getpid() % 100000);
    wgtest::run(base::sprintf("ip link add %s netns %s type veth peer name %s netns %s", vb,
                              ns.b.name(), vc, internet.name()));
    ns.b.exec(base::sprintf("ip addr add 10.201.0.1/24 dev %s && ip link set %s up", vb, vb));
    internet.exec(base::sprintf(
        "ip addr add 10.201.0.2/24 dev %s && ip link set %s up && ip route add 10.97.0.0/24 via "
        "10.201.0.1",
        vc, vc));
    startEcho();
    {
      std::ofstream f(confPath);
      f << "private_key=" << toHex(nodeKey) << "\nlisten_port=51831\njc=3\njmin=10\njmax=30\n"
        << "public_key=" << toHex(publicKey(ourKey)) << "\nallowed_ip=10.97.0.1/32\n";
    }
    chmod(confPath.c_str(), 0600);
    node = std::make_unique<wgtest::Child>(
        ns.b.name(), std::vector<std::string>{tessaline::testbed::builtFile(AWG_NODE_PATH),
                                              "--interface", nodeIf, "--config", confPath,
                                              "--address", "10.97.0.2/24", "--forward"});
    struct stat st {};
    std::string sock = "/var/run/wireguard/" + nodeIf + ".sock";
    EXPECT_TRUE(wgtest::eventually([&] { return stat(sock.c_str(), &st) == 0; }, 5s));
    auto s = netstack::createNetTun({*base::ipAddress::parse("10.97.0.1")}, {}, 1420);
    EXPECT_TRUE(s.ok()) << s.error().message();
    if (!s) return;
    stack = *s;
    wgtest::inNetns(ns.a.name(), [&] {
      dev = std::make_unique<Device>(netstackTun(stack), newStdNetBind(64),
                                     newLogger(LogLevel::error, "ours: ", stderr));
      ASSERT_FALSE(dev->IpcSet(base::sprintf(
          "private_key=%s\njc=3\njmin=10\njmax=30\npublic_key=%s\nprotocol_version=1\n"
          "endpoint=10.77.0.2:51831\nallowed_ip=10.97.0.0/24\nallowed_ip=10.201.0.0/24\n",
          toHex(ourKey), toHex(publicKey(nodeKey)))));
      ASSERT_FALSE(dev->Up());
    });
  }

  // An echo server on the internet host: one connection, everything back.
  void startEcho() {
    wgtest::inNetns(internet.name(), [&] {
      listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(7100);
      int one = 1;
      setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
      EXPECT_EQ(::listen(listener, 4), 0);
    });
    echo = std::thread([this] {
      int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) return;
      accepted = c;
      char buf[16384];
      for (;;) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0 || ::send(c, buf, size_t(n), MSG_NOSIGNAL) != n) break;
      }
    });
  }

  ~StackOverNode() {
    if (dev) dev->Close();
    if (stack) stack->Close();
    // The stack's FIN may never have made it out: the server's ends are cut here.
    ::shutdown(listener, SHUT_RDWR);
    if (accepted >= 0) ::shutdown(accepted, SHUT_RDWR);
    if (echo.joinable()) echo.join();
    if (accepted >= 0) ::close(accepted);
    ::close(listener);
    node.reset();
    std::remove(("/var/run/wireguard/" + nodeIf + ".sock").c_str());
    std::remove(confPath.c_str());
  }
};

TEST(StackOverDevice, DialsTcpThroughTheNodeToTheInternetHost) {
  if (!wgtest::isRoot()) GTEST_SKIP() << "needs root";
  StackOverNode s;
  ASSERT_TRUE(s.dev && s.stack);
  auto [ctx, cancel] = base::withTimeout(base::background(), 20s);
  auto conn = s.stack->DialContext(ctx, "tcp", "10.201.0.2:7100");
  cancel();
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  (*conn)->SetDeadline(netstack::Clock::now() + 20s);
  // More than a window's worth, so the transfer needs both directions of the tunnel.
  std::vector<uint8_t> data(256 << 10);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 131 + (i >> 9));
  std::thread writer([&] { EXPECT_TRUE((*conn)->Write(data).ok()); });
  std::vector<uint8_t> got(data.size());
  size_t have = 0;
  while (have < got.size()) {
    auto n = (*conn)->Read(std::span(got).subspan(have));
    if (!n || *n == 0) break;
    have += *n;
  }
  writer.join();
  EXPECT_EQ(have, data.size());
  EXPECT_TRUE(got == data);
  (*conn)->Close();
  // It came back sealed by the node: the device's counter carried all of it.
  auto text = s.dev->IpcGet();
  ASSERT_TRUE(text.ok());
  auto at = text->find("rx_bytes=");
  ASSERT_NE(at, std::string::npos);
  EXPECT_GE(std::stoull(text->substr(at + 9)), data.size());
}

}  // namespace
}  // namespace wg
