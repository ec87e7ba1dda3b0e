#include "vpn/client/cmd/tessaline/netconfig/upstream_trust_windows.h"

#include <gtest/gtest.h>

#include "fake_network.h"
#include "test_env.h"

namespace {

using namespace tessaline;
using nctest::ifSpec;

win::MIB_IF_ROW2 rowOf(const ifSpec& s) {
  nctest::fakeNetwork net;
  net.addInterface(1, s);
  return net.ifRows[1];
}

ifSpec virtualEthernet() {
  ifSpec s;
  s.hardware = false;
  s.type = win::IF_TYPE_ETHERNET_CSMACD;
  return s;
}

adapterIdentityReader identity(std::string instance, std::string service, std::string cls) {
  return [=](const win::GUID&) -> base::Result<adapterPnPIdentity> {
    return adapterPnPIdentity{instance, service, cls};
  };
}

const std::string kNetClass = "{4d36e972-e325-11ce-bfc1-08002be10318}";

TEST(UpstreamTrust, DecisionTable) {
  struct tc {
    const char* name;
    std::optional<ifSpec> row;
    adapterIdentityReader reader;
    bool trusted;
    const char* reason;
  };
  ifSpec hw;
  ifSpec hwEndpoint = hw;
  hwEndpoint.endpoint = true;
  ifSpec hwFilterEndpoint = hwEndpoint;
  hwFilterEndpoint.filter = true;
  ifSpec hwTunnel = hw;
  hwTunnel.tunnelType = win::TUNNEL_TYPE_TEREDO;
  ifSpec wifi = hw;
  wifi.type = win::IF_TYPE_IEEE80211;
  ifSpec virt53 = virtualEthernet();
  virt53.type = win::IF_TYPE_PROP_VIRTUAL;
  ifSpec noGuid = virtualEthernet();
  noGuid.guid = 0;
  auto failing = [](const win::GUID&) -> base::Result<adapterPnPIdentity> {
    return base::newError("open adapter connection identity: not found");
  };
  const tc cases[] = {
      {"no row", std::nullopt, nullptr, false, "interface-unavailable"},
      {"hardware", hw, nullptr, true, "hardware-interface"},
      {"hardware wireless", wifi, nullptr, true, "hardware-interface"},
      {"hardware endpoint", hwEndpoint, nullptr, false, "endpoint-interface"},
      {"filter before endpoint", hwFilterEndpoint, nullptr, false, "filter-interface"},
      {"hardware tunnel", hwTunnel, nullptr, false, "tunnel-interface"},
      {"virtual type 53", virt53, identity("ROOT\\NET\\0001", "RvNetMP60", kNetClass), false,
       "not-radmin-vpn-ethernet-interface"},
      {"zero interface GUID", noGuid, identity("ROOT\\NET\\0001", "RvNetMP60", kNetClass), false,
       "interface-guid-unavailable"},
      {"no reader", virtualEthernet(), nullptr, false, "adapter-pnp-identity-unavailable"},
      {"reader fails", virtualEthernet(), failing, false, "adapter-pnp-identity-unavailable"},
      {"hyper-v management", virtualEthernet(),
       identity(" root\\vms_mp\\0003 ", "vmsnpxymp ", "{4D36E972-E325-11CE-BFC1-08002BE10318}"),
       true, "hyper-v-management-interface"},
      {"hyper-v form with radmin service", virtualEthernet(),
       identity("ROOT\\VMS_MP\\0000", "RvNetMP60", kNetClass), false, "not-radmin-vpn-device"},
      {"radmin", virtualEthernet(), identity("ROOT\\NET\\0001", "RvNetMP60", kNetClass), true,
       "radmin-vpn-interface"},
      {"radmin form, other service", virtualEthernet(),
       identity("ROOT\\NET\\0001", "tap0901", kNetClass), false, "not-radmin-vpn-service"},
      {"radmin, other class", virtualEthernet(),
       identity("ROOT\\NET\\0001", "RvNetMP60", "{4d36e97d-e325-11ce-bfc1-08002be10318}"), false,
       "not-windows-network-adapter-class"},
      {"radmin, five digits", virtualEthernet(),
       identity("ROOT\\NET\\00001", "RvNetMP60", kNetClass), false, "not-radmin-vpn-device"},
  };
  for (const auto& c : cases) {
    std::optional<win::MIB_IF_ROW2> row;
    if (c.row) row = rowOf(*c.row);
    trustDecision d =
        trustedDefaultRouteUpstreamInterfaceWithIdentity(row ? &*row : nullptr, c.reader);
    EXPECT_EQ(d.trusted, c.trusted) << c.name;
    EXPECT_EQ(d.reason, c.reason) << c.name;
  }
}

TEST(UpstreamTrust, PnPInstanceForms) {
  struct tc {
    const char* id;
    bool hyperV, radmin;
  };
  const tc cases[] = {
      {"root\\vms_mp\\0003", true, false},   {"  ROOT\\VMS_MP\\0000\t", true, false},
      {"ROOT\\VMS_MP\\00001", false, false}, {"ROOT\\VMS_MP\\0A01", false, false},
      {"ROOT\\NET\\0001", false, true},      {"ROOT\\NET\\0001\\X", false, false},
      {"PCI\\NET\\0001", false, false},      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hyperVManagementPnPInstance(c.id), c.hyperV) << c.id;
    EXPECT_EQ(radminVPNPnPInstance(c.id), c.radmin) << c.id;
  }
}

class UpstreamClassification : public nctest::netconfigTest {};

TEST_F(UpstreamClassification, IPv4AndIPv6Kinds) {
  ifSpec teredo;
  teredo.hardware = false;
  teredo.type = win::IF_TYPE_TUNNEL;
  teredo.tunnelType = win::TUNNEL_TYPE_TEREDO;
  ifSpec teredoHw = teredo;
  teredoHw.hardware = true;
  ifSpec hw;
  auto teredoRow = rowOf(teredo), teredoHwRow = rowOf(teredoHw), hwRow = rowOf(hw);

  struct tc {
    const char* name;
    uint64_t luid, managed;
    const win::MIB_IF_ROW2* row;
    ipv6RouteInterfaceKind kind;
    const char* reason;
  };
  const tc cases[] = {
      {"managed without row", 5, 5, nullptr, ipv6InterfaceManagedPolicy,
       "exact-managed-policy-luid"},
      {"managed 0 never matches", 0, 0, nullptr, ipv6InterfaceUntrusted, "interface-unavailable"},
      {"teredo", 5, 0, &teredoRow, ipv6InterfaceWindowsTeredo, "windows-teredo-interface"},
      {"teredo with hardware flag", 5, 0, &teredoHwRow, ipv6InterfaceUntrusted, "tunnel-interface"},
      {"hardware", 5, 9, &hwRow, ipv6InterfaceTrustedUpstream, "hardware-interface"},
  };
  for (const auto& c : cases) {
    auto got = classifyIPv6DefaultRouteInterface(c.luid, c.managed, c.row);
    EXPECT_EQ(got.kind, c.kind) << c.name;
    EXPECT_EQ(got.reason, c.reason) << c.name;
  }
  auto v4 = classifyDefaultRouteInterface(5, 5, &hwRow);
  EXPECT_TRUE(v4.managedPolicy);
  EXPECT_FALSE(v4.trusted);
  EXPECT_EQ(v4.reason, "exact-managed-policy-luid");
  auto v4teredo = classifyDefaultRouteInterface(5, 0, &teredoRow);
  EXPECT_FALSE(v4teredo.trusted);
  EXPECT_EQ(v4teredo.reason, "tunnel-interface");
}

TEST_F(UpstreamClassification, FailClosedErrorNamesTheInterface) {
  auto err = ambiguousDefaultRouteInterfaceError("IPv6", 77, nullptr, "interface-unavailable");
  EXPECT_EQ(err.message(),
            "IPv6 default route uses an unverified upstream interface 77 (alias=\"\" "
            "description=\"\" reason=interface-unavailable); refusing to change routes because "
            "leak protection cannot prove ownership");
  EXPECT_FALSE(logged("unverified default-route interface identity"));

  ifSpec virt = virtualEthernet();
  virt.alias = u" Other VPN ";
  virt.description = u"Virtual Ethernet";
  auto row = rowOf(virt);
  auto withRow =
      ambiguousDefaultRouteInterfaceError("IPv4", 12, &row, "adapter-pnp-identity-unavailable");
  EXPECT_NE(withRow.message().find("interface 12 (alias=\"Other VPN\" description=\"Virtual "
                                   "Ethernet\" reason=adapter-pnp-identity-unavailable)"),
            std::string::npos)
      << withRow.message();
  EXPECT_TRUE(
      logged("unverified default-route interface identity unavailable; family=IPv4 "
             "interface_luid=12 reason=adapter-pnp-identity-unavailable error=open "
             "adapter connection identity: "))
      << logText();
}

}  // namespace
