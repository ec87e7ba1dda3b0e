// The testbed's physical network changes: an adapter cycles its pool of
// networks for as long as a test likes, each change complete on both sides
// of the link, and nothing the changes touch grows with their number.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "host_probe.h"

namespace {

using hostprobe::AdapterView;
using hostprobe::inClient;
using hostprobe::viewOf;
using tessaline::testbed::kNetworksPerAdapter;
using tessaline::testbed::PhysicalNetwork;
using tessaline::testbed::Topology;
using tessaline::testbed::Variant;

std::unique_ptr<Topology> buildOrSkip(Variant variant) {
  auto t = Topology::build({.variant = variant});
  EXPECT_TRUE(t) << t.error().message();
  return t ? std::move(*t) : nullptr;
}

// The host's record of the adapter matches the network it is on.
void expectOn(const AdapterView& v, const PhysicalNetwork& n) {
  EXPECT_EQ(v.networkGuid, n.networkGuid);
  std::set<std::string> hops{n.gateway4}, addrs{n.address4};
  if (!n.gateway6.empty()) hops.insert(n.gateway6);
  if (!n.address6.empty()) addrs.insert(n.address6);
  EXPECT_EQ(v.defaultNextHops, hops);
  EXPECT_EQ(v.addresses, addrs);
  EXPECT_EQ(v.dns, n.dhcpDns4);
  EXPECT_TRUE(v.connected);
}

TEST(NetworkChange, AThousandChangesRunOutOfNothing) {
  if (!tessaline::testbed::topologySupported()) GTEST_SKIP() << "needs root and iproute2";
  auto t = buildOrSkip(Variant::ethernet);
  ASSERT_TRUE(t);
  const uint64_t luid = t->adapters()[0].luid;

  // The first cycle, checked in full: every pool network is a network of its
  // own, and coming back to the first finds it as it was.
  std::vector<PhysicalNetwork> seen;
  for (size_t i = 0; i <= kNetworksPerAdapter; ++i) {
    auto now = t->currentNetwork(0);
    ASSERT_TRUE(now) << now.error().message();
    inClient(*t, [&] { expectOn(viewOf(luid), *now); });
    for (auto& s : seen) {
      if (i == kNetworksPerAdapter && &s == &seen.front()) continue;
      EXPECT_NE(s.networkGuid, now->networkGuid);
      EXPECT_NE(s.gateway4, now->gateway4);
      EXPECT_NE(s.gateway6, now->gateway6);
      EXPECT_NE(s.dhcpDns4, now->dhcpDns4);
    }
    if (i == kNetworksPerAdapter) {
      EXPECT_EQ(now->networkGuid, seen.front().networkGuid);
      break;
    }
    seen.push_back(*now);
    ASSERT_FALSE(t->changePhysicalNetwork(0));
    EXPECT_EQ(hostprobe::udpExchange(*t, t->adapters()[0].address4, t->adapters()[0].gateway4), "");
  }

  const int fds = hostprobe::openFds();
  const auto stateBytes = hostprobe::hostStateBytes(t->hostDir());
  const auto client = hostprobe::kernelState(t->clientNamespace());
  const auto isp = hostprobe::kernelState(t->ispNamespace());

  constexpr int kChanges = 1000;
  static_assert(kChanges % kNetworksPerAdapter == 0, "ends on the network it started on");
  auto start = std::chrono::steady_clock::now();
  std::string previous = t->adapters()[0].networkGuid;
  int unchanged = 0, misrecorded = 0;
  for (int i = 0; i < kChanges; ++i) {
    base::Error e = t->changePhysicalNetwork(0);
    ASSERT_FALSE(e) << "change " << i << ": " << e.message();
    std::string recorded;
    inClient(*t, [&] {
      win::MIB_IF_ROW2 row{};
      row.InterfaceLuid.Value = luid;
      ASSERT_EQ(win::GetIfEntry2(&row), win::ERROR_SUCCESS);
      recorded = hostprobe::guidText(row.NetworkGuid);
    });
    if (recorded == previous) ++unchanged;
    if (recorded != t->adapters()[0].networkGuid) ++misrecorded;
    previous = recorded;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d network changes in %.2f s (%.2f ms each)\n", kChanges, seconds,
              seconds * 1000 / kChanges);
  EXPECT_EQ(unchanged, 0);
  EXPECT_EQ(misrecorded, 0);

  // The adapter works on the last network, in both families.
  const auto& a = t->adapters()[0];
  EXPECT_EQ(hostprobe::udpExchange(*t, a.address4, a.gateway4), "");
  EXPECT_EQ(hostprobe::udpExchange(*t, a.address6, a.gateway6), "");
  auto now = t->currentNetwork(0);
  ASSERT_TRUE(now);
  inClient(*t, [&] { expectOn(viewOf(luid), *now); });

  EXPECT_EQ(hostprobe::openFds(), fds);
  EXPECT_EQ(hostprobe::hostStateBytes(t->hostDir()), stateBytes);
  for (auto [ns, before] :
       {std::pair{t->clientNamespace(), &client}, std::pair{t->ispNamespace(), &isp}}) {
    SCOPED_TRACE(ns);
    auto after = hostprobe::kernelState(ns);
    EXPECT_EQ(after.routes4, before->routes4);
    EXPECT_EQ(after.routes6, before->routes6);
    EXPECT_EQ(after.addresses, before->addresses);
    // Neighbour entries are bounded by the pool (a gateway or a client
    // address per network and family, and the link-local ones), not by the
    // number of changes.
    EXPECT_LE(after.neighbours.size(), 2 * kNetworksPerAdapter + 2)
        << ::testing::PrintToString(after.neighbours);
  }
}

TEST(NetworkChange, EveryAdapterCyclesItsOwnPool) {
  if (!tessaline::testbed::topologySupported()) GTEST_SKIP() << "needs root and iproute2";
  struct Case {
    Variant variant;
    size_t adapter;
    bool ipv6;
  };
  for (const Case& c :
       {Case{Variant::wifiPlusEthernet, 1, true}, Case{Variant::untrustedVirtualWins, 1, false}}) {
    SCOPED_TRACE(static_cast<int>(c.variant));
    auto t = buildOrSkip(c.variant);
    ASSERT_TRUE(t);
    auto other = t->currentNetwork(1 - c.adapter);
    ASSERT_TRUE(other);
    for (size_t i = 0; i < kNetworksPerAdapter + 1; ++i) {
      ASSERT_FALSE(t->changePhysicalNetwork(c.adapter));
      const auto& a = t->adapters()[c.adapter];
      EXPECT_EQ(a.address6.empty(), !c.ipv6);
      auto now = t->currentNetwork(c.adapter);
      ASSERT_TRUE(now);
      inClient(*t, [&] {
        expectOn(viewOf(a.luid), *now);
        // The other adapter stays where it was.
        expectOn(viewOf(t->adapters()[1 - c.adapter].luid), *other);
      });
      EXPECT_EQ(hostprobe::udpExchange(*t, a.address4, a.gateway4), "");
      if (c.ipv6) {
        EXPECT_EQ(hostprobe::udpExchange(*t, a.address6, a.gateway6), "");
      }
    }
  }
}

}  // namespace
