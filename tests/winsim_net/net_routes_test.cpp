// Routes of the simulated host that the kernel keeps in shapes Windows does
// not have: multipath entries, equal-priority siblings, links without carrier
// or without IPv6, on a wired and a wireless adapter.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "net_fixture.h"

namespace {

using nettest::addr;
using nettest::routeRow;
using nettest::text;
using tessaline::testbed::PhysicalAdapter;

// "alias via next hop metric m" for every row of the prefix, sorted.
std::vector<std::string> rowsOf(int family, const std::vector<PhysicalAdapter>& adapters,
                                const std::string& prefix, int length) {
  win::PMIB_IPFORWARD_TABLE2 t = nullptr;
  EXPECT_EQ(win::GetIpForwardTable2(static_cast<win::ADDRESS_FAMILY>(family), &t),
            win::ERROR_SUCCESS);
  std::vector<std::string> out;
  if (!t) return out;
  for (win::ULONG i = 0; i < t->NumEntries; ++i) {
    const win::MIB_IPFORWARD_ROW2& r = t->Table[i];
    if (text(r.DestinationPrefix.Prefix) != prefix || r.DestinationPrefix.PrefixLength != length)
      continue;
    std::string alias = "?";
    for (auto& a : adapters)
      if (a.luid == r.InterfaceLuid.Value) alias = a.alias;
    out.push_back(alias + " via " + text(r.NextHop) + " metric " + std::to_string(r.Metric));
  }
  win::FreeMibTable(t);
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

win::MIB_IPINTERFACE_ROW routesIpInterface(uint64_t luid, int family) {
  win::MIB_IPINTERFACE_ROW row;
  win::InitializeIpInterfaceEntry(&row);
  row.Family = static_cast<win::ADDRESS_FAMILY>(family);
  row.InterfaceLuid.Value = luid;
  EXPECT_EQ(win::GetIpInterfaceEntry(&row), win::ERROR_SUCCESS);
  return row;
}

class Routes : public nettest::ClientNamespaceTest {
 protected:
  tessaline::testbed::TopologyOptions options() override {
    tessaline::testbed::TopologyOptions o;
    o.variant = tessaline::testbed::Variant::wifiPlusEthernet;
    o.teredo = false;
    return o;
  }
  const PhysicalAdapter& wifi() { return topo->adapters().at(1); }

  void sysctl(const std::string& setting) {
    auto r = tessaline::testbed::runCommand(
        {"ip", "netns", "exec", topo->clientNamespace(), "sysctl", "-q", "-w", setting});
    ASSERT_TRUE(r) << r.error().message();
  }
};

struct FamilyCase {
  int family;
  std::string flag, prefix, ethGw, ethGw2, wifiGw, zero;
};

const std::vector<FamilyCase>& families() {
  static const std::vector<FamilyCase> cases{
      {AF_INET, "-4", "198.51.100.0", "192.168.1.1", "192.168.1.3", "192.168.2.1", "0.0.0.0"},
      {AF_INET6, "-6", "2001:db8:77::", "2001:db8:1::1", "2001:db8:1::3", "2001:db8:2::1", "::"}};
  return cases;
}

// Each nexthop of a multipath entry is a row; deleting one leaves the others.
TEST_F(Routes, MultipathNexthopsAreRowsDeletedOneByOne) {
  for (const FamilyCase& c : families()) {
    SCOPED_TRACE(c.flag);
    int length = c.family == AF_INET ? 24 : 48;
    std::string dst = c.prefix + "/" + std::to_string(length);
    ipOutput({c.flag,
              "route",
              "add",
              dst,
              "metric",
              "50",
              "nexthop",
              "via",
              c.ethGw,
              "dev",
              eth().kernelName,
              "nexthop",
              "via",
              c.ethGw2,
              "dev",
              eth().kernelName,
              "nexthop",
              "via",
              c.wifiGw,
              "dev",
              wifi().kernelName});
    // The kernel priority 50 less each interface's metric (25 and 35).
    EXPECT_EQ(
        rowsOf(c.family, topo->adapters(), c.prefix, length),
        sorted({"Ethernet via " + c.ethGw + " metric 25", "Ethernet via " + c.ethGw2 + " metric 25",
                "Wi-Fi via " + c.wifiGw + " metric 15"}));

    auto middle = routeRow(eth().luid, c.prefix, length, c.ethGw2, 25);
    ASSERT_EQ(win::DeleteIpForwardEntry2(&middle), win::ERROR_SUCCESS);
    EXPECT_EQ(
        rowsOf(c.family, topo->adapters(), c.prefix, length),
        sorted({"Ethernet via " + c.ethGw + " metric 25", "Wi-Fi via " + c.wifiGw + " metric 15"}));
    std::string shown = ipOutput({c.flag, "route", "show", dst});
    EXPECT_NE(shown.find("nexthop via " + c.wifiGw), std::string::npos) << shown;
    EXPECT_EQ(win::DeleteIpForwardEntry2(&middle), win::ERROR_NOT_FOUND);

    auto first = routeRow(eth().luid, c.prefix, length, c.ethGw, 25);
    ASSERT_EQ(win::DeleteIpForwardEntry2(&first), win::ERROR_SUCCESS);
    EXPECT_EQ(rowsOf(c.family, topo->adapters(), c.prefix, length),
              std::vector<std::string>{"Wi-Fi via " + c.wifiGw + " metric 15"});

    auto last = routeRow(wifi().luid, c.prefix, length, c.wifiGw, 15);
    ASSERT_EQ(win::DeleteIpForwardEntry2(&last), win::ERROR_SUCCESS);
    EXPECT_TRUE(rowsOf(c.family, topo->adapters(), c.prefix, length).empty());
    EXPECT_EQ(ipOutput({c.flag, "route", "show", dst}), "");
  }
}

// A default route of the Wi-Fi's kernel priority (35) on the wired adapter is
// a sibling of the Wi-Fi's, through a gateway or on-link; only an exact twin
// is refused, and deleting the sibling leaves the Wi-Fi's route alone.
TEST_F(Routes, EqualPriorityDefaultOnAnotherInterfaceIsASibling) {
  for (const FamilyCase& c : families()) {
    for (const std::string& hop : {c.ethGw2, c.zero}) {
      SCOPED_TRACE(c.flag + " via " + hop);
      auto row = routeRow(eth().luid, c.zero, 0, hop, 10);
      ASSERT_EQ(win::CreateIpForwardEntry2(&row), win::ERROR_SUCCESS);
      EXPECT_EQ(
          rowsOf(c.family, topo->adapters(), c.zero, 0),
          sorted({"Ethernet via " + c.ethGw + " metric 0", "Ethernet via " + hop + " metric 10",
                  "Wi-Fi via " + c.wifiGw + " metric 0"}));
      EXPECT_EQ(win::CreateIpForwardEntry2(&row), win::ERROR_OBJECT_ALREADY_EXISTS);

      ASSERT_EQ(win::DeleteIpForwardEntry2(&row), win::ERROR_SUCCESS);
      EXPECT_EQ(
          rowsOf(c.family, topo->adapters(), c.zero, 0),
          sorted({"Ethernet via " + c.ethGw + " metric 0", "Wi-Fi via " + c.wifiGw + " metric 0"}));
    }
  }
}

// Moving the wired adapter's metric onto the Wi-Fi's puts its routes at
// priorities the Wi-Fi's routes hold already; each keeps its own metric,
// also a nexthop of an entry it shares with the Wi-Fi.
TEST_F(Routes, InterfaceMetricMovesRoutesOntoTakenPriorities) {
  for (const FamilyCase& c : families()) {
    SCOPED_TRACE(c.flag);
    int length = c.family == AF_INET ? 24 : 48;
    std::string dst = c.prefix + "/" + std::to_string(length);
    ipOutput({c.flag, "route", "add", dst, "metric", "50", "nexthop", "via", c.ethGw, "dev",
              eth().kernelName, "nexthop", "via", c.wifiGw, "dev", wifi().kernelName});
    const std::vector<std::string> defaults =
        sorted({"Ethernet via " + c.ethGw + " metric 0", "Wi-Fi via " + c.wifiGw + " metric 0"});
    const std::vector<std::string> shared =
        sorted({"Ethernet via " + c.ethGw + " metric 25", "Wi-Fi via " + c.wifiGw + " metric 15"});
    for (uint32_t metric : {35u, 25u}) {
      SCOPED_TRACE(metric);
      auto row = routesIpInterface(eth().luid, c.family);
      row.UseAutomaticMetric = win::FALSE;
      row.Metric = metric;
      ASSERT_EQ(win::SetIpInterfaceEntry(&row), win::ERROR_SUCCESS);
      EXPECT_EQ(routesIpInterface(eth().luid, c.family).Metric, metric);
      EXPECT_EQ(rowsOf(c.family, topo->adapters(), c.zero, 0), defaults);
      EXPECT_EQ(rowsOf(c.family, topo->adapters(), c.prefix, length), shared);
      std::string shown = ipOutput({c.flag, "route", "show", "default"});
      EXPECT_NE(shown.find("metric " + std::to_string(metric)), std::string::npos) << shown;
    }
    ipOutput({c.flag, "route", "del", dst});
  }
}

// A TUN without carrier, as a tunnel that is down leaves it, draws no traffic
// even through the best default route.
TEST_F(Routes, LinkWithoutCarrierIsNeverRoutedInto) {
  ipOutput({"tuntap", "add", "dev", "tsltun9", "mode", "tun"});
  ipOutput({"link", "set", "tsltun9", "up"});
  ipOutput({"addr", "add", "10.9.0.2/24", "dev", "tsltun9"});
  ipOutput({"route", "add", "default", "dev", "tsltun9", "metric", "1"});
  ipOutput({"-6", "route", "add", "default", "dev", "tsltun9", "metric", "1"});
  ASSERT_NE(ipOutput({"route", "show", "default"}).find("tsltun9"), std::string::npos);
  for (const std::string& dst : {std::string("192.0.2.80"), std::string("2001:db8:99::1")}) {
    SCOPED_TRACE(dst);
    win::SOCKADDR_INET sa = addr(dst), src{};
    win::MIB_IPFORWARD_ROW2 best{};
    ASSERT_EQ(win::GetBestRoute2(nullptr, 0, nullptr, &sa, 0, &best, &src), win::ERROR_SUCCESS);
    EXPECT_EQ(best.InterfaceLuid.Value, eth().luid);
    std::string kernel = ipOutput({"route", "get", dst});
    EXPECT_NE(kernel.find("dev " + eth().kernelName), std::string::npos) << kernel;
  }
  ipOutput({"link", "del", "tsltun9"});
}

// A link with IPv6 disabled has no IPv6 interface row until it is enabled.
TEST_F(Routes, DisabledIpv6HasNoInterfaceRow) {
  auto has = [&](int family) {
    win::MIB_IPINTERFACE_ROW row;
    win::InitializeIpInterfaceEntry(&row);
    row.Family = static_cast<win::ADDRESS_FAMILY>(family);
    row.InterfaceLuid.Value = wifi().luid;
    return win::GetIpInterfaceEntry(&row);
  };
  auto listed = [&](win::ADDRESS_FAMILY family) {
    win::PMIB_IPINTERFACE_TABLE t = nullptr;
    EXPECT_EQ(win::GetIpInterfaceTable(family, &t), win::ERROR_SUCCESS);
    bool found = false;
    for (win::ULONG i = 0; t && i < t->NumEntries; ++i)
      found = found || t->Table[i].InterfaceLuid.Value == wifi().luid;
    win::FreeMibTable(t);
    return found;
  };
  std::string knob = "net.ipv6.conf." + wifi().kernelName + ".disable_ipv6=";
  sysctl(knob + "1");
  EXPECT_EQ(has(win::AF_INET6_WINDOWS), win::ERROR_NOT_FOUND);
  EXPECT_EQ(has(AF_INET6), win::ERROR_NOT_FOUND);
  EXPECT_EQ(has(AF_INET), win::ERROR_SUCCESS);
  EXPECT_FALSE(listed(win::AF_INET6_WINDOWS));
  EXPECT_TRUE(listed(AF_INET));
  sysctl(knob + "0");
  EXPECT_EQ(has(win::AF_INET6_WINDOWS), win::ERROR_SUCCESS);
  EXPECT_TRUE(listed(win::AF_INET6_WINDOWS));
}

}  // namespace
