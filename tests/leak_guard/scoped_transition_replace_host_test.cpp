// A change of the physical network on a real host: the guard starts a new
// policy adapter on the new network, proves and commits it while the old
// one still holds the machine, and only then releases the old one. A
// netlink-backed route watch shows the new default route in place before the
// old one goes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "tests/leak_guard/guard_host.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_reconcile_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_release_windows.h"

namespace {

using namespace std::chrono_literals;
using namespace tessaline;

// Adds and deletes of IPv4 default routes as the host reports them.
class DefaultRouteEvents {
 public:
  struct event {
    bool added = false;
    uint64_t luid = 0;
  };
  base::Error start() {
    win::HANDLE h = nullptr;
    if (base::Error e = winStatus(
            win::NotifyRouteChange2(win::AF_INET_WINDOWS, &onRoute, this, win::FALSE, &h)))
      return e;
    handle_ = h;
    return {};
  }
  base::Error stop() {
    if (!handle_) return {};
    return winStatus(win::CancelMibChangeNotify2(std::exchange(handle_, nullptr)));
  }
  ~DefaultRouteEvents() { (void)stop(); }
  // The position of the first such event, waiting for it up to the limit.
  std::optional<size_t> await(bool added, uint64_t luid, std::chrono::nanoseconds limit = 10s) {
    std::unique_lock lock(mu_);
    std::optional<size_t> at;
    cv_.wait_for(lock, limit, [&] {
      for (size_t i = 0; i < events_.size(); ++i)
        if (events_[i].added == added && events_[i].luid == luid) {
          at = i;
          return true;
        }
      return false;
    });
    return at;
  }

 private:
  static void onRoute(void* ctx, win::PMIB_IPFORWARD_ROW2 row, win::MIB_NOTIFICATION_TYPE type) {
    if (!row || prefixFromWin(row->DestinationPrefix).bits() != 0) return;
    if (type != win::MibAddInstance && type != win::MibDeleteInstance) return;
    auto* self = static_cast<DefaultRouteEvents*>(ctx);
    std::lock_guard lock(self->mu_);
    self->events_.push_back({type == win::MibAddInstance, row->InterfaceLuid.Value});
    self->cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<event> events_;
  win::HANDLE handle_ = nullptr;
};

class GuardReplace : public gtest::guardOnHost {};

TEST_F(GuardReplace, NewNetworkPolicyOverlapsTheOld) {
  ASSERT_FALSE(registerNetworkWatchers(guard));
  const interfaceLUID oldLUID = policy_->luid();

  // The host's IPv4 default-route adds and deletes, in kernel order.
  DefaultRouteEvents events;
  ASSERT_FALSE(events.start());
  std::mutex mu;
  uint64_t newLUID = 0;

  ASSERT_FALSE(topo_->changePhysicalNetwork(0));
  auto seen = observePhysicalLease(guard);
  ASSERT_TRUE(seen) << seen.error().message();
  ASSERT_EQ(seen->state, scopedTransitionLeaseChanged);
  // The worker's answer to a change: invalidate, re-secure, reconcile.
  invalidatePhysicalLease(guard, "physical-network-changed");
  auto owned = securePhysicalDNS(guard, excludedPolicyLUIDs(*guard));
  ASSERT_TRUE(owned) << owned.error().message();

  scopedTransitionReconcileOps ops = defaultScopedTransitionReconcileOps();
  ops.routerRequest = [&](const workerConfig&) -> base::Result<scopedTransitionReplacementRequest> {
    scopedTransitionReplacementRequest r;
    r.policyKey = guard->policyKey;
    return r;
  };
  ops.startRouter = [&](int, const scopedTransitionReplacementRequest&,
                        const scopedTransitionPhysicalLease&,
                        const scopedTransitionLUIDFound& found) {
    auto p = gtest::wintunPolicy::start("KorvestaneApps-7e57-2", false, [&](interfaceLUID luid) {
      {
        std::lock_guard lock(mu);
        newLUID = luid.value();
      }
      found(luid);
    });
    if (!p) return scopedTransitionRouterStart{nullptr, 0, p.error()};
    return scopedTransitionRouterStart{*p, (*p)->luid(), {}};
  };
  // The release's own 1 s bound is not what is tested here; a loaded
  // machine gets longer.
  ops.release = [](const scopedTransitionGuardPtr& g, const closablePtr& router,
                   interfaceLUID luid) {
    return releaseScopedTransitionPolicyWith(g.get(), router, luid, 10s,
                                             releaseScopedTransitionPolicyWithState);
  };
  base::Error err = reconcilePhysicalLeaseWith(guard, workerConfig{}, *seen, ops);
  ASSERT_FALSE(err) << err.message() << "\n" << logText();

  EXPECT_EQ(guard->luid, newLUID);
  EXPECT_EQ(guard->physicalLease.route.nextHop, seen->lease.route.nextHop);
  EXPECT_TRUE(guard->retired.empty());
  EXPECT_TRUE(logged("behavior=overlap_fail_closed")) << logText();
  auto gone = observeScopedTransitionPolicyRemoval(oldLUID);
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_TRUE(gone->safelyRemoved());
  EXPECT_FALSE(verifyPolicyIntegrity(guard.get()));

  // Never a moment without a policy default: the old one went only once the
  // new one was there.
  auto added = events.await(true, newLUID);
  auto deleted = events.await(false, oldLUID.value());
  ASSERT_TRUE(added && deleted);
  EXPECT_LT(*added, *deleted);
  EXPECT_FALSE(events.await(false, newLUID, 0s));
  EXPECT_FALSE(events.stop());
}

}  // namespace
