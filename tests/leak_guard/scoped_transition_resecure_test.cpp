// Re-securing with the barrier steps scripted and the real leak-state file:
// what each pass writes ahead, what the guard comes to own, what a failed
// or uncertain pass leaves, and the bound on passes.
#include "vpn/client/cmd/tessaline/guard/scoped_transition_resecure_windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/leak_guard/guard_fixture.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_errors_windows.h"
#include "vpn/client/cmd/tessaline/leak/interface_dns_registry_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_file_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_json.h"

namespace {

using namespace tessaline;
using ::testing::HasSubstr;

// Every field but the LUID is fixed, so two calls with the same LUID give equal routes. The last
// test relies on this when it compares whole records.
defaultRouteV6 route6(uint64_t luid) {
  defaultRouteV6 r;
  r.luid = luid;
  r.nextHop = *base::ipAddress::parse("fe80::1%3");
  r.routeMetric = 256;
  r.networkGUID = "{net-a}";
  return r;
}

interfaceDNS dnsOf(uint64_t luid) {
  interfaceDNS r;
  r.luid = luid;
  r.networkGUID = "{net-c}";
  r.servers = {*base::ipAddress::parse("192.168.7.1")};
  r.blockedServers = failClosedDNSEndpoints();
  r.automaticIPv4 = true;
  return r;
}

// Windows as a script: what shows up at each look, and how the writes go.
struct ScriptedBarriers {
  // A countdown spent by captureIPv6. With 1, the first look finds the route and the next finds
  // none, as if the block had worked. A large value plays a route that keeps coming back.
  int ipv6Looks = 0;  // looks that still show the route
  int dnsLooks = 0;   // looks that still plan the new adapter
  int ipv6Blocks = 0;
  base::Error dnsApplyErr, ipv6RestoreErr;
  // One entry for each scripted write, IPv6 or DNS, holding what the state file said at that
  // moment; nullopt if it was missing or did not decode.
  std::vector<std::optional<leakState>> fileAtWrite;
  // Must be set before a scripted write runs, since calling an empty std::function throws. The
  // fixture's SetUp does it.
  std::function<std::optional<leakState>()> file;

  // The lambdas capture this, so the script must outlive the returned ops. Counters and errors
  // live in the script and are read at call time: building new ops resets nothing.
  scopedTransitionResecureOps ops() {
    scopedTransitionResecureOps o;
    o.captureIPv6 = [this]() -> base::Result<ipv6RouteList> {
      if (ipv6Looks == 0) return ipv6RouteList{};
      --ipv6Looks;
      return ipv6RouteList{route6(12)};
    };
    o.planDNS = [this](const std::set<interfaceLUID>& excluded, const std::vector<base::ipAddress>&,
                       const dnsRecordList&) -> base::Result<dnsRecordList> {
      // The guard's own policy adapter has to be among the exclusions whenever a plan is asked
      // for.
      EXPECT_TRUE(excluded.count(gtest::guardFixture::policyLUID));
      if (dnsLooks == 0) return dnsRecordList{};
      --dnsLooks;
      return dnsRecordList{dnsOf(30)};
    };
    o.verifyDNS = [](const std::set<interfaceLUID>&, const dnsRecordList&) {
      return base::Error();
    };
    o.acquireTeredo = [](const teredoBarrierDurabilityOps&,
                         const defaultRouteV6&) -> base::Result<bool> { return true; };
    o.barriers.blockIPv6Plain = [this](const defaultRouteV6&) {
      ++ipv6Blocks;
      fileAtWrite.push_back(file());
      return base::Error();
    };
    o.barriers.verifyNoIPv6DefaultRoutes = [] { return base::Error(); };
    o.barriers.applyDNSBarrierPlan =
        [this](const dnsRecordList& plan) -> base::Result<dnsRecordList> {
      fileAtWrite.push_back(file());
      // The result carries the plan beside the error, so the caller still gets the records that
      // the failed write was about.
      if (dnsApplyErr) return base::Result<dnsRecordList>(plan, dnsApplyErr);
      return plan;
    };
    o.barriers.restoreOtherDNSChecked = [](const dnsRecordList&) { return base::Error(); };
    o.barriers.restoreIPv6Checked = [this](const defaultRouteV6&) { return ipv6RestoreErr; };
    return o;
  }
};

class Resecure : public gtest::guardFixture {
 protected:
  void SetUp() override {
    gtest::guardFixture::SetUp();
    std::filesystem::create_directories(dir_ / "run");
    script.file = [this] { return fileNow(); };
  }
  // Reads the disk afresh on each call, which is what lets the script look at the file in the
  // middle of a pass.
  std::optional<leakState> fileNow() {
    std::ifstream in(dir_ / "run" / "leakstate.json", std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    auto st = decodeLeakState(s.str());
    return st ? std::optional<leakState>(*st) : std::nullopt;
  }
  base::Result<dnsRecordList> run() {
    return securePhysicalDNSWith(guard, excludedPolicyLUIDs(*guard), script.ops());
  }
  ScriptedBarriers script;
};

// With both countdowns at zero the first looks come back empty, so the pass succeeds without a
// record on disk and without a write.
TEST_F(Resecure, NothingExposedWritesNothing) {
  auto owned = run();
  ASSERT_TRUE(owned) << owned.error().message();
  EXPECT_TRUE(owned->empty());
  EXPECT_FALSE(fileNow());
  EXPECT_TRUE(script.fileAtWrite.empty());
}

TEST_F(Resecure, EachChangeIsRecordedBeforeItIsMadeAndThenOwned) {
  script.ipv6Looks = 1;
  script.dnsLooks = 1;
  auto owned = run();
  ASSERT_TRUE(owned) << owned.error().message();
  ASSERT_EQ(owned->size(), 1u);
  EXPECT_EQ(owned->front().luid, 30u);
  // Both writes of the one pass found the whole after-state on disk.
  ASSERT_EQ(script.fileAtWrite.size(), 2u);
  for (const auto& f : script.fileAtWrite) {
    ASSERT_TRUE(f);
    // This holds for the first snapshot too: whichever write came first, the file already named
    // the change still to come.
    EXPECT_EQ(leakStateIPv6Gateways(*f).size(), 1u);
    ASSERT_EQ(f->dns.size(), 1u);
    EXPECT_EQ(f->dns[0].luid, 30u);
  }
  // Nothing rewrites the record after the last barrier write; success leaves it as that write saw
  // it.
  EXPECT_EQ(fileNow(), script.fileAtWrite.back());
  auto close = scopedLeakOwnershipForClose(guard);
  ASSERT_EQ(close.ipv6.size(), 1u);
  EXPECT_EQ(close.ipv6[0].luid, 12u);
  EXPECT_EQ(close.dns, *owned);
  EXPECT_TRUE(guard->ipv6Blocked);
  EXPECT_EQ(guard->origGatewayV6.luid, 12u);
}

// The DNS write fails in every row. A plain refusal whose undo works leaves the guard owning
// nothing and no file. An uncertain write, or an undo that fails, leaves both records owned and
// the file in place.
TEST_F(Resecure, FailedPassesKeepOrAdoptByTheirOutcome) {
  const base::Error uncertain =
      base::errorf("%w: DNS write unconfirmed", errTunnelCleanupIncomplete);
  const base::Error refused = base::newError("SetInterfaceDnsSettings refused");
  struct Case {
    const char* name;
    base::Error applyErr, restoreErr;
    bool adopted, fileKept;
  } cases[] = {
      {"undone", refused, {}, false, false},
      {"uncertain", uncertain, {}, true, true},
      // The route went first; putting it back fails.
      {"undo failed", refused, base::newError("route restore refused"), true, true},
  };
  for (const auto& c : cases) {
    // Ownership, file and countdowns all carry over between rows, so each is set again; otherwise
    // a row would count what the one before it left.
    resetGuard();
    std::error_code ec;
    std::filesystem::remove(dir_ / "run" / "leakstate.json", ec);
    script.ipv6Looks = 1;
    script.dnsLooks = 1;
    script.dnsApplyErr = c.applyErr;
    script.ipv6RestoreErr = c.restoreErr;
    auto owned = run();
    ASSERT_FALSE(owned) << c.name;
    // In the last row one error must match both the DNS refusal and the incomplete clean-up, so
    // neither cause may replace the other.
    EXPECT_TRUE(base::is(owned.error(), c.applyErr)) << c.name;
    EXPECT_EQ(guard->blockedDNS.size(), c.adopted ? 1u : 0u) << c.name;
    EXPECT_EQ(guard->ipv6Gateways.size(), c.adopted ? 1u : 0u) << c.name;
    EXPECT_EQ(fileNow().has_value(), c.fileKept) << c.name;
    if (c.fileKept) {
      EXPECT_TRUE(base::is(owned.error(), errTunnelCleanupIncomplete)) << c.name;
    }
  }
}

TEST_F(Resecure, ARouteThatKeepsComingBackEndsAfterTheBound) {
  // Far above the bound, so the pass limit ends the run and not the script running out.
  script.ipv6Looks = 1000;
  auto owned = run();
  ASSERT_FALSE(owned);
  EXPECT_EQ(owned.error().message(),
            "IPv6 default route kept reappearing after 32 fail-closed write-ahead removals");
  EXPECT_EQ(script.ipv6Blocks, 32);
  // One look per removal: 968 remain, so no further look follows the 32nd block.
  EXPECT_EQ(script.ipv6Looks, 1000 - 32);
  // The same route removed 32 times is owned once.
  EXPECT_EQ(scopedLeakOwnershipForClose(guard).ipv6.size(), 1u);
}

TEST_F(Resecure, OnlyARunningOrClosingGuard) {
  // This single look has to survive both refusals below. Were it spent there, the closing guard's
  // run would plan nothing and the final count of 1 would fail.
  script.dnsLooks = 1;
  {
    std::lock_guard lock(guard->mu);
    guard->active = false;
  }
  EXPECT_EQ(run().error(), errScopedTransitionGuardInactive);
  EXPECT_EQ(securePhysicalDNSWith(nullptr, {}, script.ops()).error(),
            errScopedTransitionGuardInactive);
  {
    std::lock_guard lock(guard->mu);
    // The guard stays inactive here, so closing alone is enough to let a re-secure through.
    guard->closing = true;
  }
  EXPECT_TRUE(run());
  EXPECT_EQ(guard->blockedDNS.size(), 1u);

  // A close falls back on the first route when the list went empty.
  {
    std::lock_guard lock(guard->mu);
    guard->ipv6Gateways.clear();
    guard->ipv6Blocked = true;
    guard->origGatewayV6 = route6(12);
  }
  auto close = scopedLeakOwnershipForClose(guard);
  ASSERT_EQ(close.ipv6.size(), 1u);
  EXPECT_EQ(close.ipv6[0], route6(12));
}

}  // namespace
