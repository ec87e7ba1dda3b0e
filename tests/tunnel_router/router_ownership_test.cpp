// Who owns a router whose start went wrong half way, and what a failed start
// or a rollback gives back or keeps, with every Windows step replaced.
#include <gtest/gtest.h>

#include "base/format.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/application_router_lease_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/protected_router_windows.h"

namespace {

using namespace tessaline;
using namespace std::chrono_literals;

// Checks the decisions of the lease start, the failed-setup close, the protected start and the
// rollback without touching the host. Fake worlds supply the steps as lambdas that fail on demand
// and record what they were given, and the tests compare the returned ownership with those
// records. A release outcome is the turning point throughout: barriers and reservation may be
// given up only once the router is proven gone. The lambdas point back into their world or the
// test's locals, which must therefore outlive the call under test. This closable returns a chosen
// error and counts its closes.
struct fakeClosable final : closable {
  base::Error err;
  int closes = 0;
  base::Error Close() override {
    ++closes;
    return err;
  }
};

// The steps of the lease, each one failing on demand, and what they saw.
struct leaseWorld {
  // Left empty, every step succeeds. The names are compared as plain text in ops(), so a misspelt
  // one injects no failure.
  std::string failAt;  // "create", "start", "wait", "configure", "flush"
  std::vector<std::string> flushes;
  std::string createdName;
  applicationRouterConfig created;
  int mtu = 0;

  // Each call builds a fresh set of steps, but they all capture this world by pointer, so it must
  // stay alive and in place while they are used.
  applicationRouterLeaseOps ops() {
    applicationRouterLeaseOps o;
    o.configureWintun = [] { return base::Error(); };
    o.create = [this](applicationRouterConfig c) -> base::Result<applicationRouterPtr> {
      // Recorded before the refusal, so a test can read the finished configuration even when no
      // router is made.
      created = c;
      if (failAt == "create") return base::newError("refused");
      // A router without an engine is enough, since these tests look only at whether the pointer
      // comes back.
      return std::make_shared<applicationRouter>(nullptr);
    };
    o.start = [this](applicationRouter&) {
      return failAt == "start" ? base::newError("engine refused") : base::Error();
    };
    o.waitLUID = [this](const std::string& name,
                        std::chrono::nanoseconds) -> base::Result<interfaceLUID> {
      createdName = name;
      if (failAt == "wait") return base::newError("no adapter");
      // Any nonzero value would do; rows that fail after this step expect 77 back, rows that fail
      // earlier expect 0.
      return interfaceLUID(77);
    };
    o.configure = [this](interfaceLUID, const base::ipPrefix&, const std::vector<base::ipAddress>&,
                         uint32_t m, const std::vector<base::ipPrefix>&) {
      mtu = static_cast<int>(m);
      return failAt == "configure" ? base::newError("address refused") : base::Error();
    };
    o.requireFlush = [this](std::string_view, int domains) {
      // Fails only for a positive domain count, so the tests also depend on the start passing on
      // the real count: {"site.test"} gives 1 and fails, an empty list gives 0 and passes.
      return failAt == "flush" && domains > 0 ? base::newError("flush failed") : base::Error();
    };
    // Has no result to return, so the reasons are kept in order as the only trace of these
    // flushes.
    o.flushBestEffort = [this](std::string_view r) { flushes.emplace_back(r); };
    return o;
  }
};

TEST(RouterOwnership, EveryFailureAfterTheRouterExistsHandsItBack) {
  struct row {
    const char* failAt;
    bool router;
    uint64_t luid;
    const char* flush;
  };
  // The rows follow the order of the steps. A refused create leaves nothing to own; from "start"
  // on the router comes back, and from "configure" on its LUID does too.
  for (const row& r : std::vector<row>{{"create", false, 0, nullptr},
                                       {"start", true, 0, "policy-router-start-failed"},
                                       {"wait", true, 0, "policy-interface-discovery-failed"},
                                       {"configure", true, 77, "policy-interface-config-failed"},
                                       {"flush", true, 77, "policy-dns-flush-failed"}}) {
    SCOPED_TRACE(r.failAt);
    leaseWorld w;
    w.failAt = r.failAt;
    auto ops = w.ops();
    applicationRouterOptions opts;
    opts.physicalInterface = "Ethernet";
    opts.physicalDNS = {*base::ipAddress::parse("192.168.1.1")};
    opts.vpnDNS = {"10.8.0.1"};
    auto lease = startApplicationRouterOnPhysicalLeaseWith(1080, "only_domains", {}, {"site.test"},
                                                           opts, ops);
    ASSERT_TRUE(lease.err);
    EXPECT_EQ(lease.router != nullptr, r.router);
    EXPECT_EQ(lease.luid, r.luid);
    // The clean-up error appears exactly when a router is handed back, so a caller can tell from
    // the error that it now owns something.
    EXPECT_EQ(base::is(lease.err, errTunnelCleanupIncomplete), r.router) << lease.err.message();
    if (r.router) {
      EXPECT_NE(lease.err.message().find(base::sprintf("interface_luid=%d", r.luid)),
                std::string::npos)
          << lease.err.message();
      // Comparing the whole list also proves that a single flush ran, with the reason of the step
      // that failed.
      EXPECT_EQ(w.flushes, std::vector<std::string>{r.flush});
    }
  }
}

TEST(RouterOwnership, LeaseFillsTheRouterFromThePolicy) {
  leaseWorld w;
  w.failAt = "create";  // stops right after the configuration is made
  struct row {
    const char* mode;
    std::vector<std::string> apps;
    // The offered MTU and the one the router gets: 1420 becomes 1400, which is 20 less; 1290 would
    // become 1270 but is held at 1280; both 0 and 1500 end at 1340.
    int mtu, routerMTU;
    const char* wantMode;
    // True only when "only_domains" comes with applications; neither the mode nor a list of
    // applications is enough alone.
    bool force;
    // Entries are trimmed, blanks dropped and ".." resolved. Duplicates are then found regardless
    // of case and slash direction, and the first spelling stays: the three entries of the second
    // row leave just C:\Apps\fetch.exe.
    std::vector<std::string> rules;
  };
  for (const row& r :
       std::vector<row>{{"only_domains", {}, 1290, 1280, "only", false, {}},
                        {"only_domains",
                         {" C:\\Apps\\..\\Apps\\fetch.exe ", "", "c:/apps/FETCH.EXE"},
                         1420,
                         1400,
                         "only",
                         true,
                         {"C:\\Apps\\fetch.exe"}},
                        {"exclude_domains",
                         {"other.exe", "OTHER.EXE"},
                         0,
                         1340,
                         "exclude",
                         false,
                         {"other.exe"}},
                        {"anything", {}, 1500, 1340, "exclude", false, {}}}) {
    applicationRouterOptions opts;
    opts.applications = r.apps;
    opts.mtu = r.mtu;
    opts.physicalDNS = {base::ipAddress(), *base::ipAddress::parse("192.168.1.1")};
    (void)startApplicationRouterOnPhysicalLeaseWith(1080, r.mode, {}, {}, opts, w.ops());
    EXPECT_EQ(w.created.Mode, r.wantMode);
    EXPECT_EQ(w.created.MTU, r.routerMTU);
    EXPECT_EQ(w.created.ForceVPNDNSDefault, r.force);
    EXPECT_EQ(w.created.Applications, r.rules);
    EXPECT_EQ(w.created.PhysicalDNS, std::vector<std::string>{"192.168.1.1"});
    // The fault tests recognise router adapters by the start of this name, so changing the prefix
    // would make their check for leftover adapters pass without looking at anything.
    EXPECT_TRUE(w.created.TunName.starts_with("KorvestaneApps-")) << w.created.TunName;
  }
}

TEST(RouterOwnership, FlushFailureMattersOnlyWithDomains) {
  for (bool withDomain : {false, true}) {
    leaseWorld w;
    w.failAt = "flush";
    applicationRouterOptions opts;
    opts.physicalInterface = "Ethernet";
    opts.physicalDNS = {*base::ipAddress::parse("192.168.1.1")};
    std::vector<std::string> domains;
    if (withDomain) domains = {"site.test"};
    auto lease =
        startApplicationRouterOnPhysicalLeaseWith(1080, "only_domains", {}, domains, opts, w.ops());
    // The router and LUID 77 come back in both cases; only the error depends on the domain, so a
    // caller must check it rather than the pointer.
    EXPECT_EQ(bool(lease.err), withDomain) << lease.err.message();
    EXPECT_NE(lease.router, nullptr);
    EXPECT_EQ(lease.luid, 77u);
  }
}

TEST(RouterOwnership, FailedSetupCloseNeedsProof) {
  auto router = std::make_shared<fakeClosable>();
  struct row {
    bool released;
    bool incomplete;
  };
  // The release result alone decides the outcome: proven gives no error, unproven gives the
  // incomplete clean-up error.
  for (const row& r : std::vector<row>{{true, false}, {false, true}}) {
    std::vector<std::string> flushes;
    uint64_t seenLUID = 0;
    base::Error err = closeApplicationRouterAfterFailedSetupWith(
        42, router, "core-failed",
        [&](const scopedTransitionPolicy& p, std::chrono::nanoseconds limit) {
          // The policy handed to the release must carry the caller's LUID, as that is what
          // identifies the interface to prove released.
          seenLUID = p.luid.value();
          EXPECT_EQ(limit, 1s);
          return releaseOutcome{r.released, r.released ? base::Error() : base::newError("routes")};
        },
        [&](std::string_view reason) { flushes.emplace_back(reason); });
    EXPECT_EQ(seenLUID, 42u);
    // The flush runs once in both rows, with the caller's reason passed through, so an unproven
    // release does not skip it.
    EXPECT_EQ(flushes, std::vector<std::string>{"core-failed"});
    EXPECT_EQ(bool(err), r.incomplete);
    EXPECT_EQ(base::is(err, errTunnelCleanupIncomplete), r.incomplete);
  }
}

// The protected router's start with fake barriers and router.
struct protectedWorld {
  // Shared with the code under test, so the close count can still be read after the start has
  // dropped its own handle.
  std::shared_ptr<fakeClosable> reservation = std::make_shared<fakeClosable>();
  std::string interfaceName = "Ethernet";
  base::Error reserveErr, protectErr, rollbackErr;
  applicationRouterLease lease;
  // Decides what the release step reports; false stands for an adapter that may still carry
  // routes.
  bool released = false;
  int rollbacks = 0;
  int releases = 0;

  protectedApplicationRouterOps ops() {
    protectedApplicationRouterOps o;
    o.interfaceName = [this](interfaceLUID) -> base::Result<std::string> { return interfaceName; };
    o.physicalDNS = [](const defaultRoute&) {
      return std::vector<base::ipAddress>{*base::ipAddress::parse("192.168.1.1")};
    };
    o.reserveDNS = [this](int port) -> base::Result<closablePtr> {
      EXPECT_EQ(port, 53);
      if (reserveErr) return reserveErr;
      return closablePtr(reservation);
    };
    o.protect = [this](const std::set<interfaceLUID>&, std::string_view,
                       const std::vector<base::ipAddress>& servers,
                       const applicationIPv6Policy& p) -> base::Result<applicationLeakProtection> {
      // The physicalDNS step yields a single address, so the second server must be added by the
      // start before it raises the barriers.
      EXPECT_EQ(servers.size(), 2u);
      EXPECT_TRUE(p.blockPhysicalDefaultRoutes);
      if (protectErr) return protectErr;
      applicationLeakProtection b;
      // Both kinds of barrier are filled in, so a result that kept the records can be told from an
      // empty one by ipv6Blocked.
      b.ipv6Blocked = true;
      b.dns = {interfaceDNS{}};
      return b;
    };
    o.rollback = [this](std::string_view, const applicationLeakProtection&) {
      ++rollbacks;
      return rollbackErr;
    };
    o.startRouter = [this](int, const std::string&, const std::vector<base::ipPrefix>&,
                           const std::vector<std::string>&, const applicationRouterOptions& opts) {
      // The name resolved from the physical route must reach the router unchanged, since its
      // direct traffic is tied to that interface.
      EXPECT_EQ(opts.physicalInterface, interfaceName);
      return lease;
    };
    o.release = [this](const scopedTransitionPolicy&, std::chrono::nanoseconds) {
      ++releases;
      return releaseOutcome{released, released ? base::Error() : base::newError("still routed")};
    };
    return o;
  }
};

TEST(RouterOwnership, ProtectedStartKeepsOrReturnsWhatItCannotProve) {
  auto router = std::make_shared<applicationRouter>(nullptr);
  // Joined the way a lease reports it: the cause together with the marker that clean-up passed to
  // the caller. base::is finds the marker inside the joined error.
  base::Error transferred =
      base::join(base::newError("config"), applicationRouterCleanupTransferredError(7));
  base::Error unstarted =
      base::join(base::newError("start"), applicationRouterCleanupTransferredError(0));
  struct row {
    const char* name;
    applicationRouterLease lease;
    bool released;
    base::Error rollbackErr;
    bool wantRouter;
    bool wantBarriers;  // records and reservation come back, nothing closed
    int wantRollbacks;
    int wantReleases;
    bool incomplete;
  };
  // No router means no release to prove, so the barriers are rolled back at once. Otherwise one
  // release is tried, even with LUID 0, and the rollback runs only if it is proven. In the last
  // row the router is gone but the rollback failed, so the router is not returned while the
  // records and the reservation are.
  const std::vector<row> rows = {
      {"before the router existed",
       {nullptr, 0, base::newError("no wintun")},
       false,
       {},
       false,
       false,
       1,
       0,
       false},
      {"release proven", {router, 7, transferred}, true, {}, false, false, 1, 1, true},
      {"release unproven", {router, 7, transferred}, false, {}, true, true, 0, 1, true},
      {"no LUID yet", {router, 0, unstarted}, false, {}, true, true, 0, 1, true},
      {"rollback fails",
       {router, 7, transferred},
       true,
       base::newError("dns"),
       false,
       true,
       1,
       1,
       true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    protectedWorld w;
    w.lease = r.lease;
    w.released = r.released;
    w.rollbackErr = r.rollbackErr;
    protectedApplicationRouterRequest req;
    req.trafficMode = "only_domains";
    auto out = startProtectedApplicationRouterWith(req, w.ops());
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.router != nullptr, r.wantRouter);
    EXPECT_EQ(out.dnsBarrier != nullptr, r.wantBarriers);
    EXPECT_EQ(out.barriers.ipv6Blocked, r.wantBarriers);
    // The reservation is either closed exactly once or handed back open; closing it while the
    // barriers stay would free the DNS endpoints too early.
    EXPECT_EQ(w.reservation->closes, r.wantBarriers ? 0 : 1);
    EXPECT_EQ(w.rollbacks, r.wantRollbacks);
    EXPECT_EQ(w.releases, r.wantReleases);
    // A proven release does not clear the marker: the lease error is passed on as it came, so only
    // the row without a router lacks it.
    EXPECT_EQ(base::is(out.err, errTunnelCleanupIncomplete), r.incomplete) << out.err.message();
  }
}

TEST(RouterOwnership, ProtectedStartFailsCleanBeforeTheBarriers) {
  struct row {
    const char* name;
    std::string interfaceName;
    bool reserveFails, protectFails;
    const char* prefix;
    int reservationCloses;
  };
  // Each row fails one step later. A name of spaces counts as blank and stops the start before
  // anything is reserved; a failed reservation leaves nothing to close; a failed barrier must give
  // the reservation back, hence its one close.
  for (const row& r : std::vector<row>{
           {"blank interface", "  ", false, false,
            "the physical interface for protected application routing has no name", 0},
           {"port 53 taken", "Ethernet", true, false, "reserve fail-closed DNS endpoints: ", 0},
           {"barrier fails", "Ethernet", false, true, "barrier", 1}}) {
    SCOPED_TRACE(r.name);
    protectedWorld w;
    w.interfaceName = r.interfaceName;
    if (r.reserveFails) w.reserveErr = base::newError("address in use");
    if (r.protectFails) w.protectErr = base::newError("barrier");
    // Set for every row but felt only where the reservation is closed, which is the barrier row.
    w.reservation->err = base::newError("close");
    auto out = startProtectedApplicationRouterWith({}, w.ops());
    EXPECT_TRUE(out.err.message().starts_with(r.prefix)) << out.err.message();
    EXPECT_EQ(out.router, nullptr);
    EXPECT_EQ(out.dnsBarrier, nullptr);
    EXPECT_EQ(w.reservation->closes, r.reservationCloses);
    if (r.protectFails) {
      // The barrier error leads the message and the close error is joined to it, so neither
      // failure hides the other.
      EXPECT_TRUE(base::is(out.err, w.reservation->err));
    }
  }
}

TEST(RouterOwnership, RollbackRestoresOnlyAfterTheRouterIsGone) {
  for (bool routerGone : {false, true}) {
    int restores = 0;
    std::vector<std::string> steps;
    // Each step writes its name to the list, so the test sees both whether the restores ran and in
    // which order.
    physicalRestoreWork work;
    work.restoreIPv4Routes = [&](const std::vector<defaultRoute>&) {
      steps.push_back("ipv4");
      return base::Error();
    };
    work.restoreIPv6 = [&](const defaultRouteV6&) {
      steps.push_back("ipv6");
      return base::Error();
    };
    work.restoreOtherDNS = [&](const std::vector<interfaceDNS>&) {
      steps.push_back("dns");
      return base::Error();
    };
    work.clearLeakState = [&](const std::string& dir) {
      steps.push_back("clear " + dir);
      ++restores;
      return base::Error();
    };
    auto reservation = std::make_shared<fakeClosable>();
    protectedRouterRollback r;
    r.luid = 9;
    r.router = std::make_shared<fakeClosable>();
    r.runFolder = "run";
    // Routes, IPv6 and DNS all get something to restore, so no step can be missing from the list
    // merely because it had no work.
    r.physicalRoutesV4 = {defaultRoute{}};
    r.killSwitchOn = true;
    r.ipv6Blocked = true;
    r.blockedDNS = {interfaceDNS{}};
    r.dnsBarrier = reservation;
    r.reason = "core-failed";
    protectedRouterRollbackOps ops;
    ops.release = [&](const scopedTransitionPolicy&, std::chrono::nanoseconds) {
      // The one difference between the two passes; everything that follows in the rollback depends
      // on it.
      return releaseOutcome{routerGone, routerGone ? base::Error() : base::newError("routed")};
    };
    ops.flush = [](std::string_view) {};
    ops.work = work;
    base::Error err = closeProtectedApplicationRouterAfterFailedSetupWith(r, ops);
    if (!routerGone) {
      // With the router possibly still routing, nothing is restored and the reservation stays
      // open, so the protection remains whole until a later attempt.
      EXPECT_TRUE(base::is(err, errTunnelCleanupIncomplete));
      EXPECT_TRUE(steps.empty());
      EXPECT_EQ(reservation->closes, 0);
    } else {
      EXPECT_FALSE(err) << err.message();
      // The leak state is cleared last: while a restore is still pending, the record of what has
      // to be undone must remain in the run folder.
      EXPECT_EQ(steps, (std::vector<std::string>{"ipv4", "ipv6", "dns", "clear run"}));
      EXPECT_EQ(reservation->closes, 1);
    }
  }
}

}  // namespace
