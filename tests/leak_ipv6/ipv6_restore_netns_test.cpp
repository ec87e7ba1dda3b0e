// What the restore does on the simulated host when the world moved while the
// barrier held: an adapter on another network or gone is released, not put
// back and not failed; the Teredo gate's ownership reaches the record before
// the gate closes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/netconfig/netns_env.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_barrier_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_default_capture_windows.h"
#include "vpn/client/cmd/tessaline/leak/teredo_gate_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace {

using namespace tessaline;
using ::testing::HasSubstr;

// Reads the host afresh on every call. A read that fails counts as no such route.
bool hostHasDefault(uint64_t luid, const std::string& gateway) {
  auto routes = getDefaultRoutesV6();
  if (!routes) return false;
  for (const auto& r : *routes)
    if (r.luid == luid && r.nextHop.String() == gateway) return true;
  return false;
}

// Folds the captured ::/0 routes into one route record and blocks that through the real block,
// verify and restore functions. A failed capture is reported and an empty list used instead, so
// the result is not dereferenced without a value.
defaultRouteV6 blockAll() {
  auto captured = getDefaultRoutesV6();
  EXPECT_TRUE(captured) << captured.error().message();
  defaultRouteV6 whole =
      completeDefaultRouteV6Snapshot(captured ? *captured : std::vector<defaultRouteV6>{}).route;
  base::Error err =
      blockIPv6With(blockIPv6Route, verifyNoIPv6DefaultRoutes, restoreIPv6RouteChecked, whole);
  EXPECT_FALSE(err) << err.message();
  return whole;
}

class RestoreAfterNetworkChange : public nctest::netnsTest {};

TEST_F(RestoreAfterNetworkChange, ARouteOfTheOldNetworkIsReleased) {
  const std::string oldGateway = physical().gateway6;
  defaultRouteV6 whole = blockAll();
  // The physical adapter's route is the whole snapshot here, so after the network change the
  // restore has nothing left to put back.
  ASSERT_EQ(flattenDefaultRoutesV6({whole}).size(), 1u);
  ASSERT_FALSE(topo_->changePhysicalNetwork(0));
  ASSERT_NE(physical().gateway6, oldGateway);
  // Both entry points get the same snapshot one after the other, so the recovery variant also runs
  // on a route that was already released.
  for (bool recovery : {false, true}) {
    base::Error err = recovery ? restoreIPv6CheckedForRecovery(whole) : restoreIPv6Checked(whole);
    EXPECT_FALSE(err) << err.message();
    EXPECT_FALSE(hostHasDefault(physLUID(), oldGateway)) << "nothing of the old network comes back";
  }
  EXPECT_TRUE(logged("reason=network_identity_changed"));
}

class RestoreAfterAdapterRemoval : public nctest::netnsTest {};

TEST_F(RestoreAfterAdapterRemoval, TheGoneAdapterIsReleasedAndTheRestComesBack) {
  // Added before blockAll so that its ::/0 is part of the snapshot.
  auto added = topo_->hotAddAdapter("Ethernet 2");
  ASSERT_TRUE(added) << added.error().message();
  // A copy, so the LUID, gateway and kernel name stay readable after the link is deleted.
  const auto second = topo_->adapters()[*added];
  ASSERT_FALSE(second.gateway6.empty());
  ASSERT_TRUE(hostHasDefault(second.luid, second.gateway6));
  defaultRouteV6 whole = blockAll();
  ASSERT_EQ(flattenDefaultRoutesV6({whole}).size(), 2u);
  ASSERT_TRUE(ipClient({"link", "del", second.kernelName}));
  base::Error err = restoreIPv6CheckedForRecovery(whole);
  EXPECT_FALSE(err) << err.message();
  // One missing adapter must not stop the restore of the routes that still have theirs.
  EXPECT_TRUE(hostHasDefault(physLUID(), physical().gateway6));
  EXPECT_TRUE(
      logged(base::sprintf("IPv6 route restore skipped; interface_luid=%v "
                           "reason=interface_removed ownership=released",
                           second.luid)))
      << logText();
}

class TeredoOwnershipOnHost : public nctest::netnsTest {
 protected:
  bool teredo() const override { return true; }

  // Asks through the IP Helper call, which finds the row by family and LUID; both must be set
  // after the initializer has run, as it resets the row.
  bool gateClosed() {
    win::MIB_IPINTERFACE_ROW row;
    win::InitializeIpInterfaceEntry(&row);
    row.Family = familyIPv6;
    row.InterfaceLuid.Value = topo_->teredoLuid();
    EXPECT_EQ(win::GetIpInterfaceEntry(&row), 0u);
    return row.DisableDefaultRoutes != 0;
  }
};

TEST_F(TeredoOwnershipOnHost, TheRecordOwnsTheGateBeforeItClosesAndAfterItReopens) {
  auto captured = getDefaultRoutesV6();
  ASSERT_TRUE(captured) << captured.error().message();
  defaultRouteV6 gate;
  for (const auto& r : *captured)
    if (isTeredoBarrier(r)) gate = r;
  // Without a captured Teredo route the local gate would still be default-made, and this stops the
  // test.
  ASSERT_EQ(gate.luid, topo_->teredoLuid());

  auto held = std::make_shared<leakState>();
  held->ipv6Blocked = true;
  held->gatewaysV6 = *captured;
  std::vector<std::pair<bool, bool>> writes;  // (acquired on disk, gate closed at the write)
  // The writer samples the gate at the moment of each write; that pair is what proves the order of
  // record and gate.
  auto durability = teredoLeakStateDurability(held, [&](const leakState& s) {
    for (const auto& r : s.gatewaysV6)
      if (isTeredoBarrier(r)) writes.emplace_back(r.barrierAcquired, gateClosed());
    return base::Error();
  })(gate);

  auto acquired =
      acquireTeredoDefaultRouteDurablyWith(defaultTeredoDefaultRouteGateOps(), durability, gate);
  ASSERT_TRUE(acquired) << acquired.error().message();
  EXPECT_TRUE(*acquired);
  EXPECT_TRUE(gateClosed());
  EXPECT_EQ(writes, (std::vector<std::pair<bool, bool>>{{true, false}}))
      << "ownership written while the gate was still open";
  auto after = getDefaultRoutesV6();
  ASSERT_TRUE(after) << after.error().message();
  for (const auto& r : *after) EXPECT_FALSE(isTeredoBarrier(r)) << "no Teredo ::/0 while closed";

  // Acquiring again fails before touching the record.
  auto twice =
      acquireTeredoDefaultRouteDurablyWith(defaultTeredoDefaultRouteGateOps(), durability, gate);
  // The gate is closed by now, so the first observation refuses it and the promotion is not
  // reached; writes stays at one.
  EXPECT_THAT(twice.error().message(), HasSubstr("changed before ownership was acquired"));
  EXPECT_EQ(writes.size(), 1u);

  // The local gate still has barrierAcquired false. The copy with ownership is the one in the held
  // record, and that is what reopens the gate.
  defaultRouteV6 owned;
  for (const auto& r : held->gatewaysV6)
    if (isTeredoBarrier(r)) owned = r;
  ASSERT_TRUE(owned.barrierAcquired) << "the held record follows the write";
  EXPECT_FALSE(restoreIPv6RouteChecked(owned));
  EXPECT_FALSE(gateClosed());
  EXPECT_FALSE(restoreIPv6RouteChecked(gate)) << "an open gate is left alone";
  EXPECT_TRUE(logged("reason=current_setting_not_owned ownership=compare_and_set"));
}

}  // namespace
