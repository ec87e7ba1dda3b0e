#include "vpn/client/cmd/tessaline/netconfig/tunnel_interface_windows.h"

#include <gtest/gtest.h>

#include "fake_network.h"
#include "test_env.h"

namespace {

using namespace tessaline;
using nctest::fakeNetwork;
using nctest::ifSpec;
using nctest::ip;
using nctest::pfx;

class TunnelInterface : public nctest::netconfigTest {
 protected:
  void SetUp() override {
    netconfigTest::SetUp();
    ifSpec phys;
    phys.metric = 25;
    n.addInterface(1, phys);
    n.addRoute(1, "0.0.0.0/0", "192.168.1.1", 0);
    ifSpec tun;
    tun.hardware = false;
    tun.type = win::IF_TYPE_PROP_VIRTUAL;
    tun.guid = 9;
    tun.metric = 5;
    n.addInterface(9, tun);
    // An old address that configuration replaces.
    win::MIB_UNICASTIPADDRESS_ROW old;
    win::InitializeUnicastIpAddressEntry(&old);
    old.InterfaceLuid.Value = 9;
    old.Address = sockaddrFromAddress(ip("10.9.9.9"));
    n.addresses.push_back(old);
  }
  std::vector<std::string> addressesOn(uint64_t luid) {
    std::vector<std::string> out;
    for (const auto& a : n.addresses)
      if (a.InterfaceLuid.Value == luid)
        out.push_back(addressFromSockaddr(a.Address).String() + "/" +
                      std::to_string(a.OnLinkPrefixLength));
    return out;
  }
  fakeNetwork n;
};

TEST_F(TunnelInterface, WholeMachineTunnelGetsMetricZeroAndMustWin) {
  scopedIPHelperOps scope(n.ops());
  ASSERT_FALSE(configureInterface(9, pfx("10.8.0.2/32"), {ip("10.8.0.1"), ip("2001:db8::53")}, 1380,
                                  {pfx("0.0.0.0/0")}));
  EXPECT_EQ(addressesOn(9), std::vector<std::string>{"10.8.0.2/32"});
  const auto& row = n.ipInterfaces[9];
  EXPECT_EQ(row.NlMtu, 1380u);
  EXPECT_EQ(row.Metric, 0u);
  EXPECT_FALSE(row.UseAutomaticMetric);
  EXPECT_EQ((n.dnsSet[{9, false}]), u"10.8.0.1");  // only the IPv4 servers
  EXPECT_TRUE(n.hasRoute(9, "0.0.0.0/0", "0.0.0.0"));

  // Another default route with the same effective metric: no strict priority.
  n.routes.clear();
  n.addRoute(1, "0.0.0.0/0", "192.168.1.1", 0);
  n.ipInterfaces[1].Metric = 0;
  auto err = configureInterface(9, pfx("10.8.0.2/32"), {}, 1380, {pfx("0.0.0.0/0")});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "VPN-маршрут не имеет строгого приоритета: метрика VPN 0, лучший другой маршрут 0");
}

TEST_F(TunnelInterface, SplitTunnelKeepsMetricAndDNS) {
  n.dnsSet[{9, false}] = u"untouched";
  scopedIPHelperOps scope(n.ops());
  ASSERT_FALSE(configureInterface(9, pfx("10.255.255.9/30"), {}, 1420, {pfx("10.255.255.8/30")}));
  EXPECT_EQ(n.ipInterfaces[9].Metric, 5u);
  EXPECT_TRUE(n.ipInterfaces[9].UseAutomaticMetric);
  EXPECT_EQ((n.dnsSet[{9, false}]), u"untouched");
  EXPECT_TRUE(n.hasRoute(9, "10.255.255.8/30", "0.0.0.0"));

  // Only IPv6 servers: an empty IPv4 list is set.
  ASSERT_FALSE(configureInterface(9, pfx("10.255.255.9/30"), {ip("2001:db8::53")}, 1420,
                                  {pfx("10.255.255.8/30")}));  // existing route is accepted
  EXPECT_EQ((n.dnsSet[{9, false}]), u"");
}

TEST_F(TunnelInterface, ConfigurationStopsAtTheFirstFailingStep) {
  struct tc {
    const char* op;
    const char* want;
  };
  const tc cases[] = {
      {"unicastAddressTable", "не удалось назначить адрес интерфейсу: "},
      {"createUnicastAddress", "не удалось назначить адрес интерфейсу: "},
      {"ipInterfaceRow", "не удалось прочитать параметры VPN-интерфейса: "},
      {"setIpInterfaceRow", "не удалось установить MTU VPN-интерфейса: "},
      {"setInterfaceDnsSettings", "не удалось задать DNS: "},
      {"createForwardEntry", "не удалось добавить маршрут 10.0.0.0/8 через туннель: "},
  };
  for (const auto& c : cases) {
    n.fault = nctest::failNth(c.op, 1, base::winError(win::ERROR_ACCESS_DENIED));
    scopedIPHelperOps scope(n.ops());
    auto err =
        configureInterface(9, pfx("10.8.0.2/32"), {ip("10.8.0.1")}, 1380, {pfx("10.0.0.0/8")});
    ASSERT_TRUE(err) << c.op;
    EXPECT_EQ(err.message().rfind(c.want, 0), 0u) << c.op << ": " << err.message();
    EXPECT_TRUE(base::is(err, base::winError(win::ERROR_ACCESS_DENIED))) << c.op;
  }
}

TEST_F(TunnelInterface, RemovalIsProvenByCounting) {
  scopedIPHelperOps scope(n.ops());
  ASSERT_FALSE(
      configureInterface(9, pfx("10.8.0.2/32"), {}, 1380, {pfx("10.0.0.0/8"), pfx("0.0.0.0/0")}));
  ASSERT_FALSE(deconfigureInterfaceChecked(9));
  EXPECT_EQ(n.routesOn(9), 0);
  EXPECT_TRUE(addressesOn(9).empty());
  EXPECT_EQ(n.routesOn(1), 1);                   // nothing else touched
  EXPECT_FALSE(deconfigureInterfaceChecked(9));  // nothing left: success

  // Windows re-creates a route on the adapter after the flush.
  n.addRoute(9, "10.0.0.0/8", "0.0.0.0", 0);
  n.afterRouteDelete = [this](const win::MIB_IPFORWARD_ROW2& row) {
    if (row.InterfaceLuid.Value == 9) n.routes.push_back(row);
  };
  auto err = deconfigureInterfaceChecked(9);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "очистка маршрутов VPN-интерфейса: очистка VPN-туннеля не завершена: после очистки "
            "осталось записей маршрутов: 1");
  EXPECT_TRUE(base::is(err, errTunnelCleanupIncomplete));
}

TEST_F(TunnelInterface, EntriesThatVanishAreNotErrors) {
  std::vector<interfaceCleanupCandidate> candidates = {
      {"маршрут 0", [] { return base::winError(win::ERROR_NOT_FOUND); }},
      {"маршрут 1", [] { return base::winError(win::ERROR_ACCESS_DENIED); }},
  };
  auto err =
      removeInterfaceEntries("маршрутов", candidates, []() -> base::Result<int> { return 0; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "маршрут 1: Access is denied.");
  EXPECT_FALSE(base::is(err, errTunnelCleanupIncomplete));  // only the count decides

  err = removeInterfaceEntries("адресов", {}, []() -> base::Result<int> {
    return base::winError(win::ERROR_NOT_SUPPORTED);
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("не удалось подтвердить очистку адресов: ", 0), 0u);
}

}  // namespace
