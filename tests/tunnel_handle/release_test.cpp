// The release proof and the physical restore that may only follow it, with
// fakes for the interface and the restores.
#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "teardown_env.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_release_windows.h"

namespace tuntest {
namespace {

using ::testing::ElementsAre;

// Tests the last part of a teardown: the proof that interface 77 has given up its VPN policy, the
// physical IPv4, IPv6 and DNS restore that depends on that proof, and what becomes of the errors
// met on the way. Tests set the fake host's answers, run one step or a whole teardown, and compare
// the outcome with the calls in host.log. The order in that log matters, because the restore may
// only follow the proof and the DNS barrier may only close once DNS is back.
class Release : public teardownTest {
 protected:
  // Runs the bare probe under its own deadline. A row that proves no release uses up the whole
  // limit.
  releaseOutcome probeFor(std::chrono::milliseconds limit) {
    auto [ctx, cancel] = base::withTimeout(base::background(), limit);
    releaseOutcome r = probeOrdinaryPolicyReleased(ctx, 77, "TessalineTunnel", host.ops().release);
    cancel();
    return r;
  }
  // Narrows the log to the physical side, in call order. The prefix test catches the three restore
  // steps; the barrier's close and the clearing of the leak state have other names and are matched
  // whole.
  std::vector<std::string> physicalSteps() {
    std::vector<std::string> out;
    for (const auto& c : host.log->calls())
      if (c.rfind("restore-", 0) == 0 || c == "DNS-barrier" || c == "clear-leak-state")
        out.push_back(c);
    return out;
  }
};

// A release needs zero routes, zero addresses and an interface that is absent or down. The fields
// read present, up, routes, addresses: {true, false, 1, 0} is down but still holds a route, and
// {false, false, 0, 1} fails on the address alone although the interface is gone.
TEST_F(Release, ReleasedWhenGoneOrDownWithoutRoutesNotWhenUp) {
  struct row {
    const char* name;
    scopedTransitionPolicyRemovalObservation seen;
    bool released;
    const char* probeText;
  };
  const row rows[] = {
      {"gone", {false, false, 0, 0}, true, ""},
      {"present and down", {true, false, 0, 0}, true, ""},
      {"present and up",
       {true, true, 0, 0},
       false,
       "VPN policy interface 77 still owns routes=0 addresses=0 present=true up=true"},
      {"down with a route",
       {true, false, 1, 0},
       false,
       "VPN policy interface 77 still owns routes=1 addresses=0 present=true up=false"},
      {"gone but an address counted",
       {false, false, 0, 1},
       false,
       "VPN policy interface 77 still owns routes=0 addresses=1 present=false up=false"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    host.seen = r.seen;
    releaseOutcome p = probeFor(std::chrono::milliseconds(120));
    EXPECT_EQ(p.released, r.released);
    if (!r.released) {
      EXPECT_TRUE(contains(p.err, r.probeText)) << p.err.message();
      EXPECT_TRUE(base::is(p.err, base::errDeadlineExceeded()));
    }
  }
}

TEST_F(Release, FailedDisableNeverBlocksAProvenRelease) {
  // Only the observation proves the release. The disable's failure goes to the log and r.err stays
  // empty, so it cannot hold up the restore.
  host.disableErr = base::newError("netsh failed");
  releaseOutcome r =
      verifyOrdinaryPolicyReleasedWith(77, "TessalineTunnel", 1s, host.ops().release);
  EXPECT_TRUE(r.released);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(
      logged("VPN adapter disable reported an error after verified policy release; "
             "interface_luid=77 error=netsh failed behavior=continue_physical_restore"));
}

TEST_F(Release, VerificationArgumentsAndUnprovenRelease) {
  auto ops = host.ops().release;
  releaseOutcome zero = verifyOrdinaryPolicyReleasedWith(0, "", 1s, ops);
  EXPECT_EQ(zero.err.message(), "cannot verify release of a zero VPN interface LUID");
  EXPECT_FALSE(base::is(zero.err, errTunnelCleanupIncomplete));
  ordinaryPolicyReleaseOps missing = ops;
  missing.observe = nullptr;
  releaseOutcome incomplete = verifyOrdinaryPolicyReleasedWith(77, "", 1s, missing);
  EXPECT_EQ(incomplete.err.message(), "ordinary VPN policy release verifier is incomplete");

  host.seen = {true, true, 0, 0};
  releaseOutcome up = verifyOrdinaryPolicyReleasedWith(77, "", 60ms, ops);
  EXPECT_FALSE(up.released);
  EXPECT_TRUE(base::is(up.err, errTunnelCleanupIncomplete)) << up.err.message();
}

// The handle remembers its release check between calls. A proven release is answered from that
// memory, while a check that timed out or ended unproven is started anew.
TEST_F(Release, ProvenReleaseIsNeverProbedAgainAFailedOneIs) {
  auto h = nativeHandle();
  // The first look hangs until the test lets it go; later looks see the
  // interface down.
  auto hold = std::make_shared<gate>();
  // Shared and captured by value, like the gate, because the probe left behind by the first call
  // still uses both after that call has returned.
  auto looks = std::make_shared<std::atomic<int>>(0);
  ordinaryPolicyReleaseOps ops = host.ops().release;
  ops.observe = [hold,
                 looks](interfaceLUID) -> base::Result<scopedTransitionPolicyRemovalObservation> {
    // fetch_add returns the count before the increase, so only the first look gets 0 and waits at
    // the gate. Its answer, an interface that is up, would deny the release if a later call took
    // it.
    if (looks->fetch_add(1) == 0) {
      hold->pass();
      return scopedTransitionPolicyRemovalObservation{true, true, 0, 0};
    }
    return scopedTransitionPolicyRemovalObservation{true, false, 0, 0};
  };
  releaseOutcome first = verifyPolicyRelease(h.get(), "TessalineTunnel", 30ms, ops);
  EXPECT_FALSE(first.released);
  EXPECT_TRUE(base::is(first.err, errTunnelCleanupIncomplete));
  EXPECT_TRUE(contains(first.err, "ordinary VPN policy release verification timed out after 30ms"));

  // The timed-out probe would only report its stale look: the next call
  // looks afresh instead of taking that.
  releaseOutcome second = verifyPolicyRelease(h.get(), "TessalineTunnel", 5s, ops);
  // The gate is still closed here, so this release can only come from a second probe.
  ASSERT_TRUE(second.released) << second.err.message();
  hold->open();
  ASSERT_TRUE(hold->waitPassed(1));

  const int seen = looks->load();
  releaseOutcome again = verifyPolicyRelease(h.get(), "TessalineTunnel", 5s, ops);
  EXPECT_TRUE(again.released);
  EXPECT_EQ(looks->load(), seen) << "a proven release is not probed again";

  // A probe that ended not released is dropped and run again.
  auto other = nativeHandle();
  host.seen = {true, true, 0, 0};
  EXPECT_FALSE(
      verifyPolicyRelease(other.get(), "TessalineTunnel", 60ms, host.ops().release).released);
  {
    // The failed check may have left its probe running on another thread, so the answer changes
    // under the fake's mutex.
    std::lock_guard lock(host.mu);
    host.seen = {false, false, 0, 0};
  }
  EXPECT_TRUE(verifyPolicyRelease(other.get(), "TessalineTunnel", 5s, host.ops().release).released);
}

TEST_F(Release, RouteLeftOnTheInterfaceRestoresNothing) {
  // Closes keep the generous limit. Only the release check is cut to 80 ms, since one route stays
  // on the interface and the proof cannot come.
  limits({kGenerous.closeTimeout, std::chrono::milliseconds(80)});
  host.seen = {true, false, 1, 0};
  auto h = nativeHandle();
  base::Error err = tearDown(h);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::is(err, errTunnelCleanupIncomplete)) << err.message();
  EXPECT_TRUE(contains(err,
                       "physical IPv4/IPv6/DNS retained because VPN policy removal was not "
                       "verified"));
  EXPECT_TRUE(physicalSteps().empty());
  EXPECT_EQ(host.log->count("monitor-stop"), 0) << "the monitor keeps the barriers asserted";
  EXPECT_NE(h->dnsBarrier, nullptr) << "the DNS barrier stays open";
  EXPECT_TRUE(
      logged("ordinary tunnel teardown retained physical barriers; interface_luid=77 "
             "reason=policy_release_unverified"));
}

// The DNS barrier closes only once the DNS restore has worked, and the leak state is cleared only
// when no step has failed. So when DNS fails, the list stops at restore-dns and the barrier stays;
// when IPv4 fails, DNS is still restored and the barrier closed, but clear-leak-state is absent.
TEST_F(Release, PhysicalRestoreOutcomes) {
  const defaultRoute endpoint = route(5, "192.168.1.1");
  struct row {
    const char* name;
    std::vector<defaultRoute> snapshot;  // the kill switch's removed routes
    defaultRoute endpointRoute;
    defaultRoute origGateway;
    bool dnsFails, ipv4Fails;
    std::vector<std::string> steps;
    bool barrierClosed;
    const char* errorPart;  // empty: no error
  };
  // Two rows have an empty snapshot and differ in the endpoint route. With LUID 5 there was a
  // gateway but no record of what was removed, so IPv4 is skipped with an error; with a zeroed
  // route the IPv4 restore runs with an empty list and succeeds.
  const row rows[] = {
      {"everything back",
       {endpoint},
       endpoint,
       endpoint,
       false,
       false,
       {"restore-ipv4", "restore-ipv6", "restore-dns", "DNS-barrier", "clear-leak-state"},
       true,
       ""},
      {"empty snapshot with an endpoint route",
       {},
       endpoint,
       endpoint,
       false,
       false,
       {"restore-ipv6", "restore-dns", "DNS-barrier"},
       true,
       "IPv4 Kill Switch recovery snapshot is empty"},
      {"empty snapshot, gateway without next hop",
       {},
       {},
       {},
       false,
       false,
       {"restore-ipv4", "restore-ipv6", "restore-dns", "DNS-barrier", "clear-leak-state"},
       true,
       ""},
      {"DNS restore fails",
       {endpoint},
       endpoint,
       endpoint,
       true,
       false,
       {"restore-ipv4", "restore-ipv6", "restore-dns"},
       false,
       "dns refused"},
      {"IPv4 fails, DNS back",
       {endpoint},
       endpoint,
       endpoint,
       false,
       true,
       {"restore-ipv4", "restore-ipv6", "restore-dns", "DNS-barrier"},
       true,
       "ipv4 refused"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The host is shared by the rows, so the log, the restored routes and both errors are all set
    // anew before the operations are built from it.
    host.log = std::make_shared<callLog>();
    host.ipv4Restored.clear();
    host.dnsErr = r.dnsFails ? base::newError("dns refused") : base::Error();
    host.ipv4Err = r.ipv4Fails ? base::newError("ipv4 refused") : base::Error();
    auto h = std::make_shared<tunnelHandle>();
    h->luid = 77;
    h->killSwitchOn = true;
    h->origGatewaysV4 = r.snapshot;
    h->endpointRoute = r.endpointRoute;
    h->origGateway = r.origGateway;
    h->ipv6Blocked = true;
    h->dnsBarrier = component("DNS-barrier");
    h->dir = "C:\\run";
    tunnelTeardownOps ops = host.ops();
    base::Error err = restoreOrdinaryPhysicalAfterPolicyRelease(h.get(), true, {}, ops.restore);
    EXPECT_EQ(physicalSteps(), r.steps);
    if (r.snapshot.empty() && r.endpointRoute.luid == 0) {
      // Without a next hop the IPv4 restore still runs, with nothing.
      ASSERT_EQ(host.ipv4Restored.size(), 1u);
      EXPECT_TRUE(host.ipv4Restored[0].empty());
    }
    EXPECT_EQ(h->dnsBarrier == nullptr, r.barrierClosed);
    if (*r.errorPart) {
      EXPECT_TRUE(base::is(err, errTunnelCleanupIncomplete)) << err.message();
      EXPECT_TRUE(contains(err, r.errorPart)) << err.message();
      EXPECT_TRUE(contains(err, "physical network restoration did not complete"));
    } else {
      EXPECT_FALSE(err) << err.message();
    }
  }
}

TEST_F(Release, EmptyRunFolderTouchesNoFile) {
  auto h = std::make_shared<tunnelHandle>();
  h->luid = 77;
  tunnelTeardownOps ops = host.ops();
  ASSERT_FALSE(restoreOrdinaryPhysicalAfterPolicyRelease(h.get(), true, {}, ops.restore));
  // With only the LUID set there is no kill switch, IPv6 block, barrier or folder to undo. The DNS
  // restore runs all the same, as it depends on none of them.
  EXPECT_THAT(physicalSteps(), ElementsAre("restore-dns"));
}

// The error is dropped only when the restore has completed, the LUID agrees, the error is the
// record itself and it names VPN-interface-configuration. The four rows below break one condition
// each: not restored, LUID 78 against 77, wrapped in an outer error, and component "other".
TEST_F(Release, ManagedCleanupErrorSettledOnlyForTheExactRecordAfterRestore) {
  const base::Error inner = base::newError("route stays");
  const base::Error exact = markOrdinaryManagedPolicyCleanupError(77, inner);
  EXPECT_EQ(
      exact.message(),
      "managed policy cleanup failed; interface_luid=77 component=VPN-interface-configuration:"
      " route stays");
  EXPECT_TRUE(base::is(exact, inner));
  EXPECT_FALSE(reconcileOrdinaryManagedPolicyCleanupError(77, exact, true));
  EXPECT_TRUE(logged("behavior=ignore_stale_exact_resource_error"));
  const base::Error other =
      base::Error(std::make_shared<ordinaryManagedPolicyCleanupError>(77, "other", inner));
  for (auto [err, luid, restored] :
       {std::tuple{exact, uint64_t{77}, false}, std::tuple{exact, uint64_t{78}, true},
        std::tuple{base::wrap("outer", exact), uint64_t{77}, true},
        std::tuple{other, uint64_t{77}, true}}) {
    EXPECT_EQ(reconcileOrdinaryManagedPolicyCleanupError(luid, err, restored), err);
  }

  // Through the teardown: a failed deconfiguration with a proven release and
  // a full restore leaves no error.
  host.deconfigureErr = inner;
  auto h = nativeHandle();
  base::Error result = tearDown(h);
  EXPECT_FALSE(result) << result.message();
}

TEST_F(Release, FinaliserIncompleteOrUnstopped) {
  finalizeOutcome missing = finalizeOrdinaryTeardown(nullptr, nullptr, nullptr);
  EXPECT_FALSE(missing.restored);
  EXPECT_TRUE(base::is(missing.err, errTunnelCleanupIncomplete));

  std::vector<std::string> seen;
  auto restore = [&](bool released, const base::Error& cause) {
    seen.push_back(std::string(released ? "released" : "retained") + " " + cause.message());
    return released ? base::Error() : base::newError("retained");
  };
  finalizeOutcome unstopped = finalizeOrdinaryTeardown(
      nullptr,
      [] {
        return nativeLeakMonitorStopOutcome{false, base::newError("stuck")};
      },
      restore);
  EXPECT_FALSE(unstopped.restored);
  // The restore is still called, once, but with released false and both reasons joined by a
  // newline: the stop's own error first, then the lack of a snapshot.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "retained stuck\nnative leak monitor ownership snapshot was not obtained");
}

}  // namespace
}  // namespace tuntest
