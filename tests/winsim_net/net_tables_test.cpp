// Routes, addresses, interface rows, adapters and DNS settings of the
// simulated host, against the kernel state of a test namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/utf16.h"
#include "net_fixture.h"
#include "platform/win/exec.h"
#include "platform/win/windns.h"
#include "platform/winsim/net_admin.h"
#include "platform/winsim/registry_admin.h"

namespace {

using nettest::addr;
using nettest::routeRow;
using nettest::text;

std::vector<win::MIB_IPFORWARD_ROW2> routes(win::ADDRESS_FAMILY family) {
  win::PMIB_IPFORWARD_TABLE2 t = nullptr;
  EXPECT_EQ(win::GetIpForwardTable2(family, &t), win::ERROR_SUCCESS);
  std::vector<win::MIB_IPFORWARD_ROW2> out;
  if (!t) return out;
  win::MIB_IPFORWARD_ROW2* rows = t->Table;
  out.assign(rows, rows + t->NumEntries);
  win::FreeMibTable(t);
  return out;
}

// A copy, as callers pass the table as a temporary.
std::optional<win::MIB_IPFORWARD_ROW2> findRoute(const std::vector<win::MIB_IPFORWARD_ROW2>& rows,
                                                 uint64_t luid, const std::string& prefix,
                                                 int length) {
  for (auto& r : rows)
    if (r.InterfaceLuid.Value == luid && text(r.DestinationPrefix.Prefix) == prefix &&
        r.DestinationPrefix.PrefixLength == length)
      return r;
  return std::nullopt;
}

win::MIB_IPINTERFACE_ROW ipInterface(uint64_t luid, win::ADDRESS_FAMILY family) {
  win::MIB_IPINTERFACE_ROW row;
  win::InitializeIpInterfaceEntry(&row);
  row.Family = family;
  row.InterfaceLuid.Value = luid;
  EXPECT_EQ(win::GetIpInterfaceEntry(&row), win::ERROR_SUCCESS);
  return row;
}

using Tables = nettest::ClientNamespaceTest;

TEST_F(Tables, RouteIsCreatedFoundRefusedWhenPresentAndProvenGoneAfterDelete) {
  struct Case {
    std::string prefix;
    int length;
    std::string nextHop, kernelDst;
  };
  for (const Case& c : {Case{"203.0.113.0", 24, "192.168.1.1", "203.0.113.0/24"},
                        Case{"2001:db8:77::", 48, "2001:db8:1::1", "2001:db8:77::/48"},
                        Case{"10.77.0.0", 16, "0.0.0.0", "10.77.0.0/16"}}) {
    SCOPED_TRACE(c.prefix);
    uint64_t luid = eth().luid;
    auto row = routeRow(luid, c.prefix, c.length, c.nextHop, 7);
    ASSERT_EQ(win::CreateIpForwardEntry2(&row), win::ERROR_SUCCESS);

    auto family = row.DestinationPrefix.Prefix.si_family;
    auto found = findRoute(routes(family), luid, c.prefix, c.length);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Metric, 7u);
    EXPECT_EQ(text(found->NextHop), c.nextHop == "0.0.0.0" ? "0.0.0.0" : c.nextHop);
    // The kernel priority is the route metric plus the interface metric.
    std::string shown = ipOutput({family == AF_INET ? "-4" : "-6", "route", "show", c.kernelDst});
    EXPECT_NE(shown.find("metric " + std::to_string(7 + eth().interfaceMetric)), std::string::npos)
        << shown;

    win::MIB_IPFORWARD_ROW2 lookup = routeRow(luid, c.prefix, c.length, c.nextHop, 0);
    EXPECT_EQ(win::GetIpForwardEntry2(&lookup), win::ERROR_SUCCESS);
    EXPECT_EQ(lookup.Metric, 7u);

    // Present already: refused whatever the metric.
    auto again = routeRow(luid, c.prefix, c.length, c.nextHop, 99);
    EXPECT_EQ(win::CreateIpForwardEntry2(&again), win::ERROR_OBJECT_ALREADY_EXISTS);

    EXPECT_EQ(win::DeleteIpForwardEntry2(&row), win::ERROR_SUCCESS);
    EXPECT_FALSE(findRoute(routes(family), luid, c.prefix, c.length));
    EXPECT_EQ(win::DeleteIpForwardEntry2(&row), win::ERROR_NOT_FOUND);
    EXPECT_EQ(win::GetIpForwardEntry2(&lookup), win::ERROR_NOT_FOUND);
  }
}

// Windows keys a route by interface, prefix and next hop; routes that differ
// only there live side by side, also when their metrics are equal.
TEST_F(Tables, RoutesOfOnePrefixAndMetricLiveSideBySide) {
  const uint64_t luid = eth().luid;
  const std::vector<std::string> hops = {"192.168.1.1", "192.168.1.3", "0.0.0.0"};
  std::vector<win::MIB_IPFORWARD_ROW2> made;
  for (const auto& hop : hops) {
    SCOPED_TRACE(hop);
    auto row = routeRow(luid, "203.0.113.0", 24, hop, 7);
    ASSERT_EQ(win::CreateIpForwardEntry2(&row), win::ERROR_SUCCESS);
    made.push_back(row);
  }
  auto sameHops = [&](std::vector<std::string> want) {
    std::vector<std::string> got;
    for (auto& r : routes(AF_INET))
      if (r.InterfaceLuid.Value == luid && text(r.DestinationPrefix.Prefix) == "203.0.113.0" &&
          r.DestinationPrefix.PrefixLength == 24)
        got.push_back(text(r.NextHop));
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    return got == want;
  };
  EXPECT_TRUE(sameHops(hops));
  // Only the row asked for goes, the on-link one too.
  ASSERT_EQ(win::DeleteIpForwardEntry2(&made[2]), win::ERROR_SUCCESS);
  EXPECT_TRUE(sameHops({"192.168.1.1", "192.168.1.3"}));
  ASSERT_EQ(win::DeleteIpForwardEntry2(&made[1]), win::ERROR_SUCCESS);
  EXPECT_TRUE(sameHops({"192.168.1.1"}));
  EXPECT_EQ(win::DeleteIpForwardEntry2(&made[2]), win::ERROR_NOT_FOUND);
  EXPECT_TRUE(sameHops({"192.168.1.1"}));
  EXPECT_EQ(win::DeleteIpForwardEntry2(&made[0]), win::ERROR_SUCCESS);
  EXPECT_TRUE(sameHops({}));
}

TEST_F(Tables, BestRouteIsTheKernelsOwnChoice) {
  auto host = routeRow(eth().luid, "192.0.2.80", 32, "192.168.1.1", 3);
  ASSERT_EQ(win::CreateIpForwardEntry2(&host), win::ERROR_SUCCESS);
  struct Case {
    std::string dst, prefix;
    int length;
    std::string nextHop;
  };
  for (const Case& c : {Case{"203.0.113.10", "0.0.0.0", 0, "192.168.1.1"},
                        Case{"192.168.1.77", "192.168.1.0", 24, "0.0.0.0"},
                        Case{"192.0.2.80", "192.0.2.80", 32, "192.168.1.1"}}) {
    SCOPED_TRACE(c.dst);
    win::SOCKADDR_INET dst = addr(c.dst), src{};
    win::MIB_IPFORWARD_ROW2 best{};
    win::NET_LUID luid{};
    luid.Value = eth().luid;
    ASSERT_EQ(win::GetBestRoute2(&luid, 0, nullptr, &dst, 0, &best, &src), win::ERROR_SUCCESS);
    EXPECT_EQ(best.InterfaceLuid.Value, eth().luid);
    EXPECT_EQ(text(best.DestinationPrefix.Prefix), c.prefix);
    EXPECT_EQ(best.DestinationPrefix.PrefixLength, c.length);
    EXPECT_EQ(text(best.NextHop), c.nextHop);
    EXPECT_EQ(text(src), eth().address4);
    EXPECT_FALSE(best.Loopback);
    // What the kernel itself says.
    std::string kernel = ipOutput({"route", "get", c.dst});
    EXPECT_NE(kernel.find("dev " + eth().kernelName), std::string::npos) << kernel;
    EXPECT_NE(kernel.find("src " + eth().address4), std::string::npos) << kernel;
    if (c.nextHop != "0.0.0.0") {
      EXPECT_NE(kernel.find("via " + c.nextHop), std::string::npos);
    }

    win::SOCKADDR_IN sin = dst.Ipv4;
    win::DWORD index = 0;
    ASSERT_EQ(win::GetBestInterfaceEx(reinterpret_cast<win::SOCKADDR*>(&sin), &index),
              win::ERROR_SUCCESS);
    EXPECT_EQ(index, best.InterfaceIndex);
  }
  EXPECT_EQ(win::DeleteIpForwardEntry2(&host), win::ERROR_SUCCESS);
}

TEST_F(Tables, UnicastAddressesComeAndGo) {
  for (std::string a : {"10.9.9.9", "2001:db8:99::9"}) {
    SCOPED_TRACE(a);
    win::MIB_UNICASTIPADDRESS_ROW row;
    win::InitializeUnicastIpAddressEntry(&row);
    row.InterfaceLuid.Value = eth().luid;
    row.Address = addr(a);
    row.OnLinkPrefixLength = 24;
    ASSERT_EQ(win::CreateUnicastIpAddressEntry(&row), win::ERROR_SUCCESS);
    EXPECT_EQ(win::CreateUnicastIpAddressEntry(&row), win::ERROR_OBJECT_ALREADY_EXISTS);

    auto count = [&] {
      win::PMIB_UNICASTIPADDRESS_TABLE t = nullptr;
      EXPECT_EQ(win::GetUnicastIpAddressTable(AF_UNSPEC, &t), win::ERROR_SUCCESS);
      int n = 0;
      win::MIB_UNICASTIPADDRESS_ROW* rows = t->Table;
      for (win::ULONG i = 0; i < t->NumEntries; ++i)
        if (rows[i].InterfaceLuid.Value == eth().luid && text(rows[i].Address) == a) {
          EXPECT_EQ(rows[i].OnLinkPrefixLength, 24);
          EXPECT_EQ(rows[i].DadState, win::IpDadStatePreferred);
          ++n;
        }
      win::FreeMibTable(t);
      return n;
    };
    EXPECT_EQ(count(), 1);
    EXPECT_EQ(win::DeleteUnicastIpAddressEntry(&row), win::ERROR_SUCCESS);
    EXPECT_EQ(count(), 0);
    EXPECT_EQ(win::DeleteUnicastIpAddressEntry(&row), win::ERROR_NOT_FOUND);
  }
}

TEST_F(Tables, InterfaceMetricAndMtuAreSetAndRoutesKeepTheirOwnMetric) {
  auto row = ipInterface(eth().luid, AF_INET);
  EXPECT_EQ(row.Metric, eth().interfaceMetric);
  EXPECT_TRUE(row.Connected);
  row.UseAutomaticMetric = win::FALSE;
  row.Metric = 40;
  row.NlMtu = 1400;
  ASSERT_EQ(win::SetIpInterfaceEntry(&row), win::ERROR_SUCCESS);

  auto back = ipInterface(eth().luid, AF_INET);
  EXPECT_EQ(back.Metric, 40u);
  EXPECT_FALSE(back.UseAutomaticMetric);
  EXPECT_EQ(back.NlMtu, 1400u);
  win::MIB_IF_ROW2 ifRow{};
  ifRow.InterfaceLuid.Value = eth().luid;
  ASSERT_EQ(win::GetIfEntry2(&ifRow), win::ERROR_SUCCESS);
  EXPECT_EQ(ifRow.Mtu, 1400u);

  auto def = findRoute(routes(AF_INET), eth().luid, "0.0.0.0", 0);
  ASSERT_TRUE(def);
  EXPECT_EQ(def->Metric, 0u);
  std::string shown = ipOutput({"-4", "route", "show", "default"});
  EXPECT_NE(shown.find("metric 40"), std::string::npos) << shown;

  // Bad MTUs are refused and change nothing.
  for (win::ULONG mtu : {100u, 70000u}) {
    auto bad = ipInterface(eth().luid, AF_INET);
    bad.NlMtu = mtu;
    EXPECT_NE(win::SetIpInterfaceEntry(&bad), win::ERROR_SUCCESS) << mtu;
  }
  EXPECT_EQ(ipInterface(eth().luid, AF_INET).NlMtu, 1400u);
}

// A row written back as read (as the Teredo gate and metric changes do) sets
// nothing else: the IPv6 MTU keeps following the link's.
TEST_F(Tables, IPv6RowWrittenBackAsReadKeepsFollowingTheLinkMtu) {
  auto row = ipInterface(eth().luid, AF_INET6);
  ASSERT_EQ(row.NlMtu, 1500u);
  ASSERT_EQ(win::SetIpInterfaceEntry(&row), win::ERROR_SUCCESS);
  ipOutput({"link", "set", eth().kernelName, "mtu", "1400"});
  EXPECT_EQ(ipInterface(eth().luid, AF_INET6).NlMtu, 1400u);
  auto lower = ipInterface(eth().luid, AF_INET6);
  lower.NlMtu = 1300;
  ASSERT_EQ(win::SetIpInterfaceEntry(&lower), win::ERROR_SUCCESS);
  ipOutput({"link", "set", eth().kernelName, "mtu", "1450"});
  EXPECT_EQ(ipInterface(eth().luid, AF_INET6).NlMtu, 1300u) << "a value of its own stays";
}

TEST_F(Tables, InterfaceRowsCarryTheWindowsIdentity) {
  win::MIB_IF_ROW2 row{};
  row.InterfaceLuid.Value = eth().luid;
  ASSERT_EQ(win::GetIfEntry2(&row), win::ERROR_SUCCESS);
  EXPECT_EQ(base::fromUtf16(row.Alias), "Ethernet");
  EXPECT_TRUE(row.InterfaceAndOperStatusFlags.HardwareInterface);
  EXPECT_FALSE(row.InterfaceAndOperStatusFlags.FilterInterface);
  EXPECT_EQ(row.Type, win::IF_TYPE_ETHERNET_CSMACD);
  EXPECT_EQ(row.OperStatus, win::IfOperStatusUp);
  EXPECT_EQ(winsim::net::guidString(row.InterfaceGuid), eth().guid);
  EXPECT_EQ(winsim::net::guidString(row.NetworkGuid), eth().networkGuid);
  EXPECT_EQ(row.PhysicalAddressLength, 6u);

  // Index, LUID, GUID and alias convert into each other.
  win::NET_LUID luid{};
  ASSERT_EQ(win::ConvertInterfaceIndexToLuid(row.InterfaceIndex, &luid), win::ERROR_SUCCESS);
  EXPECT_EQ(luid.Value, eth().luid);
  EXPECT_EQ(luid.Info.IfType, win::IF_TYPE_ETHERNET_CSMACD);
  win::NET_IFINDEX index = 0;
  ASSERT_EQ(win::ConvertInterfaceLuidToIndex(&luid, &index), win::ERROR_SUCCESS);
  EXPECT_EQ(index, row.InterfaceIndex);
  win::GUID guid{};
  ASSERT_EQ(win::ConvertInterfaceLuidToGuid(&luid, &guid), win::ERROR_SUCCESS);
  win::NET_LUID fromGuid{};
  ASSERT_EQ(win::ConvertInterfaceGuidToLuid(&guid, &fromGuid), win::ERROR_SUCCESS);
  EXPECT_EQ(fromGuid.Value, luid.Value);
  win::WCHAR alias[64];
  ASSERT_EQ(win::ConvertInterfaceLuidToAlias(&luid, alias, 64), win::ERROR_SUCCESS);
  EXPECT_EQ(base::fromUtf16(alias), "Ethernet");
  EXPECT_EQ(win::ConvertInterfaceLuidToAlias(&luid, alias, 4), win::ERROR_NOT_ENOUGH_MEMORY);

  // IPv6 may be asked for under the Windows number of the family.
  win::MIB_IPINTERFACE_ROW v6;
  win::InitializeIpInterfaceEntry(&v6);
  v6.Family = win::AF_INET6_WINDOWS;
  v6.InterfaceLuid.Value = eth().luid;
  EXPECT_EQ(win::GetIpInterfaceEntry(&v6), win::ERROR_SUCCESS);
  EXPECT_EQ(v6.Family, win::AF_INET6_WINDOWS);
  EXPECT_TRUE(findRoute(routes(win::AF_INET6_WINDOWS), eth().luid, "::", 0));

  win::MIB_IF_ROW2 missing{};
  missing.InterfaceLuid.Value = 0x7777ull << 48;
  EXPECT_EQ(win::GetIfEntry2(&missing), win::ERROR_FILE_NOT_FOUND);
}

TEST_F(Tables, TeredoRouteFollowsDisableDefaultRoutes) {
  uint64_t teredo = topo->teredoLuid();
  ASSERT_NE(teredo, 0u);
  win::MIB_IF_ROW2 row{};
  row.InterfaceLuid.Value = teredo;
  ASSERT_EQ(win::GetIfEntry2(&row), win::ERROR_SUCCESS);
  EXPECT_EQ(row.Type, win::IF_TYPE_TUNNEL);
  EXPECT_EQ(row.TunnelType, win::TUNNEL_TYPE_TEREDO);
  EXPECT_FALSE(row.InterfaceAndOperStatusFlags.HardwareInterface);

  EXPECT_TRUE(findRoute(routes(AF_INET6), teredo, "::", 0));
  for (bool disable : {true, false}) {
    auto ipRow = ipInterface(teredo, AF_INET6);
    ipRow.DisableDefaultRoutes = disable;
    ASSERT_EQ(win::SetIpInterfaceEntry(&ipRow), win::ERROR_SUCCESS);
    EXPECT_EQ(ipInterface(teredo, AF_INET6).DisableDefaultRoutes, disable);
    EXPECT_EQ(!findRoute(routes(AF_INET6), teredo, "::", 0), disable);
  }
  // Teredo has no IPv4 side.
  win::MIB_IPINTERFACE_ROW v4;
  win::InitializeIpInterfaceEntry(&v4);
  v4.Family = AF_INET;
  v4.InterfaceLuid.Value = teredo;
  EXPECT_EQ(win::GetIpInterfaceEntry(&v4), win::ERROR_NOT_FOUND);
}

struct AdapterView {
  std::string friendlyName;
  std::vector<std::string> unicast, dns;
  uint64_t luid = 0;
};

std::vector<AdapterView> adapters(win::ULONG family) {
  win::ULONG size = 0;
  EXPECT_EQ(win::GetAdaptersAddresses(family, 0, nullptr, nullptr, &size),
            win::ERROR_BUFFER_OVERFLOW);
  std::vector<uint64_t> buf(size / 8 + 1);
  auto* list = reinterpret_cast<win::PIP_ADAPTER_ADDRESSES>(buf.data());
  win::ULONG small = 64;
  EXPECT_EQ(win::GetAdaptersAddresses(family, 0, nullptr, list, &small),
            win::ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(small, size);
  EXPECT_EQ(win::GetAdaptersAddresses(family, 0, nullptr, list, &size), win::ERROR_SUCCESS);
  std::vector<AdapterView> out;
  for (auto* a = list; a; a = a->Next) {
    AdapterView v;
    v.friendlyName = base::fromUtf16(a->FriendlyName);
    v.luid = a->Luid.Value;
    auto sockText = [](const win::SOCKET_ADDRESS& s) {
      win::SOCKADDR_INET sa{};
      std::memcpy(&sa, s.lpSockaddr, static_cast<size_t>(s.iSockaddrLength));
      return text(sa);
    };
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next)
      v.unicast.push_back(sockText(u->Address));
    for (auto* d = a->FirstDnsServerAddress; d; d = d->Next) v.dns.push_back(sockText(d->Address));
    out.push_back(v);
  }
  return out;
}

AdapterView adapterOf(uint64_t luid, win::ULONG family = AF_UNSPEC) {
  for (auto& a : adapters(family))
    if (a.luid == luid) return a;
  ADD_FAILURE() << "no adapter " << luid;
  return {};
}

// A TUN link has no hardware address: its rows say so, with nothing copied
// from the empty address (which the undefined-behaviour sanitizer checks).
TEST_F(Tables, LinkWithoutAHardwareAddressIsListed) {
  ipOutput({"tuntap", "add", "dev", "tsltun0", "mode", "tun"});
  unsigned index = ::if_nametoindex("tsltun0");
  ASSERT_NE(index, 0u);
  win::PMIB_IF_TABLE2 table = nullptr;
  ASSERT_EQ(win::GetIfTable2(&table), win::ERROR_SUCCESS);
  std::optional<win::MIB_IF_ROW2> tun;
  for (win::ULONG i = 0; i < table->NumEntries; ++i)
    if (table->Table[i].InterfaceIndex == index) tun = table->Table[i];
  win::FreeMibTable(table);
  ASSERT_TRUE(tun);
  EXPECT_EQ(tun->PhysicalAddressLength, 0u);
  EXPECT_EQ(adapterOf(tun->InterfaceLuid.Value).luid, tun->InterfaceLuid.Value);
}

TEST_F(Tables, DnsSettingsReachAdapterListAndRegistry) {
  auto before = adapterOf(eth().luid);
  EXPECT_EQ(before.friendlyName, "Ethernet");
  EXPECT_NE(std::find(before.unicast.begin(), before.unicast.end(), eth().address4),
            before.unicast.end());
  EXPECT_EQ(before.dns, std::vector<std::string>{tessaline::testbed::Topology::dnsServerAddress()});

  win::GUID guid{};
  ASSERT_TRUE(winsim::net::parseGuid(eth().guid, guid));
  std::string key =
      "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + eth().guid;
  auto nameServer = [&] {
    auto v = winsim::readRegistryValue(winsim::RegistryHive::localMachine, key, "NameServer");
    EXPECT_TRUE(v);
    return v && v->has_value() ? winsim::registryText(**v) : std::string("<missing>");
  };
  struct Case {
    std::u16string servers;
    std::vector<std::string> reported;
    std::string registry;
  };
  for (const Case& c : {Case{u"10.0.0.1,10.0.0.2", {"10.0.0.1", "10.0.0.2"}, "10.0.0.1,10.0.0.2"},
                        Case{u"", {tessaline::testbed::Topology::dnsServerAddress()}, ""}}) {
    std::u16string servers = c.servers, search;
    win::DNS_INTERFACE_SETTINGS s{};
    s.Version = win::DNS_INTERFACE_SETTINGS_VERSION1;
    s.Flags = win::DNS_SETTING_NAMESERVER | win::DNS_SETTING_SEARCHLIST;
    s.NameServer = servers.data();
    s.SearchList = search.data();
    ASSERT_EQ(win::SetInterfaceDnsSettings(guid, &s), win::ERROR_SUCCESS);
    EXPECT_EQ(adapterOf(eth().luid, AF_INET).dns, c.reported);
    EXPECT_EQ(nameServer(), c.registry);
  }
  // A NameServer written into the registry directly is what Windows reports.
  ASSERT_FALSE(winsim::seedRegistryString(winsim::RegistryHive::localMachine, key, "NameServer",
                                          "10.1.1.1"));
  EXPECT_EQ(adapterOf(eth().luid, AF_INET).dns, std::vector<std::string>{"10.1.1.1"});

  std::u16string bad = u"not-an-address";
  win::DNS_INTERFACE_SETTINGS s{};
  s.Version = win::DNS_INTERFACE_SETTINGS_VERSION1;
  s.Flags = win::DNS_SETTING_NAMESERVER;
  s.NameServer = bad.data();
  EXPECT_EQ(win::SetInterfaceDnsSettings(guid, &s), win::ERROR_INVALID_PARAMETER);
}

TEST_F(Tables, ResolverFlushIsCounted) {
  auto before = winsim::netadmin::dnsFlushCount();
  ASSERT_TRUE(before);
  EXPECT_TRUE(win::DnsFlushResolverCache());
  EXPECT_TRUE(win::DnsFlushResolverCache());
  EXPECT_EQ(*winsim::netadmin::dnsFlushCount(), *before + 2);
}

}  // namespace

namespace {

TEST_F(Tables, NetshDisablesTheNamedInterface) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    bool upAfter;
  };
  for (const Case& c :
       {Case{{"interface", "set", "interface", "name=NoSuchAdapter", "admin=disabled"}, 1, true},
        Case{{"interface", "set", "interface", "name=Ethernet", "bogus"}, 1, true},
        Case{{"INTERFACE", "set", "interface", "name=ethernet", "admin=DISABLED"}, 0, false},
        Case{{"interface", "set", "interface", "name=Ethernet", "admin=enabled"}, 0, true}}) {
    win::exec::Command cmd;
    cmd.program = "C:\\Windows\\System32\\netsh.exe";
    cmd.args = c.args;
    cmd.hideWindow = true;
    auto [out, err] = win::exec::combinedOutput(cmd);
    EXPECT_EQ(out.exitCode, c.exitCode) << c.args[3] << ": " << out.combined;
    EXPECT_EQ(err.isNil(), c.exitCode == 0);
    win::MIB_IF_ROW2 row{};
    row.InterfaceLuid.Value = eth().luid;
    ASSERT_EQ(win::GetIfEntry2(&row), win::ERROR_SUCCESS);
    EXPECT_EQ(row.AdminStatus == win::NET_IF_ADMIN_STATUS_UP, c.upAfter) << c.args[4];
  }
}

}  // namespace

namespace {

TEST_F(Tables, AdapterListFollowsTheFamily) {
  struct Case {
    win::ULONG family;
    bool teredoListed;
  };
  for (const Case& c : {Case{AF_UNSPEC, true}, Case{AF_INET, false}, Case{AF_INET6, true}}) {
    bool ethernet = false, teredo = false;
    for (auto& a : adapters(c.family)) {
      ethernet |= a.luid == eth().luid;
      teredo |= a.luid == topo->teredoLuid();
      if (c.family != AF_INET) continue;
      for (auto& u : a.unicast) {
        EXPECT_EQ(u.find(':'), std::string::npos) << u;
      }
    }
    EXPECT_TRUE(ethernet) << c.family;
    EXPECT_EQ(teredo, c.teredoListed) << c.family;
  }
}

// The kernel cuts a dump that a link change runs into; a table read made
// meanwhile still answers, with every link that stayed.
TEST_F(Tables, TableReadsAnswerWhileLinksComeAndGo) {
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun";
  // Enough links that a dump takes more than one message batch.
  for (int i = 0; i < 12; ++i) {
    const std::string name = "pair" + std::to_string(i);
    ipOutput({"link", "add", name + "a", "type", "veth", "peer", "name", name + "b"});
  }
  std::atomic<bool> stop{false};
  std::atomic<int> cycles{0};
  // Created after this thread entered the namespace, so it churns there.
  std::thread churn([&] {
    while (!stop) {
      int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
      if (fd < 0) return;
      ifreq ifr{};
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::strncpy(ifr.ifr_name, "churn", IFNAMSIZ - 1);
      if (::ioctl(fd, TUNSETIFF, &ifr) == 0) ++cycles;
      ::close(fd);  // not persistent: the link goes with its file
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  int failed = 0;
  for (int i = 0; i < 400; ++i) {
    win::PMIB_IF_TABLE2 t = nullptr;
    if (win::GetIfTable2(&t) != win::ERROR_SUCCESS) {
      ++failed;
      continue;
    }
    const auto pairs = std::count_if(t->Table, t->Table + t->NumEntries, [](const auto& row) {
      return std::u16string(reinterpret_cast<const char16_t*>(row.Alias)).starts_with(u"pair");
    });
    EXPECT_EQ(pairs, 24);
    win::FreeMibTable(t);
    if (routes(AF_INET).empty()) ++failed;
  }
  stop = true;
  churn.join();
  EXPECT_GT(cycles.load(), 0);
  EXPECT_EQ(failed, 0);
}

}  // namespace
