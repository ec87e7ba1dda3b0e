// Which candidates the guard admits, and the checks that hold between
// admission, attachment and publication.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vpn/client/cmd/tessaline/guard/scoped_transition_admission_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_errors_windows.h"
#include "vpn/client/cmd/tessaline/guard/transition_relay_windows.h"

namespace {

using namespace tessaline;
using namespace std::string_literals;

// Builds the configs on both sides of a comparison: keyOf turns one into the key a guard holds,
// and acceptsPolicyKey or acceptsWith tests another against it. DNS is one comma-separated string
// here, while the domain and application lists are already split.
workerConfig policyOf(bool killSwitch, std::string mode, std::vector<std::string> domains,
                      std::vector<std::string> apps, std::string dns) {
  workerConfig c;
  c.KillSwitch = killSwitch;
  c.TrafficMode = std::move(mode);
  c.TrafficDomains = std::move(domains);
  c.TrafficApplications = std::move(apps);
  c.DNS = std::move(dns);
  return c;
}

// A config that does not parse fails the test and yields an empty key, so the caller can run on
// without reading a missing result.
std::string keyOf(const workerConfig& c) {
  auto in = scopedTransitionPolicyInputsOf(c);
  EXPECT_TRUE(in.ok()) << in.error().message();
  return in.ok() ? scopedTransitionPolicyKeyOf(*in) : std::string();
}

// Pins the exact bytes of the key: mode, domains, applications and DNS servers separated by \x01,
// the entries of a list by \0. Without separators, an entry could move from one list to the next
// and leave the key the same.
TEST(ScopedTransitionPolicyKey, FieldsAreNormalisedAndSeparated) {
  using V = std::vector<std::string>;
  // The three separators stay even when all lists are empty. The s suffix matters for the keys
  // below, since a plain literal would end at its first \0.
  EXPECT_EQ(scopedTransitionPolicyKey("exclude_domains", {}, {}, {}),
            "exclude_domains\x01\x01\x01"s);
  // The mode is matched as written, with no trimming: a leading space makes it unknown, and an
  // unknown mode counts as exclude_domains.
  EXPECT_EQ(scopedTransitionPolicyKey(" only_domains", {}, {}, {}),
            scopedTransitionPolicyKey("exclude_domains", {}, {}, {}));
  // List entries are trimmed, lowercased beyond ASCII too, sorted and made unique, and empty ones
  // are dropped: four domains become b.org and example.com. The expected text is split after each
  // \x01 because a hex escape takes every hex digit that follows, so "\x01b" would be read as the
  // single byte 0x1b.
  EXPECT_EQ(scopedTransitionPolicyKey("only_domains", V{" Example.com", "example.COM", "", "b.org"},
                                      V{"Б.EXE", "a.exe"}, V{"9.9.9.9", "1.1.1.1", "9.9.9.9"}),
            "only_domains\x01"
            "b.org\0example.com\x01"
            "a.exe\0б.exe\x01"
            "1.1.1.1\0"
            "9.9.9.9"s);
}

// Compares a candidate with the guard's key. Differences of spelling, order or repetition are
// admitted; a change of mode, DNS server or application is refused.
TEST(ScopedTransitionAdmission, PolicyTable) {
  const workerConfig guardCfg =
      policyOf(true, "exclude_domains", {"example.com"}, {}, "1.1.1.1, 9.9.9.9");
  const std::string guardKey = keyOf(guardCfg);
  // Without domains or applications, exclude_domains leaves nothing out of the tunnel, hence the
  // full-tunnel row.
  const std::string fullKey = keyOf(policyOf(true, "exclude_domains", {}, {}, "1.1.1.1"));
  struct row {
    const char* name;
    std::string key;
    workerConfig cfg;
    const char* error;  // empty: admitted
  };
  // Two refusals come before any key comparison counts: Kill Switch off, and only_domains with no
  // lists. Both rows use the Kill Switch message, although the first has a matching key.
  const row rows[] = {
      {"same policy", guardKey, guardCfg, ""},
      {"spelling, order and repeats of the lists", guardKey,
       policyOf(true, "Exclude", {" EXAMPLE.com", "example.com"}, {}, "9.9.9.9,1.1.1.1,1.1.1.1"),
       ""},
      {"full tunnel with the same DNS", fullKey,
       policyOf(true, "exclude_domains", {}, {}, " 1.1.1.1 "), ""},
      {"kill switch off though the key matches", guardKey,
       policyOf(false, "exclude_domains", {"example.com"}, {}, "1.1.1.1, 9.9.9.9"),
       "candidate does not use the active Kill Switch policy"},
      {"only domains without lists", keyOf(policyOf(true, "only_domains", {"a.org"}, {}, "")),
       policyOf(true, "only_domains", {}, {}, ""),
       "candidate does not use the active Kill Switch policy"},
      {"another DNS server", guardKey,
       policyOf(true, "exclude_domains", {"example.com"}, {}, "1.1.1.1"),
       "candidate routing/DNS policy differs from the active transition guard"},
      {"another mode", guardKey,
       policyOf(true, "only_domains", {"example.com"}, {}, "1.1.1.1, 9.9.9.9"),
       "candidate routing/DNS policy differs from the active transition guard"},
      {"an added application", guardKey,
       policyOf(true, "exclude_domains", {"example.com"}, {"app.exe"}, "1.1.1.1, 9.9.9.9"),
       "candidate routing/DNS policy differs from the active transition guard"},
  };
  for (const auto& r : rows) {
    base::Error err = acceptsPolicyKey(r.key, r.cfg);
    // An admitted candidate gives an empty error, whose message is the empty string in the table.
    EXPECT_EQ(err.message(), r.error) << r.name;
  }
  // A rule that does not parse is its parser's error, unchanged.
  workerConfig bad = guardCfg;
  bad.TrafficDomains = {"*.bad..name"};
  base::Error err = acceptsPolicyKey(guardKey, bad);
  ASSERT_TRUE(err);
  // Both policy refusals start with "candidate", so the absence of that word shows the error came
  // from elsewhere.
  EXPECT_EQ(err.message().find("candidate"), std::string::npos) << err.message();
}

// A guard record with a live relay, as a start leaves it.
class AdmissionGuard : public ::testing::Test {
 protected:
  // Also called by hand in the middle of a test to replace a guard that a row has spoiled; each
  // call starts a new relay, so TearDown must run before it.
  void SetUp() override {
    auto relay = startScopedTransitionRelay();
    ASSERT_TRUE(relay.ok()) << relay.error().message();
    guard_ = std::make_shared<scopedTransitionGuard>();
    guard_->relay = *relay;
    guard_->active = true;
    guard_->generation = 1;
    // The key comes from cfg_, so cfg_ is the candidate this guard admits, and a test changes a
    // copy to get a refusal.
    guard_->policyKey = keyOf(cfg_);
    guard_->physicalLease.route.luid = 7;
    guard_->physicalLease.route.nextHop = *base::ipAddress::parse("192.168.1.1");
    guard_->physicalLease.interfaceName = "Ethernet";
    guard_->physicalLease.dns = {*base::ipAddress::parse("192.168.1.1")};
  }
  void TearDown() override {
    // Start-up can fail before there is a guard or relay, hence both checks. The result of Close
    // is dropped because some rows have already revoked the relay.
    if (guard_ && guard_->relay) (void)guard_->relay->Close();
  }
  // Clears the flag before publishing, so it tells of this call alone and a commit from an earlier
  // one cannot hide a missing or wrong one.
  base::Error publish(const closablePtr& lease, bool* committed) {
    *committed = false;
    return publishAttachedCandidate(guard_, lease, [committed] { *committed = true; });
  }

  workerConfig cfg_ = policyOf(true, "exclude_domains", {}, {"app.exe"}, "1.1.1.1");
  scopedTransitionGuardPtr guard_;
};

// Every lease state but the current one refuses the candidate, and the state's number ends the
// message.
TEST_F(AdmissionGuard, AdmitsOnlyACurrentLease) {
  const std::pair<scopedTransitionLeaseState, const char*> states[] = {
      {scopedTransitionLeaseCurrent, ""},
      {scopedTransitionLeaseStale, "scoped transition physical network changed: state=1"},
      {scopedTransitionLeaseExposed, "scoped transition physical network changed: state=2"},
      {scopedTransitionLeaseChanged, "scoped transition physical network changed: state=3"},
  };
  for (const auto& [state, message] : states) {
    // The init-capture makes a plain copy, since C++17 does not let a lambda capture a structured
    // binding by name.
    base::Error err = acceptsWith(guard_, cfg_, [state = state](const scopedTransitionGuardPtr&) {
      scopedTransitionPhysicalLeaseObservation o;
      o.state = state;
      return base::Result<scopedTransitionPhysicalLeaseObservation>(o);
    });
    EXPECT_EQ(err.message(), message);
    // The sentinel must be there exactly when there is an error, so an admitted lease must not
    // match it either.
    EXPECT_EQ(base::is(err, errScopedTransitionPhysicalNetworkChanged), bool(err));
  }
  // The policy is tested before the lease is looked at.
  workerConfig other = cfg_;
  other.DNS = "9.9.9.9";
  bool observed = false;
  // The observer would report a lease, but a policy mismatch has to return before it is called.
  base::Error err = acceptsWith(guard_, other, [&](const scopedTransitionGuardPtr&) {
    observed = true;
    return base::Result<scopedTransitionPhysicalLeaseObservation>(
        scopedTransitionPhysicalLeaseObservation{});
  });
  EXPECT_EQ(err.message(), "candidate routing/DNS policy differs from the active transition guard");
  EXPECT_FALSE(observed);
  // The observer is null as well, so this also shows it is not called when there is no guard.
  EXPECT_FALSE(acceptsWith(nullptr, other, nullptr)) << "no guard admits every candidate";
}

// A usable endpoint gets the leased route itself, whatever its address.
TEST_F(AdmissionGuard, EndpointsGoByTheLeasedRoute) {
  // The second form is the same IPv4 address mapped into IPv6, and it must be treated as IPv4.
  for (const char* usable : {"192.0.2.1", "::ffff:192.0.2.1"}) {
    auto r = candidateEndpointRoute(guard_, *base::ipAddress::parse(usable));
    ASSERT_TRUE(r.ok()) << usable << ": " << r.error().message();
    EXPECT_EQ(*r, guard_->physicalLease.route) << usable;
  }
  // Loopback, unspecified, multicast, link-local and plain IPv6 addresses, one of each; the
  // message ends with the address as it was given.
  for (const char* refused : {"127.0.0.1", "0.0.0.0", "224.0.0.1", "169.254.1.1", "2001:db8::1"}) {
    auto r = candidateEndpointRoute(guard_, *base::ipAddress::parse(refused));
    ASSERT_FALSE(r.ok()) << refused;
    EXPECT_EQ(r.error().message(),
              std::string("candidate endpoint is not a usable IPv4 address: ") + refused);
  }
}

// Attachment and publication test again under the lock: each row is a
// state the guard can be in between admission and "up".
TEST_F(AdmissionGuard, AttachAndPublishRefuseEveryStaleState) {
  // A healthy guard first: attach and publish both succeed, so the refusals below come from the
  // change each row makes.
  auto lease = attachProxy(guard_, 1080);
  ASSERT_TRUE(lease.ok()) << lease.error().message();
  bool committed = false;
  EXPECT_FALSE(publish(*lease, &committed));
  EXPECT_TRUE(committed);

  const base::Error integrity =
      base::errorf("%w: policy interface LUID 5 is not up", errScopedTransitionPolicyIntegrity);
  struct row {
    const char* name;
    std::function<void(scopedTransitionGuard&)> change;
    // An empty attachIs leaves the outcome of the second attach unchecked, as for the revoked
    // relay; publishing must fail in every row.
    base::Error attachIs, publishIs;
    const char* publishMessage;
  };
  const row rows[] = {
      {"relay revoked", [](scopedTransitionGuard& g) { g.relay->Revoke(); }, base::Error(),
       errScopedTransitionPhysicalNetworkChanged,
       "scoped transition physical network changed: relay generation is no longer attached"},
      {"lease invalidated", [](scopedTransitionGuard& g) { g.invalidated = true; },
       errScopedTransitionPhysicalNetworkChanged, errScopedTransitionPhysicalNetworkChanged,
       "scoped transition physical network changed"},
      {"policy integrity lost",
       [&](scopedTransitionGuard& g) {
         // Both fields are set because the integrity error has to win: with invalidated alone, the
         // message would be the plain network change of the row before.
         g.policyErr = integrity;
         g.invalidated = true;
       },
       integrity, integrity,
       "scoped transition policy TUN integrity failed: policy interface LUID 5 is not up"},
      {"closing", [](scopedTransitionGuard& g) { g.active = false; },
       errScopedTransitionGuardInactive, errScopedTransitionGuardInactive,
       "scoped transition guard is not active"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A revoked relay or a cleared active flag would carry over, so each row gets a new relay and
    // guard.
    TearDown();
    SetUp();
    // Attached while the guard is still good, so publishing tests a lease that was valid when it
    // was given out.
    auto held = attachProxy(guard_, 1080);
    ASSERT_TRUE(held.ok()) << held.error().message();
    r.change(*guard_);
    auto again = attachProxy(guard_, 1081);
    if (r.attachIs) {
      ASSERT_FALSE(again.ok());
      EXPECT_TRUE(base::is(again.error(), r.attachIs)) << again.error().message();
    }
    base::Error err = publish(*held, &committed);
    EXPECT_EQ(err.message(), r.publishMessage);
    EXPECT_TRUE(base::is(err, r.publishIs)) << err.message();
    // A refused publication must not have run the commit, not even before finding the fault.
    EXPECT_FALSE(committed);
  }
  // A lease of another relay, and something that is no relay lease.
  TearDown();
  SetUp();
  auto foreign = startScopedTransitionRelay();
  ASSERT_TRUE(foreign.ok());
  // A live lease, but from a relay this guard does not own. It is refused with the same message as
  // a revoked one, so being attached somewhere is not enough.
  auto theirs = (*foreign)->Attach(1080);
  ASSERT_TRUE(theirs.ok());
  EXPECT_EQ(publish(*theirs, &committed).message(),
            "scoped transition physical network changed: relay generation is no longer attached");
  EXPECT_FALSE(committed);
  EXPECT_FALSE((*foreign)->Close());
  // A null lease has its own message and does not count as a network change.
  EXPECT_EQ(publish(nullptr, &committed).message(),
            "scoped transition candidate has no relay lease");
  EXPECT_FALSE(committed);
  // No guard: publication runs the commit whatever the lease.
  EXPECT_FALSE(publishAttachedCandidate(nullptr, nullptr, [&] { committed = true; }));
  EXPECT_TRUE(committed);
  auto none = attachProxy(nullptr, 1080);
  ASSERT_FALSE(none.ok());
  // Compared for equality, so the bare sentinel is expected here, with nothing wrapped round it.
  EXPECT_EQ(none.error(), errScopedTransitionGuardInactive);
}

}  // namespace
