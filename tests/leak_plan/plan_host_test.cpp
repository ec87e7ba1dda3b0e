// The plan on the simulated host's real state: a physical IPv4 default, an
// IPv6 default, the Teredo gate and DNS adapters; after Apply none of them
// carries traffic or lookups and the record says so, after the rollback the
// host is as its snapshot had it and no record is left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "testbed/leak-scenario/dns_reservation.h"
#include "tests/leak_dns/host_fixture.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_reservation_windows.h"
#include "vpn/client/cmd/tessaline/leak/interface_dns_registry_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_barrier_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_default_capture_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_json.h"
#include "vpn/client/cmd/tessaline/leak/leakprotect_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/default_routes_windows.h"

namespace {

using namespace tessaline;
using leakdnstest::hostCase;
namespace tb = tessaline::testbed;
namespace fs = std::filesystem;

// Counts a close before passing it on, so failed attempts count too. closes refers to a local of
// the test, which must be declared before the plan that holds this object.
struct countedClose : closable {
  countedClose(closablePtr inner, int& closes) : inner(std::move(inner)), closes(closes) {}
  base::Error Close() override {
    ++closes;
    return inner->Close();
  }
  closablePtr inner;
  int& closes;
};

class NativePlanOnHost : public leakdnstest::hostTest {
 protected:
  hostCase config() const override {
    return {"ethernetAndTeredo", tb::Variant::ethernet, false, true};
  }
  void SetUp() override {
    hostTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked before dir_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    runFolder = (dir_ / "run").string();
    fs::create_directories(runFolder);
  }
  base::Result<tb::snapshot::Lines> hostSnapshot() const {
    return tb::snapshot::take({topo_->clientNamespace(), topo_->hostDir(), runFolder});
  }
  // Asks the kernel through ip, independently of the code under test. A failed command also gives
  // an empty string, but the EXPECT has marked the test failed by then, so it cannot pass for "no
  // route".
  std::string kernel(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"ip", "-n", topo_->clientNamespace()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = tb::runCommand(argv);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : "";
  }
  std::string runFolder;
};

TEST_F(NativePlanOnHost, ApplyBarsEveryPathAndTheRollbackRestoresTheHost) {
  // Taken before the plan touches anything; the final comparison is against this state.
  auto before = hostSnapshot();
  ASSERT_TRUE(before.ok()) << before.error().message();
  // Both defaults must exist beforehand, or the empty listings expected after Apply would prove
  // nothing.
  ASSERT_THAT(kernel({"-4", "route", "show", "default"}), ::testing::HasSubstr("default"));
  ASSERT_THAT(kernel({"-6", "route", "show", "default"}), ::testing::HasSubstr("default"));
  auto physical = getPhysicalDefaultRoutesV4Except(0);
  ASSERT_TRUE(physical.ok() && !physical->empty()) << physical.error().message();

  // The real reservation, watched for its close.
  int closes = 0;
  auto ops = defaultNativeLeakProtectionOps();
  // Only this slot is replaced; the others keep their defaults. The same ops go to prepare, apply
  // and rollback, so the count covers the reservation's whole life.
  ops.startReservation = [&](int port) -> base::Result<closablePtr> {
    auto r = scenario::startDNSBarrierReservation(port);
    if (!r) return r.error();
    return closablePtr(std::make_shared<countedClose>(*r, closes));
  };
  auto prepared = prepareNativeLeakProtectionWriteAheadWith(runFolder, physical->front(), 0, true,
                                                            true, true, ops);
  ASSERT_TRUE(prepared.ok()) << prepared.error().message();
  nativeLeakProtectionPlan& plan = **prepared;
  ASSERT_TRUE(plan.ownsRecord);
  ASSERT_EQ(plan.gatewaysV4, *physical);
  ASSERT_EQ(plan.dns.size(), topo_->adapters().size() + 1);
  // The plan needs both kinds of IPv6 entry, the Teredo gate and an ordinary default route, or one
  // of the two ways of barring would go untested.
  ASSERT_TRUE(std::any_of(plan.gatewaysV6.begin(), plan.gatewaysV6.end(), isTeredoBarrier));
  ASSERT_TRUE(std::any_of(plan.gatewaysV6.begin(), plan.gatewaysV6.end(),
                          [](const defaultRouteV6& r) { return !isTeredoBarrier(r); }));

  base::Error applied = applyNativeLeakProtectionWith(&plan, ops);
  ASSERT_FALSE(applied) << applied.message();
  EXPECT_EQ(kernel({"-4", "route", "show", "default"}), "");
  EXPECT_EQ(kernel({"-6", "route", "show", "default"}), "");
  EXPECT_FALSE(verifyNoIPv6DefaultRoutes());
  for (const auto& a : topo_->adapters()) {
    auto servers = ipHelper()->adapterDNSServers(a.luid);
    ASSERT_TRUE(servers.ok()) << servers.error().message();
    EXPECT_EQ(*servers, failClosedDNSEndpoints()) << a.alias;
  }
  // lookUp gives 0 for a resolved name, so anything else means the lookup was stopped.
  EXPECT_NE(leakdnstest::lookUp("internet.test"), 0) << "a lookup got past the barrier";
  // Tries to take the port a second time: success would mean the plan is not holding it.
  EXPECT_FALSE(startScopedDNSBarrierReservation(53).ok()) << "port 53 is not held";

  // The record is decoded from the file and not taken from the plan, since the file is all a later
  // recovery has.
  std::ifstream in(fs::path(runFolder) / "leakstate.json");
  std::stringstream bytes;
  bytes << in.rdbuf();
  auto recorded = decodeLeakState(bytes.str());
  ASSERT_TRUE(recorded.ok()) << recorded.error().message();
  // Built from the plan's lists as they stand after Apply, so the file must have kept up with what
  // the plan acquired.
  EXPECT_EQ(*recorded, nativeLeakProtectionStateAllV4(physical->front(), true, plan.gatewaysV4,
                                                      plan.gatewaysV6, plan.dns));
  for (const auto& r : recorded->gatewaysV6) {
    if (isTeredoBarrier(r)) {
      EXPECT_TRUE(r.barrierAcquired) << "gate closed without ownership";
    }
  }
  // Each captured IPv6 entry needs its counterpart in the rollback list; a shorter list would
  // leave something barred.
  EXPECT_EQ(plan.rollbackGatewaysV6.size(), plan.gatewaysV6.size());

  base::Error rolledBack = rollbackCheckedWith(&plan, ops);
  ASSERT_FALSE(rolledBack) << rolledBack.message();
  // Exactly one: 0 would be a leaked reservation, 2 a double close.
  EXPECT_EQ(closes, 1);
  // The close count shows that Close was called; taking the port again shows that it was really
  // freed. This probe is closed before the second snapshot.
  auto again = scenario::startDNSBarrierReservation(53);
  ASSERT_TRUE(again.ok()) << "port 53 still held: " << again.error().message();
  EXPECT_FALSE((*again)->Close());
  EXPECT_FALSE(fs::exists(fs::path(runFolder) / "leakstate.json"));
  EXPECT_EQ(leakdnstest::lookUp("internet.test"), 0) << "name resolution works again";
  auto after = hostSnapshot();
  ASSERT_TRUE(after.ok()) << after.error().message();
  // Compares the whole host, so it also catches leftovers that the single checks above do not
  // name.
  auto d = tb::snapshot::diff(*before, *after);
  EXPECT_TRUE(d.empty()) << d.text();
}

}  // namespace

namespace {

// A DNS restore the host refuses inside the rollback keeps port 53 reserved
// and the record on disk, so nothing can leak and a recovery still knows
// what to restore; once the fault clears, a second rollback closes both.
TEST_F(NativePlanOnHost, FailedDNSRestoreKeepsReservationAndRecordUntilARetrySucceeds) {
  auto before = hostSnapshot();
  ASSERT_TRUE(before.ok()) << before.error().message();
  auto physical = getPhysicalDefaultRoutesV4Except(0);
  ASSERT_TRUE(physical.ok() && !physical->empty()) << physical.error().message();
  int closes = 0;
  auto ops = defaultNativeLeakProtectionOps();
  ops.startReservation = [&](int port) -> base::Result<closablePtr> {
    auto r = scenario::startDNSBarrierReservation(port);
    if (!r) return r.error();
    return closablePtr(std::make_shared<countedClose>(*r, closes));
  };
  // The setup repeats the full Apply on the real host state, so the refused restore meets barrier
  // servers that were actually written.
  auto prepared = prepareNativeLeakProtectionWriteAheadWith(runFolder, physical->front(), 0, true,
                                                            true, true, ops);
  ASSERT_TRUE(prepared.ok()) << prepared.error().message();
  nativeLeakProtectionPlan& plan = **prepared;
  base::Error applied = applyNativeLeakProtectionWith(&plan, ops);
  ASSERT_FALSE(applied) << applied.message();
  const fs::path record = fs::path(runFolder) / "leakstate.json";
  ASSERT_TRUE(fs::exists(record));

  // Every DNS write of this rollback fails.
  ASSERT_FALSE(
      winsim::netfaults::failCall("SetInterfaceDnsSettings", 1, win::ERROR_ACCESS_DENIED, 1000));
  base::Error failed = rollbackCheckedWith(&plan, ops);
  ASSERT_TRUE(failed) << "the rollback hid the refused restore";
  // The sentinel tells the caller that cleanup is unfinished and the plan must be kept for another
  // attempt.
  EXPECT_TRUE(base::is(failed, errTunnelCleanupIncomplete)) << failed.message();
  EXPECT_EQ(closes, 0) << "the reservation closed while barrier servers may remain";
  // The plan must keep its handle, as the retry below needs it to close the reservation.
  EXPECT_NE(plan.dnsBarrier, nullptr);
  // The count alone would miss a port lost in another way, so the port itself is probed as well.
  EXPECT_FALSE(startScopedDNSBarrierReservation(53).ok()) << "port 53 was released";
  EXPECT_TRUE(fs::exists(record)) << "the record went before the DNS was restored";

  // The fault must go before the retry, or the DNS writes would be refused again.
  ASSERT_FALSE(winsim::netfaults::clearAll());
  // Runs on the same plan, which the failed attempt must have left usable: parts already restored
  // must stand a second pass, and DNS must still be known as outstanding.
  base::Error retried = rollbackCheckedWith(&plan, ops);
  ASSERT_FALSE(retried) << retried.message();
  // The total over both rollbacks: 0 from the failed one and 1 from the retry.
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(plan.dnsBarrier, nullptr);
  EXPECT_FALSE(fs::exists(record));
  auto again = scenario::startDNSBarrierReservation(53);
  ASSERT_TRUE(again.ok()) << "port 53 still held: " << again.error().message();
  EXPECT_FALSE((*again)->Close());
  auto after = hostSnapshot();
  ASSERT_TRUE(after.ok()) << after.error().message();
  // Spans both attempts, so damage done by the failed rollback, or by restoring a part twice,
  // would show here.
  auto d = tb::snapshot::diff(*before, *after);
  EXPECT_TRUE(d.empty()) << d.text();
}

}  // namespace
