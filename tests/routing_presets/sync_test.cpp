// The synchronisation with the service and the guarded save of the
// dialogs: compare-and-save against concurrent writers, the lock order,
// equality of routing parts and the reconnect test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "tests/routing_presets/test_support.h"
#include "vpn/client/cmd/tessaline/account/account_errors.h"
#include "vpn/client/cmd/tessaline/routing/routing_presets_apply.h"
#include "vpn/client/cmd/tessaline/routing/routing_presets_cache.h"
#include "vpn/client/cmd/tessaline/routing/routing_presets_sync.h"
#include "vpn/client/cmd/tessaline/routing/traffic_policy.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::makeCatalog;
using testing::makePreset;
using testing::writeFile;
using list = std::vector<std::string>;

std::string syncTok(const std::string& mode, const std::string& id) {
  return mode + '\x1f' + id;
}

// Fixed clock for the synchronisation. The ages used below, 23 and 25 hours, are counted back from
// it.
const std::chrono::system_clock::time_point kSyncNow =
    std::chrono::sys_days{std::chrono::year{2026} / 6 / 1} + 8h;

// The four presets cover the cases needed: Bank and Shop feed the exclude list, Work the only
// list, and Both serves the two modes at once.
routingPreset bank() {
  return makePreset("Bank", {"all_except"}, {"bank.example"});
}
routingPreset shop() {
  return makePreset("Shop", {"all_except"}, {"shop.example"});
}
routingPreset work() {
  return makePreset("Work", {"only_selected"}, {"work.example"});
}
routingPreset both() {
  return makePreset("Both", {"only_selected", "all_except"}, {"both.example"});
}

// Runs the synchronisation with a scripted fetch result while settings and cache are real files. A
// hook can change those files in the middle of the fetch.
class RoutingPresetSyncTest : public testing::FreshFoldersTest {
 protected:
  void storeCache(const routingPresetCatalog& c) {
    writeFile(cacheFile(), encodeRoutingPresetCatalog(c));
  }
  // Settings whose preset layers come from the catalogue, stored on disk.
  clientSettings storedWith(const list& selection, const routingPresetCatalog& c,
                            const std::string& mode = "exclude_domains") {
    clientSettings s;
    s.Gateway = "gw.example:443";
    s.TrafficMode = mode;
    // EXPECT is used because the fatal ASSERT macros work only in functions returning void. The
    // settings are read back at the end, so callers compare against the form that is on disk.
    EXPECT_FALSE(applyRoutingPresets(s, selection, c));
    EXPECT_FALSE(saveClientSettings(s));
    return loadClientSettings();
  }
  // The answer is copied into the lambda, but duringFetch_ is read at call time. It runs after the
  // synchronisation was given its settings and before it gets the answer, which is the window for
  // a concurrent writer.
  routingPresetSyncDeps deps(routingPresetFetchResult answer) {
    return {[this, answer](const std::string&, const std::string&, const std::string&) {
              if (duringFetch_) duringFetch_();
              return answer;
            },
            [] { return kSyncNow; }};
  }
  routingPresetSyncResult sync(const routingPresetFetchResult& answer, const clientSettings& s) {
    return syncSelectedRoutingPresetWith(deps(answer), "gw.example:443", "", "tok", s);
  }
  // A save that replaces the file by a rename shows up as a new inode even if the content is
  // identical. That makes a needless write visible.
  ino_t settingsInode() {
    struct stat st {};
    ::stat((appDir() / "settings.json").c_str(), &st);
    return st.st_ino;
  }

  std::function<void()> duringFetch_;
};

TEST_F(RoutingPresetSyncTest, FailedFetchKeepsFreshBypassRulesAndDropsStaleOnes) {
  // Confirmed 23 hours ago, which is still inside the offline lifetime; the second half uses 25
  // hours, which is outside it.
  routingPresetCatalog applied = makeCatalog("r1", {bank(), work()}, kSyncNow - 23h);
  storeCache(applied);
  clientSettings s = storedWith({"Bank", "Work"}, applied);
  base::Error down = base::newError("dial failed");

  // The fields are the catalogue, the validated flag and the error. The fetch failed but the
  // cached rules are fresh, so settings are left alone and the fetch error is returned unwrapped.
  auto kept = sync({applied, false, down}, s);
  EXPECT_TRUE(kept.err == down);
  EXPECT_FALSE(kept.changed);
  EXPECT_EQ(kept.settings, s);
  EXPECT_EQ(loadClientSettings().PresetExcludeTrafficDomains, (list{"bank.example"}));

  // 25 hours without confirmation, and the session was revoked meanwhile.
  applied.ValidatedAt = presetTime::fromSystem(kSyncNow - 25h);
  // Only the validation time moves. Revision and presets stay the same, so the age alone causes
  // the drop.
  storeCache(applied);
  auto dropped = sync({applied, false, errAccountSessionRevoked()}, s);
  EXPECT_TRUE(dropped.changed);
  // Two errors are joined and both must be findable: the revoked session, which the account code
  // needs to see, and the expired lifetime, which explains the lost rules.
  EXPECT_TRUE(base::is(dropped.err, errAccountSessionRevoked()));
  EXPECT_TRUE(base::is(dropped.err, errCachedDirectRoutingExpired()));
  EXPECT_EQ(dropped.err.message(),
            "сессия аккаунта отозвана\ncached central direct-routing policy exceeded its offline "
            "safety lifetime");
  clientSettings stored = loadClientSettings();
  EXPECT_TRUE(stored.PresetExcludeTrafficDomains.empty());
  // The effective list is emptied along with the preset layer, since bank.example was its only
  // entry. The rule of the only_selected preset Work stays.
  EXPECT_TRUE(stored.ExcludeTrafficDomains.empty());
  EXPECT_EQ(stored.PresetOnlyTrafficDomains, (list{"work.example"}));
  EXPECT_EQ(dropped.settings, stored);

  // No error, but not validated either. That must not pass as success, so the synchronisation
  // supplies an error of its own.
  auto unconfirmed = sync({applied, false, {}}, stored);
  EXPECT_EQ(unconfirmed.err.message(), "routing preset catalogue was not revalidated");
}

TEST_F(RoutingPresetSyncTest, StaleDropRefusedWhenTheDialogSavedMeanwhile) {
  routingPresetCatalog applied = makeCatalog("r1", {bank(), shop()}, kSyncNow - 25h);
  storeCache(applied);
  clientSettings s = storedWith({"Bank"}, applied);
  // The dialog starts from the same settings as the synchronisation and adds one manual domain, so
  // the two writers share a base and then diverge.
  clientSettings dialog = s;
  setManualTrafficPolicy(dialog, "exclude_domains", {"mine.example"}, {});
  // The dialog saves while the fetch is running. The settings on disk then no longer match s, and
  // writing the reduced copy of s would lose mine.example.
  duringFetch_ = [&] { ASSERT_FALSE(saveClientSettings(dialog)); };
  base::Error down = base::newError("dial failed");
  auto r = sync({applied, false, down}, s);
  // Changed is true although the synchronisation wrote nothing, because the caller holds outdated
  // settings and has to adopt the returned ones.
  EXPECT_TRUE(r.changed);
  EXPECT_TRUE(base::is(r.err, down));
  EXPECT_TRUE(base::is(r.err, errCachedDirectRoutingExpired()));
  // All three causes are joined: the failed fetch, the expired rules, and the refusal to overwrite
  // the newer settings.
  EXPECT_TRUE(base::is(r.err, errRoutingPresetCatalogueChanged()));
  EXPECT_EQ(r.settings.ManualExcludeTrafficDomains, (list{"mine.example"}));
  EXPECT_EQ(loadClientSettings().ManualExcludeTrafficDomains, (list{"mine.example"}));
}

TEST_F(RoutingPresetSyncTest, UnchangedCatalogueWritesNothingAndMarksApplied) {
  routingPresetCatalog c = makeCatalog("r1", {bank(), work()}, kSyncNow);
  storeCache(c);
  clientSettings s = storedWith({"Bank"}, c);
  // Taken after the setup has saved the settings, so a different inode later can only come from
  // the synchronisation.
  ino_t before = settingsInode();
  auto r = sync({c, true, {}}, s);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_FALSE(r.changed);
  EXPECT_EQ(settingsInode(), before) << "settings.json must not be rewritten";
  // The catalogue is recorded as applied even though the settings needed no write. The identity of
  // a catalogue with a revision is that revision with a "revision:" prefix.
  EXPECT_EQ(
      routingPresetCatalogIdentity(loadRoutingPresetCatalogFile(cacheFile(".applied")).catalog),
      "revision:r1");

  // A caller with an older copy gets the stored routing part to adopt.
  clientSettings outdated = s;
  // Only the caller's copy is cleared; the file still has Bank selected. The synchronisation has
  // to notice the difference and return the stored part instead of treating the empty copy as the
  // user's choice.
  outdated.RoutingPresetSelections.clear();
  outdated.PresetExcludeTrafficDomains.clear();
  auto reloaded = sync({c, true, {}}, outdated);
  ASSERT_FALSE(reloaded.err) << reloaded.err.message();
  EXPECT_TRUE(reloaded.changed);
  EXPECT_EQ(reloaded.settings.RoutingPresetSelections, s.RoutingPresetSelections);
}

TEST_F(RoutingPresetSyncTest, VanishedPresetsAndLegacySelections) {
  routingPresetCatalog r1 = makeCatalog("r1", {bank(), shop(), work()}, kSyncNow);
  storeCache(r1);
  clientSettings s = storedWith({"Bank", "Shop"}, r1);
  // Shop is missing from r2. Its token and shop.example must go, while Bank keeps both its token
  // and its rule under the new revision.
  routingPresetCatalog r2 = makeCatalog("r2", {bank(), work()}, kSyncNow);
  auto r = sync({r2, true, {}}, s);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.settings.RoutingPresetSelections, (list{syncTok("all_except", "Bank")}));
  EXPECT_EQ(r.settings.RoutingCatalogRevision, "r2");
  EXPECT_EQ(r.settings.PresetExcludeTrafficDomains, (list{"bank.example"}));
  EXPECT_EQ(loadClientSettings(), r.settings);

  // Every "only_selected" preset vanished while that mode had no rules of its own.
  fs::remove(cacheFile(".applied"));
  storeCache(r1);
  // The mode is only_domains and work.example is its single rule, so losing Work leaves the mode
  // with an empty list.
  clientSettings only = storedWith({"Work"}, r1, "only_domains");
  ASSERT_EQ(only.PresetOnlyTrafficDomains, (list{"work.example"}));
  routingPresetCatalog r3 = makeCatalog("r3", {bank()}, kSyncNow);
  auto gone = sync({r3, true, {}}, only);
  ASSERT_FALSE(gone.err) << gone.err.message();
  EXPECT_TRUE(gone.settings.PresetOnlyTrafficDomains.empty());
  // An only_domains mode without domains would have nothing to act on, so the mode falls back to
  // exclude_domains.
  EXPECT_EQ(gone.settings.TrafficMode, "exclude_domains");

  // Older settings with one bare id of a two-mode preset.
  routingPresetCatalog r4 = makeCatalog("r4", {both()}, kSyncNow);
  storeCache(r4);
  clientSettings legacy;
  // A bare id without a version, in the spelling of an older file. The revision already matches
  // r4, so the change reported below comes from expanding the id and not from a newer catalogue.
  legacy.RoutingPresetIDs = {"both"};
  legacy.RoutingCatalogRevision = "r4";
  ASSERT_FALSE(saveClientSettings(legacy));
  auto expanded = sync({r4, true, {}}, loadClientSettings());
  ASSERT_FALSE(expanded.err) << expanded.err.message();
  EXPECT_TRUE(expanded.changed);
  EXPECT_EQ(expanded.settings.RoutingPresetSelections,
            (list{syncTok("only_selected", "Both"), syncTok("all_except", "Both")}));
  EXPECT_EQ(expanded.settings.RoutingPresetSelectionVersion, 2);
  // The expanded form is also saved, so the expansion is not repeated on the next start.
  EXPECT_EQ(loadClientSettings().RoutingPresetSelectionVersion, 2);
}

TEST_F(RoutingPresetSyncTest, DialogSaveDuringFetchWins) {
  routingPresetCatalog c = makeCatalog("r1", {bank(), shop()}, kSyncNow);
  storeCache(c);
  clientSettings s = storedWith({"Bank"}, c);
  clientSettings dialog = s;
  // The dialog switches from Bank to Shop under r1, the catalogue it was opened with.
  ASSERT_FALSE(applyRoutingPresets(dialog, {syncTok("all_except", "Shop")}, c));
  // The guarded save succeeds because cache and stored settings still match what the dialog saw.
  // From then on s is outdated for the synchronisation.
  duringFetch_ = [&] { EXPECT_FALSE(saveClientSettingsWithRoutingGuard("r1", true, dialog, s)); };
  routingPresetCatalog r2 = makeCatalog("r2", {bank(), shop()}, kSyncNow);
  auto r = sync({r2, true, {}}, s);
  // The fetch itself succeeded, so there is nothing to join and the conflict comes back as the
  // bare error. Shop stays selected and r2 is not applied over it.
  EXPECT_TRUE(r.err == errRoutingPresetCatalogueChanged());
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(r.settings.RoutingPresetSelections, (list{syncTok("all_except", "Shop")}));
  EXPECT_EQ(loadClientSettings().RoutingPresetSelections, (list{syncTok("all_except", "Shop")}));
}

TEST_F(RoutingPresetSyncTest, GuardedSaveRefusesMovedCatalogueOrSettings) {
  routingPresetCatalog c = makeCatalog("r1", {bank()}, kSyncNow);
  storeCache(c);
  clientSettings base = storedWith({"Bank"}, c);
  clientSettings next = base;
  next.Theme = "dark";

  // Opened is the revision the dialog saw. In strict mode the settings it started from must carry
  // the cached revision as well.
  struct guardCase {
    const char* name;
    std::string opened;
    bool strict;
    std::string baseRevision;
    bool refused;
  };
  // The cached revision is r1. Opened " r1 " matches after trimming; strict with an empty base
  // revision is refused; opened r0 is refused even though the base revision is right.
  const guardCase cases[] = {
      {"opened revision is the cached one", " r1 ", false, "", false},
      {"strict needs the base revision", "r1", true, "", true},
      {"strict with the base revision", "r1", true, "r1", false},
      {"catalogue moved", "r0", false, "r1", true},
  };
  for (const auto& k : cases) {
    clientSettings b = base;
    b.RoutingCatalogRevision = k.baseRevision;
    // The decision is checked first as a plain function and then through the whole save, so the
    // two cannot drift apart.
    EXPECT_EQ(
        routingPresetSettingsConflict(k.opened, c.Revision, b.RoutingCatalogRevision, k.strict),
        k.refused)
        << k.name;
    // The stored routing part equals b's whatever its revision text, so only
    // the catalogue check can refuse here.
    ASSERT_FALSE(saveClientSettings(b));
    // Saving b just before this line also undoes what an accepted earlier case stored.
    base::Error err = saveClientSettingsWithRoutingGuard(k.opened, k.strict, next, b);
    EXPECT_EQ(err == errRoutingPresetCatalogueChanged(), k.refused)
        << k.name << ": " << err.message();
  }

  // Stored settings that differ from base only in the order of a list.
  clientSettings reordered = base;
  // The layers version is 0, so the effective lists are what gets compared. The stored order z, a
  // against the expected a, z counts as a difference and the save is refused.
  reordered.ExcludeTrafficDomains = {"z.example", "a.example"};
  reordered.RoutingPolicyLayersVersion = 0;
  clientSettings sorted = reordered;
  sorted.ExcludeTrafficDomains = {"a.example", "z.example"};
  ASSERT_FALSE(saveClientSettings(reordered));
  EXPECT_TRUE(saveClientSettingsWithRoutingGuard("r1", false, next, sorted) ==
              errRoutingPresetCatalogueChanged());
}

TEST_F(RoutingPresetSyncTest, GuardedSaveRecordsOnlyTheCatalogueTheRulesCameFrom) {
  clientSettings base;
  ASSERT_FALSE(saveClientSettings(base));
  clientSettings next = base;
  next.Theme = "light";
  // No catalogue at all: the save goes through, ".applied" is not invented.
  ASSERT_FALSE(saveClientSettingsWithRoutingGuard("", false, next, base));
  EXPECT_FALSE(fs::exists(cacheFile(".applied")));
  EXPECT_EQ(loadClientSettings().Theme, "light");

  routingPresetCatalog c = makeCatalog("r1", {bank()}, kSyncNow);
  storeCache(c);
  clientSettings unrelated = loadClientSettings();
  clientSettings unrelatedNext = unrelated;
  // The settings claim revision r0 while the cache holds r1. The save passes, but r1 must not be
  // recorded as applied, because these rules did not come from it.
  unrelatedNext.RoutingCatalogRevision = "r0";
  ASSERT_FALSE(saveClientSettingsWithRoutingGuard("r1", false, unrelatedNext, unrelated));
  EXPECT_FALSE(fs::exists(cacheFile(".applied")));

  // Read again because the save above changed the stored settings; the older copy would no longer
  // be a valid base.
  clientSettings current = loadClientSettings();
  clientSettings chosen = current;
  // Now the rules are built from the cached r1, so the save may record that catalogue as applied.
  ASSERT_FALSE(applyRoutingPresets(chosen, {"Bank"}, c));
  ASSERT_FALSE(saveClientSettingsWithRoutingGuard("r1", false, chosen, current));
  EXPECT_EQ(loadRoutingPresetCatalogFile(cacheFile(".applied")).catalog.Revision, "r1");
}

TEST_F(RoutingPresetSyncTest, GuardedSaveTakesTheCatalogueLockBeforeTheSettingsLock) {
  clientSettings base;
  ASSERT_FALSE(saveClientSettings(base));
  // Taken before the thread starts, so the save cannot get past the settings lock and has to stop
  // with whatever it already holds.
  std::unique_lock settingsLock(settingsMu());
  std::atomic<bool> done{false};
  base::Error result = base::newError("not run");
  std::thread saver([&] {
    // The plain variable needs no lock of its own: the main thread reads it only after join().
    result = saveClientSettingsWithRoutingGuard("", false, base, base);
    done = true;
  });
  // While it waits for the settings lock the save already holds the catalogue lock.
  bool heldByWaiter = false;
  // Polls until the catalogue lock is found taken. A successful try_lock means the save has not
  // got there yet, so it is released at once. With the opposite lock order the save would wait
  // without the catalogue lock and the loop would run into its 20 second limit.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !heldByWaiter && std::chrono::steady_clock::now() < until;) {
    if (routingPresetCatalogMu().try_lock()) {
      routingPresetCatalogMu().unlock();
      std::this_thread::yield();
    } else {
      heldByWaiter = true;
    }
  }
  EXPECT_TRUE(heldByWaiter);
  // Shows that the save is really waiting for the settings lock and has not merely passed through
  // the catalogue lock.
  EXPECT_FALSE(done);
  // Must come before join(), or the save would wait for this lock while the main thread waits for
  // the save.
  settingsLock.unlock();
  saver.join();
  EXPECT_FALSE(result) << result.message();
}

TEST(RoutingSettingsEquality, LayersAndReconnect) {
  clientRoutingSettings a;
  a.ExcludeTrafficDomains = {"a.example"};
  clientRoutingSettings b = a;
  b.ManualExcludeTrafficDomains = {"ignored.example"};  // unlayered: layers are not compared
  EXPECT_TRUE(routingSettingsEqual(a, b));
  // A blank revision equals an empty one, so stray whitespace in the file does not count as a
  // change.
  b.RoutingCatalogRevision = " ";
  EXPECT_TRUE(routingSettingsEqual(a, b));

  clientRoutingSettings l1;
  setManualTrafficPolicy(l1, "exclude_domains", {"a.example"}, {});
  clientRoutingSettings l2;
  // The same domain sits in the manual layer of l1 and the preset layer of l2. The effective lists
  // are equal, but the settings are not, since the layers must be kept apart when saved.
  setPresetTrafficPolicy(l2, "exclude_domains", {"a.example"}, {});
  EXPECT_EQ(l1.ExcludeTrafficDomains, l2.ExcludeTrafficDomains);
  EXPECT_FALSE(routingSettingsEqual(l1, l2));
  EXPECT_FALSE(routingPolicyLayersEqual(l1, l2));
  // Reconnecting depends on the effective rules and not on the layer a rule sits in. The case of a
  // domain does not matter either, while another mode or an extra domain does.
  EXPECT_FALSE(routingPolicyRequiresReconnect(l1, l2)) << "a rule moved between layers";

  clientRoutingSettings upper = l1;
  setManualTrafficPolicy(upper, "exclude_domains", {"A.example"}, {});
  EXPECT_FALSE(routingPolicyRequiresReconnect(l1, upper));
  clientRoutingSettings only = l1;
  only.TrafficMode = "only_domains";
  setManualTrafficPolicy(only, "only_domains", {"a.example"}, {});
  EXPECT_TRUE(routingPolicyRequiresReconnect(l1, only));
  clientRoutingSettings more = l1;
  setManualTrafficPolicy(more, "exclude_domains", {"a.example", "b.example"}, {});
  EXPECT_TRUE(routingPolicyRequiresReconnect(l1, more));
}

TEST(RoutingSettingsEquality, ReconcileEmptiesModesNoLongerSelected) {
  routingPresetCatalog c = makeCatalog("r1", {bank(), work()});
  clientRoutingSettings s;
  s.TrafficMode = "only_domains";
  ASSERT_FALSE(applyRoutingPresets(s, {"Bank", "Work"}, c));
  // The selection holds tokens for both modes. The next one has only Bank, so only_selected is the
  // mode that loses its last preset.
  list previous = s.RoutingPresetSelections;
  list next = {syncTok("all_except", "Bank")};
  // Empties the preset layer of the lost mode and leaves the other alone. The current mode was
  // only_domains and has no rules left, so it moves to exclude_domains.
  reconcileRoutingPresetModes(s, previous, next, c, c);
  EXPECT_TRUE(s.PresetOnlyTrafficDomains.empty());
  EXPECT_EQ(s.PresetExcludeTrafficDomains, (list{"bank.example"}));
  EXPECT_EQ(s.TrafficMode, "exclude_domains");

  // Legacy ids unknown to both catalogues: the current mode's layer goes.
  clientRoutingSettings unknown;
  setPresetTrafficPolicy(unknown, "exclude_domains", {"x.example"}, {});
  // The bare id "gone" names no mode and neither catalogue can supply one, so the layer to empty
  // is chosen by the current traffic mode. Otherwise x.example would stay in force with no preset
  // selected.
  reconcileRoutingPresetModes(unknown, {"gone"}, {}, routingPresetCatalog{}, c);
  EXPECT_TRUE(unknown.PresetExcludeTrafficDomains.empty());
}

}  // namespace
}  // namespace tessaline
