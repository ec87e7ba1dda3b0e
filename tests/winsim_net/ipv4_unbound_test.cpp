// An adapter with IPv4 unbound: no IPv4 interface row, and its IPv4
// addresses and routes gone from the kernel, while IPv6 stays.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net_fixture.h"
#include "platform/winsim/net_admin.h"

namespace {

using nettest::addr;
using nettest::routeRow;

win::DWORD ipInterfaceEntry(uint64_t luid, win::ADDRESS_FAMILY family) {
  win::MIB_IPINTERFACE_ROW row;
  win::InitializeIpInterfaceEntry(&row);
  row.Family = family;
  row.InterfaceLuid.Value = luid;
  return win::GetIpInterfaceEntry(&row);
}

int addressesOf(uint64_t luid, win::ADDRESS_FAMILY family) {
  win::PMIB_UNICASTIPADDRESS_TABLE t = nullptr;
  EXPECT_EQ(win::GetUnicastIpAddressTable(family, &t), win::ERROR_SUCCESS);
  int n = 0;
  for (win::ULONG i = 0; t && i < t->NumEntries; ++i)
    if (t->Table[i].InterfaceLuid.Value == luid) ++n;
  win::FreeMibTable(t);
  return n;
}

int routesOf(uint64_t luid, win::ADDRESS_FAMILY family) {
  win::PMIB_IPFORWARD_TABLE2 t = nullptr;
  EXPECT_EQ(win::GetIpForwardTable2(family, &t), win::ERROR_SUCCESS);
  int n = 0;
  for (win::ULONG i = 0; t && i < t->NumEntries; ++i)
    if (t->Table[i].InterfaceLuid.Value == luid) ++n;
  win::FreeMibTable(t);
  return n;
}

int interfaceRowsOf(uint64_t luid, win::ADDRESS_FAMILY family) {
  win::PMIB_IPINTERFACE_TABLE t = nullptr;
  EXPECT_EQ(win::GetIpInterfaceTable(family, &t), win::ERROR_SUCCESS);
  int n = 0;
  for (win::ULONG i = 0; t && i < t->NumEntries; ++i)
    if (t->Table[i].InterfaceLuid.Value == luid) ++n;
  win::FreeMibTable(t);
  return n;
}

using Ipv4Unbound = nettest::ClientNamespaceTest;

TEST_F(Ipv4Unbound, RemovesTheIpv4RowAddressesAndRoutesAndKeepsIpv6) {
  uint64_t luid = eth().luid;
  ASSERT_EQ(ipInterfaceEntry(luid, win::AF_INET_WINDOWS), win::ERROR_SUCCESS);
  ASSERT_GT(addressesOf(luid, win::AF_INET_WINDOWS), 0);
  ASSERT_GT(routesOf(luid, win::AF_INET_WINDOWS), 0);
  int routes6 = routesOf(luid, win::AF_INET6_WINDOWS);

  base::Error err = winsim::netadmin::setIpv4Unbound(luid, true);
  ASSERT_FALSE(err) << err.message();

  EXPECT_EQ(ipInterfaceEntry(luid, win::AF_INET_WINDOWS), win::ERROR_NOT_FOUND);
  EXPECT_EQ(interfaceRowsOf(luid, win::AF_INET_WINDOWS), 0);
  EXPECT_EQ(addressesOf(luid, win::AF_INET_WINDOWS), 0);
  EXPECT_EQ(routesOf(luid, win::AF_INET_WINDOWS), 0);
  // The kernel's own view, not the host's reading of it.
  EXPECT_EQ(ipOutput({"-4", "addr", "show", "dev", eth().kernelName}), "");
  EXPECT_EQ(ipOutput({"-4", "route", "show", "dev", eth().kernelName}), "");
  EXPECT_EQ(ipOutput({"-4", "route", "show", "table", "local", "dev", eth().kernelName}), "");

  EXPECT_EQ(ipInterfaceEntry(luid, win::AF_INET6_WINDOWS), win::ERROR_SUCCESS);
  EXPECT_GT(addressesOf(luid, win::AF_INET6_WINDOWS), 0);
  EXPECT_EQ(routesOf(luid, win::AF_INET6_WINDOWS), routes6);

  // Nothing IPv4 can be put back through the host while unbound.
  win::MIB_UNICASTIPADDRESS_ROW a;
  win::InitializeUnicastIpAddressEntry(&a);
  a.InterfaceLuid.Value = luid;
  a.Address = addr(eth().address4);
  a.OnLinkPrefixLength = 24;
  EXPECT_EQ(win::CreateUnicastIpAddressEntry(&a), win::ERROR_NOT_FOUND);
  auto r = routeRow(luid, "10.9.0.0", 16, "0.0.0.0", 5);
  EXPECT_EQ(win::CreateIpForwardEntry2(&r), win::ERROR_NOT_FOUND);
  EXPECT_EQ(ipOutput({"-4", "addr", "show", "dev", eth().kernelName}), "");

  // Bound again: the row is back, empty, and takes addresses again.
  err = winsim::netadmin::setIpv4Unbound(luid, false);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ipInterfaceEntry(luid, win::AF_INET_WINDOWS), win::ERROR_SUCCESS);
  EXPECT_EQ(addressesOf(luid, win::AF_INET_WINDOWS), 0);
  EXPECT_EQ(win::CreateUnicastIpAddressEntry(&a), win::ERROR_SUCCESS);
  EXPECT_EQ(addressesOf(luid, win::AF_INET_WINDOWS), 1);
}

TEST_F(Ipv4Unbound, UnknownOrVirtualInterfacesAreRefused) {
  EXPECT_TRUE(winsim::netadmin::setIpv4Unbound(0xdead, true));
  ASSERT_NE(topo->teredoLuid(), 0u);
  EXPECT_TRUE(winsim::netadmin::setIpv4Unbound(topo->teredoLuid(), true));
}

}  // namespace
