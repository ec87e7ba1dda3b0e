// Integrity and release of policy adapters on the simulated host: real TUN
// devices, kernel routes and addresses in a client namespace.
#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/wintun/embedded_wintun.h"
#include "client/wintun/wintun.h"
#include "tests/netconfig/netns_env.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_guard_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/tunnel_interface_windows.h"

namespace {

using namespace tessaline;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A policy adapter up with 10.255.255.9/30 and its on-link default; its
// "router" ends the session and closes the adapter, or fails and keeps both.
struct policyAdapter : closable {
  wintun::AdapterPtr adapter;
  std::optional<wintun::Session> session;
  std::atomic<bool> closeFails{false};  // read by close tasks
  uint64_t luid = 0;

  base::Error open(const std::string& name) {
    auto a = wintun::CreateAdapter(name, "Wintun", std::nullopt);
    if (!a.ok()) return a.error();
    adapter = std::move(*a);
    luid = adapter->LUID();
    auto s = adapter->StartSession(0x20000);
    if (!s.ok()) return s.error();
    session.emplace(std::move(*s));
    // A second policy fails the single-adapter priority proof by design; the
    // guard's group test is what counts here.
    (void)configureInterface(luid, *base::ipPrefix::parse("10.255.255.9/30"), {}, 1380,
                             {*base::ipPrefix::parse("0.0.0.0/0")});
    return {};
  }
  base::Error Close() override {
    if (closeFails) return base::newError("engine stuck");
    if (session) session->End();
    session.reset();
    base::Error err = adapter ? adapter->Close() : base::Error();
    adapter.reset();
    return err;
  }
};

class PolicyOnHost : public nctest::netnsTest {};

TEST_F(PolicyOnHost, GroupWinnerStickyFailureAndProvenRelease) {
  ASSERT_FALSE(wintun::configureEmbeddedWintun());
  auto current = std::make_shared<policyAdapter>();
  ASSERT_FALSE(current->open("KorvestaneApps"));

  auto g = std::make_shared<scopedTransitionGuard>();
  g->active = true;
  g->luid = current->luid;
  g->router = current;
  g->policyExpected = scopedTransitionPolicyExpectationFor(current->luid);
  // The routers' closes run where a release starts them: what a release says
  // of its router does not hang on when a loaded machine gets to a thread,
  // and no close is still running when the test closes the replacement itself.
  auto ops = std::make_shared<scopedTransitionReleaseOps>(defaultScopedTransitionReleaseOps());
  ops->spawn = [](std::function<void()> task) { task(); };
  g->releaseOps = ops;
  base::Error intact = verifyPolicyIntegrity(g.get());
  ASSERT_FALSE(intact) << intact.message();

  // A replacement at the same metric: only the guard's group makes it pass.
  // Its name is not a managed one, so no clean-up pass takes it down (a down
  // link would lose the route that the fault below keeps putting back).
  auto replacement = std::make_shared<policyAdapter>();
  ASSERT_FALSE(replacement->open("Policy Test 2"));
  base::Error alone = verifyPolicyIntegrity(g.get());
  EXPECT_THAT(alone.message(), HasSubstr("policy IPv4 default is not the effective winner"));
  g->replacementLUID = replacement->luid;
  base::Error together = verifyPolicyIntegrity(g.get());
  EXPECT_FALSE(together) << together.message();
  auto replacementWant = scopedTransitionPolicyExpectationFor(replacement->luid);
  replacementWant.ownLUIDs = {current->luid};
  EXPECT_FALSE(probeScopedTransitionPolicyIntegrity(replacementWant, nullptr));

  // The current policy loses its address: recorded once, sticky.
  ASSERT_FALSE(flushInterfaceAddressesChecked(current->luid, familyIPv4));
  base::Error broken = verifyPolicyIntegrity(g.get());
  ASSERT_TRUE(base::is(broken, errScopedTransitionPolicyIntegrity)) << broken.message();
  base::Error recorded = invalidatePolicyIntegrity(g.get(), "policy-route-change", broken);
  EXPECT_EQ(recorded.message(), broken.message());
  EXPECT_EQ(verifyPolicyIntegrity(g.get()).message(), broken.message());

  // The replacement's route keeps coming back and its router will not close:
  // no proof, and the error says the clean-up is incomplete.
  const uint64_t stuck = replacement->luid;
  replacement->closeFails = true;
  ASSERT_FALSE(winsim::netfaults::reappearAfterDelete(stuck, "0.0.0.0/0", "0.0.0.0"));
  winsim::netfaults::WorldAction readd;
  readd.call = "DeleteUnicastIpAddressEntry";
  readd.afterCall = true;
  readd.change = winsim::netfaults::WorldChange::readdRoute;
  readd.luid = stuck;
  readd.prefix = "0.0.0.0/0";
  ASSERT_FALSE(winsim::netfaults::worldActionAt(readd));
  releaseOutcome unproven = releaseScopedTransitionPolicyWith(
      g.get(), replacement, stuck, 300ms, releaseScopedTransitionPolicyWithState);
  EXPECT_FALSE(unproven.released);
  EXPECT_TRUE(base::is(unproven.err, errTunnelCleanupIncomplete)) << unproven.err.message();
  EXPECT_THAT(unproven.err.message(), HasSubstr("engine stuck"));
  auto seen = observeScopedTransitionPolicyRemoval(stuck);
  ASSERT_TRUE(seen.ok()) << seen.error().message();
  EXPECT_GE(seen->ipv4Routes, 1);
  EXPECT_EQ(g->policyClosers.size(), 1u);

  // The current policy: its router closes the adapter, the host shows it gone.
  releaseOutcome proven = releaseScopedTransitionPolicyWith(g.get(), current, current->luid, 1s,
                                                            releaseScopedTransitionPolicyWithState);
  EXPECT_TRUE(proven.released) << proven.err.message();
  auto gone = observeScopedTransitionPolicyRemoval(g->luid);
  ASSERT_TRUE(gone.ok()) << gone.error().message();
  EXPECT_TRUE(gone->safelyRemoved());

  // With the fault gone and the adapter closed, the kept close state proves it.
  ASSERT_FALSE(winsim::netfaults::clearAll());
  replacement->closeFails = false;
  EXPECT_FALSE(replacement->Close());
  releaseOutcome later = releaseScopedTransitionPolicyWith(g.get(), replacement, stuck, 1s,
                                                           releaseScopedTransitionPolicyWithState);
  EXPECT_TRUE(later.released) << later.err.message();
  EXPECT_TRUE(g->policyClosers.empty());
}

}  // namespace
