// The testbed node against our device, with and without the AmneziaWG extensions.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "base/format.h"
#include "platform/wg/device.h"
#include "testbed/topology/build_tree.h"
#include "tests/wg/harness.h"

namespace wg {
namespace {

using namespace std::chrono_literals;

std::atomic<int> nodeSerial{0};

// The node in namespace b (10.98.0.2, serving 10.98.0.0/24 and forwarding to the "internet"
// host 10.200.0.2 in namespace c); our device in namespace a at 10.98.0.1.
struct NodeSetup {
  wgtest::NsPair ns;
  wgtest::Netns internet{"c"};
  int n = nodeSerial++;
  std::string nodeIf = base::sprintf("tsln%d-%d", getpid() % 100000, n);
  std::string ourIf = base::sprintf("tslc%d-%d", getpid() % 100000, n);
  std::string confPath = base::sprintf("/tmp/tsl-wg-node-%d-%d.conf", getpid(), n);
  Key nodeKey = generatePrivateKey(), ourKey = generatePrivateKey();
  std::unique_ptr<wgtest::Child> node;
  std::unique_ptr<Device> dev;

  NodeSetup(const std::string& nodeAwg, const std::string& ourAwg) {
    std::string vb = base::sprintf("tsli%d-%db", getpid() % 10000, n),
                vc = base::sprintf("tsli%d-%dc", getpid() % 10000, n);
    wgtest::run(base::sprintf("ip link add %s netns %s type veth peer name %s netns %s", vb,
                              ns.b.name(), vc, internet.name()));
    ns.b.exec(base::sprintf("ip addr add 10.200.0.1/24 dev %s && ip link set %s up", vb, vb));
    internet.exec(
        base::sprintf("ip addr add 10.200.0.2/24 dev %s && ip link set %s up && ip route add "
                      "10.98.0.0/24 via 10.200.0.1",
                      vc, vc));
    {
      std::ofstream f(confPath);
      f << "private_key=" << toHex(nodeKey) << "\nlisten_port=51830\n"
        << nodeAwg << "public_key=" << toHex(publicKey(ourKey)) << "\nallowed_ip=10.98.0.1/32\n";
    }
    chmod(confPath.c_str(), 0600);
    node = std::make_unique<wgtest::Child>(
        ns.b.name(), std::vector<std::string>{tessaline::testbed::builtFile(AWG_NODE_PATH),
                                              "--interface", nodeIf, "--config", confPath,
                                              "--address", "10.98.0.2/24", "--forward"});
    struct stat st {};
    std::string sock = "/var/run/wireguard/" + nodeIf + ".sock";
    EXPECT_TRUE(wgtest::eventually([&] { return stat(sock.c_str(), &st) == 0; }, 5s));
    wgtest::inNetns(ns.a.name(), [&] {
      auto tun = createLinuxTun(ourIf, 1420);
      ASSERT_TRUE(tun.ok()) << tun.error().message();
      dev = std::make_unique<Device>(*tun, newStdNetBind(64),
                                     newLogger(LogLevel::error, "ours: ", stderr));
      ASSERT_FALSE(dev->IpcSet(base::sprintf(
          "private_key=%s\n%spublic_key=%s\nprotocol_version=1\nendpoint=10.77.0.2:51830\n"
          "persistent_keepalive_interval=25\nallowed_ip=10.98.0.0/24\nallowed_ip=10.200.0.0/24\n",
          toHex(ourKey), ourAwg, toHex(publicKey(nodeKey)))));
      ASSERT_FALSE(dev->Up());
    });
    ns.a.exec(base::sprintf(
        "ip addr add 10.98.0.1/24 dev %s && ip link set %s up && ip route add 10.200.0.0/24 dev %s",
        ourIf, ourIf, ourIf));
  }
  ~NodeSetup() {
    if (dev) dev->Close();
    node.reset();
    std::remove(("/var/run/wireguard/" + nodeIf + ".sock").c_str());
    std::remove(confPath.c_str());
  }
};

bool deviceAgainstNodeCanRun(std::string& why) {
  if (!wgtest::isRoot())
    why = "needs root";
  else if (!wgtest::haveTun())
    why = "needs /dev/net/tun";
  return why.empty();
}

struct ExtensionCase {
  const char* name;
  std::string node, ours;
  bool works;
};

void PrintTo(const ExtensionCase& c, std::ostream* os) {
  *os << c.name;
}

// One case per test, so that they run side by side.
class NodeExtensions : public testing::TestWithParam<ExtensionCase> {};

TEST_P(NodeExtensions, CarriesTrafficWhenValuesMatchAndFailsWhenTheyDiffer) {
  std::string why;
  if (!deviceAgainstNodeCanRun(why)) GTEST_SKIP() << why;
  const ExtensionCase& c = GetParam();
  NodeSetup s(c.node, c.ours);
  if (!c.works) {
    EXPECT_FALSE(wgtest::ping(s.ns.a.name(), "10.98.0.2", 1500ms));
    return;
  }
  ASSERT_TRUE(wgtest::ping(s.ns.a.name(), "10.98.0.2", 5s));
  // Through the node to the internet host and back.
  EXPECT_TRUE(wgtest::ping(s.ns.a.name(), "10.200.0.2", 3s));
  EXPECT_EQ(wgtest::tcpTransfer(s.ns.a.name(), s.internet.name(), "10.200.0.2", 1 << 20),
            size_t(1) << 20);
  EXPECT_EQ(wgtest::tcpTransfer(s.internet.name(), s.ns.a.name(), "10.98.0.1", 1 << 20), size_t(1)
                                                                                             << 20);
}

INSTANTIATE_TEST_SUITE_P(
    Node, NodeExtensions,
    testing::Values(ExtensionCase{"plain", "", "", true},
                    ExtensionCase{"junk", "jc=5\njmin=20\njmax=300\n", "jc=5\njmin=20\njmax=300\n",
                                  true},
                    ExtensionCase{"padding", "s1=30\ns2=40\ns3=50\ns4=16\n",
                                  "s1=30\ns2=40\ns3=50\ns4=16\n", true},
                    ExtensionCase{"types", "h1=1000-1999\nh2=2000\nh3=3000-3999\nh4=4000-4000000\n",
                                  "h1=1000-1999\nh2=2000\nh3=3000-3999\nh4=4000-4000000\n", true},
                    ExtensionCase{"signatures", "i1=<b 0x1234><r 20>\ni2=<rc 8><t><c>\n",
                                  "i1=<b 0x1234><r 20>\ni2=<rc 8><t><c>\n", true},
                    ExtensionCase{"padding_differs", "s1=30\n", "s1=31\n", false},
                    ExtensionCase{"types_differ", "h1=1000-1999\n", "h1=2000-2999\n", false},
                    ExtensionCase{"transport_type_differs", "h4=4000\n", "h4=4001\n", false}));

TEST(Node, WgToolsReadAndChangeItAndItStopsOnSignal) {
  std::string why;
  if (!deviceAgainstNodeCanRun(why)) GTEST_SKIP() << why;
  if (!wgtest::haveProgram("wg")) GTEST_SKIP() << "needs wg";
  NodeSetup s("jc=2\njmin=10\njmax=20\n", "jc=2\njmin=10\njmax=20\n");
  ASSERT_TRUE(wgtest::ping(s.ns.a.name(), "10.98.0.2", 5s));
  int status;
  std::string show = s.ns.b.exec("wg show " + s.nodeIf, &status);
  EXPECT_EQ(status, 0) << show;
  EXPECT_NE(show.find(toBase64(publicKey(s.ourKey))), std::string::npos) << show;
  EXPECT_NE(show.find("latest handshake"), std::string::npos) << show;
  EXPECT_NE(show.find("listening port: 51830"), std::string::npos) << show;

  Key extra = publicKey(generatePrivateKey());
  std::string out = s.ns.b.exec(
      base::sprintf("wg set %s peer %s allowed-ips 10.98.0.77/32", s.nodeIf, toBase64(extra)),
      &status);
  EXPECT_EQ(status, 0) << out;
  std::string ips = s.ns.b.exec("wg show " + s.nodeIf + " allowed-ips");
  EXPECT_NE(ips.find(toBase64(extra) + "\t10.98.0.77/32"), std::string::npos) << ips;
  out = s.ns.b.exec(base::sprintf("wg set %s peer %s remove", s.nodeIf, toBase64(extra)), &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(s.ns.b.exec("wg show " + s.nodeIf + " peers").find(toBase64(extra)), std::string::npos);
  EXPECT_TRUE(wgtest::ping(s.ns.a.name(), "10.98.0.2", 2s));

  s.node->signal(SIGTERM);
  auto code = s.node->waitExit(5s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  struct stat st {};
  EXPECT_NE(stat(("/var/run/wireguard/" + s.nodeIf + ".sock").c_str(), &st), 0);
}

}  // namespace
}  // namespace wg
