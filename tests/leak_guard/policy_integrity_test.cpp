// The guard's policy integrity against an in-memory host: what the policy
// adapter must show, the winner test with the guard's own adapters on one
// side, and the first failure recorded once and for good.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/netconfig/fake_network.h"
#include "tests/netconfig/test_env.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_guard_windows.h"

namespace {

using namespace tessaline;
using nctest::ip;
using nctest::pfx;
using ::testing::HasSubstr;

// The expected messages below spell out 42 and 101, so a change of kPolicy or kOther must be made
// in those strings too.
constexpr uint64_t kPolicy = 42, kRetired = 43, kReplacement = 44, kPhysical = 100, kOther = 101;

win::MIB_UNICASTIPADDRESS_ROW addressRow(uint64_t luid, const char* address, uint8_t length) {
  win::MIB_UNICASTIPADDRESS_ROW row{};
  row.InterfaceLuid.Value = luid;
  row.Address = sockaddrFromAddress(ip(address));
  row.OnLinkPrefixLength = length;
  return row;
}

// A physical Ethernet at effective metric 25 and the policy adapter at 0.
struct policyHost {
  nctest::fakeNetwork net;

  // The physical default costs 25 + 0 and the policy's 0 + 0, so the untouched host passes the
  // winner test with room to spare.
  policyHost() {
    net.addInterface(kPhysical, {.metric = 25});
    net.addRoute(kPhysical, "0.0.0.0/0", "192.168.1.1", 0);
    addPolicyAdapter(kPolicy);
  }
  // Every adapter added here gets the same address, default route and metric 0. Two of them
  // therefore tie, and only the LUIDs the guard counts as its own can tell a partner from a rival.
  void addPolicyAdapter(uint64_t luid) {
    nctest::ifSpec tun{.type = win::IF_TYPE_PROP_VIRTUAL,
                       .hardware = false,
                       .guid = 9,
                       .alias = u"KorvestaneApps"};
    net.addInterface(luid, tun);
    net.addresses.push_back(addressRow(luid, "10.255.255.9", 30));
    net.addRoute(luid, "0.0.0.0/0", "0.0.0.0", 0);
  }
  // The physical default at the policy's effective metric 0.
  void equalMetricPhysical() { net.ipInterfaces[kPhysical].Metric = 0; }
  // Only the address rows go; the interface and its default route stay. The winner test still
  // passes then, and the comparison is what finds the fault.
  void dropAddresses(uint64_t luid) {
    std::erase_if(net.addresses, [luid](const auto& a) { return a.InterfaceLuid.Value == luid; });
  }
};

class Integrity : public nctest::netconfigTest {
 protected:
  void SetUp() override {
    netconfigTest::SetUp();
    // The fixture's host answers the IP helper calls from here on. A table test that needs a fresh
    // host per row puts its own scopedIPHelperOps in force over this one.
    inForce_.emplace(host_.net.ops());
  }
  void TearDown() override {
    inForce_.reset();
    netconfigTest::TearDown();
  }
  // A guard as the checks need it, with no router, relay, retired policy or replacement. Its
  // generation starts at 1, so the tests expect 2 after one recorded failure.
  scopedTransitionGuardPtr activeGuard() {
    auto g = std::make_shared<scopedTransitionGuard>();
    g->active = true;
    g->luid = kPolicy;
    g->policyExpected = scopedTransitionPolicyExpectationFor(kPolicy);
    return g;
  }
  // Counts occurrences of the text in the whole log so far, not lines. A test that runs several
  // rows has to compare with a count taken beforehand.
  int linesLogged(const std::string& part) const {
    const std::string text = logText();
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  policyHost host_;
  // Declared after host_ and so destroyed before it, should TearDown not have reset it already.
  std::optional<scopedIPHelperOps> inForce_;
};

scopedTransitionPolicyObservation intactObservation() {
  scopedTransitionPolicyObservation seen;
  seen.interfacePresent = seen.interfaceUp = true;
  seen.addresses = {pfx("fe80::1/64"), pfx("10.255.255.9/30")};
  seen.routes = {{pfx("10.255.255.8/30"), ip("0.0.0.0")}, {pfx("0.0.0.0/0"), ip("0.0.0.0")}};
  return seen;
}

TEST(IntegrityComparison, EachConditionInOrder) {
  struct row {
    const char* name;
    std::function<void(scopedTransitionPolicyExpectation&, scopedTransitionPolicyObservation&)>
        change;
    const char* detail;  // empty: intact
  };
  // The prefix length has to match as well as the address. The mapped form passes because /126
  // less the 96 bits of the ::ffff: prefix is /30, while the same address with /24 counts as
  // missing.
  const std::vector<row> rows = {
      {"intact", [](auto&, auto&) {}, ""},
      {"mapped address matches",
       [](auto&, auto& s) { s.addresses = {pfx("::ffff:10.255.255.9/126")}; }, ""},
      {"wider prefix", [](auto&, auto& s) { s.addresses = {pfx("10.255.255.9/24")}; },
       "policy interface LUID 42 is missing address 10.255.255.9/30"},
      {"default through a gateway",
       [](auto&, auto& s) {
         s.routes = {{pfx("0.0.0.0/0"), ip("10.255.255.10")}};
       },
       "policy interface LUID 42 is missing its on-link IPv4 default route"},
      {"absent", [](auto&, auto& s) { s.interfacePresent = false; },
       "policy interface LUID 42 is absent"},
      {"down", [](auto&, auto& s) { s.interfaceUp = false; }, "policy interface LUID 42 is not up"},
      {"down before a missing address",
       [](auto&, auto& s) {
         // Two faults at once: the message expected is the one for the interface state, which pins
         // that check ahead of the address check.
         s.interfaceUp = false;
         s.addresses.clear();
       },
       "policy interface LUID 42 is not up"},
      {"zero LUID", [](auto& w, auto&) { w.luid = 0; }, "policy interface LUID is zero"},
      {"IPv6 expected address", [](auto& w, auto&) { w.address = pfx("2001:db8::9/64"); },
       "invalid expected policy address 2001:db8::9/64"},
      {"expected route not the default", [](auto& w, auto&) { w.defaultRoute = pfx("10.0.0.0/8"); },
       "invalid expected policy default route 10.0.0.0/8"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Both sides are built anew for each row, since a row may change the expectation as well as
    // the observation.
    auto want = scopedTransitionPolicyExpectationFor(kPolicy);
    auto seen = intactObservation();
    r.change(want, seen);
    base::Error err = validateScopedTransitionPolicyIntegrity(want, seen);
    if (std::string(r.detail).empty()) {
      EXPECT_FALSE(err) << err.message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::is(err, errScopedTransitionPolicyIntegrity));
    // The whole message is compared, so the fixed prefix and the order of the checks are both held
    // in place.
    EXPECT_EQ(err.message(),
              std::string("scoped transition policy TUN integrity failed: ") + r.detail);
  }
}

TEST(IntegrityComparison, ProbeKeepsIntegrityErrorsAndWrapsOthers) {
  auto want = scopedTransitionPolicyExpectationFor(kPolicy);
  // The second argument stands in for the reading of the host. A foreign error gains the integrity
  // prefix and the LUID that was probed, and keeps its own text at the end.
  base::Error wrapped = probeScopedTransitionPolicyIntegrity(
      want, [](const auto&) -> base::Result<scopedTransitionPolicyObservation> {
        return base::newError("host gone");
      });
  EXPECT_TRUE(base::is(wrapped, errScopedTransitionPolicyIntegrity));
  EXPECT_EQ(wrapped.message(),
            "scoped transition policy TUN integrity failed: probe policy interface LUID 42: "
            "host gone");

  // An error that is already an integrity error comes back unchanged; wrapping it again would
  // repeat the prefix.
  const base::Error own = scopedTransitionPolicyIntegrityError("policy interface LUID is zero");
  base::Error kept = probeScopedTransitionPolicyIntegrity(
      want, [&](const auto&) -> base::Result<scopedTransitionPolicyObservation> { return own; });
  EXPECT_EQ(kept.message(), own.message());

  EXPECT_FALSE(probeScopedTransitionPolicyIntegrity(
      want, [](const auto&) -> base::Result<scopedTransitionPolicyObservation> {
        return intactObservation();
      }));
}

// The winner test runs on the host tables; the guard's own adapters
// (current, retired, a replacement in flight) stand together.
TEST_F(Integrity, WinnerTestWithTheGuardsOwnAdaptersOnOneSide) {
  struct row {
    const char* name;
    std::function<void(policyHost&, scopedTransitionGuard&)> change;
    const char* detail;  // empty: intact
  };
  const std::vector<row> rows = {
      {"policy ahead of the physical route", [](auto&, auto&) {}, ""},
      {"equal-metric physical route", [](policyHost& h, auto&) { h.equalMetricPhysical(); },
       "policy IPv4 default is not the effective winner"},
      {"equal metric on a disconnected interface is not a route",
       [](policyHost& h, auto&) {
         // At metric 0 this route would tie with the policy and fail the check if the interface
         // were connected.
         h.net.addInterface(kOther, {.guid = 5, .alias = u"Wi-Fi", .connected = false});
         h.net.addRoute(kOther, "0.0.0.0/0", "192.168.2.1", 0);
       },
       ""},
      {"equal metric on a loopback row is not a route",
       [](policyHost& h, auto&) {
         h.net.addInterface(kOther, {.guid = 5, .alias = u"Loopback"});
         h.net.addRoute(kOther, "0.0.0.0/0", "0.0.0.0", 0, true);
       },
       ""},
      {"retired and replacement policies at the same metric",
       [](policyHost& h, scopedTransitionGuard& g) {
         h.addPolicyAdapter(kRetired);
         h.addPolicyAdapter(kReplacement);
         // The entry has no router: the winner test needs only its LUID. Without these two LUIDs
         // in the guard, 43 and 44 would be rivals at metric 0.
         g.retired.push_back({nullptr, kRetired});
         g.replacementLUID = kReplacement;
       },
       ""},
      {"a replacement known before it has an address or route",
       [](policyHost& h, scopedTransitionGuard& g) {
         // The guard may know the LUID before the adapter is configured. A member of the group
         // without a default route must not fail the check of the current policy.
         h.net.addInterface(kReplacement, {.guid = 7, .alias = u"KorvestaneApps 1"});
         g.replacementLUID = kReplacement;
       },
       ""},
      {"an adapter at metric 0 that is not the guard's",
       [](policyHost& h, auto&) { h.addPolicyAdapter(kOther); },
       "policy IPv4 default is not the effective winner"},
      {"the group must be strictly ahead of every other interface",
       [](policyHost& h, scopedTransitionGuard& g) {
         // Policies 42 and 43 may tie with each other at 0, but interface 101 also reaches 0, and
         // a tie with an outsider is a failure.
         h.addPolicyAdapter(kRetired);
         g.retired.push_back({nullptr, kRetired});
         h.net.addInterface(kOther, {.guid = 5, .alias = u"Wi-Fi"});
         h.net.addRoute(kOther, "0.0.0.0/0", "192.168.2.1", 0);
       },
       "not below interface LUID 101 at 0"},
      {"the retired policy's route does not stand in for the current one's",
       [](policyHost& h, scopedTransitionGuard& g) {
         // Adapter 43 still has a default at metric 0 when the one of 42 is removed. The group may
         // share a metric, yet the current policy must have a route of its own.
         h.addPolicyAdapter(kRetired);
         g.retired.push_back({nullptr, kRetired});
         std::erase_if(h.net.routes,
                       [](const auto& r) { return r.InterfaceLuid.Value == kPolicy; });
       },
       "interface LUID 42 has no connected IPv4 default route"},
      {"the winner test comes before the comparison",
       [](policyHost& h, auto&) {
         // Either fault alone would fail the check; with both present, the winner test's message
         // is the one reported.
         h.dropAddresses(kPolicy);
         h.equalMetricPhysical();
       },
       "policy IPv4 default is not the effective winner"},
      {"a lost policy address", [](policyHost& h, auto&) { h.dropAddresses(kPolicy); },
       "policy interface LUID 42 is missing address 10.255.255.9/30"},
      {"the route table unreadable",
       [](policyHost& h, auto&) {
         h.net.fault =
             nctest::failNth("forwardTable", 1, base::winError(win::ERROR_NOT_ENOUGH_MEMORY));
       },
       "enumerate policy IPv4 routes: "},
      {"the policy adapter gone", [](policyHost& h, auto&) { h.net.ifRows.erase(kPolicy); },
       "query policy interface LUID 42: "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh host and guard for each row, with the host's operations in force before the guard is
    // checked, so no change carries over to the next row.
    policyHost host;
    scopedIPHelperOps local(host.net.ops());
    auto g = activeGuard();
    r.change(host, *g);
    base::Error err = verifyPolicyIntegrity(g.get());
    if (std::string(r.detail).empty()) {
      EXPECT_FALSE(err) << err.message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(base::is(err, errScopedTransitionPolicyIntegrity));
    EXPECT_THAT(err.message(), HasSubstr(r.detail));
    // Recording is left to invalidatePolicyIntegrity. A caller that only verifies must not change
    // the state of the guard.
    std::lock_guard lock(g->mu);
    EXPECT_FALSE(g->policyErr) << "verification alone records nothing";
  }
}

// A check that runs while a replacement comes up: the new adapter's LUID
// becomes known and its route appears after the check took the guard's
// adapters. Judged against the new set it passes; an unchanged set fails once.
TEST_F(Integrity, AReplacementThatAppearsDuringTheReadIsJudgedWithTheGroup) {
  auto g = activeGuard();
  bool appeared = false;
  // Called for each host operation, and the empty error lets the call go on. At the first ifRow it
  // adds adapter 44 and tells the guard of it, which places the change in the middle of the check.
  host_.net.fault = [&](const std::string& op) -> base::Error {
    if (op == "ifRow" && !appeared) {
      appeared = true;
      host_.addPolicyAdapter(kReplacement);
      // Taken on the checking thread itself, so the test also needs verifyPolicyIntegrity to query
      // the host without holding g->mu; otherwise it would deadlock here.
      std::lock_guard lock(g->mu);
      g->replacementLUID = kReplacement;
    }
    return {};
  };
  base::Error err = verifyPolicyIntegrity(g.get());
  EXPECT_FALSE(err) << err.message();
  // One ifRow belongs to each reading: the first used the set without 44, and the second was made
  // because the set had changed meanwhile.
  EXPECT_EQ(std::count(host_.net.calls.begin(), host_.net.calls.end(), "ifRow"), 2);

  // An adapter at metric 0 that never becomes the guard's is read once.
  policyHost other;
  scopedIPHelperOps local(other.net.ops());
  auto h = activeGuard();
  other.addPolicyAdapter(kOther);
  err = verifyPolicyIntegrity(h.get());
  EXPECT_THAT(err.message(), HasSubstr("not below interface LUID 101 at 0"));
  // The guard's set is the same after the failed reading, so there is no second try and the
  // failure stands.
  EXPECT_EQ(std::count(other.net.calls.begin(), other.net.calls.end(), "ifRow"), 1);
}

// The replacement's own probe meets the current policy at the same metric.
TEST_F(Integrity, ReplacementProbeStandsWithTheCurrentPolicy) {
  host_.addPolicyAdapter(kReplacement);
  auto want = scopedTransitionPolicyExpectationFor(kReplacement);
  // With nullptr the probe reads the host tables in force. The policies 42 and 44 tie at 0, and an
  // expectation without ownLUIDs treats 42 as a rival.
  base::Error alone = probeScopedTransitionPolicyIntegrity(want, nullptr);
  EXPECT_THAT(alone.message(), HasSubstr("not the effective winner"));
  want.ownLUIDs = {kPolicy};
  EXPECT_FALSE(probeScopedTransitionPolicyIntegrity(want, nullptr));
}

// What the lease observation and the watchers do with a failed check: one
// line, one generation step, one signal, the relay revoked; sticky after.
TEST_F(Integrity, BrokenPolicyGivesOneStickyFailure) {
  struct row {
    const char* name;
    std::function<void(policyHost&)> breakIt;
    const char* detail;
  };
  const std::vector<row> rows = {
      {"equal-metric physical route", [](policyHost& h) { h.equalMetricPhysical(); },
       "policy IPv4 default is not the effective winner"},
      {"lost policy address", [](policyHost& h) { h.dropAddresses(kPolicy); },
       "is missing address 10.255.255.9/30"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    policyHost host;
    scopedIPHelperOps local(host.net.ops());
    auto g = activeGuard();
    auto relay = startScopedTransitionRelay();
    ASSERT_TRUE(relay.ok()) << relay.error().message();
    g->relay = *relay;
    // Attached first, so that isDetached below shows the revocation and not a relay that never had
    // an upstream.
    ASSERT_TRUE(g->relay->Attach(40000).ok());
    ASSERT_FALSE(verifyPolicyIntegrity(g.get()));

    r.breakIt(host);
    // The log keeps the lines of earlier rows, so the one new line is measured against this count.
    const int before = linesLogged("scoped transition policy integrity failed;");
    std::vector<base::Error> recorded;
    // Three rounds of what a periodic check does. The first records the failure; the later ones
    // must get the same error back and add no line, generation step or signal.
    for (int i = 0; i < 3; ++i) {
      base::Error err = verifyPolicyIntegrity(g.get());
      ASSERT_TRUE(err);
      recorded.push_back(invalidatePolicyIntegrity(g.get(), "periodic-or-network-check", err));
    }
    EXPECT_THAT(recorded[0].message(), HasSubstr(r.detail));
    for (const auto& e : recorded) EXPECT_EQ(e.message(), recorded[0].message());
    EXPECT_EQ(linesLogged("scoped transition policy integrity failed;"), before + 1);
    EXPECT_TRUE(logged("generation=2 reason=periodic-or-network-check"));
    EXPECT_TRUE(logged("behavior=relay_revoked_guard_rebuild_required"));
    {
      std::lock_guard lock(g->mu);
      EXPECT_EQ(g->generation, 2u);
      EXPECT_TRUE(g->invalidated);
    }
    EXPECT_TRUE(g->relay->isDetached());
    EXPECT_EQ(g->changes->size(), 1u);

    // Repaired, the policy still counts as broken, and no probe runs.
    host.net.fault = [](const std::string&) { return base::newError("no host call expected"); };
    // The recorded error is returned before the host is asked. A probe would have brought back the
    // text of the fault set above.
    base::Error again = verifyPolicyIntegrity(g.get());
    EXPECT_EQ(again.message(), recorded[0].message());
    EXPECT_FALSE(g->relay->Close());
  }
}

TEST_F(Integrity, ConcurrentFailuresRecordTheFirstOnly) {
  auto g = activeGuard();
  constexpr int kThreads = 8;
  // Sized before the threads start, so each writes only its own element and the vector itself
  // needs no lock.
  std::vector<base::Error> got(kThreads);
  std::atomic<int> ready{0};
  {
    // The jthreads join at the end of this block, so got is complete and no longer written when it
    // is read below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        // Each thread spins until all eight have arrived, which makes the calls below overlap as
        // far as possible.
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        // Odd threads hand in a plain error: it becomes an integrity error.
        base::Error cause = i % 2 ? base::newError("thread " + std::to_string(i))
                                  : scopedTransitionPolicyIntegrityError("thread %d", i);
        got[static_cast<size_t>(i)] = invalidatePolicyIntegrity(g.get(), "race", cause);
      });
  }
  // Any thread may win, so the results are compared with each other and not with a fixed one. The
  // pattern below allows the digits 0 to 7 and has to follow kThreads.
  for (const auto& e : got) {
    EXPECT_TRUE(base::is(e, errScopedTransitionPolicyIntegrity));
    EXPECT_EQ(e.message(), got[0].message());
  }
  EXPECT_THAT(got[0].message(), ::testing::MatchesRegex(
                                    "scoped transition policy TUN integrity failed: thread [0-7]"));
  EXPECT_EQ(linesLogged("scoped transition policy integrity failed;"), 1);
  EXPECT_EQ(g->changes->size(), 1u);
  std::lock_guard lock(g->mu);
  EXPECT_EQ(g->generation, 2u);
}

TEST_F(Integrity, InactiveOrAbsentGuardRecordsNothing) {
  // Models a check that reports after the close has begun: the late cause is dropped and the
  // caller gets the inactive error instead.
  auto g = activeGuard();
  g->active = false;
  g->closing = true;
  const base::Error cause = scopedTransitionPolicyIntegrityError("late");
  EXPECT_EQ(invalidatePolicyIntegrity(g.get(), "closing", cause), errScopedTransitionGuardInactive);
  EXPECT_EQ(verifyPolicyIntegrity(g.get()), errScopedTransitionGuardInactive);
  EXPECT_EQ(expectedPolicyLUID(g.get()), kPolicy) << "does not depend on active";
  {
    // Generation 1 and no policyErr are the starting values, so the refused call left nothing
    // behind.
    std::lock_guard lock(g->mu);
    EXPECT_FALSE(g->policyErr);
    EXPECT_EQ(g->generation, 1u);
  }
  EXPECT_EQ(g->changes->size(), 0u);
  // A null guard is answered like an inactive one, and its expected LUID is 0, which no policy
  // adapter here uses.
  EXPECT_EQ(invalidatePolicyIntegrity(nullptr, "none", cause), errScopedTransitionGuardInactive);
  EXPECT_EQ(verifyPolicyIntegrity(nullptr), errScopedTransitionGuardInactive);
  EXPECT_EQ(expectedPolicyLUID(nullptr), 0u);
  EXPECT_FALSE(logged("scoped transition policy integrity failed;"));
}

TEST(IntegrityErrors, PhysicalLeaseErrorsAreToldApart) {
  struct row {
    const char* name;
    base::Error err;
    bool lease;
  };
  // The lease errors must be recognised through a %w wrap and inside a join, where the other
  // member is unrelated. Integrity and inactive errors, and no error at all, must not count as
  // lease errors.
  const std::vector<row> rows = {
      {"changed with its state",
       base::errorf("%w: state=%d", errScopedTransitionPhysicalNetworkChanged, 3), true},
      {"unavailable in a join",
       base::join(base::newError("dial"),
                  base::errorf("%w: no route", errScopedTransitionPhysicalNetworkUnavailable)),
       true},
      {"integrity", scopedTransitionPolicyIntegrityError("policy interface LUID is zero"), false},
      {"inactive", errScopedTransitionGuardInactive, false},
      {"none", base::Error(), false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(isScopedTransitionPhysicalLeaseError(r.err), r.lease) << r.name;
}

}  // namespace
