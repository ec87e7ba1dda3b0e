// The application cores' IPv4 Kill Switch: the record it replaces keeps the
// router's IPv6 and DNS ownership, and an undo puts that part back alone.
#include "vpn/client/cmd/tessaline/leak/application_kill_switch_windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "tests/leak_file/leak_fixture.h"
#include "tests/leak_file/records.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_default_capture_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_file_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_json.h"
#include "vpn/client/cmd/tessaline/leak/leakprotect_windows.h"

namespace {

using namespace tessaline;
namespace lt = tessaline::testing;
namespace fs = std::filesystem;

// Only the next hop varies, so routes built here are equal exactly when their hops are.
defaultRoute killSwitchEth(const char* hop) {
  return defaultRoute{lt::kEthernetLUID, lt::ip(hop), 0, lt::kHomeNet};
}

class ApplicationKillSwitch : public lt::leakFolderTest {};

TEST_F(ApplicationKillSwitch, RecordBeforeAndAfter) {
  // The call below names only the first gateway, yet the record and the answer must hold both
  // captured routes.
  const std::vector<defaultRoute> routes = {killSwitchEth("192.168.1.1"),
                                            killSwitchEth("192.168.1.254")};
  const defaultRouteV6 v6a = lt::v6Route(lt::kEthernetLUID, "fe80::1");
  // Two IPv6 routes are folded into one snapshot route. The call receives that one, while the
  // expected records use its flattened list.
  const defaultRouteV6 v6 =
      completeDefaultRouteV6Snapshot({v6a, lt::v6Route(lt::kEthernetLUID, "fe80::2")}).route;
  const std::vector<interfaceDNS> dns = {lt::dnsRecord(lt::kEthernetLUID)};
  const base::Error plain = base::newError("delete refused");
  // Wraps the sentinel with %w, so base::is still finds it under the added text. That is what
  // separates this failure from the plain one: a plain error is undone, this one is not.
  const base::Error partial =
      base::errorf("%w: partial restore failed", errTunnelCleanupIncomplete);
  struct row {
    const char* name;
    bool ipv6Blocked;
    bool withDNS;
    base::Error applyErr;
    bool wantRestore;
    // When false, the expected file follows from the before-state. With neither IPv6 nor DNS that
    // state is empty, so no file may remain; with DNS alone the file must hold just the DNS part.
    bool wantAfterState;  // else the before-state (nullopt when empty)
  };
  const row rows[] = {
      {"applied, IPv6 flag off, DNS kept", false, true, {}, false, true},
      {"applied with IPv6 ownership", true, true, {}, false, true},
      {"clean undo puts the DNS part back", false, true, plain, true, false},
      {"clean undo puts IPv6 and DNS back", true, true, plain, true, false},
      {"clean undo of nothing else removes the record", false, false, plain, true, false},
      {"failed partial restore: no undo, after-state stays", true, true, partial, false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto dnsHere = r.withDNS ? dns : std::vector<interfaceDNS>{};
    const auto ipv6Here = r.ipv6Blocked ? flattenDefaultRoutesV6({v6}) : ipv6RouteList{};
    // The router's first barrier wrote its part already.
    fs::remove(file());
    // Seeds the record with the part that must survive. The previous row's file was removed first,
    // so no row inherits another's result.
    ASSERT_FALSE(replaceScopedLeakState(run(), ipv6Here, dnsHere));
    int restores = 0;
    std::optional<leakState> atApply;
    applicationIPv4KillSwitchOps ops;
    ops.capture = [&]() -> base::Result<std::vector<defaultRoute>> { return routes; };
    // Reads the file from inside the apply call, which captures the record as it stood before a
    // route would be deleted. Checking only after the call could not prove that order.
    ops.apply = [&](const std::vector<defaultRoute>& got) {
      EXPECT_EQ(got, routes);
      atApply = onDisk();
      // The result carries the routes and the error together, so a failed apply can still say what
      // it removed.
      return base::Result<std::vector<defaultRoute>>(routes, r.applyErr);
    };
    ops.restore = [&](const std::vector<defaultRoute>& got) {
      EXPECT_EQ(got, routes);
      ++restores;
      return base::Error();
    };
    auto out = enableApplicationIPv4KillSwitchWriteAheadWith(run(), killSwitchEth("192.168.1.1"),
                                                             v6, r.ipv6Blocked, dnsHere, ops);
    // hasValue and ok differ here: after a failed apply the value is present while ok is false.
    ASSERT_TRUE(out.hasValue()) << "the captured routes come back also with an error";
    EXPECT_EQ(out.value(), routes);
    EXPECT_EQ(out.ok(), !r.applyErr);
    if (r.applyErr) {
      EXPECT_TRUE(base::is(out.error(), r.applyErr));
    }
    // In the partial row the count must stay 0, since the error says a restore was already tried
    // and left incomplete.
    EXPECT_EQ(restores, r.wantRestore ? 1 : 0);

    // The two expected records differ only in the IPv4 part: true with the captured routes after
    // the switch, false with an empty list before it.
    leakState after = nativeLeakProtectionStateAllV4(killSwitchEth("192.168.1.1"), true, routes,
                                                     ipv6Here, dnsHere);
    EXPECT_EQ(atApply, after) << "written before the routes go";
    EXPECT_EQ(after.ipv6Blocked, r.ipv6Blocked);
    leakState before =
        nativeLeakProtectionStateAllV4(killSwitchEth("192.168.1.1"), false, {}, ipv6Here, dnsHere);
    // For example, the row without IPv6 and DNS fails with the plain error, its before-state is
    // empty, and the expected file is none. The partial row keeps the after-state with both
    // routes, so a recovery can still restore them.
    std::optional<leakState> want = r.wantAfterState           ? std::optional(after)
                                    : isEmptyLeakState(before) ? std::nullopt
                                                               : std::optional(before);
    EXPECT_EQ(onDisk(), want);
  }
}

// A captured route another program removed before the delete is not the
// user's any more: neither the record, the answer (what the release puts
// back) nor the undo of a failure may name it.
TEST_F(ApplicationKillSwitch, ARouteGoneBeforeItsDeleteIsNeverPutBack) {
  const defaultRoute kept = killSwitchEth("192.168.1.1");
  const defaultRoute gone = killSwitchEth("192.168.1.254");
  const std::vector<interfaceDNS> dns = {lt::dnsRecord(lt::kEthernetLUID)};
  // wantRestored is empty for the applied row because success must not trigger the undo.
  struct row {
    const char* name;
    base::Error applyErr;
    std::vector<defaultRoute> wantRestored;  // by the undo
    bool wantAfterState;                     // else the before-state
  };
  const row rows[] = {
      {"applied", {}, {}, true},
      {"failed after the delete", base::newError("postcondition refused"), {kept}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove(file());
    ASSERT_FALSE(replaceScopedLeakState(run(), {}, dns));
    std::vector<defaultRoute> restored;
    applicationIPv4KillSwitchOps ops;
    ops.capture = [&]() -> base::Result<std::vector<defaultRoute>> {
      return std::vector<defaultRoute>{kept, gone};
    };
    // Reports only kept as deleted although capture returned kept and gone. The code under test
    // has to carry on with this answer and not with its own capture.
    ops.apply = [&](const std::vector<defaultRoute>&) {
      return base::Result<std::vector<defaultRoute>>(std::vector<defaultRoute>{kept}, r.applyErr);
    };
    // Appends across calls, so a second undo of the same route would show as a duplicate and fail
    // the comparison.
    ops.restore = [&](const std::vector<defaultRoute>& got) {
      restored.insert(restored.end(), got.begin(), got.end());
      return base::Error();
    };
    auto out = enableApplicationIPv4KillSwitchWriteAheadWith(run(), kept, {}, false, dns, ops);
    EXPECT_EQ(out.ok(), !r.applyErr);
    ASSERT_TRUE(out.hasValue());
    EXPECT_EQ(out.value(), std::vector<defaultRoute>{kept}) << "what the release puts back";
    EXPECT_EQ(restored, r.wantRestored);
    auto st = onDisk();
    // A record must exist in both rows: the seeded DNS part makes even the before-state non-empty.
    ASSERT_TRUE(st);
    if (r.wantAfterState) {
      // The record is first written before apply runs, when the captured list is all there is.
      // Finding kept alone here means it was narrowed to what apply reported.
      EXPECT_EQ(leakStateIPv4Gateways(*st), std::vector<defaultRoute>{kept})
          << "what a recovery puts back";
    } else {
      EXPECT_EQ(*st, nativeLeakProtectionStateAllV4(kept, false, {}, {}, dns));
    }
  }
}

TEST_F(ApplicationKillSwitch, RefusalsChangeNothing) {
  const base::Error captureErr = base::newError("route table unreadable");
  // Succeeds with no routes, which is a different refusal from a capture that fails.
  auto none = []() -> base::Result<std::vector<defaultRoute>> {
    return std::vector<defaultRoute>{};
  };
  auto failing = [&]() -> base::Result<std::vector<defaultRoute>> { return captureErr; };
  int changes = 0;
  // Serves as both apply and restore, so a call to either one raises the count. The count is not
  // reset between rows, as it must stay 0 throughout.
  auto change = [&](const std::vector<defaultRoute>&) {
    ++changes;
    return base::Error();
  };
  struct row {
    const char* name;
    applicationIPv4KillSwitchOps ops;
    const char* wantErr;
  };
  // The slots are in the order capture, apply, restore. In the first row capture would find no
  // route, yet the expected message is about the incomplete operations, so that check has to come
  // before the capture.
  const row rows[] = {
      {"no restore",
       {none, change, nullptr},
       "application IPv4 Kill Switch operations are incomplete"},
      {"no capture",
       {nullptr, change, change},
       "application IPv4 Kill Switch operations are incomplete"},
      {"no physical route",
       {none, change, change},
       "не найден физический IPv4-маршрут для включения Kill Switch"},
      {"capture fails", {failing, change, change}, "route table unreadable"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto out = enableApplicationIPv4KillSwitchWriteAheadWith(
        run(), killSwitchEth("192.168.1.1"), {}, false, {lt::dnsRecord(lt::kEthernetLUID)}, r.ops);
    EXPECT_EQ(out.error().message(), r.wantErr);
    EXPECT_EQ(changes, 0);
    // DNS ownership is passed in, so there would be something to record. No file may appear,
    // because a refusal comes before the first write.
    EXPECT_FALSE(fs::exists(file()));
  }
}

}  // namespace
