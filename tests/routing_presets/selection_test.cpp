// Selection tokens, legacy ids and the canonical form of a selection.
#include <gtest/gtest.h>

#include "tests/routing_presets/test_support.h"
#include "vpn/client/cmd/tessaline/routing/routing_presets_selection.h"

namespace tessaline {
namespace {

using testing::makeCatalog;
using testing::makePreset;

// Joins mode and id with the control character 0x1F, which is the separator the parser expects. It
// does no trimming, so cases can pass padded parts.
std::string selectionTok(const std::string& mode, const std::string& id) {
  return mode + '\x1f' + id;
}

// "Both" serves both modes, "Only" only_selected, "Except" all_except.
routingPresetCatalog selectionCatalog() {
  // The order of the presets matters. Canonical selections list only_selected tokens before
  // all_except ones, and within a mode they follow this catalogue order.
  return makeCatalog("1", {makePreset("Both", {"only_selected", "all_except"}, {"both.example"}),
                           makePreset("Only", {"only_selected"}, {"only.example"}),
                           makePreset("Except", {"all_except"}, {"except.example"})});
}

// Covers parsing a single token and then cleaning a list of them. Neither step consults a
// catalogue, so the ids need not exist.
TEST(RoutingPresetSelection, TokensAreParsedAndNormalised) {
  struct tokenCase {
    std::string token;
    bool ok;
    std::string mode, id;
  };
  // Spaces are trimmed around the token and around each part. The split is at the first separator,
  // so an id may itself contain 0x1F. A blank id, a mode in the wrong case or a missing separator
  // is refused. The literal for that id is written in two pieces because "\x1fb" would be read as
  // one longer hex escape.
  const tokenCase cases[] = {
      {selectionTok("all_except", "p1"), true, "all_except", "p1"},
      {"  " + selectionTok(" all_except ", " p1 ") + " ", true, "all_except", "p1"},
      {selectionTok("only_selected",
                    "a\x1f"
                    "b"),
       true, "only_selected",
       "a\x1f"
       "b"},
      {selectionTok("all_except", "  "), false, "", ""},
      {selectionTok("ALL_EXCEPT", "p1"), false, "", ""},
      {"all_except p1", false, "", ""},
  };
  for (const auto& c : cases) {
    auto p = parseRoutingPresetSelectionToken(c.token);
    EXPECT_EQ(p.ok, c.ok) << c.token;
    // On refusal mode and id must come back empty, so no half-parsed token reaches the caller.
    EXPECT_EQ(p.mode, c.mode);
    EXPECT_EQ(p.id, c.id);
  }
  // Four entries become two. P1 repeats p1 in the same mode, since ids are compared without regard
  // to case and the first spelling stays; junk has no separator; the only_selected entry survives
  // because its mode differs.
  EXPECT_EQ(normalizeRoutingPresetSelectionTokens({" " + selectionTok("all_except ", " p1"),
                                                   selectionTok("all_except", "P1"), "junk",
                                                   selectionTok("only_selected", "p1")}),
            (std::vector<std::string>{selectionTok("all_except", "p1"),
                                      selectionTok("only_selected", "p1")}));
  EXPECT_TRUE(normalizeRoutingPresetSelectionTokens({"junk"}).empty());
}

TEST(RoutingPresetSelection, CanonicalForm) {
  routingPresetCatalog c = selectionCatalog();
  // Tokens name a mode and an id, while legacy entries are bare ids that get their modes from the
  // catalogue.
  struct canonicalCase {
    const char* name;
    std::vector<std::string> tokens, legacy;
    std::vector<std::string> want;
  };
  // A legacy id expands to one token for each mode its preset serves, so " both " gives two.
  // Tokens take the catalogue's spelling and order: except, ONLY, both comes out as Only, Both,
  // Except, because only_selected goes first and Both precedes Except in the catalogue.
  const canonicalCase cases[] = {
      {"legacy id of a two-mode preset",
       {},
       {" both "},
       {selectionTok("only_selected", "Both"), selectionTok("all_except", "Both")}},
      {"catalogue spelling and order",
       {selectionTok("all_except", "except"), selectionTok("only_selected", "ONLY"),
        selectionTok("all_except", "both")},
       {},
       {selectionTok("only_selected", "Only"), selectionTok("all_except", "Both"),
        selectionTok("all_except", "Except")}},
      {"mode the preset does not serve", {selectionTok("all_except", "Only")}, {}, {}},
      {"unknown preset", {selectionTok("all_except", "gone")}, {"gone"}, {}},
      {"mixed",
       {selectionTok("all_except", "Except")},
       {"Only"},
       {selectionTok("only_selected", "Only"), selectionTok("all_except", "Except")}},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(canonicalRoutingPresetSelections(k.tokens, k.legacy, c), k.want) << k.name;
  }
  // With an empty catalogue no preset can be confirmed, so even a well-formed token is dropped.
  // Callers that must keep such tokens need the settings dialog view tested below.
  EXPECT_TRUE(canonicalRoutingPresetSelections({selectionTok("all_except", "Both")}, {},
                                               routingPresetCatalog{})
                  .empty());
  // Here both kinds arrive in one list. An entry without a separator is treated as a legacy id and
  // resolved through the catalogue.
  EXPECT_EQ(canonicalRoutingPresetSelectionInput({"Only", selectionTok("all_except", "Except")}, c),
            (std::vector<std::string>{selectionTok("only_selected", "Only"),
                                      selectionTok("all_except", "Except")}));
}

TEST(RoutingPresetSelection, SettingsViews) {
  routingPresetCatalog c = selectionCatalog();
  clientRoutingSettings oldest;
  // The oldest form: one bare id, with neither the list nor tokens. It still has to read as a
  // selection in both modes of the preset.
  oldest.RoutingPresetID = " both ";
  EXPECT_EQ(scopedRoutingPresetSelections(oldest, c),
            (std::vector<std::string>{selectionTok("only_selected", "Both"),
                                      selectionTok("all_except", "Both")}));

  // Version 2 with no tokens means nothing is selected, whatever the ids say.
  clientRoutingSettings empty;
  // Both legacy fields are filled in beforehand to show that saving an empty selection clears
  // them.
  empty.RoutingPresetIDs = {"Only"};
  empty.RoutingPresetID = "Only";
  setScopedRoutingPresetSelections(empty, {}, c);
  // The version is written even for an empty selection. Without it the settings would look like
  // older ones whose ids still count, and a cleared choice could come back.
  EXPECT_EQ(empty.RoutingPresetSelectionVersion, 2);
  EXPECT_TRUE(empty.RoutingPresetSelections.empty());
  EXPECT_TRUE(empty.RoutingPresetIDs.empty());
  EXPECT_TRUE(empty.RoutingPresetID.empty());
  EXPECT_TRUE(scopedRoutingPresetSelections(empty, c).empty());

  clientRoutingSettings s;
  // The bare id "Only" is absent from the result: in this mixed list the setter keeps the tokens
  // alone. The other entries are respelled and reordered by the catalogue.
  setScopedRoutingPresetSelections(
      s,
      {selectionTok("all_except", "except"), "Only", selectionTok("all_except", "both"),
       selectionTok("only_selected", "BOTH")},
      c);
  EXPECT_EQ(s.RoutingPresetSelections,
            (std::vector<std::string>{selectionTok("only_selected", "Both"),
                                      selectionTok("all_except", "Both"),
                                      selectionTok("all_except", "Except")}));
  // The id list is derived from the tokens, so Both appears once although it is selected in two
  // modes.
  EXPECT_EQ(s.RoutingPresetIDs, (std::vector<std::string>{"Both", "Except"}));

  // Without a catalogue the dialogs keep tokens they cannot look up.
  clientRoutingSettings unknown;
  // The second entry differs only by a leading space. It shows that tokens are still trimmed and
  // deduplicated when there is no catalogue to check them against.
  unknown.RoutingPresetSelections = {selectionTok("all_except", "gone"),
                                     " " + selectionTok("all_except", "gone")};
  EXPECT_EQ(routingPresetSelectionsForSettingsUI(unknown, routingPresetCatalog{}),
            (std::vector<std::string>{selectionTok("all_except", "gone")}));
  // Once a catalogue is there, an id it does not contain is dropped.
  EXPECT_TRUE(routingPresetSelectionsForSettingsUI(unknown, c).empty());
  clientRoutingSettings legacy;
  legacy.RoutingPresetIDs = {"x", "y"};
  // Bare ids cannot be turned into tokens without knowing the modes of their presets, so they are
  // handed back as they are.
  EXPECT_EQ(routingPresetSelectionsForSettingsUI(legacy, routingPresetCatalog{}),
            legacy.RoutingPresetIDs);
}

TEST(RoutingPresetSelection, PerModeViewsAndModes) {
  routingPresetCatalog c = selectionCatalog();
  // Except does not serve only_selected, so it is left out here and returned for all_except below.
  // The ids come back in catalogue spelling.
  auto only = routingPresetSelectionsForMode({"both", "except"}, "only_selected", c);
  EXPECT_EQ(only.ids, (std::vector<std::string>{"Both"}));
  auto except = routingPresetSelectionsForMode({"both", "except"}, "all_except", c);
  EXPECT_EQ(except.ids, (std::vector<std::string>{"Both", "Except"}));
  ASSERT_EQ(except.presets.size(), 2u);
  // The presets list runs parallel to ids: index 1 is Except in both.
  EXPECT_EQ(except.presets[1].Domains[0], "except.example");

  // A token carries its mode, so it counts even when the preset is gone. A bare id needs the
  // catalogue to know its mode, so an unknown one contributes nothing.
  EXPECT_EQ(selectedRoutingPresetModes({selectionTok("all_except", "missing")}, c),
            (std::set<std::string>{"all_except"}));
  EXPECT_EQ(selectedRoutingPresetModes({"Only"}, c), (std::set<std::string>{"only_selected"}));
  EXPECT_TRUE(selectedRoutingPresetModes({"missing"}, c).empty());
}

// Migration works on the settings alone, without a catalogue, so bare ids are cleaned but not
// expanded into tokens.
TEST(RoutingPresetSelection, MigrationOfStoredSelection) {
  clientRoutingSettings s;
  s.RoutingPresetID = "solo";
  // One good token with a stray space and one entry without a separator. The first is trimmed, the
  // second dropped, and since a token remains the version becomes 2.
  s.RoutingPresetSelections = {" " + selectionTok("all_except", "a"), "bad"};
  migrateRoutingPresetSelection(s);
  EXPECT_EQ(s.RoutingPresetIDs, (std::vector<std::string>{"solo"}));
  EXPECT_TRUE(s.RoutingPresetID.empty());
  EXPECT_EQ(s.RoutingPresetSelections, (std::vector<std::string>{selectionTok("all_except", "a")}));
  EXPECT_EQ(s.RoutingPresetSelectionVersion, 2);

  clientRoutingSettings ids;
  ids.RoutingPresetIDs = {" A ", "a", "", "b"};
  // The single id counts only when the list is empty. Here the list wins, and its four entries
  // shrink to A and b by trimming, case-insensitive comparison and skipping the blank.
  ids.RoutingPresetID = "ignored";
  migrateRoutingPresetSelection(ids);
  EXPECT_EQ(ids.RoutingPresetIDs, (std::vector<std::string>{"A", "b"}));
  // No tokens exist, so the version stays 0. Marking it 2 would mean that nothing is selected and
  // would discard the legacy ids.
  EXPECT_EQ(ids.RoutingPresetSelectionVersion, 0);
}

}  // namespace
}  // namespace tessaline

namespace tessaline {
namespace {

TEST(RoutingPresetSelection, SettingsFileMembers) {
  clientRoutingSettings s;
  s.RoutingPresetIDs = {"Bank"};
  s.RoutingPresetSelections = {selectionTok("all_except", "Bank")};
  s.RoutingPresetSelectionVersion = 2;
  s.RoutingCatalogRevision = "r1";
  // The ordered type keeps members in the order they are written, which the exact text comparison
  // below relies on.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  writeRoutingPresetSelectionJSON(s, doc);
  EXPECT_EQ(
      doc.dump(),
      R"({"routing_preset_ids":["Bank"],"routing_preset_selections":["all_except\u001fBank"],)"
      R"("routing_preset_selection_version":2,"routing_catalog_revision":"r1"})");

  clientRoutingSettings back;
  ASSERT_FALSE(readRoutingPresetSelectionJSON(nlohmann::json::parse(doc.dump()), back));
  EXPECT_EQ(back, s);
  clientRoutingSettings empty;
  // Starts as an object because a default JSON value is null and would be dumped as "null" if no
  // member were added.
  nlohmann::ordered_json none = nlohmann::ordered_json::object();
  writeRoutingPresetSelectionJSON(empty, none);
  // Default settings add no members at all, so files without presets stay unchanged.
  EXPECT_EQ(none.dump(), "{}");
  // A version stored as a string is reported as an error and not converted to a number.
  EXPECT_TRUE(readRoutingPresetSelectionJSON(
      nlohmann::json::parse(R"({"routing_preset_selection_version":"2"})"), back));
}

}  // namespace
}  // namespace tessaline
