// The registry text parsers and the settings record the writer hands to
// SetInterfaceDnsSettings.
#include <gtest/gtest.h>

#include "fake_dns_host.h"
#include "platform/win/netioapi.h"
#include "vpn/client/cmd/tessaline/leak/interface_dns_registry_windows.h"

namespace leakdnstest {
namespace {

using namespace tessaline;

TEST(interfaceDNSRegistry, NameServerTextsParse) {
  struct row {
    const char* text;
    addrs want;
    const char* error;  // part of the message, or null
  } rows[] = {
      {"8.8.8.8,1.1.1.1", ips({"8.8.8.8", "1.1.1.1"}), nullptr},
      {"8.8.8.8  ;1.1.1.1 9.9.9.9", ips({"8.8.8.8", "1.1.1.1", "9.9.9.9"}), nullptr},
      {"8.8.8.8\t8.8.8.8\r\n::1", ips({"8.8.8.8", "8.8.8.8", "::1"}), nullptr},
      {"", {}, nullptr},
      {" , ;\t ", {}, nullptr},
      {"::ffff:10.0.0.1", ips({"10.0.0.1"}), nullptr},
      {"fe80::1%7", ips({"fe80::1%7"}), nullptr},
      {"1.1.1.1,8.8.8", {}, "invalid DNS NameServer registry address \"8.8.8\": "},
      {"dns.example", {}, "invalid DNS NameServer registry address \"dns.example\""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    auto got = parseInterfaceDNSRegistryServers(r.text);
    // An error row's want stays empty and is not compared; only part of the message is.
    if (r.error) {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().message().find(r.error), std::string::npos) << got.error().message();
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, r.want);
    }
  }
}

TEST(interfaceDNSRegistry, DhcpTextKeepsOnlyUsableIPv4) {
  EXPECT_EQ(parseInterfaceDHCPIPv4DNS("192.168.1.1 0.0.0.0 224.0.0.251 fe80::1 router"),
            ips({"192.168.1.1"}));
  EXPECT_EQ(parseInterfaceDHCPIPv4DNS("10.0.0.1,10.0.0.1;::ffff:10.0.0.2 239.1.1.1 10.0.0.3"),
            ips({"10.0.0.1", "10.0.0.1", "10.0.0.3"}));
  EXPECT_TRUE(parseInterfaceDHCPIPv4DNS("  ").empty());
}

TEST(interfaceDNSRegistry, SettingsRecordCarriesOneFamily) {
  auto both = ips({"127.0.0.2", "::1", "::ffff:10.0.0.9", "fe80::1%3"});
  struct row {
    uint16_t family;
    addrs servers;
    uint64_t flags;
    std::u16string text;
  } rows[] = {
      {2, both, win::DNS_SETTING_NAMESERVER, u"127.0.0.2"},
      {23, both, win::DNS_SETTING_NAMESERVER | win::DNS_SETTING_IPV6,
       u"::1,::ffff:10.0.0.9,fe80::1%3"},
      {2, {}, 0x2, u""},
      {23, ips({"1.1.1.1"}), 0x3, u""},
  };
  for (const auto& r : rows) {
    auto s = dnsInterfaceSettingsForServers(r.family, r.servers);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->version, 1u);
    EXPECT_EQ(s->flags, r.flags);
    EXPECT_EQ(s->nameServer, r.text);
  }
}

// 10 is IPv6 on Linux, so a POSIX constant passed by mistake is refused instead of being taken for
// a family. Building, reading and writing must all give the same code.
TEST(interfaceDNSRegistry, OtherFamilyNumbersAreRefusedWith1233) {
  for (uint16_t family : {0, 10, 24}) {
    auto s = dnsInterfaceSettingsForServers(family, ips({"1.1.1.1"}));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(base::winErrorCode(s.error()), 1233u);
    auto st = interfaceDNSStaticServers(1, family);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(base::winErrorCode(st.error()), 1233u);
    EXPECT_EQ(base::winErrorCode(setInterfaceDNSServers(1, family, {})), 1233u);
  }
}

TEST(interfaceDNSRegistry, NetworkIdentityIgnoresCaseAndBlanksButBlankNeverMatches) {
  EXPECT_TRUE(sameDNSNetworkIdentity(" {AB-cd} ", "{ab-CD}"));
  EXPECT_FALSE(sameDNSNetworkIdentity("{ab}", "{ac}"));
  // Two blank identities are unequal too, so an unknown network is not taken for another unknown
  // one.
  EXPECT_FALSE(sameDNSNetworkIdentity("", ""));
  EXPECT_FALSE(sameDNSNetworkIdentity("  ", "{ab}"));
}

}  // namespace
}  // namespace leakdnstest
