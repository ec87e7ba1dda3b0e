// The bring-up's choice of way, its refusals before any change, and the
// settings the native tunnel derives from a candidate.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vpn/client/cmd/tessaline/common/transport_endpoint.h"
#include "vpn/client/cmd/tessaline/routing/traffic_name_resolution.h"
#include "vpn/client/cmd/tessaline/tunnel/bringup_dispatch_windows.h"

namespace {

using namespace tessaline;

// Empty on purpose: an instance only lends its address to a guard pointer.
struct scopedTransitionGuardFake {};

// Every way records its name; none changes anything.
struct recordingWays {
  // In call order, so a test can check both which operations ran and which came first.
  std::vector<std::string> calls;
  transitionGuardPtr guardSeen;
  std::string runFolderSeen;
  base::Error acceptsErr;

  // The lambdas capture this, so the recorder has to outlive the operations it hands out.
  bringUpDispatchOps ops() {
    bringUpDispatchOps o;
    // The real pin check stays in place; with a fake one the refusal of unpinned endpoints would
    // not be tested.
    o.endpointPinned = defaultBringUpDispatchOps().endpointPinned;
    o.accepts = [this](const transitionGuardPtr&, const workerConfig&) {
      calls.push_back("accepts");
      return acceptsErr;
    };
    // Builds one fake for each of the three ways that share this signature; they differ only in
    // the name they record.
    auto core = [this](const char* name) {
      return [this, name](const std::string& runFolder, const transitionGuardPtr& guard,
                          const trafficPolicy&, const workerConfig&) -> bringUpResult {
        calls.push_back(name);
        guardSeen = guard;
        runFolderSeen = runFolder;
        // Failing with its own name ends the bring-up here, with no tunnel handle to tear down.
        return base::newError(name);
      };
    };
    o.applicationAWGCore = core("awg-core");
    o.applicationRealityBridgeCore = core("reality-core");
    o.applicationDirectCore = core("direct-core");
    // This way and the native one are given no guard, so guardSeen stays null after them.
    o.realityBridgeTunnel = [this](const std::string& runFolder, const std::string&,
                                   const std::vector<base::ipPrefix>& bypass,
                                   const workerConfig&) -> bringUpResult {
      calls.push_back("reality-tunnel");
      runFolderSeen = runFolder;
      EXPECT_TRUE(bypass.empty());
      return base::newError("reality-tunnel");
    };
    o.nativeAWG = [this](const std::string& runFolder, const workerConfig&) -> bringUpResult {
      calls.push_back("native");
      runFolderSeen = runFolder;
      return base::newError("native");
    };
    return o;
  }
};

transitionGuardPtr someGuard() {
  // Only its identity matters to the dispatch.
  auto holder = std::make_shared<scopedTransitionGuardFake>();
  // Aliasing constructor: the result shares ownership of holder but points at it as another type.
  // It may be compared and passed on, never dereferenced.
  return transitionGuardPtr(holder, reinterpret_cast<scopedTransitionGuard*>(holder.get()));
}

// All three endpoints hold a pinned IPv4 address with a port, so whichever one the transport uses
// passes the pin check. Rules are expressed by one domain, with the traffic mode left at its
// default.
workerConfig candidate(const std::string& transport, bool rules) {
  workerConfig c;
  c.ServerName = "Node";
  c.Transport = transport;
  c.AmneziaWGEndpoint = "203.0.113.10:51820";
  c.RealityEndpoint = "203.0.113.10:443";
  c.HysteriaEndpoint = "203.0.113.10:443";
  if (rules) c.TrafficDomains = {"site.test"};
  return c;
}

// With a guard, admission runs first, then the transport's core, with an empty run folder and
// whether or not there are rules. Without one, rules select the core, and their absence selects
// the native or reality tunnel; hysteria2 goes to its core either way.
TEST(BringUpDispatch, ThreeFactsChooseTheWay) {
  struct row {
    bool guard;
    const char* transport;
    bool rules;
    std::vector<std::string> calls;
    const char* runFolder;
  };
  const row rows[] = {
      {true, "amneziawg", false, {"accepts", "awg-core"}, ""},
      {true, "amneziawg", true, {"accepts", "awg-core"}, ""},
      {true, "hysteria2", false, {"accepts", "direct-core"}, ""},
      {true, "reality_direct", true, {"accepts", "reality-core"}, ""},
      {false, "amneziawg", true, {"awg-core"}, "run"},
      {false, "amneziawg", false, {"native"}, "run"},
      {false, "reality_direct", true, {"reality-core"}, "run"},
      {false, "reality_direct", false, {"reality-tunnel"}, "run"},
      {false, "hysteria2", true, {"direct-core"}, "run"},
      {false, "hysteria2", false, {"direct-core"}, "run"},
  };
  for (const auto& r : rows) {
    // A fresh recorder for each row, so calls from an earlier row cannot leak into the comparison.
    recordingWays ways;
    auto guard = r.guard ? someGuard() : nullptr;
    auto up =
        bringUpTunnelWithTransitionGuard("run", guard, candidate(r.transport, r.rules), ways.ops());
    std::string what =
        std::string(r.transport) + (r.guard ? " guarded" : "") + (r.rules ? " with rules" : "");
    ASSERT_FALSE(up.ok()) << what;
    EXPECT_EQ(ways.calls, r.calls) << what;
    EXPECT_EQ(ways.runFolderSeen, r.runFolder) << what;
    if (r.calls.back() != "native" && r.calls.back() != "reality-tunnel") {
      EXPECT_EQ(ways.guardSeen, guard) << what;
    }
  }
}

TEST(BringUpDispatch, UnpinnedEndpointIsRefusedFirst) {
  // In turn: a host name, an IPv6 address, a missing port, a loopback address and an empty string.
  for (const char* endpoint :
       {"vpn.example:51820", "[2001:db8::1]:51820", "203.0.113.10", "127.0.0.1:51820", ""}) {
    for (bool guarded : {false, true}) {
      recordingWays ways;
      workerConfig c = candidate("amneziawg", false);
      c.AmneziaWGEndpoint = endpoint;
      auto up =
          bringUpTunnelWithTransitionGuard("run", guarded ? someGuard() : nullptr, c, ways.ops());
      ASSERT_FALSE(up.ok()) << endpoint;
      EXPECT_EQ(up.error().message(),
                "VPN endpoint must be pinned to one IPv4 address before changing routes")
          << endpoint;
      // Not even "accepts" was called in the guarded runs, so the pin check comes before the
      // guard's admission.
      EXPECT_TRUE(ways.calls.empty()) << endpoint;
    }
  }
}

TEST(BringUpDispatch, GuardAdmissionAndPolicyComeBeforeTheTransport) {
  recordingWays ways;
  ways.acceptsErr = base::newError("refused by the guard");
  workerConfig c = candidate("amneziawg", false);
  auto up = bringUpTunnelWithTransitionGuard("run", someGuard(), c, ways.ops());
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error(), ways.acceptsErr);

  // An unknown transport still passes the guard's policy check first.
  recordingWays second;
  c.Transport = "carrier-pigeon";
  // No domains or applications are set, so this mode has an empty list and the policy check must
  // fail.
  c.TrafficMode = "only_domains";
  up = bringUpTunnelWithTransitionGuard("run", someGuard(), c, second.ops());
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error().message(), "для режима «только выбранные сайты и программы» список пуст");
  // Admission ran, then the policy error came back rather than one about the transport, which
  // fixes the order of the three checks.
  EXPECT_EQ(second.calls, std::vector<std::string>{"accepts"});
}

TEST(TrafficPolicyPrepare, NormalisesAndRefusesAnEmptyOnlyMode) {
  struct row {
    const char* mode;
    std::vector<std::string> domains, apps;
    const char* wantMode;
    const char* err;  // empty: valid
  };
  // Blank entries do not count as domains, while one application is enough for the only mode. The
  // mode is matched by exact case: "Only_Domains" falls back to exclude_domains, where empty lists
  // are valid.
  const row rows[] = {
      {"only_domains", {"Site.Test"}, {}, "only_domains", ""},
      {"only_domains",
       {"  ", ""},
       {},
       "only_domains",
       "для режима «только выбранные сайты и программы» список пуст"},
      {"only_domains", {}, {"app.exe"}, "only_domains", ""},
      {"Only_Domains", {}, {}, "exclude_domains", ""},
      {"", {}, {}, "exclude_domains", ""},
  };
  for (const auto& r : rows) {
    workerConfig c;
    c.TrafficMode = r.mode;
    c.TrafficDomains = r.domains;
    c.TrafficApplications = r.apps;
    const workerConfig before = c;
    auto p = prepareTrafficPolicy(c);
    // Normalising must happen in the returned policy, leaving the caller's configuration as it
    // was.
    EXPECT_EQ(c, before);
    if (*r.err) {
      ASSERT_FALSE(p.ok()) << r.mode;
      EXPECT_EQ(p.error().message(), r.err);
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->mode, r.wantMode);
    EXPECT_TRUE(p->bypassPrefixes.empty());
  }
  workerConfig c;
  c.TrafficDomains = {"Site.Test"};
  auto p = prepareTrafficPolicy(c);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->domains, std::vector<std::string>{"site.test"});
}

TEST(TrafficPolicyPrepare, DomainsMakeTheirNameScopeCurrent) {
  workerConfig c;
  c.TrafficMode = "only_domains";
  c.ProviderNetworkID = " 198.51.100.7 ";
  c.RoutingRevision = "rev-9";
  const std::string before = "earlier scope";
  // The scope is state outside the test, so a known value is set first; otherwise an unchanged
  // scope could not be told from a rewritten one.
  activateTrafficDNSCacheScope(before);
  c.TrafficApplications = {"app.exe"};
  ASSERT_TRUE(prepareTrafficPolicy(c).ok());
  EXPECT_EQ(currentTrafficDNSCacheScope(), before) << "no domains, no scope";

  c.TrafficDomains = {"Site.Test"};
  ASSERT_TRUE(prepareTrafficPolicy(c).ok());
  const std::string scope = currentTrafficDNSCacheScope();
  // Mode, no domains, the network, the provider network and the revision.
  const std::string head = std::string("only_domains") + '\0' + '\0';
  const std::string tail = std::string(1, '\0') + "198.51.100.7" + '\0' + "rev-9";
  // Keeps the subtraction below from wrapping round when the scope is too short.
  ASSERT_GE(scope.size(), head.size() + tail.size());
  EXPECT_EQ(scope.substr(0, head.size()), head);
  EXPECT_EQ(scope.substr(scope.size() - tail.size()), tail);
  // Two separators belong to head and two to tail, so a total of four shows that the network part
  // between them holds none.
  EXPECT_EQ(std::count(scope.begin(), scope.end(), '\0'), 4);
}

TEST(NativeSettings, AllowedIPsMustHoldAWholeIPv4Prefix) {
  struct row {
    const char* list;
    bool full;
  };
  // One entry has to be a /0 by itself: the two /1 halves cover IPv4 together and still do not
  // count. Entries are split at commas, not at spaces, and blanks around them are ignored.
  const row rows[] = {
      {"0.0.0.0/0", true},
      {"10.0.0.0/8, 0.0.0.0/0", true},
      {" 0.0.0.0/0 ,::/0", true},
      {"100.0.0.0/0", true},  // host bits aside, it is all of IPv4
      {"0.0.0.0/1, 128.0.0.0/1", false},
      {"10.0.0.0/0.0.0.0/0", false},
      {"0.0.0.0/00x", false},
      {"10.0.0.0/8 0.0.0.0/0", false},
      {"::/0", false},
      {"0.0.0.0/0/0", false},
      {"", false},
  };
  for (const auto& r : rows) EXPECT_EQ(allowedIPsCarryAllIPv4(r.list), r.full) << r.list;
}

TEST(NativeSettings, MTUsStayInTheirRanges) {
  struct row {
    int64_t configured;
    int tun, iface;
  };
  // A configured value from 1280 to 1420 is kept and one outside becomes 1360. The interface gets
  // 20 less but no less than 1280: 1420 gives 1400, while 1290 would give 1270 and is raised to
  // 1280.
  const row rows[] = {{1280, 1280, 1280}, {1420, 1420, 1400}, {1279, 1360, 1340},
                      {1421, 1360, 1340}, {0, 1360, 1340},    {1290, 1290, 1280}};
  for (const auto& r : rows) {
    EXPECT_EQ(nativeAWGTunMTU(r.configured), r.tun) << r.configured;
    EXPECT_EQ(windowsInterfaceMTU(nativeAWGTunMTU(r.configured)), r.iface) << r.configured;
  }
}

}  // namespace
