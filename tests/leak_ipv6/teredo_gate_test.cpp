// The Teredo gate against a scripted Windows: every branch of the durable
// acquisition and of the compare-and-set restore, the refusals of the
// observation, and the ownership flag in route lists and in the record.
#include "vpn/client/cmd/tessaline/leak/teredo_gate_windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_teredo.h"
#include "ipv6_fakes.h"
#include "tests/netconfig/test_env.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace {

using namespace v6test;
using ::testing::HasSubstr;

class TeredoGate : public nctest::netconfigTest {};

// The tables show how the code under test takes these codes: 1168 from a look-up means the
// interface is gone, while 5 is reported as an error.
base::Error failWith(uint32_t code) {
  return base::winError(code);
}

// Fails the nth call of one name (every later one too when sticky).
std::function<base::Error(const std::string&, int)> failCall(std::string name, int n, uint32_t code,
                                                             bool sticky = false) {
  // Captures by value, since the hook runs long after failCall has returned. k counts the calls of
  // that one name from 1: failCall("ipInterface", 3, 5) fails the third read and lets the fourth
  // through; with sticky the fourth fails as well.
  return [=](const std::string& call, int k) -> base::Error {
    if (call != name) return {};
    return (k == n || (sticky && k > n)) ? failWith(code) : base::Error();
  };
}

// Walks the steps of an acquisition in order: observe the gate, promote ownership in the record,
// observe again, check the identity, write, and verify. A failure after the promotion has to
// withdraw it, and where that or the state of the gate stays uncertain the error carries
// errTunnelCleanupIncomplete.
TEST_F(TeredoGate, AcquisitionBranches) {
  struct tc {
    const char* name;
    bool durable;
    std::function<void(fakeTeredo&, fakeDurability&)> setup;
    bool wantAcquired;
    const char* wantErr;  // part of the error, or null
    // True where the gate or the record may be left in a state that the call could not undo.
    bool wantIncomplete;
    bool wantClosedAt10, wantClosedAt11;
    // LUIDs passed to promote and demote, in order, including attempts that failed.
    std::vector<uint64_t> wantPromoted, wantDemoted;
    int wantWrites;
  };
  // The call numbers follow from the steps. One observation looks the GUID up twice and reads the
  // IP interface once. With durability there are two observations, so luidFromGUID call 5 is the
  // check before the write and ipInterface call 3 the read after it; without durability the check
  // is call 3.
  const std::vector<tc> cases = {
      {"gone: no interface has the GUID",
       true,
       [](fakeTeredo& w, fakeDurability&) { w.ifs.clear(); },
       false,
       nullptr,
       false,
       false,
       false,
       {},
       {},
       0},
      {"gone: the LUID now holds another kind of interface",
       true,
       [](fakeTeredo& w, fakeDurability&) { w.ifs[10].teredo = false; },
       false,
       nullptr,
       false,
       false,
       false,
       {},
       {},
       0},
      {"interface row unreadable",
       true,
       [](fakeTeredo& w, fakeDurability&) { w.hook = failCall("ifRow", 1, 5); },
       false,
       "read Teredo interface 10",
       false,
       false,
       false,
       {},
       {},
       0},
      {"already closed before ownership",
       true,
       [](fakeTeredo& w, fakeDurability&) { w.ifs[10].closed = true; },
       false,
       "Teredo default-route gate changed before ownership was acquired",
       false,
       true,
       false,
       {},
       {},
       0},
      {"promoted, then closed",
       true,
       [](fakeTeredo&, fakeDurability&) {},
       true,
       nullptr,
       false,
       true,
       false,
       {10},
       {},
       1},
      {"without durability",
       false,
       [](fakeTeredo&, fakeDurability&) {},
       true,
       nullptr,
       false,
       true,
       false,
       {},
       {},
       1},
      {"promotion fails: nothing to withdraw",
       true,
       [](fakeTeredo&, fakeDurability& d) { d.promoteErr = base::newError("disk full"); },
       false,
       "disk full",
       false,
       false,
       false,
       {10},
       {},
       0},
      {"interface gone after promotion",
       true,
       [](fakeTeredo& w, fakeDurability& d) { d.onPromote = [&w](int) { w.ifs.clear(); }; },
       false,
       "Teredo interface identity changed after durable ownership promotion",
       false,
       false,
       false,
       {10},
       {10},
       0},
      {"re-created under a new LUID after promotion",
       true,
       [](fakeTeredo& w, fakeDurability& d) {
         // Only the first promotion re-creates the interface. The second observation then finds
         // LUID 11, so ownership is promoted again under 11 before the write; the same GUID keeps
         // its entry and nothing is demoted.
         d.onPromote = [&w](int n) {
           if (n == 1) w.recreate(10, 11);
         };
       },
       true,
       nullptr,
       false,
       false,
       true,
       {10, 11},
       {},
       1},
      {"closed by another after promotion",
       true,
       [](fakeTeredo& w, fakeDurability& d) {
         // Somebody else's closed gate must not be taken for ours: the promotion is withdrawn and
         // the gate left closed, with no write.
         d.onPromote = [&w](int) { w.ifs[10].closed = true; };
       },
       false,
       "Teredo default-route gate changed after durable ownership promotion",
       false,
       true,
       false,
       {10},
       {10},
       0},
      {"closed by another while the record already said so",
       true,
       [](fakeTeredo& w, fakeDurability& d) {
         // promote reports that the record did not change, so this call made no claim it could
         // withdraw. The closed gate then is no error, but it is not newly acquired either.
         d.changed = false;
         d.onPromote = [&w](int) { w.ifs[10].closed = true; };
       },
       false,
       nullptr,
       false,
       true,
       false,
       {10},
       {},
       0},
      {"identity lost just before the write",
       true,
       [](fakeTeredo& w, fakeDurability&) { w.hook = failCall("luidFromGUID", 5, 1168); },
       false,
       "Teredo interface identity changed immediately before SetIpInterfaceEntry",
       false,
       false,
       false,
       {10},
       {10},
       0},
      {"identity lost just before the write, nothing promoted",
       false,
       [](fakeTeredo& w, fakeDurability&) { w.hook = failCall("luidFromGUID", 3, 1168); },
       false,
       nullptr,
       false,
       false,
       false,
       {},
       {},
       0},
      {"write error, but the gate closed",
       true,
       [](fakeTeredo& w, fakeDurability&) {
         // The call returns an error yet takes effect. The read after the write decides, so this
         // counts as acquired.
         w.applyFailedWrite = true;
         w.hook = failCall("setIPInterface", 1, 31);
       },
       true,
       nullptr,
       false,
       true,
       false,
       {10},
       {},
       1},
      {"write left the gate open",
       true,
       [](fakeTeredo& w, fakeDurability&) { w.ignoreWrite = true; },
       false,
       "Teredo default-route gate postcondition failed",
       false,
       false,
       false,
       {10},
       {10},
       1},
      {"state after the write unreadable, put back open",
       true,
       [](fakeTeredo& w, fakeDurability&) { w.hook = failCall("ipInterface", 3, 5); },
       false,
       "read Teredo IPv6 interface 10",
       false,
       false,
       false,
       {10},
       {10},
       2},
      {"state after the write unreadable for good",
       true,
       [](fakeTeredo& w, fakeDurability&) { w.hook = failCall("ipInterface", 3, 5, true); },
       false,
       "restore uncertain Teredo default-route gate",
       true,
       true,
       false,
       {10},
       {},
       1},
      {"re-created while the write ran",
       true,
       [](fakeTeredo& w, fakeDurability&) {
         // Strikes at the first look-up after the write, when writes is 1. The closed setting
         // moves along to LUID 11, and because the interface written to is no longer the one
         // found, neither a second write nor a demotion follows.
         w.hook = [&w](const std::string& call, int) -> base::Error {
           if (call == "luidFromGUID" && w.writes == 1 && w.ifs.count(10)) w.recreate(10, 11);
           return {};
         };
       },
       false,
       "Teredo interface identity changed while acquiring its default-route gate",
       true,
       false,
       true,
       {10},
       {},
       1},
      {"promotion without a demotion slot",
       true,
       [](fakeTeredo& w, fakeDurability& d) {
         // A write that reports success without effect forces a withdrawal, and there is no slot
         // to do it with; the record keeps claiming the gate.
         d.demotable = false;
         w.ignoreWrite = true;
       },
       false,
       "durable Teredo ownership cannot be demoted",
       true,
       false,
       false,
       {10},
       {},
       1},
      {"demotion fails",
       true,
       [](fakeTeredo& w, fakeDurability& d) {
         // The demotion is tried, hence 10 in wantDemoted, but its failure leaves the claim
         // standing.
         d.demoteErr = base::newError("disk gone");
         w.ignoreWrite = true;
       },
       false,
       "disk gone",
       true,
       false,
       false,
       {10},
       {10},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeTeredo w;
    fakeDurability d;
    c.setup(w, d);
    // LUID 10 with GUID 9 is the open Teredo interface a new fakeTeredo starts with.
    defaultRouteV6 entry = gate(10, guidText(9));
    auto got = c.durable ? acquireTeredoDefaultRouteDurablyWith(w.ops(), d.ops(), entry)
                         : acquireTeredoDefaultRouteWith(w.ops(), entry);
    if (c.wantErr) {
      ASSERT_FALSE(got.ok());
      EXPECT_THAT(got.error().message(), HasSubstr(c.wantErr));
    } else {
      // ASSERT ends the whole table here, because the next line dereferences the value.
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.wantAcquired);
    }
    EXPECT_EQ(base::is(got.error(), errTunnelCleanupIncomplete), c.wantIncomplete);
    // An absent LUID reads as not closed, so false also stands for a removed interface.
    EXPECT_EQ(w.closed(10), c.wantClosedAt10);
    EXPECT_EQ(w.closed(11), c.wantClosedAt11);
    EXPECT_EQ(d.promoted, c.wantPromoted);
    EXPECT_EQ(d.demoted, c.wantDemoted);
    // 0 means refused before the write, 1 written once, 2 written and put back.
    EXPECT_EQ(w.writes, c.wantWrites);
  }
}

TEST_F(TeredoGate, WriteErrorThatConvergedIsLoggedAndBlockDropsTheFlag) {
  fakeTeredo w;
  w.applyFailedWrite = true;
  w.hook = failCall("setIPInterface", 1, 31);
  EXPECT_FALSE(blockTeredoDefaultRouteWith(w.ops(), gate(10, guidText(9))));
  EXPECT_TRUE(w.closed(10));
  // The caller sees success, so the log line is the place where the Windows error remains visible.
  EXPECT_TRUE(
      logged("Teredo default-route gate converged after SetIpInterfaceEntry error; "
             "interface_luid=10 error="));
  fakeTeredo closedAlready;
  // A gate that is closed already is refused, not counted as blocked: it would otherwise be
  // reopened later as if it were ours.
  closedAlready.ifs[10].closed = true;
  EXPECT_THAT(blockTeredoDefaultRouteWith(closedAlready.ops(), gate(10, guidText(9))).message(),
              HasSubstr("changed before ownership"));
}

// The restore writes only when it finds the gate closed, and looks the interface up by GUID first.
// A vanished interface or an open gate is a success with a log line and no write; an error is left
// for a write whose outcome is wrong or unknown.
TEST_F(TeredoGate, RestoreIsACompareAndSet) {
  struct tc {
    const char* name;
    std::function<void(fakeTeredo&)> setup;
    const char* wantErr;
    bool wantIncomplete;
    bool wantClosedAt10, wantClosedAt11;
    int wantWrites;
    // Null means the log is not checked, not that it stays empty.
    const char* wantLog;
  };
  const std::vector<tc> cases = {
      {"interface gone", [](fakeTeredo& w) { w.ifs.clear(); }, nullptr, false, false, false, 0,
       "Teredo default-route gate restore skipped; interface_luid=10 "
       "reason=interface_identity_changed ownership=released"},
      {"gate already open", [](fakeTeredo&) {}, nullptr, false, false, false, 0,
       "reason=current_setting_not_owned ownership=compare_and_set"},
      {"closed: reopened", [](fakeTeredo& w) { w.ifs[10].closed = true; }, nullptr, false, false,
       false, 1, nullptr},
      {"re-created under a new LUID: reopened there",
       [](fakeTeredo& w) {
         // The closed setting is carried over to LUID 11. The entry still says 10, so only the
         // GUID look-up can lead the write there.
         w.ifs[10].closed = true;
         w.recreate(10, 11);
       },
       nullptr, false, false, false, 1, nullptr},
      {"identity lost just before the write",
       [](fakeTeredo& w) {
         // The observation takes look-ups 1 and 2; the third is the check right before the write.
         // Its loss is handled like a gone interface: no write, no error.
         w.ifs[10].closed = true;
         w.hook = failCall("luidFromGUID", 3, 1168);
       },
       nullptr, false, true, false, 0, "reason=interface_identity_changed_before_set"},
      {"write error, but the gate opened",
       [](fakeTeredo& w) {
         w.ifs[10].closed = true;
         w.applyFailedWrite = true;
         w.hook = failCall("setIPInterface", 1, 31);
       },
       nullptr, false, false, false, 1,
       "Teredo default-route gate restore converged after SetIpInterfaceEntry error; "
       "interface_luid=10"},
      {"re-created while the write ran",
       [](fakeTeredo& w) {
         w.ifs[10].closed = true;
         // The write has opened the gate, but the GUID now belongs to LUID 11, so the result
         // cannot be vouched for and is reported as incomplete.
         w.hook = [&w](const std::string& call, int) -> base::Error {
           if (call == "luidFromGUID" && w.writes == 1 && w.ifs.count(10)) w.recreate(10, 11);
           return {};
         };
       },
       "Teredo interface identity changed while restoring its default-route gate", true, false,
       false, 1, nullptr},
      {"state after the write unreadable",
       [](fakeTeredo& w) {
         // Read 1 belongs to the observation, read 2 verifies the write. The gate is in fact open,
         // yet the call may not claim so.
         w.ifs[10].closed = true;
         w.hook = failCall("ipInterface", 2, 5);
       },
       "verify Teredo default-route gate restore", false, false, false, 1, nullptr},
      {"the write did not take",
       [](fakeTeredo& w) {
         w.ifs[10].closed = true;
         w.ignoreWrite = true;
       },
       "Teredo default-route gate restore postcondition failed", false, true, false, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeTeredo w;
    c.setup(w);
    base::Error err = restoreTeredoDefaultRouteGateWith(w.ops(), gate(10, guidText(9), true));
    if (c.wantErr) {
      EXPECT_THAT(err.message(), HasSubstr(c.wantErr));
    } else {
      EXPECT_FALSE(err) << err.message();
    }
    EXPECT_EQ(base::is(err, errTunnelCleanupIncomplete), c.wantIncomplete);
    EXPECT_EQ(w.closed(10), c.wantClosedAt10);
    EXPECT_EQ(w.closed(11), c.wantClosedAt11);
    EXPECT_EQ(w.writes, c.wantWrites);
    if (c.wantLog) {
      EXPECT_TRUE(logged(c.wantLog)) << logText();
    }
  }
}

// An entry it cannot tie to an interface is an error; an interface that was there and is not any
// more sets gone, with no error.
TEST_F(TeredoGate, ObservationRefusesWhatItCannotIdentify) {
  struct tc {
    const char* name;
    defaultRouteV6 entry;
    std::function<void(fakeTeredo&, teredoDefaultRouteGateOps&)> setup;
    const char* wantErr;
    bool wantGone;
    uint64_t wantLUID;
  };
  defaultRouteV6 plainKind = plain(10, "fe80::1", 0, 1);
  defaultRouteV6 otherKind = gate(10, guidText(9));
  otherKind.barrierKind = "netsh";
  // Near the end, LUID 3 with a padded upper-case GUID still leads to 10: the text is trimmed, its
  // case ignored, and it outranks the recorded LUID. Only without a look-up slot does the recorded
  // LUID count.
  const std::vector<tc> cases = {
      {"a plain route", plainKind, nullptr, "unsupported IPv6 interface barrier kind \"\"", false,
       0},
      {"an unknown kind", otherKind, nullptr, "unsupported IPv6 interface barrier kind \"netsh\"",
       false, 0},
      {"LUID 0", gate(0, guidText(9)), nullptr,
       "Teredo default-route barrier has no stable interface identity", false, 0},
      {"blank GUID", gate(10, "  "), nullptr,
       "Teredo default-route barrier has no stable interface identity", false, 0},
      {"a required slot missing", gate(10, guidText(9)),
       [](fakeTeredo&, teredoDefaultRouteGateOps& o) { o.setIPInterface = nullptr; },
       "Teredo default-route barrier operations are incomplete", false, 0},
      {"GUID text not braced", gate(10, "a0000009-beef-0c0d-0000-000000000009"), nullptr,
       "parse Teredo interface identity", false, 0},
      {"GUID lookup fails otherwise", gate(10, guidText(9)),
       [](fakeTeredo& w, teredoDefaultRouteGateOps&) { w.hook = failCall("luidFromGUID", 1, 5); },
       "resolve Teredo interface identity", false, 0},
      {"IP interface row gone", gate(10, guidText(9)),
       [](fakeTeredo& w, teredoDefaultRouteGateOps&) { w.hook = failCall("ipInterface", 1, 1168); },
       nullptr, true, 0},
      {"re-created between the two look-ups", gate(10, guidText(9)),
       [](fakeTeredo& w, teredoDefaultRouteGateOps&) {
         // The interface moves after the first look-up gave 10. What is read from then on no
         // longer belongs to that LUID, so the observation says gone and does not go on with 11.
         w.hook = [&w](const std::string& call, int n) -> base::Error {
           if (call == "ipInterface" && n == 1) w.recreate(10, 11);
           return {};
         };
       },
       nullptr, true, 0},
      {"found under its new LUID", gate(3, " " + upper(guidText(9))), nullptr, nullptr, false, 10},
      {"without a GUID look-up the recorded LUID stands", gate(10, guidText(9)),
       [](fakeTeredo&, teredoDefaultRouteGateOps& o) { o.luidFromGUID = nullptr; }, nullptr, false,
       10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeTeredo w;
    // A copy of the slots, so a case can clear one of them.
    teredoDefaultRouteGateOps ops = w.ops();
    if (c.setup) c.setup(w, ops);
    auto got = observeTeredoDefaultRouteGate(ops, c.entry);
    if (c.wantErr) {
      ASSERT_FALSE(got.ok());
      EXPECT_THAT(got.error().message(), HasSubstr(c.wantErr));
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->gone, c.wantGone);
    if (!c.wantGone) {
      EXPECT_EQ(got->entry.luid, c.wantLUID);
    }
  }
}

TEST(TeredoOwnership, FlagsInRouteListsAndRecords) {
  const std::string g9 = guidText(9), g8 = guidText(8);
  std::vector<defaultRouteV6> list = {plain(1, "fe80::1", 0, 1), gate(10, g9), gate(20, g8)};
  auto set = setTeredoBarrierAcquired(list, true, gate(11, upper(g9)));
  EXPECT_TRUE(set.changed);
  ASSERT_EQ(set.routes.size(), 3u);
  EXPECT_TRUE(set.routes[1].barrierAcquired);
  EXPECT_EQ(set.routes[1].luid, 11u) << "takes the entry's LUID";
  EXPECT_FALSE(set.routes[2].barrierAcquired);
  // Flag and LUID are the same already, so there is nothing to write.
  EXPECT_FALSE(setTeredoBarrierAcquired(set.routes, true, gate(11, g9)).changed);
  EXPECT_TRUE(setTeredoBarrierAcquired(set.routes, true, gate(12, g9)).changed) << "LUID differs";
  EXPECT_FALSE(setTeredoBarrierAcquired(list, true, gate(10, guidText(7))).changed);
  EXPECT_FALSE(setTeredoBarrierAcquired(list, true, plain(1, "fe80::1", 0, 1)).changed)
      << "only gates are marked";

  // Only acquired entries count: the one with LUID 30 is passed over, the one with 31 marks the
  // GUID 8 gate and replaces its LUID 20.
  auto marked = markAcquiredTeredoBarriers(list, {gate(30, g8, false), gate(31, upper(g8), true)});
  EXPECT_TRUE(marked.changed);
  EXPECT_FALSE(marked.routes[1].barrierAcquired);
  EXPECT_TRUE(marked.routes[2].barrierAcquired);
  EXPECT_EQ(marked.routes[2].luid, 31u);
  EXPECT_FALSE(markAcquiredTeredoBarriers(marked.routes, {gate(31, g8, true)}).changed);

  // The record: the list and the single route both follow; the single one
  // keeps the rest of its snapshot.
  leakState s;
  s.ipv6Blocked = true;
  s.gatewaysV6 = {gate(10, g9), plain(1, "fe80::1", 0, 1)};
  s.gatewayV6 = gate(10, g9);
  // Set so that a rebuilt gatewayV6 that lost these fields would show.
  s.gatewayV6.snapshotComplete = true;
  s.gatewayV6.additionalRoutes = {plain(1, "fe80::1", 0, 1)};
  auto rec = leakStateWithTeredoBarrierAcquired(s, gate(12, g9), true);
  EXPECT_TRUE(rec.changed);
  EXPECT_TRUE(rec.state.gatewaysV6[0].barrierAcquired);
  EXPECT_EQ(rec.state.gatewaysV6[0].luid, 12u);
  EXPECT_TRUE(rec.state.gatewayV6.barrierAcquired);
  EXPECT_EQ(rec.state.gatewayV6.luid, 12u);
  EXPECT_TRUE(rec.state.gatewayV6.snapshotComplete);
  ASSERT_EQ(rec.state.gatewayV6.additionalRoutes.size(), 1u);
  EXPECT_EQ(rec.state.gatewayV6.additionalRoutes[0].luid, 1u);
  EXPECT_FALSE(s.gatewaysV6[0].barrierAcquired) << "the input is not modified";
}

// promote and demote change a copy, write it, and only then update the held record, so a failed
// write leaves memory and file in agreement.
TEST(TeredoOwnership, LeakStateDurabilityWritesBeforeItHolds) {
  const std::string g9 = guidText(9);
  // Shared with the operations, so their updates are visible through held.
  auto held = std::make_shared<leakState>();
  held->ipv6Blocked = true;
  held->gatewaysV6 = {plain(1, "fe80::1", 0, 1), gate(10, g9)};
  std::vector<leakState> written;
  // Captured by reference: setting or clearing it switches the fault for operations already built.
  base::Error writeErr;
  auto factory = teredoLeakStateDurability(held, [&](const leakState& s) {
    if (writeErr) return writeErr;
    written.push_back(s);
    return base::Error();
  });
  teredoBarrierDurabilityOps ops = factory(gate(10, g9));

  // GUID 7 is not in the record. Going on would close a gate that no record claims.
  auto missing = ops.promote(gate(10, guidText(7)));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "Teredo ownership target is missing from durable leak state");
  EXPECT_TRUE(written.empty());

  writeErr = base::newError("disk full");
  auto failed = ops.promote(gate(11, g9));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), writeErr);
  EXPECT_FALSE(held->gatewaysV6[1].barrierAcquired) << "the held record stays as it was";

  writeErr = {};
  auto first = ops.promote(gate(11, g9));
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(*first);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_TRUE(written[0].gatewaysV6[1].barrierAcquired);
  EXPECT_EQ(written[0].gatewaysV6[1].luid, 11u);
  EXPECT_EQ(*held, written[0]);
  auto again = ops.promote(gate(11, g9));
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again) << "already acquired under that LUID";
  EXPECT_EQ(written.size(), 1u) << "nothing written the second time";

  EXPECT_FALSE(ops.demote(gate(11, g9)));
  ASSERT_EQ(written.size(), 2u);
  EXPECT_FALSE(held->gatewaysV6[1].barrierAcquired);

  // With a null record and a null writer the operations can still be built; promote is what fails.
  auto none = teredoLeakStateDurability(nullptr, nullptr)(gate(10, g9)).promote(gate(10, g9));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "Teredo leak-state durability operations are incomplete");
}

TEST(TeredoOwnership, RunFolderDurabilityGoesThroughTheWriterSlot) {
  const std::string g9 = guidText(9);
  auto held = std::make_shared<leakState>();
  held->ipv6Blocked = true;
  held->gatewaysV6 = {gate(10, g9)};
  // Builds the operations anew for each use, so the second use starts after the slot was replaced.
  auto promote = [&] { return teredoRunFolderDurability(held, "C:\\run")(gate(10, g9)).promote; };

  // The default writer is the leak-state file: a folder that isn't there
  // fails the write, and nothing is marked acquired.
  auto unwritten = promote()(gate(10, g9));
  ASSERT_FALSE(unwritten.ok());
  EXPECT_FALSE(held->gatewaysV6[0].barrierAcquired);

  // The slot outlives this test, so its old writer has to be kept and put back.
  persistLeakStateFn saved = teredoPersistLeakStateSlot();
  std::vector<std::pair<std::string, bool>> calls;
  teredoPersistLeakStateSlot() = [&](const std::string& folder, bool replace, const leakState&) {
    calls.emplace_back(folder, replace);
    return base::Error();
  };
  auto bound = promote()(gate(10, g9));
  // Put back before the ASSERT: an early return would leave a writer that refers to the local
  // calls.
  teredoPersistLeakStateSlot() = saved;
  ASSERT_TRUE(bound.ok()) << bound.error().message();
  EXPECT_TRUE(*bound);
  EXPECT_EQ(calls, (std::vector<std::pair<std::string, bool>>{{"C:\\run", true}}));
  EXPECT_TRUE(held->gatewaysV6[0].barrierAcquired);
}

}  // namespace
