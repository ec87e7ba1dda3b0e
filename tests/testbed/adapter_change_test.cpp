// What else happens to a running topology's adapters: cables pulled and
// plugged back, adapters that appear, name servers handed out anew or set by
// hand, and an IPv6 default route learned from a real router advertisement.
#include <gtest/gtest.h>

#include "base/dns_message.h"
#include "base/strings.h"
#include "host_probe.h"
#include "platform/winsim/registry_admin.h"

namespace {

using hostprobe::inClient;
using hostprobe::viewOf;
using tessaline::testbed::Topology;
using tessaline::testbed::Variant;

std::unique_ptr<Topology> build(Variant variant) {
  auto t = Topology::build({.variant = variant});
  EXPECT_TRUE(t) << t.error().message();
  return t ? std::move(*t) : nullptr;
}

#define SKIP_WITHOUT_TOPOLOGY()                   \
  if (!tessaline::testbed::topologySupported()) { \
    GTEST_SKIP() << "needs root and iproute2";    \
  }

TEST(AdapterChange, UnpluggedAdapterIsDisconnectedAndItsRoutesUnusedUntilPluggedBack) {
  SKIP_WITHOUT_TOPOLOGY();
  struct Case {
    Variant variant;
    size_t unplugged;
    int bestAfter;  // adapter carrying traffic to the internet once unplugged; -1: none
  };
  for (const Case& c : {Case{Variant::ethernet, 0, -1}, Case{Variant::wifiPlusEthernet, 0, 1},
                        Case{Variant::wifiPlusEthernet, 1, 0}}) {
    SCOPED_TRACE(testing::Message()
                 << "variant " << static_cast<int>(c.variant) << " adapter " << c.unplugged);
    auto t = build(c.variant);
    ASSERT_TRUE(t);
    const auto& a = t->adapters()[c.unplugged];
    uint64_t bestBefore = 0;
    inClient(*t, [&] { bestBefore = hostprobe::bestLuidTo(Topology::internetHostAddress()); });
    ASSERT_EQ(bestBefore, t->adapters()[0].luid);

    ASSERT_FALSE(t->unplugAdapter(c.unplugged));
    inClient(*t, [&] {
      auto v = viewOf(a.luid);
      EXPECT_FALSE(v.connected);
      EXPECT_FALSE(v.operUp);
      // Its routes stay in the table, as Windows keeps them, but carry nothing.
      EXPECT_TRUE(v.defaultNextHops.count(a.gateway4));
      win::DWORD code = 0;
      uint64_t best = hostprobe::bestLuidTo(Topology::internetHostAddress(), &code);
      if (c.bestAfter < 0) {
        EXPECT_NE(code, win::ERROR_SUCCESS);
      } else {
        EXPECT_EQ(best, t->adapters()[static_cast<size_t>(c.bestAfter)].luid);
      }
      for (size_t i = 0; i < t->adapters().size(); ++i) {
        if (i != c.unplugged) {
          EXPECT_TRUE(viewOf(t->adapters()[i].luid).connected);
        }
      }
    });

    ASSERT_FALSE(t->plugAdapter(c.unplugged));
    inClient(*t, [&] {
      auto v = viewOf(a.luid);
      EXPECT_TRUE(v.connected);
      EXPECT_TRUE(v.operUp);
      EXPECT_EQ(hostprobe::bestLuidTo(Topology::internetHostAddress()), bestBefore);
    });
    EXPECT_EQ(hostprobe::udpExchange(*t, a.address4, a.gateway4), "");
    if (!a.address6.empty()) {
      EXPECT_EQ(hostprobe::udpExchange(*t, a.address6, a.gateway6), "");
    }
    // The network behind the cable is the one it left.
    auto now = t->currentNetwork(c.unplugged);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->gateway4, a.gateway4);
  }
}

TEST(AdapterChange, HotAddedAdapterAppearsWithFreshIdentityAndItsDhcpDns) {
  SKIP_WITHOUT_TOPOLOGY();
  auto t = build(Variant::ethernet);
  ASSERT_TRUE(t);
  auto index = t->hotAddAdapter("Ethernet 2");
  ASSERT_TRUE(index) << index.error().message();
  ASSERT_EQ(*index, 1u);
  const auto& added = t->adapters()[1];
  const auto& first = t->adapters()[0];
  EXPECT_NE(added.luid, first.luid);
  EXPECT_NE(added.guid, first.guid);
  EXPECT_NE(added.networkGuid, first.networkGuid);
  auto net = t->currentNetwork(1);
  ASSERT_TRUE(net);
  ASSERT_FALSE(net->dhcpDns4.empty());
  inClient(*t, [&] {
    auto v = viewOf(added.luid);
    ASSERT_TRUE(v.found);
    EXPECT_EQ(v.alias, "Ethernet 2");
    EXPECT_EQ(v.guid, added.guid);
    EXPECT_TRUE(v.connected);
    EXPECT_TRUE(v.operUp);
    EXPECT_EQ(v.dns, net->dhcpDns4);
    EXPECT_EQ(v.defaultNextHops, (std::set<std::string>{added.gateway4, added.gateway6}));
    // The first adapter is untouched.
    EXPECT_EQ(viewOf(first.luid).dns, std::vector<std::string>{Topology::dnsServerAddress()});
  });
  EXPECT_EQ(hostprobe::udpExchange(*t, added.address4, added.gateway4), "");
  EXPECT_EQ(hostprobe::udpExchange(*t, added.address6, added.gateway6), "");
  // It moves between networks like the others.
  ASSERT_FALSE(t->changePhysicalNetwork(1));
  EXPECT_EQ(hostprobe::udpExchange(*t, added.address4, added.gateway4), "");

  // Slots run out with a clear error, not a clash of subnets.
  base::Error last;
  for (size_t i = t->adapters().size(); i <= tessaline::testbed::kMaxAdapterSlots && !last; ++i)
    if (auto r = t->hotAddAdapter("Ethernet x"); !r) last = r.error();
  EXPECT_TRUE(last);

  // An adapter that is not there is an error for every change, and no change.
  const size_t none = t->adapters().size();
  EXPECT_TRUE(t->changePhysicalNetwork(none));
  EXPECT_TRUE(t->unplugAdapter(none));
  EXPECT_TRUE(t->plugAdapter(none));
  EXPECT_TRUE(t->changeDhcpDns(none, {"198.51.100.70"}));
  EXPECT_TRUE(t->advertiseIpv6Router(none, 60));
  EXPECT_FALSE(t->currentNetwork(none));
  EXPECT_EQ(t->adapters().size(), none);
}

// A DNS question for internet.test to server from the client namespace; the
// answer's rcode, or -1 without an answer.
int askFromClient(const Topology& t, const std::string& server) {
  hostprobe::Fd s(hostprobe::udpSocketIn(t.clientNamespace(), "0.0.0.0"));
  auto q = base::dns::buildQuery(0x4242, "internet.test", base::dns::kTypeA);
  if (s.fd < 0 || !q) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  inet_pton(AF_INET, server.c_str(), &to.sin_addr);
  if (::sendto(s.fd, q->data(), q->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
    return -1;
  if (!hostprobe::readable(s.fd)) return -1;
  uint8_t buf[512];
  ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
  if (n <= 0) return -1;
  base::dns::header h;
  size_t pos = 0;
  if (base::dns::matchResponse({buf, static_cast<size_t>(n)}, 0x4242, "internet.test",
                               base::dns::kTypeA, h, pos) != base::dns::match::ours)
    return -1;
  return h.rcode();
}

std::string registryText(const Topology& t, size_t adapter, const char* name) {
  std::string key = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" +
                    t.adapters()[adapter].guid;
  auto v = winsim::readRegistryValue(winsim::RegistryHive::localMachine, key, name);
  if (!v || !v->has_value()) return "<missing>";
  return winsim::registryText(**v);
}

TEST(AdapterChange, DhcpNameServersChangeAndTheNetworkKeepsThem) {
  SKIP_WITHOUT_TOPOLOGY();
  auto t = build(Variant::ethernet);
  ASSERT_TRUE(t);
  const uint64_t luid = t->adapters()[0].luid;
  const std::vector<std::string> renewed{"198.51.100.70", "198.51.100.71"};
  ASSERT_FALSE(t->changeDhcpDns(0, renewed));
  inClient(*t, [&] { EXPECT_EQ(viewOf(luid).dns, renewed); });
  EXPECT_EQ(registryText(*t, 0, "DhcpNameServer"), "198.51.100.70 198.51.100.71");
  // Every network's resolver answers, wherever its address lies.
  EXPECT_EQ(askFromClient(*t, renewed[1]), 0);

  // Away and back: the other networks hand out their own, this one its new ones.
  for (size_t i = 0; i < tessaline::testbed::kNetworksPerAdapter; ++i) {
    ASSERT_FALSE(t->changePhysicalNetwork(0));
    auto now = t->currentNetwork(0);
    ASSERT_TRUE(now);
    inClient(*t, [&] { EXPECT_EQ(viewOf(luid).dns, now->dhcpDns4); });
    EXPECT_EQ(registryText(*t, 0, "DhcpNameServer"), base::joinStrings(now->dhcpDns4, " "));
    EXPECT_EQ(askFromClient(*t, now->dhcpDns4.at(0)), 0);
  }
  inClient(*t, [&] { EXPECT_EQ(viewOf(luid).dns, renewed); });

  EXPECT_TRUE(t->changeDhcpDns(0, {"not-an-address"}));
  inClient(*t, [&] { EXPECT_EQ(viewOf(luid).dns, renewed); });
}

TEST(AdapterChange, StaticNameServersOutrankDhcpOnEveryNetwork) {
  SKIP_WITHOUT_TOPOLOGY();
  auto t = build(Variant::ethernetStaticDns);
  ASSERT_TRUE(t);
  const uint64_t luid = t->adapters()[0].luid;
  const auto statics = Topology::staticDnsServers();
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto now = t->currentNetwork(0);
    ASSERT_TRUE(now);
    inClient(*t, [&] {
      EXPECT_EQ(viewOf(luid).dns, statics);
      win::GUID guid{};
      ASSERT_TRUE(winsim::net::parseGuid(t->adapters()[0].guid, guid));
      win::DNS_INTERFACE_SETTINGS s{};
      s.Version = win::DNS_INTERFACE_SETTINGS_VERSION1;
      ASSERT_EQ(win::GetInterfaceDnsSettings(guid, &s), win::ERROR_SUCCESS);
      EXPECT_EQ(base::fromUtf16(s.NameServer), base::joinStrings(statics, ","));
      win::FreeInterfaceDnsSettings(&s);
    });
    // As Windows keeps them: NameServer by hand, DhcpNameServer from the network.
    EXPECT_EQ(registryText(*t, 0, "NameServer"), base::joinStrings(statics, ","));
    EXPECT_EQ(registryText(*t, 0, "DhcpNameServer"), base::joinStrings(now->dhcpDns4, " "));
    for (auto& s : statics) EXPECT_EQ(askFromClient(*t, s), 0) << s;
    ASSERT_FALSE(t->changePhysicalNetwork(0));
  }
}

TEST(AdapterChange, RouterAdvertisementGivesAnIpv6DefaultRouteAsWindowsShowsIt) {
  SKIP_WITHOUT_TOPOLOGY();
  auto t = build(Variant::ethernet);
  ASSERT_TRUE(t);
  const auto& a = t->adapters()[0];
  auto learned = [&](win::MIB_IPFORWARD_ROW2& out) {
    bool found = false;
    inClient(*t, [&] {
      win::PMIB_IPFORWARD_TABLE2 table = nullptr;
      ASSERT_EQ(win::GetIpForwardTable2(AF_INET6, &table), win::ERROR_SUCCESS);
      for (win::ULONG i = 0; i < table->NumEntries; ++i) {
        const auto& r = table->Table[i];
        if (r.InterfaceLuid.Value == a.luid && r.DestinationPrefix.PrefixLength == 0 &&
            hostprobe::text(r.NextHop) == Topology::ipv6RouterAddress()) {
          out = r;
          found = true;
        }
      }
      win::FreeMibTable(table);
    });
    return found;
  };
  win::MIB_IPFORWARD_ROW2 row{};
  ASSERT_FALSE(learned(row));

  ASSERT_FALSE(t->advertiseIpv6Router(0, 600));
  ASSERT_TRUE(learned(row));
  EXPECT_EQ(row.Origin, win::NlroRouterAdvertisement);
  EXPECT_EQ(row.Protocol, win::RouteProtocolIcmp);
  EXPECT_EQ(row.Metric, 256u);
  EXPECT_GT(row.ValidLifetime, 0u);
  EXPECT_LE(row.ValidLifetime, 600u);
  EXPECT_EQ(hostprobe::text(row.DestinationPrefix.Prefix), "::");
  // The route the host made by hand keeps its own look.
  inClient(*t, [&] {
    win::MIB_IPFORWARD_ROW2 manual;
    win::InitializeIpForwardEntry(&manual);
    manual.InterfaceLuid.Value = a.luid;
    manual.DestinationPrefix.Prefix = hostprobe::addr("::");
    manual.NextHop = hostprobe::addr(a.gateway6);
    ASSERT_EQ(win::GetIpForwardEntry2(&manual), win::ERROR_SUCCESS);
    EXPECT_EQ(manual.Origin, win::NlroManual);
    EXPECT_EQ(manual.ValidLifetime, win::INFINITE_LIFETIME);
  });

  // A router that stops being one takes its route with it.
  ASSERT_FALSE(t->advertiseIpv6Router(0, 0));
  EXPECT_FALSE(learned(row));
}

}  // namespace
