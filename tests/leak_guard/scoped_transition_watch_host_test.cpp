// The guard's watch on a real host: an IPv6 router advertisement and a
// hot-added adapter are each barred by the notification they raise, before
// any periodic look, with the leak-state file naming the change before it is
// made; a DHCP name-server change shows at the next look as a new network
// while the adapter stays on the barrier; the guard's own adapters never
// count as physical; a lost policy closes the machine at its notification.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>

#include "base/channel.h"
#include "tests/leak_guard/guard_host.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_errors_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_integrity_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_loss_windows.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_default_capture_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_file_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/default_routes_windows.h"

namespace {

using namespace std::chrono_literals;
using namespace tessaline;
using ::testing::HasSubstr;

// What the leak-state file held when a barrier change was about to be made.
struct barrierWrite {
  std::vector<defaultRouteV6> routes;  // IPv6 routes about to go
  std::vector<uint64_t> dnsLUIDs;      // adapters about to get the barrier
  std::optional<leakState> file;
};

// Polls a condition of the host in short slices, within a bound.
bool settles(const std::function<bool()>& seen) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!seen()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class GuardWatch : public gtest::guardOnHost {
 protected:
  // The real re-secure, with each barrier change reported with the file as
  // it was at that moment.
  void watchWrites() {
    scopedTransitionResecureOps real = defaultScopedTransitionResecureOps();
    scopedTransitionResecureOps ops = real;
    ops.barriers.blockIPv6Plain = [this, real](const defaultRouteV6& r) {
      writes.trySend({{r}, {}, fileNow()});
      return real.barriers.blockIPv6Plain(r);
    };
    ops.barriers.applyDNSBarrierPlan = [this, real](const dnsRecordList& plan) {
      barrierWrite w;
      for (const auto& rec : plan) w.dnsLUIDs.push_back(rec.luid.value());
      w.file = fileNow();
      writes.trySend(w);
      return real.barriers.applyDNSBarrierPlan(plan);
    };
    scopedTransitionWatchOps watch = defaultScopedTransitionWatchOps();
    watch.resecure = [ops](const scopedTransitionGuardPtr& g) {
      return securePhysicalDNSWith(g, excludedPolicyLUIDs(*g), ops).error();
    };
    setScopedTransitionWatchOps(guard, watch);
    ASSERT_FALSE(registerNetworkWatchers(guard));
  }
  std::optional<barrierWrite> awaitWrite(const std::function<bool(const barrierWrite&)>& match) {
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline)
      if (auto w = writes.recvFor(1s); w && match(*w)) return w;
    return std::nullopt;
  }
  bool fileHasDNS(const leakState& s, uint64_t luid) {
    return std::any_of(s.dns.begin(), s.dns.end(), [&](const interfaceDNS& r) {
      return r.luid == luid && r.blockedServers == failClosedDNSEndpoints();
    });
  }

  // How long the advertised default route stood before the guard deleted
  // it; not zero by design, since Windows tells of a route once it is in.
  // A figure for the record, read by polling the host.
  void reportIPv6Window() {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now(), end = start + std::chrono::seconds(15);
    std::optional<clock::time_point> seen, gone;
    while (!gone && clock::now() < end) {
      auto v6 = getDefaultRoutesV6Except(0);
      if (!v6) continue;
      if (!v6->empty() && !seen) seen = clock::now();
      if (v6->empty() && seen) gone = clock::now();
    }
    auto ms = [](clock::duration d) {
      return std::chrono::duration<double, std::milli>(d).count();
    };
    if (seen && gone)
      std::printf("IPv6 default route stood %.1f ms (seen %.1f ms after the advertisement)\n",
                  ms(*gone - *seen), ms(*seen - start));
    else
      std::printf("IPv6 default route window not observed by polling\n");
  }

  base::Channel<barrierWrite> writes{64, base::OverflowPolicy::dropOldest};
};

TEST_F(GuardWatch, RouterAdvertisementIsBarredWriteAhead) {
  watchWrites();
  const uint64_t phys = physLUID();
  const uint64_t before = generation();
  ASSERT_FALSE(topo_->advertiseIpv6Router(0, 1800));
  reportIPv6Window();

  auto w = awaitWrite(
      [&](const barrierWrite& w) { return !w.routes.empty() && w.routes[0].luid == phys; });
  ASSERT_TRUE(w) << logText();
  ASSERT_TRUE(w->file);
  // The router's advertised default is named before its delete: among the
  // routes to put back, or, beside a default of the same network the guard
  // already holds, among those removed for good.
  bool named = false;
  std::vector<defaultRouteV6> listed = leakStateIPv6Gateways(*w->file);
  listed.insert(listed.end(), w->file->removedV6.begin(), w->file->removedV6.end());
  for (const auto& r : listed) named |= r.luid == phys && r.nextHop.String() == "fe80::1";
  EXPECT_TRUE(named) << "the route was deleted before the file named it";

  ASSERT_TRUE(waitScopedTransitionBackgroundIdle(guard, 15s));
  auto v6 = getDefaultRoutesV6Except(0);
  ASSERT_TRUE(v6) << v6.error().message();
  EXPECT_TRUE(v6->empty());
  auto owned = scopedLeakOwnershipForClose(guard);
  EXPECT_TRUE(std::any_of(owned.ipv6.begin(), owned.ipv6.end(),
                          [&](const defaultRouteV6& r) { return r.luid == phys; }));
  EXPECT_GT(generation(), before);
  EXPECT_TRUE(guard->invalidated);
  EXPECT_TRUE(changeNotifications(guard)->tryRecv());
  EXPECT_TRUE(logged("reason=ipv6-default-route-change")) << logText();
}

TEST_F(GuardWatch, HotAddedAdapterIsBarredWriteAhead) {
  watchWrites();
  auto slot = topo_->hotAddAdapter("Ethernet 2");
  ASSERT_TRUE(slot) << slot.error().message();
  const uint64_t added = topo_->adapters()[*slot].luid;

  auto w = awaitWrite([&](const barrierWrite& w) {
    return std::count(w.dnsLUIDs.begin(), w.dnsLUIDs.end(), added) > 0;
  });
  ASSERT_TRUE(w) << logText();
  ASSERT_TRUE(w->file);
  EXPECT_TRUE(fileHasDNS(*w->file, added)) << "the barrier came before its record";

  ASSERT_TRUE(waitScopedTransitionBackgroundIdle(guard, 15s));
  auto servers = ipHelper()->adapterDNSServers(added);
  ASSERT_TRUE(servers) << servers.error().message();
  EXPECT_EQ(*servers, failClosedDNSEndpoints());
  auto owned = scopedLeakOwnershipForClose(guard);
  EXPECT_TRUE(std::any_of(owned.dns.begin(), owned.dns.end(),
                          [&](const interfaceDNS& r) { return r.luid == added; }));
  EXPECT_TRUE(guard->invalidated);
  // The policy still wins and nothing is left exposed.
  auto seen = observePhysicalLease(guard);
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_NE(seen->state, scopedTransitionLeaseExposed);
}

// No notification carries it: the next periodic look finds the lease moved,
// while the adapter keeps the barrier servers.
TEST_F(GuardWatch, DHCPNameServerChangeIsANewNetworkAtTheNextLook) {
  ASSERT_FALSE(registerNetworkWatchers(guard));
  const uint64_t phys = physLUID();
  ASSERT_FALSE(topo_->changeDhcpDns(0, {"192.0.2.53"}));
  auto seen = observePhysicalLease(guard);
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ(seen->state, scopedTransitionLeaseChanged);
  EXPECT_EQ(seen->lease.route.luid, phys);
  ASSERT_EQ(seen->lease.dns.size(), 1u);
  EXPECT_EQ(seen->lease.dns[0].String(), "192.0.2.53");
  auto servers = ipHelper()->adapterDNSServers(phys);
  ASSERT_TRUE(servers);
  EXPECT_EQ(*servers, failClosedDNSEndpoints());
  // The worker's answer: invalidate and re-secure; nothing is exposed, so
  // the file stays as it was.
  auto file = fileNow();
  invalidatePhysicalLease(guard, "physical-network-changed");
  auto owned = securePhysicalDNS(guard, excludedPolicyLUIDs(*guard));
  ASSERT_TRUE(owned) << owned.error().message();
  EXPECT_EQ(fileNow(), file);
  EXPECT_TRUE(fileHasDNS(*fileNow(), phys));
}

// The policy adapter's own routes are always verified; a second adapter of
// the guard's (a replacement being started) is never physical and its
// routes are no notification of a change.
TEST_F(GuardWatch, TheGuardsAdaptersAreNeverPhysical) {
  auto second = gtest::wintunPolicy::start("KorvestaneApps-7e57-2", false);
  ASSERT_TRUE(second) << second.error().message();
  {
    std::lock_guard lock(guard->mu);
    guard->replacementLUID = (*second)->luid();
  }
  auto seen = observePhysicalLease(guard);
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ(seen->state, scopedTransitionLeaseCurrent);
  EXPECT_EQ(seen->lease.route.luid, physLUID());
  EXPECT_TRUE(excludedPolicyLUIDs(*guard).count((*second)->luid()));

  const uint64_t before = generation();
  win::MIB_IPFORWARD_ROW2 row{};
  row.InterfaceLuid = (*second)->luid().net();
  row.DestinationPrefix = prefixToWin(*base::ipPrefix::parse("0.0.0.0/0"));
  row.NextHop = sockaddrFromAddress(*base::ipAddress::parse("10.255.255.10"));
  handleScopedTransitionRouteChange(guard, &row);
  win::MIB_IPINTERFACE_ROW irow{};
  irow.InterfaceLuid = (*second)->luid().net();
  handleScopedTransitionInterfaceChange(guard, &irow);
  EXPECT_EQ(generation(), before);
  EXPECT_FALSE(guard->invalidated);
  {
    std::lock_guard lock(guard->mu);
    guard->replacementLUID = 0;
  }
  EXPECT_FALSE((*second)->Close());
}

// The policy's default deleted by another program: the physical default goes
// at once, named in the record before its delete, and one that comes back
// (a DHCP renewal, another program) goes the same way, while the record
// keeps the user's route for the recovery and nothing else.
TEST_F(GuardWatch, LostPolicyRemovesThePhysicalDefaultAndOneThatComesBack) {
  watchWrites();
  auto physical = getPhysicalDefaultRoutesV4Except(policy_->luid());
  ASSERT_TRUE(physical) << physical.error().message();
  ASSERT_EQ(physical->size(), 1u);
  const defaultRoute user = physical->front();
  const auto policyDefault = routeRow(policy_->luid(), *base::ipPrefix::parse("0.0.0.0/0"),
                                      *base::ipAddress::parse("0.0.0.0"), 0);
  auto closed = [&] {
    auto left = getPhysicalDefaultRoutesV4Except(policy_->luid());
    return left && left->empty();
  };
  auto recorded = [&] {
    auto file = fileNow();
    return file && file->ipv4Blocked ? leakStateIPv4Gateways(*file) : std::vector<defaultRoute>{};
  };

  ASSERT_FALSE(ipHelper()->deleteForwardEntry(policyDefault));
  ASSERT_TRUE(settles(closed)) << logText();
  EXPECT_EQ(recorded(), std::vector<defaultRoute>{user});
  EXPECT_TRUE(heldClosedAfterPolicyLoss(*guard));
  EXPECT_TRUE(base::is(verifyPolicyIntegrity(guard.get()), errScopedTransitionPolicyIntegrity));
  EXPECT_TRUE(changeNotifications(guard)->recvFor(15s)) << "the loss was not signalled";

  ASSERT_FALSE(ipHelper()->createForwardEntry(
      routeRow(user.luid, *base::ipPrefix::parse("0.0.0.0/0"), user.nextHop, user.routeMetric)));
  ASSERT_TRUE(settles(closed)) << "a returning default stayed; " << logText();
  EXPECT_EQ(recorded(), std::vector<defaultRoute>{user});

  // What the recovery does with the record once the worker is gone (a
  // guard still watching deletes what comes back): the user's route, back
  // as it was.
  ASSERT_FALSE(unregisterNetworkWatchers(guard));
  ASSERT_TRUE(waitScopedTransitionBackgroundIdle(guard, 15s));
  ASSERT_FALSE(restorePhysicalDefaultRoutesV4(recorded()));
  auto back = getPhysicalDefaultRoutesV4Except(policy_->luid());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, std::vector<defaultRoute>{user});
}

// With the user's default named at the guard's start (as the start does),
// the loss deletes it without a write first; another gateway that a
// program adds on the same network after the loss goes too, named as
// removed before its delete, and what the record puts back is the user's
// route alone.
TEST_F(GuardWatch, AGatewayAddedAfterTheLossIsDeletedAndNeverPutBack) {
  auto physical = getPhysicalDefaultRoutesV4Except(policy_->luid());
  ASSERT_TRUE(physical) << physical.error().message();
  ASSERT_EQ(physical->size(), 1u);
  const defaultRoute user = physical->front();
  ASSERT_FALSE(recordUserIPv4DefaultsBeforeLoss(guard));
  auto named = fileNow();
  ASSERT_TRUE(named);
  EXPECT_EQ(leakStateIPv4Gateways(*named), std::vector<defaultRoute>{user});
  watchWrites();
  auto closed = [&] {
    auto left = getPhysicalDefaultRoutesV4Except(policy_->luid());
    return left && left->empty();
  };
  ASSERT_FALSE(
      ipHelper()->deleteForwardEntry(routeRow(policy_->luid(), *base::ipPrefix::parse("0.0.0.0/0"),
                                              *base::ipAddress::parse("0.0.0.0"), 0)));
  ASSERT_TRUE(settles(closed)) << logText();
  EXPECT_TRUE(heldClosedAfterPolicyLoss(*guard));

  auto hop = user.nextHop.unmap().as4();
  hop[3] = 101;
  const base::ipAddress other = base::ipAddress::v4(hop);
  ASSERT_FALSE(ipHelper()->createForwardEntry(
      routeRow(user.luid, *base::ipPrefix::parse("0.0.0.0/0"), other, user.routeMetric)));
  ASSERT_TRUE(settles(closed)) << "the other gateway stayed; " << logText();
  ASSERT_TRUE(waitScopedTransitionBackgroundIdle(guard, 15s));
  auto file = fileNow();
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->ipv4Blocked);
  EXPECT_EQ(leakStateIPv4Gateways(*file), std::vector<defaultRoute>{user});
  ASSERT_EQ(file->removedV4.size(), 1u);
  EXPECT_EQ(file->removedV4[0].nextHop.unmap(), other);

  // What the recovery does with the record once the worker is gone.
  ASSERT_FALSE(unregisterNetworkWatchers(guard));
  ASSERT_TRUE(waitScopedTransitionBackgroundIdle(guard, 15s));
  ASSERT_FALSE(restorePhysicalDefaultRoutesV4(leakStateIPv4Gateways(*file)));
  auto back = getPhysicalDefaultRoutesV4Except(policy_->luid());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, std::vector<defaultRoute>{user});
}

// Another barrier change holding the lock (one that may itself await a
// notification) does not stall the callback: the loss is signalled at once
// and the machine closed behind that change.
TEST_F(GuardWatch, LostPolicyWhileBarriersAreBusyIsClosedBehindThem) {
  watchWrites();
  auto closed = [&] {
    auto left = getPhysicalDefaultRoutesV4Except(policy_->luid());
    return left && left->empty();
  };
  std::unique_lock busy(guard->barrierMu);
  ASSERT_FALSE(
      ipHelper()->deleteForwardEntry(routeRow(policy_->luid(), *base::ipPrefix::parse("0.0.0.0/0"),
                                              *base::ipAddress::parse("0.0.0.0"), 0)));
  EXPECT_TRUE(changeNotifications(guard)->recvFor(10s)) << "the callback waited for the lock";
  busy.unlock();
  ASSERT_TRUE(settles(closed)) << logText();
  auto file = fileNow();
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->ipv4Blocked);
  ASSERT_TRUE(waitScopedTransitionBackgroundIdle(guard, 15s));
  ASSERT_FALSE(restorePhysicalDefaultRoutesV4(leakStateIPv4Gateways(*file)));
}

}  // namespace
