// The barrier across a change of the physical network, and the registry
// readers and the writer on the host's own values.
#include <string>

#include <gtest/gtest.h>

#include "host_fixture.h"
#include "platform/winsim/registry_admin.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_restore_windows.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_windows.h"
#include "vpn/client/cmd/tessaline/leak/interface_dns_registry_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace leakdnstest {
namespace {

using namespace tessaline;
using addrs = std::vector<base::ipAddress>;

// Keeps the order and any duplicates of the texts, so the result can be compared directly with
// what a reader returns. Each parse result is dereferenced unchecked, so pass only literals that
// are valid addresses.
addrs parsed(const std::vector<std::string>& texts) {
  addrs out;
  for (const auto& t : texts) out.push_back(*base::ipAddress::parse(t));
  return out;
}

// The two families have separate keys, which lets a test seed or delete one without touching the
// other. The GUID is appended exactly as the adapter holds it.
std::string interfaceKey(const tb::PhysicalAdapter& a, bool ipv6) {
  return std::string("SYSTEM\\CurrentControlSet\\Services\\") + (ipv6 ? "Tcpip6" : "Tcpip") +
         "\\Parameters\\Interfaces\\" + a.guid;
}

class dnsBarrierAcrossNetworks : public hostTest {
 protected:
  // Runs plan, apply and verify in that order and returns the first error, so a successful result
  // is a barrier already proven on the host. The records in previous reach only the plan, which
  // takes from them what an earlier barrier replaced.
  base::Result<std::vector<interfaceDNS>> barrier(const std::vector<interfaceDNS>& previous = {}) {
    auto plan = planOtherDNSExceptWithServers({}, {}, previous);
    if (!plan.ok()) return plan.error();
    auto applied = applyDNSBarrierPlan(*plan);
    if (!applied.ok()) return applied.error();
    if (base::Error e = verifyOtherDNSBarrier({}, *applied)) return e;
    return applied;
  }
  uint64_t luid() const { return topo_->adapters()[0].luid; }
};

// After the network changed the adapter still shows the barrier servers;
// both strengths take them off, so the adapter resolves again.
TEST_F(dnsBarrierAcrossNetworks, BarrierShownOnTheNewNetworkComesOff) {
  // Both passes run on the same host, so the strict pass starts from what the lenient restore left
  // behind and moves to yet another network.
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "lenient");
    auto applied = barrier();
    ASSERT_TRUE(applied.ok()) << applied.error().message();
    ASSERT_FALSE(topo_->changePhysicalNetwork(0));
    auto shown = ipHelper()->adapterDNSServers(luid());
    ASSERT_TRUE(shown.ok());
    // Without this check the restore might find nothing of the barrier on the adapter, and the
    // checks after it would prove nothing.
    ASSERT_EQ(*shown, failClosedDNSEndpoints());

    // The records still name the network from before the change, so they can't show ownership by
    // network. What remains is that the servers shown are exactly the ones the barrier wrote.
    base::Error err = strict ? restoreOtherDNSStrict(*applied) : restoreOtherDNSChecked(*applied);
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(logged("ownership=exact_barrier_only"));
    for (bool ipv6 : {false, true}) {
      auto automatic = interfaceDNSAutomatic(luid(), ipv6);
      ASSERT_TRUE(automatic.ok());
      EXPECT_TRUE(*automatic) << "ipv6=" << ipv6;
    }
    // Read after the change, so the expected servers are those the new network hands out and not
    // the ones recorded in the plan.
    auto dhcp = topo_->currentNetwork(0);
    ASSERT_TRUE(dhcp.ok());
    shown = ipHelper()->adapterDNSServers(luid());
    ASSERT_TRUE(shown.ok());
    EXPECT_EQ(*shown, parsed(dhcp->dhcpDns4));
    EXPECT_EQ(lookUp("internet.test"), 0);
  }
}

class dnsBarrierStaticServers : public dnsBarrierAcrossNetworks {
 protected:
  // Same host as the plain Ethernet case, but its IPv4 servers are static, so the restore has a
  // list to write back and clearing the value isn't enough.
  hostCase config() const override {
    return {"ethernetStaticDns", tb::Variant::ethernetStaticDns, false};
  }
};

// A re-plan on the new network keeps the servers the first barrier replaced,
// so the final restore writes them back instead of an empty list.
TEST_F(dnsBarrierStaticServers, ReplanAfterANetworkChangeKeepsTheStaticServers) {
  addrs statics = parsed(tb::Topology::staticDnsServers());
  auto first = barrier();
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].servers, statics);
  // A false flag makes the restore write the recorded servers; a true one makes it write an empty
  // list, which returns the family to automatic.
  EXPECT_FALSE((*first)[0].automaticIPv4);

  ASSERT_FALSE(topo_->changePhysicalNetwork(0));
  EXPECT_TRUE(verifyOtherDNSBarrier({}, *first));  // the record is of the old network
  // By now the static IPv4 value on the host is the barrier's own 127.0.0.2. The original servers
  // survive only in the first records, so they must be handed to the new plan.
  auto again = barrier(*first);
  ASSERT_TRUE(again.ok()) << again.error().message();
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].servers, statics);
  EXPECT_FALSE((*again)[0].automaticIPv4);
  // The flags are kept per family: the static list is IPv4 only, so IPv6 is still recorded as
  // automatic although the barrier wrote ::1 there.
  EXPECT_TRUE((*again)[0].automaticIPv6);

  ASSERT_FALSE(restoreOtherDNSChecked(*again));
  // Reads the static value itself, not the servers shown, so servers supplied by DHCP can't pass
  // for restored ones.
  auto back = interfaceDNSStaticServers(luid(), dnsFamilyIPv4);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, statics);
  auto v6 = interfaceDNSAutomatic(luid(), true);
  ASSERT_TRUE(v6.ok());
  EXPECT_TRUE(*v6);
}

class interfaceDNSOnHost : public hostTest {};

TEST_F(interfaceDNSOnHost, ReadersAndWriterSeeTheHostsValues) {
  const auto& eth = topo_->adapters()[0];
  auto hklm = winsim::RegistryHive::localMachine;
  auto shown = ipHelper()->adapterDNSServers(eth.luid);
  ASSERT_TRUE(shown.ok());
  ASSERT_FALSE(shown->empty());
  auto dhcp = interfaceDHCPIPv4DNS(eth.luid);
  ASSERT_TRUE(dhcp.ok()) << dhcp.error().message();
  EXPECT_EQ(*dhcp, *shown);
  for (bool ipv6 : {false, true}) {
    auto automatic = interfaceDNSAutomatic(eth.luid, ipv6);
    ASSERT_TRUE(automatic.ok());
    EXPECT_TRUE(*automatic);
    auto available = interfaceDNSFamilyAvailable(eth.luid, ipv6);
    ASSERT_TRUE(available.ok());
    EXPECT_TRUE(*available);
    // Flipping bits 16 to 31 gives a LUID that no adapter here has. The reader must answer "not
    // available" for it, not fail.
    auto gone = interfaceDNSFamilyAvailable(eth.luid ^ 0x00000000ffff0000ull, ipv6);
    ASSERT_TRUE(gone.ok()) << gone.error().message();
    EXPECT_FALSE(*gone);
  }

  struct row {
    bool ipv6;
    const char* text;
    win::DWORD type;
    uint16_t family;
    addrs want;
    const char* error;
  } rows[] = {
      {false, " 8.8.8.8  ;1.1.1.1 ", win::REG_EXPAND_SZ, 2, parsed({"8.8.8.8", "1.1.1.1"}),
       nullptr},
      {false,
       "::1",
       win::REG_SZ,
       2,
       {},
       "DNS NameServer registry family mismatch: family=2 address=::1"},
      {true, "::1", win::REG_SZ, 23, parsed({"::1"}), nullptr},
      {false, "::ffff:10.0.0.1", win::REG_SZ, 2, parsed({"10.0.0.1"}), nullptr},
      {false, "8.8.8", win::REG_SZ, 2, {}, "invalid DNS NameServer registry address \"8.8.8\""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    // Each row overwrites the NameServer value of the row before, so the order of the rows doesn't
    // matter.
    ASSERT_FALSE(
        winsim::seedRegistryString(hklm, interfaceKey(eth, r.ipv6), "NameServer", r.text, r.type));
    auto got = interfaceDNSStaticServers(eth.luid, r.family);
    if (r.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().message().find(r.error), std::string::npos) << got.error().message();
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, r.want);
    }
  }
  // Another type is an error, a missing value or key is automatic.
  ASSERT_FALSE(winsim::seedRegistryDword(hklm, interfaceKey(eth, false), "NameServer", 1));
  EXPECT_FALSE(interfaceDNSStaticServers(eth.luid, 2).ok());
  ASSERT_FALSE(winsim::removeRegistryValue(hklm, interfaceKey(eth, false), "NameServer"));
  EXPECT_TRUE(*interfaceDNSAutomatic(eth.luid, false));
  // Deletes the whole IPv6 key, not just the value. The IPv6 write further down therefore also
  // shows that the writer copes with a missing key.
  ASSERT_FALSE(winsim::removeRegistryKey(hklm, interfaceKey(eth, true)));
  auto none = interfaceDNSStaticServers(eth.luid, 23);
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_TRUE(none->empty());

  // The writer changes only the family it is given.
  ASSERT_FALSE(setInterfaceDNSServers(eth.luid, 23, failClosedDNSEndpoints()));
  ASSERT_FALSE(setInterfaceDNSServers(eth.luid, 2, failClosedDNSEndpoints()));
  EXPECT_EQ(*interfaceDNSStaticServers(eth.luid, 2), parsed({"127.0.0.2"}));
  EXPECT_EQ(*interfaceDNSStaticServers(eth.luid, 23), parsed({"::1"}));
  // An empty list clears the IPv4 value, which makes that family automatic again while ::1 stays
  // in place for IPv6.
  ASSERT_FALSE(setInterfaceDNSServers(eth.luid, 2, {}));
  EXPECT_TRUE(interfaceDNSStaticServers(eth.luid, 2)->empty());
  EXPECT_EQ(*interfaceDNSStaticServers(eth.luid, 23), parsed({"::1"}));
  shown = ipHelper()->adapterDNSServers(eth.luid);
  ASSERT_TRUE(shown.ok());
  // With IPv4 automatic again and IPv6 still barred, the adapter shows the DHCP servers first and
  // ::1 after them.
  EXPECT_EQ(*shown, [&] {
    addrs want = *dhcp;
    want.push_back(*base::ipAddress::parse("::1"));
    return want;
  }());
}

}  // namespace
}  // namespace leakdnstest
