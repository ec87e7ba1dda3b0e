// Faults the host injects at its mutating calls: delays (with and without
// regard for the caller's context), world actions at the nth call,
// SetIpInterfaceEntry's false results, and name servers hidden from
// GetAdaptersAddresses.
#include <atomic>
#include <cstring>
#include <thread>

#include <gmock/gmock.h>
#include "base/utf16.h"
#include "platform/win/exec.h"
#include "platform/winsim/net_faults.h"
#include "platform/winsim/registry_admin.h"

#include "platform/winsim/state_store.h"
#include "tests/winsim_net/net_fixture.h"

namespace {

using namespace std::chrono_literals;
using nettest::routeRow;
namespace nf = winsim::netfaults;

constexpr auto kWait = 20s;

class CallFaultsTest : public nettest::ClientNamespaceTest {
 protected:
  void TearDown() override {
    EXPECT_FALSE(nf::clearAll());
    ClientNamespaceTest::TearDown();
  }

  bool routePresent(uint64_t luid, const std::string& prefix, int length) {
    auto row = routeRow(luid, prefix, length, "0.0.0.0", 0);
    return win::GetIpForwardEntry2(&row) == win::ERROR_SUCCESS;
  }

  win::MIB_IPINTERFACE_ROW ipInterface(uint64_t luid) {
    win::MIB_IPINTERFACE_ROW row;
    win::InitializeIpInterfaceEntry(&row);
    row.Family = AF_INET;
    row.InterfaceLuid.Value = luid;
    EXPECT_EQ(win::GetIpInterfaceEntry(&row), win::ERROR_SUCCESS);
    return row;
  }

  std::string networkGuid(uint64_t luid) {
    win::MIB_IF_ROW2 row{};
    row.InterfaceLuid.Value = luid;
    EXPECT_EQ(win::GetIfEntry2(&row), win::ERROR_SUCCESS);
    return winsim::net::guidString(row.NetworkGuid);
  }

  win::DWORD setDns(const std::string& guid, bool v6, const char* servers) {
    win::GUID g{};
    EXPECT_TRUE(winsim::net::parseGuid(guid, g));
    std::u16string w = base::toUtf16(servers).value();
    win::DNS_INTERFACE_SETTINGS s{};
    s.Version = win::DNS_INTERFACE_SETTINGS_VERSION1;
    s.Flags = win::DNS_SETTING_NAMESERVER | (v6 ? win::DNS_SETTING_IPV6 : 0);
    s.NameServer = w.data();
    return win::SetInterfaceDnsSettings(g, &s);
  }

  std::vector<std::string> adapterDns(uint64_t luid) {
    win::ULONG size = 0;
    win::GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size);
    std::vector<uint64_t> buf(size / 8 + 1);
    auto* list = reinterpret_cast<win::PIP_ADAPTER_ADDRESSES>(buf.data());
    EXPECT_EQ(win::GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, list, &size), win::ERROR_SUCCESS);
    std::vector<std::string> out;
    for (auto* a = list; a; a = a->Next) {
      if (a->Luid.Value != luid) continue;
      for (auto* d = a->FirstDnsServerAddress; d; d = d->Next) {
        win::SOCKADDR_INET sa{};
        std::memcpy(&sa, d->Address.lpSockaddr, static_cast<size_t>(d->Address.iSockaddrLength));
        out.push_back(nettest::text(sa));
      }
    }
    return out;
  }
};

// ---- Delays ----

TEST_F(CallFaultsTest, DelayUntilReleasedHoldsACallBeforeItTakesEffect) {
  auto row = routeRow(eth().luid, "10.66.0.0", 16, "0.0.0.0", 5);
  ASSERT_EQ(win::CreateIpForwardEntry2(&row), win::ERROR_SUCCESS);
  ASSERT_FALSE(nf::delayCall({.call = "DeleteIpForwardEntry2", .release = "route-delete"}));

  std::atomic<bool> released{false}, releasedAtReturn{false};
  std::atomic<win::DWORD> code{0xFFFFFFFF};
  std::string ns = topo->clientNamespace();
  std::jthread caller([&] {
    auto scope = tessaline::testbed::NamespaceScope::enter(ns);
    ASSERT_TRUE(scope);
    code = win::DeleteIpForwardEntry2(&row);
    releasedAtReturn = released.load();
  });
  auto entered = nf::waitDelayEntered("route-delete", kWait);
  ASSERT_TRUE(entered && *entered);
  EXPECT_TRUE(routePresent(eth().luid, "10.66.0.0", 16)) << "held before its effect";
  released = true;
  ASSERT_FALSE(nf::releaseDelay("route-delete"));
  caller.join();
  EXPECT_TRUE(releasedAtReturn) << "returned before the release";
  EXPECT_EQ(code, win::ERROR_SUCCESS);
  EXPECT_FALSE(routePresent(eth().luid, "10.66.0.0", 16));
}

// netsh is the one call with a context: a delay honouring it gives up with
// the context and changes nothing; one ignoring it holds until released and
// then takes effect, as a command stuck past its kill would.
TEST_F(CallFaultsTest, NetshDelayHonoursOrIgnoresTheCallersContext) {
  struct Case {
    const char* name;
    std::chrono::milliseconds duration;
    bool ignore;
  } cases[] = {
      {"netsh-honour", 0ms, false},
      {"netsh-ignore", 0ms, true},
      {"netsh-fixed", 120s, false},  // a fixed delay ends with the context too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool ignore = c.ignore;
    const std::string name = c.name;
    ASSERT_FALSE(nf::delayCall(
        {.call = "netsh", .duration = c.duration, .release = name, .ignoreContext = ignore}));
    auto [ctx, cancel] = base::withCancel(base::background());
    std::atomic<bool> released{false}, releasedAtReturn{false};
    base::Error err;
    std::jthread caller([&, ctx = ctx] {
      win::exec::Command cmd{
          .program = "netsh",
          .args = {"interface", "set", "interface", "name=Ethernet", "admin=disabled"},
          .context = ctx};
      err = win::exec::combinedOutput(cmd).second;
      releasedAtReturn = released.load();
    });
    auto entered = nf::waitDelayEntered(name, kWait);
    ASSERT_TRUE(entered && *entered);
    cancel();
    if (ignore) {
      released = true;
      ASSERT_FALSE(nf::releaseDelay(name));
    }
    caller.join();
    EXPECT_TRUE(err) << "the caller's context was cancelled";
    EXPECT_EQ(releasedAtReturn.load(), ignore);
    std::string link = ipOutput({"link", "show", eth().kernelName});
    EXPECT_EQ(link.find("state DOWN") != std::string::npos || link.find(",UP") == std::string::npos,
              ignore)
        << link;
    ipOutput({"link", "set", eth().kernelName, "up"});
  }
}

TEST_F(CallFaultsTest, DelayArgumentsAreChecked) {
  EXPECT_TRUE(nf::delayCall({.call = "netsh", .nth = 0, .release = "x"}));
  EXPECT_TRUE(nf::delayCall({.call = "netsh", .release = "../x"}));
  EXPECT_TRUE(nf::delayCall({.call = "", .release = "x"}));
  EXPECT_TRUE(nf::releaseDelay("a/b"));
}

// ---- World actions ----

uint64_t ethernetLuid() {
  win::NET_LUID luid{};
  EXPECT_EQ(
      win::ConvertInterfaceAliasToLuid(reinterpret_cast<const win::WCHAR*>(u"Ethernet"), &luid),
      win::ERROR_SUCCESS);
  return luid.Value;
}

// Before the call, the call meets the new interface; after it, the call has
// done its work on the old one first.
TEST_F(CallFaultsTest, InterfaceRecreatedBeforeOrAfterTheNthCall) {
  int next = 0;
  for (bool after : {false, true}) {
    SCOPED_TRACE(after ? "after" : "before");
    uint64_t old = ethernetLuid();
    ASSERT_FALSE(nf::worldActionAt({.call = "CreateIpForwardEntry2",
                                    .nth = 2,
                                    .afterCall = after,
                                    .change = nf::WorldChange::recreateInterface,
                                    .luid = old}));
    std::string first = "10.6" + std::to_string(next++) + ".0.0";
    std::string second = "10.6" + std::to_string(next++) + ".0.0";
    auto a = routeRow(old, first, 16, "0.0.0.0", 5);
    auto b = routeRow(old, second, 16, "0.0.0.0", 5);
    EXPECT_EQ(win::CreateIpForwardEntry2(&a), win::ERROR_SUCCESS) << "the first call is not due";
    EXPECT_EQ(win::CreateIpForwardEntry2(&b), after ? win::ERROR_SUCCESS : win::ERROR_NOT_FOUND);
    uint64_t fresh = ethernetLuid();
    EXPECT_NE(fresh, old);
    EXPECT_EQ(routePresent(fresh, second, 16), after);
  }
}

TEST_F(CallFaultsTest, NetworkChangesAfterTheCall) {
  std::string before = networkGuid(eth().luid);
  ASSERT_FALSE(nf::worldActionAt({.call = "SetInterfaceDnsSettings",
                                  .afterCall = true,
                                  .change = nf::WorldChange::changeNetwork,
                                  .luid = eth().luid}));
  EXPECT_EQ(setDns(eth().guid, false, "10.66.0.53"), win::ERROR_SUCCESS);
  EXPECT_NE(networkGuid(eth().luid), before);
}

TEST_F(CallFaultsTest, InterfaceRemovedBeforeTheCall) {
  auto row = routeRow(eth().luid, "10.66.0.0", 16, "0.0.0.0", 5);
  ASSERT_EQ(win::CreateIpForwardEntry2(&row), win::ERROR_SUCCESS);
  ASSERT_FALSE(nf::worldActionAt({.call = "DeleteIpForwardEntry2",
                                  .change = nf::WorldChange::removeInterface,
                                  .luid = eth().luid}));
  EXPECT_EQ(win::DeleteIpForwardEntry2(&row), win::ERROR_NOT_FOUND);
  auto link = tessaline::testbed::runCommand(
      {"ip", "-n", topo->clientNamespace(), "link", "show", eth().kernelName});
  EXPECT_FALSE(link) << "the link is still there";
}

TEST_F(CallFaultsTest, RouteReaddedAfterItsDeletion) {
  auto row = routeRow(eth().luid, "10.66.0.0", 16, "0.0.0.0", 5);
  ASSERT_EQ(win::CreateIpForwardEntry2(&row), win::ERROR_SUCCESS);
  ASSERT_FALSE(nf::worldActionAt({.call = "DeleteIpForwardEntry2",
                                  .afterCall = true,
                                  .change = nf::WorldChange::readdRoute,
                                  .luid = eth().luid,
                                  .prefix = "10.66.0.0/16",
                                  .nextHop = "0.0.0.0",
                                  .metric = 5}));
  EXPECT_EQ(win::DeleteIpForwardEntry2(&row), win::ERROR_SUCCESS);
  EXPECT_TRUE(routePresent(eth().luid, "10.66.0.0", 16));
  EXPECT_NE(ipOutput({"route", "show", "10.66.0.0/16"}).find("metric 30"), std::string::npos)
      << "route metric 5 on interface metric 25";
  EXPECT_EQ(win::DeleteIpForwardEntry2(&row), win::ERROR_SUCCESS) << "only once";
  EXPECT_FALSE(routePresent(eth().luid, "10.66.0.0", 16));
}

// ---- SetIpInterfaceEntry's false results ----

TEST_F(CallFaultsTest, SetIpInterfaceEntryFailsAfterEffectOrSucceedsWithout) {
  struct Case {
    nf::EffectFault fault;
    win::DWORD code, wantResult;
    bool takesEffect;
  } cases[] = {
      {nf::EffectFault::failAfterEffect, win::ERROR_INVALID_FUNCTION, win::ERROR_INVALID_FUNCTION,
       true},
      {nf::EffectFault::succeedWithoutEffect, 0, win::ERROR_SUCCESS, false},
  };
  win::ULONG metric = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    ASSERT_FALSE(nf::setIpInterfaceEntryFault(c.fault, 1, c.code));
    win::ULONG was = ipInterface(eth().luid).Metric;
    auto row = ipInterface(eth().luid);
    row.Metric = ++metric;
    row.UseAutomaticMetric = false;
    row.SitePrefixLength = 0;
    EXPECT_EQ(win::SetIpInterfaceEntry(&row), c.wantResult);
    EXPECT_EQ(ipInterface(eth().luid).Metric, c.takesEffect ? metric : was);
    row.Metric = ++metric;
    EXPECT_EQ(win::SetIpInterfaceEntry(&row), win::ERROR_SUCCESS) << "the fault is spent";
    EXPECT_EQ(ipInterface(eth().luid).Metric, metric);
  }
  EXPECT_TRUE(nf::setIpInterfaceEntryFault(nf::EffectFault::failAfterEffect, 1, 0))
      << "failing needs a code";
}

// ---- Hidden name servers ----

TEST_F(CallFaultsTest, HiddenDnsFamilyLeavesAdapterListButStaysInRegistry) {
  ASSERT_EQ(setDns(eth().guid, false, "10.66.0.53"), win::ERROR_SUCCESS);
  ASSERT_EQ(setDns(eth().guid, true, "fd66::53"), win::ERROR_SUCCESS);
  struct Case {
    int family;
    const char *hidden, *shown, *tcpip;
  } cases[] = {
      {AF_INET, "10.66.0.53", "fd66::53", "Tcpip"},
      {win::AF_INET6_WINDOWS, "fd66::53", "10.66.0.53", "Tcpip6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hidden);
    ASSERT_FALSE(nf::clearAll());
    ASSERT_FALSE(nf::hideDnsServers(eth().luid, c.family));
    EXPECT_THAT(adapterDns(eth().luid), ::testing::ElementsAre(c.shown));
    auto value = winsim::readRegistryValue(winsim::RegistryHive::localMachine,
                                           std::string("SYSTEM\\CurrentControlSet\\Services\\") +
                                               c.tcpip + "\\Parameters\\Interfaces\\" + eth().guid,
                                           "NameServer");
    ASSERT_TRUE(value && value->has_value());
    EXPECT_EQ(winsim::registryText(**value), c.hidden);
  }
  EXPECT_TRUE(nf::hideDnsServers(eth().luid, 7));
}

}  // namespace
