// Our device against the reference peer (wireguard-go configured with wg), in two namespaces.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "base/format.h"
#include "platform/wg/device.h"
#include "tests/wg/harness.h"
#include "tests/wg/test_clocks.h"

namespace wg {
namespace {

using namespace std::chrono_literals;
using wgtest::Netns;

bool canRun(std::string& why) {
  // Another implementation of the device runs only when asked for: the
  // suite's own node speaks the protocol in every run.
  if (std::getenv("TESSALINE_REFERENCE_PEER") == nullptr)
    why = "the reference peer runs only with TESSALINE_REFERENCE_PEER=1";
  else if (!wgtest::isRoot())
    why = "needs root";
  else if (!wgtest::haveTun())
    why = "needs /dev/net/tun";
  else if (!wgtest::haveProgram("wireguard-go") || !wgtest::haveProgram("wg"))
    why = "needs wireguard-go and wg";
  return why.empty();
}

// wireguard-go in namespace b at 10.99.0.2, our device in namespace a at 10.99.0.1.
struct Interop {
  wgtest::NsPair ns;
  static inline std::atomic<int> serial{0};
  int n = serial++;
  std::string theirIf = base::sprintf("tslg%d-%d", getpid() % 100000, n);
  std::string ourIf = base::sprintf("tslo%d-%d", getpid() % 100000, n);
  Key ourKey = generatePrivateKey(), theirKey = generatePrivateKey();
  std::unique_ptr<wgtest::Child> wggo;
  std::shared_ptr<wgtest::OffsetClock> clock = std::make_shared<wgtest::OffsetClock>();
  std::unique_ptr<Device> dev;

  Interop(bool weInitiate) {
    wggo = std::make_unique<wgtest::Child>(
        ns.b.name(),
        std::vector<std::string>{"env", "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1",
                                 "wireguard-go", "-f", theirIf});
    std::string sock = "/var/run/wireguard/" + theirIf + ".sock";
    std::remove(sock.c_str());
    struct stat st {};
    EXPECT_TRUE(wgtest::eventually([&] { return stat(sock.c_str(), &st) == 0; }, 30s));
    std::string keyFile = base::sprintf("/tmp/tsl-wg-%d.key", getpid());
    {
      std::ofstream f(keyFile);
      f << toBase64(theirKey) << "\n";
    }
    int status;
    std::string out = ns.b.exec(
        base::sprintf(
            "wg set %s private-key %s listen-port 51820 peer %s allowed-ips 10.99.0.1/32%s && "
            "ip addr add 10.99.0.2/24 dev %s && ip link set %s up",
            theirIf, keyFile, toBase64(publicKey(ourKey)),
            weInitiate ? "" : " endpoint 10.77.0.1:51821", theirIf, theirIf),
        &status);
    std::remove(keyFile.c_str());
    EXPECT_EQ(status, 0) << out;

    wgtest::inNetns(ns.a.name(), [&] {
      auto tun = createLinuxTun(ourIf, 1420);
      ASSERT_TRUE(tun.ok()) << tun.error().message();
      DeviceOptions o;
      o.clock = clock;
      dev = std::make_unique<Device>(*tun, newStdNetBind(64),
                                     newLogger(LogLevel::error, "ours: ", stderr), o);
      std::string conf = base::sprintf(
          "private_key=%s\nlisten_port=51821\npublic_key=%s\nprotocol_version=1\n%sallowed_ip=10."
          "99.0.0/24\n",
          toHex(ourKey), toHex(publicKey(theirKey)),
          weInitiate ? "endpoint=10.77.0.2:51820\n" : "");
      ASSERT_FALSE(dev->IpcSet(conf));
      ASSERT_FALSE(dev->Up());
    });
    ns.a.exec(base::sprintf("ip addr add 10.99.0.1/24 dev %s && ip link set %s up", ourIf, ourIf));
  }
  ~Interop() {
    if (dev) dev->Close();
    wggo.reset();
    std::remove(("/var/run/wireguard/" + theirIf + ".sock").c_str());
  }
  // rx and tx of our peer as wireguard-go counts them.
  std::pair<int64_t, int64_t> theirTransfer() {
    std::string out = ns.b.exec("wg show " + theirIf + " transfer");
    auto tab = out.find('\t');
    if (tab == std::string::npos) return {-1, -1};
    int64_t rx = 0, tx = 0;
    std::sscanf(out.c_str() + tab + 1, "%ld\t%ld", &rx, &tx);
    return {rx, tx};
  }
  std::map<std::string, std::string> ours() {
    std::map<std::string, std::string> m;
    std::string text = *dev->IpcGet();
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      std::string line = text.substr(pos, nl - pos);
      pos = nl + 1;
      auto eq = line.find('=');
      if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
  }
  // What the reference peer sent is what we received, byte for byte. (Its own receive counter
  // leaves out the padding of transport messages, so ours, which counts the datagrams, is larger.)
  bool countersAgree() {
    auto [rx, tx] = theirTransfer();
    auto m = ours();
    return std::to_string(tx) == m["rx_bytes"] && rx > 0 && rx <= std::stoll(m["tx_bytes"]);
  }
};

TEST(Interop, HandshakeTrafficAndCountersWithTheReferencePeer) {
  std::string why;
  if (!canRun(why)) GTEST_SKIP() << why;
  for (bool weInitiate : {true, false}) {
    SCOPED_TRACE(weInitiate ? "we initiate" : "they initiate");
    Interop t(weInitiate);
    if (weInitiate)
      ASSERT_TRUE(wgtest::ping(t.ns.a.name(), "10.99.0.2", 5s));
    else
      ASSERT_TRUE(wgtest::ping(t.ns.b.name(), "10.99.0.1", 5s));
    EXPECT_NE(t.ours()["last_handshake_time_sec"], "0");
    EXPECT_TRUE(wgtest::ping(t.ns.b.name(), "10.99.0.1", 2s));
    EXPECT_TRUE(wgtest::ping(t.ns.a.name(), "10.99.0.2", 2s));
    const size_t n = 2 << 20;
    EXPECT_EQ(wgtest::tcpTransfer(t.ns.a.name(), t.ns.b.name(), "10.99.0.2", n), n);
    EXPECT_EQ(wgtest::tcpTransfer(t.ns.b.name(), t.ns.a.name(), "10.99.0.1", n), n);
    EXPECT_TRUE(wgtest::eventually([&] { return t.countersAgree(); }, 3s))
        << t.theirTransfer().first << "/" << t.theirTransfer().second << " vs "
        << t.ours()["rx_bytes"] << "/" << t.ours()["tx_bytes"];
  }
}

TEST(Interop, RekeyKeepaliveAndRoamingWithTheReferencePeer) {
  std::string why;
  if (!canRun(why)) GTEST_SKIP() << why;
  Interop t(true);
  ASSERT_TRUE(wgtest::ping(t.ns.a.name(), "10.99.0.2", 5s));
  auto first = t.ours()["last_handshake_time_nsec"];

  // Rekey: our session is older than 120 s on our clock, so the next packet starts a handshake.
  // The peer takes one initiation per 20 ms of its own time; wait that out on the wall clock.
  auto wall = [] { return std::chrono::system_clock::now().time_since_epoch(); };
  auto shook = std::chrono::seconds(std::stoll(t.ours()["last_handshake_time_sec"])) +
               std::chrono::nanoseconds(std::stoll(first));
  ASSERT_TRUE(wgtest::eventually([&] { return wall() - shook > 50ms; }, 1s));
  t.clock->advance(121s);
  ASSERT_TRUE(wgtest::ping(t.ns.a.name(), "10.99.0.2", 3s));
  EXPECT_TRUE(
      wgtest::eventually([&] { return t.ours()["last_handshake_time_nsec"] != first; }, 3s));

  // Persistent keepalive: one empty message of 32 bytes when set, and one per interval after.
  // Keepalives carry no padding, so what we sent and what the peer counts agree exactly.
  ASSERT_TRUE(wgtest::eventually([&] { return t.countersAgree(); }, 3s));
  int64_t rx0 = t.theirTransfer().first, tx0 = std::stoll(t.ours()["tx_bytes"]);
  ASSERT_FALSE(t.dev->IpcSet("public_key=" + toHex(publicKey(t.theirKey)) +
                             "\npersistent_keepalive_interval=25\n"));
  ASSERT_TRUE(wgtest::eventually([&] { return t.theirTransfer().first == rx0 + 32; }, 3s));
  t.clock->advance(26s);
  auto sentSince = [&] { return std::stoll(t.ours()["tx_bytes"]) - tx0; };
  EXPECT_TRUE(wgtest::eventually(
      [&] { return sentSince() >= 64 && t.theirTransfer().first - rx0 == sentSince(); }, 3s))
      << t.theirTransfer().first - rx0 << " received of " << sentSince();

  EXPECT_TRUE(wgtest::ping(t.ns.b.name(), "10.99.0.1", 2s));

  // Roaming: our new port is where the reference peer answers after our next packet.
  wgtest::inNetns(t.ns.a.name(), [&] { ASSERT_FALSE(t.dev->IpcSet("listen_port=51899\n")); });
  ASSERT_TRUE(wgtest::ping(t.ns.a.name(), "10.99.0.2", 3s));
  EXPECT_NE(t.ns.b.exec("wg show " + t.theirIf + " endpoints").find("10.77.0.1:51899"),
            std::string::npos);
  EXPECT_TRUE(wgtest::ping(t.ns.b.name(), "10.99.0.1", 2s));
}

}  // namespace
}  // namespace wg
