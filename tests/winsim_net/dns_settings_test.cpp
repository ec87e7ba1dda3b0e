// SetInterfaceDnsSettings changes the host's interface record and the
// registry values together: when either side fails, neither has changed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net_fixture.h"
#include "platform/win/windns.h"
#include "platform/winsim/net_faults.h"
#include "platform/winsim/registry_admin.h"
#include "platform/winsim/state_store.h"

namespace {

// What the host record holds of the adapter's settings.
nlohmann::json recordOf(const std::string& guid) {
  auto doc = winsim::readState("net");
  EXPECT_TRUE(doc) << doc.error().message();
  if (doc)
    for (auto& r : (*doc)["interfaces"])
      if (r.value("guid", "") == guid) return {r["dns4"], r["search4"], r["dns6"], r["search6"]};
  ADD_FAILURE() << "no record for " << guid;
  return {};
}

// Every name server value of the adapter's Tcpip and Tcpip6 keys.
std::vector<std::string> registryOf(const std::string& guid) {
  std::vector<std::string> out;
  for (const char* service : {"Tcpip", "Tcpip6"})
    for (const char* name : {"NameServer", "SearchList", "DhcpNameServer"}) {
      std::string key = std::string("SYSTEM\\CurrentControlSet\\Services\\") + service +
                        "\\Parameters\\Interfaces\\" + guid;
      auto v = winsim::readRegistryValue(winsim::RegistryHive::localMachine, key, name);
      EXPECT_TRUE(v) << v.error().message();
      out.push_back(v && v->has_value() ? winsim::registryText(**v) : "<missing>");
    }
  return out;
}

win::DWORD setDns(const std::string& guidText, std::u16string servers, std::u16string search) {
  win::GUID guid{};
  EXPECT_TRUE(winsim::net::parseGuid(guidText, guid));
  win::DNS_INTERFACE_SETTINGS s{};
  s.Version = win::DNS_INTERFACE_SETTINGS_VERSION1;
  s.Flags = win::DNS_SETTING_NAMESERVER | win::DNS_SETTING_SEARCHLIST;
  s.NameServer = servers.data();
  s.SearchList = search.data();
  return win::SetInterfaceDnsSettings(guid, &s);
}

class DnsSettings : public nettest::ClientNamespaceTest {
 protected:
  void TearDown() override {
    EXPECT_FALSE(winsim::netfaults::clearAll());
    ClientNamespaceTest::TearDown();
  }
};

TEST_F(DnsSettings, AFailureOfEitherSideLeavesBothAsTheyWere) {
  const std::string guid = eth().guid;
  ASSERT_EQ(setDns(guid, u"10.0.0.1", u"home.test"), win::ERROR_SUCCESS);
  struct Case {
    const char* name;
    const char* point;
    int nth;  // which call of the point fails
  };
  const Case cases[] = {
      {"record", "SetInterfaceDnsSettings.record", 1},
      {"first registry value", "SetInterfaceDnsSettings.registry", 1},
      {"a registry value after others were written", "SetInterfaceDnsSettings.registry", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json record = recordOf(guid);
    std::vector<std::string> registry = registryOf(guid);
    ASSERT_FALSE(winsim::netfaults::failCall(c.point, c.nth, win::ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(setDns(guid, u"10.9.9.9,10.9.9.8", u"corp.test"), win::ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(recordOf(guid), record);
    EXPECT_EQ(registryOf(guid), registry);
    ASSERT_FALSE(winsim::netfaults::clearAll());
  }
  // With nothing failing, both sides move.
  ASSERT_EQ(setDns(guid, u"10.9.9.9", u"corp.test"), win::ERROR_SUCCESS);
  EXPECT_EQ(recordOf(guid)[0], nlohmann::json({"10.9.9.9"}));
  EXPECT_EQ(registryOf(guid)[0], "10.9.9.9");
  EXPECT_EQ(registryOf(guid)[1], "corp.test");
}

}  // namespace
