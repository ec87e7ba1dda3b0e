// The application-router paths' first barrier against a scripted machine:
// the order of every change, the record on disk after each outcome, and a
// rollback that never removes a record the barrier did not write.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "tests/leak_file/leak_fixture.h"
#include "tests/leak_file/records.h"
#include "vpn/client/cmd/tessaline/leak/ipv6_default_capture_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_file_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_json.h"
#include "vpn/client/cmd/tessaline/leak/leakprotect_application_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace tessaline {
namespace {

using namespace testing;
using calls = std::vector<std::string>;

// Drives the guard and application forms of the barrier through scripted operations, with only the
// record file being real. fakeHost supplies the routes and the DNS plan, logs calls by name and
// fails those it is told to fail. ops() serves the enabling side and bindings() the changes and
// their undoing; both write to one log, so comparing that log checks order as well as content.
// enable() turns either result into one outcome, which lets a single table row judge both forms.
// Rollbacks are tested on hand-made protections and after a barrier that had nothing to do.
constexpr uint64_t kWifiLUID = 19984723346456577;  // type 71 in the top 16 bits

// A machine that does what it is told, logs every call and fails where asked.
struct fakeHost {
  ipv6RouteList routes;
  dnsRecordList plan;
  // Matched against the bare name, without the argument: "restore" here fails the restore of any
  // route, not of a chosen one.
  std::set<std::string> failing;  // call names that fail
  calls log;
  std::function<bool()> fileExists;
  std::optional<bool> fileAtFirstChange;

  // Logs before it decides to fail, so a failing call is still in the log. step("block", "5") with
  // "block" in failing leaves "block:5" and returns "block failed".
  base::Error step(const std::string& name, const std::string& arg = "") {
    log.push_back(arg.empty() ? name : name + ":" + arg);
    if (failing.count(name)) return base::newError(name + " failed");
    return base::Error();
  }
  // Only the first change samples the file, since a record written after it would come too late.
  // Needs fileExists to be set: calling an empty std::function throws.
  void changing() {
    if (!fileAtFirstChange) fileAtFirstChange = fileExists();
  }

  leakBarrierBindings bindings() {
    leakBarrierBindings b;
    b.blockIPv6Plain = [this](const defaultRouteV6& e) {
      changing();
      return step("block", std::to_string(e.luid.value()));
    };
    b.verifyNoIPv6DefaultRoutes = [this] { return step("verify-ipv6"); };
    b.applyDNSBarrierPlan = [this](const dnsRecordList& r) -> base::Result<dnsRecordList> {
      // An empty plan changes nothing and comes with no record when there are no routes either;
      // sampling the file here would count that as a change made before the record.
      if (!r.empty()) changing();
      if (auto err = step("dns-apply", std::to_string(r.size()))) return err;
      return r;
    };
    b.restoreOtherDNSChecked = [this](const dnsRecordList& r) {
      return step("dns-restore", std::to_string(r.size()));
    };
    b.restoreIPv6Checked = [this](const defaultRouteV6& e) {
      return step("restore", std::to_string(e.luid.value()));
    };
    return b;
  }
  applicationLeakProtectionOps ops() {
    applicationLeakProtectionOps o;
    o.captureIPv6 = [this]() -> base::Result<ipv6RouteList> {
      if (auto err = step("capture")) return err;
      return routes;
    };
    o.planDNS = [this](const std::set<interfaceLUID>& excluded,
                       const std::vector<base::ipAddress>& servers) -> base::Result<dnsRecordList> {
      // The logged argument is excluded interfaces over servers, so an empty set and the two
      // addresses of servers_ give "plan:0/2".
      if (auto err = step("plan", base::sprintf("%d/%d", excluded.size(), servers.size())))
        return err;
      return plan;
    };
    o.verifyDNS = [this](const std::set<interfaceLUID>&, const dnsRecordList&) {
      return step("verify-dns");
    };
    o.acquireTeredo = [this](const teredoBarrierDurabilityOps& d,
                             const defaultRouteV6& e) -> base::Result<bool> {
      changing();
      // A scripted failure returns before promote, so the record keeps the gate as it was
      // captured; an error from promote itself is passed on and the gate does not count as taken.
      if (auto err = step("teredo", std::to_string(e.luid.value()))) return err;
      auto promoted = d.promote(e);  // on disk before the gate closes
      if (!promoted.ok()) return promoted.error();
      return true;
    };
    o.barriers = bindings();
    return o;
  }
};

class RouterBarrier : public leakFolderTest {
 protected:
  void SetUp() override {
    leakFolderTest::SetUp();
    host_.fileExists = [this] { return fs::exists(file()); };
  }
  const std::vector<base::ipAddress> servers_ = {ip("127.0.0.2"), ip("::1")};
  fakeHost host_;
};

// The two entry points under test: guard is the scoped transition barrier, application the one
// that takes an IPv6 policy. When enabling, both are expected to make the same calls in the same
// order.
enum class twin { guard, application };
const char* nameOf(twin t) {
  return t == twin::guard ? "guard" : "application";
}

// What a barrier call gave, in the guard's terms.
struct outcome {
  base::Error err;
  scopedTransitionLeakProtection owned;
};

// Calls the chosen entry point and brings its result to the guard's form. On failure owned stays
// empty, so a test can compare it without asking which twin ran.
outcome enable(twin t, const std::string& run, const std::vector<base::ipAddress>& servers,
               const applicationLeakProtectionOps& ops) {
  if (t == twin::guard) {
    auto r = enableScopedTransitionLeakProtectionWriteAheadWith(run, {}, servers, ops);
    return {r.error(), r.ok() ? *r : scopedTransitionLeakProtection{}};
  }
  applicationIPv6Policy policy{true, "ipv4-only", "test"};
  auto r = enableApplicationLeakProtectionExceptWithDNSBarrierWith({}, run, servers, policy, ops);
  if (!r.ok()) return {r.error(), {}};
  // Unfolded again, so both twins compare alike.
  EXPECT_EQ(r->ipv6Blocked, r->ipv6Snapshot.nextHop.isValid());
  ipv6RouteList flat = r->ipv6Blocked ? flattenDefaultRoutesV6({r->ipv6Snapshot}) : ipv6RouteList{};
  if (r->ipv6Blocked) {
    EXPECT_TRUE(r->ipv6Snapshot.snapshotComplete);
  }
  return {base::Error(), {flat, r->dns, r->ownsRecord}};
}

TEST_F(RouterBarrier, BothTwinsAtEachOutcome) {
  defaultRouteV6 a = v6Route(kEthernetLUID, "fe80::1%5", 256);
  defaultRouteV6 w = v6Route(kWifiLUID, "fe80::2%7", 256);
  defaultRouteV6 t = teredoGate(kTeredoLUID, false);
  // The same gate as t, but taken over: the record on disk and the returned list must switch from
  // t to this one once promoted.
  defaultRouteV6 tOwned = teredoGate(kTeredoLUID, true);
  interfaceDNS d = dnsRecord(kEthernetLUID);
  const std::string ethernet = std::to_string(kEthernetLUID), wifi = std::to_string(kWifiLUID),
                    teredo = std::to_string(kTeredoLUID);
  // none means no file, target the record written ahead of the changes with the routes as
  // captured, promoted the same with the gate taken over, earlier another worker's record
  // untouched.
  enum class record { none, target, promoted, earlier };
  struct row {
    const char* name;
    ipv6RouteList routes;
    dnsRecordList plan;
    std::set<std::string> failing;
    bool earlierFile;
    calls want;
    record after;
    const char* error;  // "" for success
    bool incomplete;
    ipv6RouteList owned;
  };
  const std::string ps = "plan:0/2";
  // The logs show two orders the barrier keeps. Capture and planning come before the check for an
  // earlier record, so they are logged even when that check refuses. Undo runs backwards: with
  // ethernet then wifi blocked, a failed IPv6 check restores wifi then ethernet, and a failed DNS
  // check puts DNS back before the routes.
  const row rows[] = {
      {"applied, the Teredo gate promoted on disk",
       {a, t},
       {d},
       {},
       false,
       {"capture", ps, "block:" + ethernet, "teredo:" + teredo, "verify-ipv6", "dns-apply:1",
        "verify-dns"},
       record::promoted,
       "",
       false,
       {a, tOwned}},
      {"nothing to block: no record, both verifications run",
       {},
       {},
       {},
       false,
       {"capture", ps, "verify-ipv6", "dns-apply:0", "verify-dns"},
       record::none,
       "",
       false,
       {}},
      {"an earlier worker's record stops a barrier before anything changes",
       {a},
       {d},
       {},
       true,
       {"capture", ps},
       record::earlier,
       "ещё не обработано",
       false,
       {}},
      {"... and an empty one too",
       {},
       {},
       {},
       true,
       {"capture", ps},
       record::earlier,
       "ещё не обработано",
       false,
       {}},
      {"capture fails: nothing planned or changed",
       {a},
       {d},
       {"capture"},
       false,
       {"capture"},
       record::none,
       "capture failed",
       false,
       {}},
      {"planning fails: nothing changed",
       {a},
       {d},
       {"plan"},
       false,
       {"capture", ps},
       record::none,
       "plan failed",
       false,
       {}},
      {"a route back before the IPv6 check: blocked routes restored, DNS untouched",
       {a, w},
       {d},
       {"verify-ipv6"},
       false,
       {"capture", ps, "block:" + ethernet, "block:" + wifi, "verify-ipv6", "restore:" + wifi,
        "restore:" + ethernet},
       record::none,
       "verify-ipv6 failed",
       false,
       {}},
      {"DNS check fails: DNS restored, then IPv6",
       {a},
       {d},
       {"verify-dns"},
       false,
       {"capture", ps, "block:" + ethernet, "verify-ipv6", "dns-apply:1", "verify-dns",
        "dns-restore:1", "restore:" + ethernet},
       record::none,
       "verify-dns failed",
       false,
       {}},
      {"undo fails: the record stays for the owner",
       {a},
       {d},
       {"verify-dns", "restore"},
       false,
       {"capture", ps, "block:" + ethernet, "verify-ipv6", "dns-apply:1", "verify-dns",
        "dns-restore:1", "restore:" + ethernet},
       record::target,
       "verify-dns failed",
       true,
       {}},
  };
  for (twin tw : {twin::guard, twin::application}) {
    for (const row& c : rows) {
      SCOPED_TRACE(base::sprintf("%s: %s", nameOf(tw), c.name));
      // A successful row leaves its record behind, and the next row would then be refused as if an
      // earlier worker's were pending.
      fs::remove(file());
      leakState earlier;
      earlier.dns = {dnsRecord(42, kOtherNet)};
      if (c.earlierFile) put(encodeLeakState(earlier));
      host_ = fakeHost{c.routes, c.plan, c.failing, {}, host_.fileExists, std::nullopt};

      outcome got = enable(tw, run(), servers_, host_.ops());

      EXPECT_EQ(host_.log, c.want);
      if (host_.fileAtFirstChange) {
        EXPECT_TRUE(*host_.fileAtFirstChange) << "changed before record";
      }
      if (*c.error) {
        ASSERT_TRUE(got.err);
        EXPECT_NE(got.err.message().find(c.error), std::string::npos) << got.err.message();
        EXPECT_EQ(base::is(got.err, errTunnelCleanupIncomplete), c.incomplete);
        if (c.earlierFile) {
          EXPECT_TRUE(base::is(got.err, errLeakStatePending));
        }
      } else {
        EXPECT_FALSE(got.err) << got.err.message();
      }
      // Empty for any failure, even when the undo failed too: then the record on disk, not the
      // returned value, says what is left to put back.
      EXPECT_EQ(got.owned.ipv6, c.owned);
      EXPECT_EQ(got.owned.dns, *c.error ? dnsRecordList{} : c.plan);
      // The record is owned only after a success with at least one route or DNS entry to save; the
      // row with nothing to block succeeds and owns none.
      EXPECT_EQ(got.owned.ownsRecord, !*c.error && (!c.routes.empty() || !c.plan.empty()));

      // Both hold the same DNS plan and differ in the routes: {a, t} as captured against {a,
      // tOwned} in the applied row.
      leakState target = scopedLeakState(c.routes, c.plan);
      leakState promoted = scopedLeakState(c.owned, c.plan);
      switch (c.after) {
        case record::none:
          EXPECT_EQ(onDisk(), std::nullopt);
          break;
        case record::target:
          EXPECT_EQ(onDisk(), target);
          break;
        case record::promoted:
          EXPECT_EQ(onDisk(), promoted);
          break;
        case record::earlier:
          EXPECT_EQ(onDisk(), earlier);
          break;
      }
    }
  }
}

TEST_F(RouterBarrier, ApplicationPolicyThatKeepsPhysicalIPv6RefusedFirst) {
  host_.routes = {v6Route(kEthernetLUID, "fe80::1%5")};
  applicationIPv6Policy policy{false, "dual-stack", "test"};
  auto r = enableApplicationLeakProtectionExceptWithDNSBarrierWith({}, run(), servers_, policy,
                                                                   host_.ops());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "application IPv6 policy is unsafe: physical defaults are not blocked");
  EXPECT_TRUE(host_.log.empty());
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(RouterBarrier, MissingOperationRefusedBeforeAnything) {
  auto ops = host_.ops();
  // The host has no routes, so the gate would never be taken; the refusal shows that the
  // operations are checked up front, not when first needed.
  ops.acquireTeredo = nullptr;
  auto r = enableScopedTransitionLeakProtectionWriteAheadWith(run(), {}, servers_, ops);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "application leak protection operations are incomplete");
  EXPECT_TRUE(host_.log.empty());
}

// DNS first, then IPv6 whatever DNS gave; the record goes only when both
// came back and the barrier wrote it.
TEST_F(RouterBarrier, Rollbacks) {
  defaultRouteV6 a = v6Route(kEthernetLUID, "fe80::1%5"), b = v6Route(kWifiLUID, "fe80::2%7"),
                 c = teredoGate(kTeredoLUID, true);
  const std::string A = std::to_string(kEthernetLUID), B = std::to_string(kWifiLUID),
                    C = std::to_string(kTeredoLUID);
  dnsRecordList dns = {dnsRecord(kEthernetLUID)};
  // The application's form of a, b and c: one route that carries the others. Restoring it is a
  // single call logged with a's number, which is why its rows expect one restore where the guard's
  // expect three.
  defaultRouteV6 folded = completeDefaultRouteV6Snapshot({a, b, c}).route;
  struct row {
    const char* name;
    twin tw;
    bool blocked;  // the application's flag; the guard's list is a, b, c or nothing
    bool owns;
    std::set<std::string> failing;
    calls want;
    bool fileStays;
    // Must open the message. When both halves fail the DNS error comes first, as DNS is restored
    // first.
    const char* firstError;
  };
  const row rows[] = {
      {"guard: DNS, then c, b, a, record removed",
       twin::guard,
       true,
       true,
       {},
       {"dns-restore:1", "restore:" + C, "restore:" + B, "restore:" + A},
       false,
       ""},
      {"guard: DNS fails, c, b, a still restored, record kept",
       twin::guard,
       true,
       true,
       {"dns-restore"},
       {"dns-restore:1", "restore:" + C, "restore:" + B, "restore:" + A},
       true,
       "dns-restore failed"},
      {"guard: an IPv6 restore fails, record kept",
       twin::guard,
       true,
       true,
       {"restore"},
       {"dns-restore:1", "restore:" + C, "restore:" + B, "restore:" + A},
       true,
       "restore failed"},
      {"guard: nothing written, another's record left alone",
       twin::guard,
       false,
       false,
       {},
       {"dns-restore:0"},
       true,
       ""},
      {"application: the folded route once, record removed",
       twin::application,
       true,
       true,
       {},
       {"dns-restore:1", "restore:" + A},
       false,
       ""},
      {"application: flag off restores DNS only",
       twin::application,
       false,
       true,
       {},
       {"dns-restore:1"},
       false,
       ""},
      {"application: DNS fails first, IPv6 still restored",
       twin::application,
       true,
       true,
       {"dns-restore", "restore"},
       {"dns-restore:1", "restore:" + A},
       true,
       "dns-restore failed"},
      {"application: nothing written, another's record left alone",
       twin::application,
       false,
       false,
       {},
       {"dns-restore:0"},
       true,
       ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The same file stands for the barrier's own record or for another worker's, depending on
    // ownsRecord: the rollback must go by that flag and not by the file being there.
    put("{\"dns\":[]}");
    host_ = fakeHost{};
    host_.failing = r.failing;
    base::Error err;
    if (r.tw == twin::guard) {
      scopedTransitionLeakProtection owned;
      // Without ownership the protection stays empty, hence "dns-restore:0" and no route restores
      // in those rows.
      if (r.owns) owned = {{a, b, c}, dns, true};
      err = rollbackScopedTransitionLeakProtectionWith(run(), owned, host_.bindings());
    } else {
      applicationLeakProtection owned;
      if (r.owns) owned = {r.blocked ? folded : defaultRouteV6{}, r.blocked, dns, true};
      err = rollbackApplicationLeakProtectionWith(run(), owned, host_.bindings());
    }
    EXPECT_EQ(host_.log, r.want);
    EXPECT_EQ(fs::exists(file()), r.fileStays);
    if (*r.firstError) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message().rfind(r.firstError, 0), 0u) << err.message();
    } else {
      EXPECT_FALSE(err) << err.message();
    }
  }
}

// An empty barrier wrote nothing; the record another worker writes after it
// survives the rollback.
TEST_F(RouterBarrier, EmptyBarrierNeverRemovesAnothersRecord) {
  for (twin tw : {twin::guard, twin::application}) {
    SCOPED_TRACE(nameOf(tw));
    fs::remove(file());
    host_ = fakeHost{{}, {}, {}, {}, host_.fileExists, std::nullopt};
    outcome got = enable(tw, run(), servers_, host_.ops());
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_FALSE(got.owned.ownsRecord);
    put("{\"dns\":[]}");
    base::Error err;
    if (tw == twin::guard) {
      err = rollbackScopedTransitionLeakProtectionWith(run(), got.owned, host_.bindings());
    } else {
      // got.owned is in the guard's terms, so the application gets an empty protection of its own
      // type to stand for a barrier that did nothing.
      err = rollbackApplicationLeakProtectionWith(run(), {}, host_.bindings());
    }
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(content(), "{\"dns\":[]}");
  }
}

}  // namespace
}  // namespace tessaline
