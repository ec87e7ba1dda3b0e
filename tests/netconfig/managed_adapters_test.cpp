/*
 * Exercises how tunnel adapters left behind are recognised and cleaned. Names come first: a broad
 * check says whether an adapter counts as managed, a stricter one whether it may be cleaned.
 * Identity proofs then compare what the interface table and the driver report, and the sweep
 * deconfigures, clears DNS and disables the adapters that pass. A fake world serves both lookups
 * from maps and counts opens and closes, so the tests see what was touched and whether handles
 * were released. The final test replaces the interface listing and the netsh call to follow the
 * disable step alone.
 */
#include "vpn/client/cmd/tessaline/netconfig/managed_adapters_windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "fake_network.h"
#include "platform/win/processthreadsapi.h"
#include "test_env.h"

namespace {

using namespace tessaline;

TEST(ManagedAdapterNames, RunTimeAndCleanupTests) {
  struct tc {
    const char* name;
    bool managed, cleanable;
  };
  // Case and outer spaces are ignored, so the first row passes both checks. Being managed takes
  // the prefix with its dash, while cleanup also needs exactly two hex numbers, both nonzero and
  // without a sign: -0-5, -1-0, -1-2-3 and -+1-2 fail on that. The long row is 2^64 in hex, one
  // more than 64 bits can hold. TessalineTunnel is a fixed name and needs no numbers.
  const tc cases[] = {
      {"  korvestaneapps-1A2C-2 ", true, true},
      {"KorvestaneApps-xyz", true, false},
      {"KorvestaneApps-0-5", true, false},
      {"KorvestaneApps-1-0", true, false},
      {"KorvestaneApps-1-2-3", true, false},
      {"KorvestaneApps-1-", true, false},
      {"KorvestaneApps-+1-2", true, false},
      {"KorvestaneApps-10000000000000000-1", true, false},
      {"TessalineTunnel", true, true},
      {"tessalinetunnel", true, true},
      {"KorvestaneReality-ffff-a", true, true},
      {"KorvestaneHysteria2-1-1", true, true},
      {"KorvestaneAppsX", false, false},
      {"Wi-Fi", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isManagedDirectTunName(c.name), c.managed) << c.name;
    EXPECT_EQ(isManagedDirectTunCleanupName(c.name), c.cleanable) << c.name;
  }
  // Generated names carry this process's ID in hex after the prefix, and two calls in a row must
  // differ. They also have to pass the cleanup check, or a later sweep would skip the adapters
  // this process leaves behind.
  const std::string first = nextDirectTunName("KorvestaneApps");
  const std::string second = nextDirectTunName("KorvestaneApps");
  const std::string prefix = base::sprintf("KorvestaneApps-%x-", win::GetCurrentProcessId());
  EXPECT_EQ(first.rfind(prefix, 0), 0u);
  EXPECT_NE(first, second);
  EXPECT_TRUE(isManagedDirectTunCleanupName(first));
  EXPECT_TRUE(isManagedDirectTunDescription(" wireguard tunnel "));
  EXPECT_TRUE(isManagedDirectTunDescription(std::string(proxyEngineWintunTunnelType) + " Tunnel"));
  EXPECT_FALSE(isManagedDirectTunDescription("Wintun Userspace Tunnel"));
}

// An identity that passes every check, for the tests to spoil. The alias differs from the name in
// case and a leading space to show that neither matters. The LUID carries the type in its top 16
// bits: 0x35 is 53, the same as interfaceType.
managedDirectTunIdentity goodIdentity() {
  managedDirectTunIdentity id;
  id.name = "KorvestaneApps-1a2c-2";
  id.alias = " korvestaneapps-1a2c-2";
  id.description = "WireGuard Tunnel";
  id.luid = 0x35000001000000;
  id.wintunLUID = id.luid;
  id.interfaceType = 53;
  id.interfaceGUID = nctest::guidN(4);
  id.luidGUID = nctest::guidN(4);
  return id;
}

// The static proof leaves the driver's LUID out and the full proof adds it, so the two driver rows
// pass the first and fail the second. Order matters where one change breaks several checks: the
// new name in the "name" row no longer matches the alias either, yet the name's reason is
// reported. Equal GUIDs are not enough when both are zero.
TEST(ManagedAdapterProofs, FirstFailingCheckGivesTheReason) {
  struct tc {
    const char* name;
    std::function<void(managedDirectTunIdentity&)> change;
    const char* staticReason;  // "" when proven
    const char* fullReason;
  };
  const tc cases[] = {
      {"proven", [](managedDirectTunIdentity&) {}, "", ""},
      {"name", [](managedDirectTunIdentity& i) { i.name = "KorvestaneApps-0-2"; },
       "name_marker_invalid", "name_marker_invalid"},
      {"alias", [](managedDirectTunIdentity& i) { i.alias = "Ethernet 3"; }, "alias_changed",
       "alias_changed"},
      {"type", [](managedDirectTunIdentity& i) { i.interfaceType = 6; },
       "interface_type_not_wintun", "interface_type_not_wintun"},
      {"description", [](managedDirectTunIdentity& i) { i.description = "Other Tunnel"; },
       "device_description_not_managed", "device_description_not_managed"},
      {"guids differ", [](managedDirectTunIdentity& i) { i.luidGUID = nctest::guidN(5); },
       "interface_guid_mismatch", "interface_guid_mismatch"},
      {"guids zero",
       [](managedDirectTunIdentity& i) { i.interfaceGUID = i.luidGUID = nctest::guidN(0); },
       "interface_guid_mismatch", "interface_guid_mismatch"},
      {"driver luid differs", [](managedDirectTunIdentity& i) { i.wintunLUID = 1; }, "",
       "wintun_driver_luid_mismatch"},
      {"driver luid zero", [](managedDirectTunIdentity& i) { i.wintunLUID = 0; }, "",
       "wintun_driver_luid_mismatch"},
  };
  for (const auto& c : cases) {
    managedDirectTunIdentity id = goodIdentity();
    c.change(id);
    auto s = validateManagedDirectTunStaticIdentity(id);
    EXPECT_EQ(s.proven, std::string(c.staticReason).empty()) << c.name;
    EXPECT_EQ(s.reason, c.staticReason) << c.name;
    auto f = validateManagedDirectTunIdentity(id);
    EXPECT_EQ(f.proven, std::string(c.fullReason).empty()) << c.name;
    EXPECT_EQ(f.reason, c.fullReason) << c.name;
  }
}

// Interfaces by index with what Windows and Wintun say about each.
struct adapterWorld {
  std::map<int, managedDirectTunIdentity> byIndex;
  std::map<std::string, uint64_t> wintunKnows;  // name -> LUID the driver reports
  int opened = 0, closed = 0;
  base::Error loadErr;

  // The lambdas read the maps when called, so a test may change the world after taking the
  // operations. They hold a pointer to this object, which therefore has to outlive them.
  managedDirectTunLeaseOps ops() {
    managedDirectTunLeaseOps o;
    o.indexToLUID = [this](int index) -> base::Result<interfaceLUID> {
      auto it = byIndex.find(index);
      if (it == byIndex.end()) return base::winError(win::ERROR_FILE_NOT_FOUND);
      return it->second.luid;
    };
    o.interfaceRow = [this](interfaceLUID luid) -> base::Result<managedDirectTunIdentity> {
      for (auto& [i, id] : byIndex)
        if (id.luid == luid) return id;
      return base::winError(win::ERROR_FILE_NOT_FOUND);
    };
    o.luidToGUID = [this](interfaceLUID luid) -> base::Result<win::GUID> {
      for (auto& [i, id] : byIndex)
        if (id.luid == luid) return id.luidGUID;
      return base::winError(win::ERROR_FILE_NOT_FOUND);
    };
    o.loadWintun = [this] { return loadErr; };
    // The LUID comes from the driver's own map, kept apart from byIndex so that the two sources
    // can disagree. Only a successful open raises opened, and the close callback raises closed;
    // equal counts mean no handle was left open.
    o.openAdapter = [this](const std::string& name) -> base::Result<openedWintunAdapter> {
      auto it = wintunKnows.find(name);
      if (it == wintunKnows.end()) return base::winError(win::ERROR_FILE_NOT_FOUND);
      ++opened;
      return openedWintunAdapter{it->second, [this] {
                                   ++closed;
                                   return base::Error();
                                 }};
    };
    return o;
  }
};

// Five interfaces for the sweep: 11 is proven and up, 12 proven but down, 13 carries another
// alias, 14 has a name that fails the cleanup check, and 5 is not managed at all.
class ManagedAdapterSweep : public nctest::netconfigTest {
 protected:
  void SetUp() override {
    netconfigTest::SetUp();
    managedDirectTunIdentity apps = goodIdentity();
    world.byIndex[11] = apps;
    world.wintunKnows[apps.name] = apps.luid.value();
    managedDirectTunIdentity tunnel = goodIdentity();
    tunnel.name = tunnel.alias = "TessalineTunnel";
    tunnel.luid = tunnel.wintunLUID = 0x35000002000000;
    tunnel.interfaceGUID = tunnel.luidGUID = nctest::guidN(6);
    world.byIndex[12] = tunnel;
    world.wintunKnows[tunnel.name] = tunnel.luid.value();
    managedDirectTunIdentity renamed = goodIdentity();
    renamed.name = "KorvestaneReality-2-1";
    renamed.alias = "Ethernet 7";  // the user renamed it: not ours any more
    renamed.luid = 0x35000003000000;
    world.byIndex[13] = renamed;

    // The sweep visits adapters in this order. 14 has no entry in world.byIndex, so its name has
    // to be refused before any lookup; a failed lookup would come back as an error.
    interfaces = {
        {11, 1420, "KorvestaneApps-1a2c-2", {}, networkInterface::flagUp},
        {5, 1500, "Wi-Fi", {}, networkInterface::flagUp},
        {12, 1420, "TessalineTunnel", {}, 0},  // down
        {13, 1420, "KorvestaneReality-2-1", {}, networkInterface::flagUp},
        {14, 1420, "KorvestaneApps-xyz", {}, networkInterface::flagUp},
    };
  }

  staleDirectTunCleanupOps ops() {
    staleDirectTunCleanupOps o;
    o.listInterfaces = [this]() -> base::Result<std::vector<networkInterface>> {
      return interfaces;
    };
    auto leaseOps = world.ops();
    // The name is recorded before the lease is tried, so looked also holds the adapters that are
    // refused. leaseOps is a copy, but its lambdas still point at world.
    o.acquireLease = [this, leaseOps](const networkInterface& i, managedDirectTunLease& lease) {
      looked.push_back(i.name);
      return acquireManagedDirectTunLeaseWith(i, leaseOps, lease);
    };
    o.deconfigure = [this](interfaceLUID luid) {
      actions.push_back(base::sprintf("deconfigure %x", luid));
      return deconfigureErr;
    };
    o.clearDNS = [this](interfaceLUID luid, int family) {
      actions.push_back(base::sprintf("dns %x %d", luid, family));
      return base::Error();
    };
    o.disable = [this](const base::ContextPtr&, const std::string& name) {
      actions.push_back("disable " + name);
      return base::Error();
    };
    return o;
  }

  adapterWorld world;
  std::vector<networkInterface> interfaces;
  std::vector<std::string> looked, actions;
  base::Error deconfigureErr;
};

TEST_F(ManagedAdapterSweep, CleansOnlyProvenAdapters) {
  ASSERT_FALSE(cleanupStaleDirectTunInterfacesWith(base::background(), ops()));
  EXPECT_EQ(looked, (std::vector<std::string>{"KorvestaneApps-1a2c-2", "TessalineTunnel",
                                              "KorvestaneReality-2-1", "KorvestaneApps-xyz"}));
  // Within one adapter the order is fixed: deconfigure, then DNS for families 2 and 23, which are
  // AF_INET and AF_INET6 on Windows, and disable last.
  EXPECT_EQ(actions, (std::vector<std::string>{
                         "deconfigure 35000001000000", "dns 35000001000000 2",
                         "dns 35000001000000 23", "disable KorvestaneApps-1a2c-2",
                         "deconfigure 35000002000000", "dns 35000002000000 2",
                         "dns 35000002000000 23"}));  // the down adapter is not disabled
  EXPECT_EQ(world.opened, 2);
  EXPECT_EQ(world.closed, 2);
  EXPECT_TRUE(
      logged("stale tunnel adapter ownership confirmed; interface=\"KorvestaneApps-1a2c-2\" "
             "index=11 luid=14918173782441984 description=\"WireGuard Tunnel\" "
             "interface_guid={A0000004-BEEF-0C0D-0000-000000000004} driver=wintun"))
      << logText();
  EXPECT_TRUE(
      logged("stale tunnel adapter left untouched; interface=\"KorvestaneReality-2-1\" "
             "index=13 reason=alias_changed metadata_error=<nil> ownership=unconfirmed"));
  // The two rejected are 13 for its alias and 14 for its name. disabled and already_inactive add
  // up to the two confirmed, and Wi-Fi is not even a candidate.
  EXPECT_TRUE(
      logged("stale tunnel adapter cleanup finished; candidates=4 ownership_confirmed=2 "
             "ownership_rejected=2 disabled=1 already_inactive=1 console_windows=0"));
}

// Failures are collected, one line each, while the sweep goes on. The two deconfigure lines come
// from 11 and 12. Refused ownership is a normal outcome, so 13 and 14 add nothing, but an adapter
// that cannot be looked up, such as 15, is an error.
TEST_F(ManagedAdapterSweep, FailuresAreJoinedAndNeverStopTheSweep) {
  deconfigureErr = base::newError("deconfigure failed");
  interfaces.push_back({15, 1420, "KorvestaneApps-9-9", {}, networkInterface::flagUp});  // no row
  auto err = cleanupStaleDirectTunInterfacesWith(base::background(), ops());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "deconfigure failed\ndeconfigure failed\ncannot verify stale VPN adapter "
            "\"KorvestaneApps-9-9\" ownership: The system cannot find the file specified.");
  // The failed deconfigure did not keep the same adapter from being disabled. The count covers the
  // first sweep only, as actions is not cleared before the second.
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "disable KorvestaneApps-1a2c-2"), 1);

  // Without the driver library ownership can be neither confirmed nor refused, so the sweep
  // returns an error instead of counting a rejection.
  world.loadErr = base::newError("image refused");
  err = cleanupStaleDirectTunInterfacesWith(base::background(), ops());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("cannot verify stale VPN adapter \"TessalineTunnel\" ownership: "
                               "image refused"),
            std::string::npos);
}

TEST_F(ManagedAdapterSweep, ExpiredContextStopsBeforeTheNextAdapter) {
  auto [ctx, cancel] = base::withCancel(base::background());
  auto o = ops();
  // The original is copied out first, because o.disable is about to be replaced by a wrapper that
  // calls it. cancel needs an init-capture, since a C++17 lambda cannot capture a structured
  // binding directly.
  auto disable = o.disable;
  o.disable = [&, disable, &cancel = cancel](const base::ContextPtr& c, const std::string& name) {
    cancel();  // the limit runs out while the first adapter is cleaned
    return disable(c, name);
  };
  // The first adapter is finished and counted, and the context is looked at before the next one,
  // so TessalineTunnel is not leased. The error still wraps errCanceled under its own text, for
  // callers that test for it.
  auto err = cleanupStaleDirectTunInterfacesWith(ctx, o);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::is(err, base::errCanceled()));
  EXPECT_EQ(err.message(), "истекло время очистки прежних VPN-адаптеров: context canceled");
  EXPECT_EQ(looked, std::vector<std::string>{"KorvestaneApps-1a2c-2"});
  EXPECT_TRUE(logged("stale tunnel adapter cleanup finished; candidates=1 ownership_confirmed=1"));

  // With no managed name in the list there is nothing to do and no error.
  interfaces = {{5, 1500, "Wi-Fi", {}, networkInterface::flagUp}};
  EXPECT_FALSE(cleanupStaleDirectTunInterfacesWith(base::background(), ops()));
  err = cleanupStaleDirectTunInterfacesWith(base::background(), {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "stale tunnel adapter cleanup operations are incomplete");
}

using ManagedAdapterDisable = nctest::netconfigTest;

TEST_F(ManagedAdapterDisable, NetshOutcomes) {
  std::vector<std::string> ran;
  std::vector<networkInterface> present = {{11, 1420, "KorvestaneApps-1-2", {}, 1}};
  // Both replacements capture by reference, so later changes to present and runErr steer the next
  // call without installing anything again.
  tessaline::testing::scopedInstall list(
      listNetworkInterfaces,
      [&]() -> base::Result<std::vector<networkInterface>> { return present; });
  base::Error runErr;
  tessaline::testing::scopedInstall run(
      runNetshDisableInterface, [&](const base::ContextPtr&, const std::string& name) {
        ran.push_back(name);
        return std::pair<std::string, base::Error>{"  Element not found.\r\n", runErr};
      });

  // A name that is not managed is a no-op reported as success.
  EXPECT_FALSE(disableManagedDirectTunInterfaceContext(base::background(), "Wi-Fi"));
  EXPECT_TRUE(ran.empty());  // never touched

  // The helper prints a complaint but returns no error, and that counts as success: its output
  // alone decides nothing.
  EXPECT_FALSE(disableManagedDirectTunInterfaceContext(base::background(), "KorvestaneApps-1-2"));
  EXPECT_TRUE(
      logged("purpose=disable_stale_adapter executable=netsh "
             "interface=\"KorvestaneApps-1-2\" hidden=true"));

  // Once the helper fails, its output goes into the message in brackets, stripped of the outer
  // spaces and the line end.
  runErr = base::newError("exit status 1");
  auto err = disableManagedDirectTunInterfaceContext(base::background(), "KorvestaneApps-1-2");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "не удалось отключить VPN-адаптер \"KorvestaneApps-1-2\": exit status 1 (Element not "
            "found.)");

  // runErr is still set, so the helper fails again, but an adapter missing from the list has
  // reached the wanted state and the failure is dropped.
  present.clear();  // the adapter vanished meanwhile
  EXPECT_FALSE(disableManagedDirectTunInterfaceContext(base::background(), "KorvestaneApps-1-2"));
  EXPECT_TRUE(logged("helper process found adapter already absent;"));

  // A listing that fails proves nothing about the adapter, so absence is not confirmed and the
  // helper's error stands.
  tessaline::testing::scopedInstall failing(listNetworkInterfaces,
                                            []() -> base::Result<std::vector<networkInterface>> {
                                              return base::newError("listing failed");
                                            });
  EXPECT_FALSE(managedNetworkInterfaceConfirmedAbsent("KorvestaneApps-1-2"));
  EXPECT_TRUE(disableManagedDirectTunInterfaceContext(base::background(), "KorvestaneApps-1-2"));

  // Cancellation has to show in the returned error even though runErr would still supply a failure
  // of its own.
  auto [ctx, cancel] = base::withCancel(base::background());
  cancel();
  err = disableManagedDirectTunInterfaceContext(ctx, "KorvestaneApps-1-2");
  EXPECT_TRUE(base::is(err, base::errCanceled()));
}

}  // namespace
