// The routing preset chooser, opened from the settings dialog: what it shows
// for the catalogue and the stored selection, what "Применить" and "Отмена"
// leave in the settings dialog and in the stored selection.
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>

#include "tests/ui_settings/settings_fixture.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_entries_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/routing_presets_windows.h"

namespace tessaline::testing {
namespace {

using json = nlohmann::json;

// A stored selection is a token: the mode, the separator character, then the preset id. Adding the
// separator as a char of its own matters: inside one literal, a hex escape followed by "Bank"
// would also take in the letters B and a.
const std::string kAll = std::string("all_except") + '\x1f';
const std::string kOnly = std::string("only_selected") + '\x1f';

// Two presets serve each mode: Bank and Both serve all_except, Work and Both serve only_selected.
// Both is the one that shows whether a change in one mode leaks into the other.
routingPresetCatalog threePresets() {
  return catalogOf("r1", {preset("Bank", {"all_except"}, {"bank.example"}),
                          preset("Work", {"only_selected"}, {"work.example"}),
                          preset("Both", {"only_selected", "all_except"}, {"both.example"})});
}

class RoutingPresetChooserTest : public SettingsWorldTest {
 protected:
  // The catalogue has to be stored before a test opens the dialog; a test that needs another one
  // stores it over this.
  void SetUp() override {
    SettingsWorldTest::SetUp();
    storeCatalog(threePresets());
  }
};

// Two handlers are queued in the order their dialogs open. The first presses the preset button in
// the settings dialog, which opens the chooser for the second; once the chooser closes, the first
// goes on and checks what the settings dialog now shows.
TEST_F(RoutingPresetChooserTest, ApplyReplacesThisModeAndKeepsTheOther) {
  writeSettingsJSON({{"routing_preset_selections", json::array({kAll + "BANK", kOnly + "Work"})},
                     {"routing_preset_selection_version", 2},
                     {"routing_catalog_revision", "r1"}});
  driver_->onNextDialog([](QDialog* settings) {
    // The button counts the tokens of the current mode only: two are stored, but Work belongs to
    // only_selected, so it shows 1.
    click(buttonNamed(settings, "Выбрать пресеты этого режима (1)"));
    EXPECT_NE(buttonNamed(settings, "Выбрать пресеты этого режима (2)"), nullptr);
    EXPECT_NE(labelShowing(settings, "В этом режиме выбрано пресетов: 2. Их правила объединяются."),
              nullptr);
    EXPECT_NE(buttonNamed(settings, "Редактировать свои правила"), nullptr);
    saveExpectingClose(settings);
  });
  driver_->onNextDialog([](QDialog* chooser) {
    EXPECT_EQ(chooser->windowTitle().toStdString(), "Выбор пресетов маршрутизации");
    QCheckBox* bank = checkBoxNamed(chooser, "Пресет Bank");
    EXPECT_TRUE(bank->isChecked()) << "ids compare without regard to letter case";
    EXPECT_FALSE(checkBoxNamed(chooser, "Пресет Both")->isChecked());
    EXPECT_EQ(chooser->findChildren<QCheckBox*>().size(), 2) << "Work serves the other mode";
    click(checkBoxNamed(chooser, "Пресет Both"));
    click(buttonNamed(chooser, "Применить"));
  });
  openSettings(*ui_);
  json doc = storedSettingsJSON();
  // The other mode's token is kept and comes first, followed by this mode's new choice. BANK comes
  // back as Bank, the catalogue's spelling.
  EXPECT_EQ(doc.value("routing_preset_selections", json()),
            json::array({kOnly + "Work", kAll + "Bank", kAll + "Both"}));
  // The domains are the union of the chosen presets of this mode, so work.example is not among
  // them.
  EXPECT_EQ(doc.value("exclude_traffic_domains", json()),
            json::array({"bank.example", "both.example"}));
}

TEST_F(RoutingPresetChooserTest, CancelAndTheFrameChangeNothing) {
  writeSettingsJSON({{"routing_preset_selections", json::array({kAll + "Bank"})},
                     {"routing_preset_selection_version", 2},
                     {"routing_catalog_revision", "r1"}});
  driver_->onNextDialog([](QDialog* settings) {
    click(buttonNamed(settings, "Выбрать пресеты этого режима (1)"));
    // The second press opens a second chooser, served by the third handler. That the button still
    // carries (1) shows that the first chooser's unticked Bank was not taken over.
    click(buttonNamed(settings, "Выбрать пресеты этого режима (1)"));
    EXPECT_NE(labelShowing(settings, "В этом режиме выбрано пресетов: 1. Их правила объединяются."),
              nullptr);
    click(buttonNamed(settings, "Отмена"));
  });
  driver_->onNextDialog([](QDialog* chooser) {
    click(checkBoxNamed(chooser, "Пресет Bank"));
    click(buttonNamed(chooser, "Отмена"));
  });
  driver_->onNextDialog([](QDialog* chooser) {
    click(checkBoxNamed(chooser, "Пресет Bank"));
    // Closes the chooser without either button, which has to count as a cancel.
    chooser->close();
  });
  openSettings(*ui_);
}

TEST_F(RoutingPresetChooserTest, ModeWithoutPresetsSaysSoAndApplyDropsItsTokens) {
  // Replaces the catalogue stored by SetUp, leaving the mode this test selects without a preset.
  storeCatalog(catalogOf("r1", {preset("Bank", {"all_except"}, {"bank.example"})}));
  writeSettingsJSON({{"routing_preset_selections", json::array({kAll + "Bank"})},
                     {"routing_preset_selection_version", 2},
                     {"routing_catalog_revision", "r1"},
                     {"traffic_mode", "only_domains"},
                     {"routing_policy_layers_version", 1},
                     {"manual_only_traffic_domains", json::array({"mine.example"})}});
  driver_->onNextDialog([](QDialog* settings) {
    EXPECT_NE(
        labelShowing(settings,
                     "В этом режиме пресеты не выбраны — используются пользовательские правила."),
        nullptr);
    // The count is 0 although a token is stored, because that token belongs to all_except.
    click(buttonNamed(settings, "Выбрать пресеты этого режима (0)"));
    saveExpectingClose(settings);
  });
  driver_->onNextDialog([](QDialog* chooser) {
    EXPECT_NE(labelShowing(chooser, "Для этого режима нет опубликованных пресетов"), nullptr);
    EXPECT_TRUE(chooser->findChildren<QCheckBox*>().empty());
    EXPECT_EQ(chooser->findChild<QScrollArea*>()->minimumHeight(), 82);
    click(buttonNamed(chooser, "Применить"));
  });
  openSettings(*ui_);
  // Applying an empty chooser clears nothing outside the current mode, so the all_except token
  // survives the save.
  EXPECT_EQ(storedSettingsJSON().value("routing_preset_selections", json()),
            json::array({kAll + "Bank"}));
}

TEST(RoutingPresetSelectionReplace, LegacyIdsBecomeTokensAndOtherModesSurvive) {
  routingPresetCatalog c = threePresets();
  struct row {
    std::vector<std::string> selections;
    std::string mode;
    std::vector<std::string> ids;
    std::vector<std::string> want;
  };
  // In the first row, the bare id both expands to a token for each mode; the all_except one is
  // then replaced by Bank. The second row shows that an empty id list clears the mode. In the
  // third, WORK matches Work and the unknown id is dropped. In the last, Work does not serve
  // all_except, so no token is added for it.
  const row rows[] = {
      // A legacy id names a preset in every mode it serves.
      {{"both"}, "all_except", {"bank"}, {kOnly + "Both", kAll + "Bank"}},
      {{kAll + "Bank", kOnly + "Work"}, "all_except", {}, {kOnly + "Work"}},
      {{kOnly + "Work"}, "only_selected", {"WORK", "nobody"}, {kOnly + "Work"}},
      {{kOnly + "Work"}, "all_except", {"Work"}, {kOnly + "Work"}},
  };
  for (const row& r : rows) {
    EXPECT_EQ(replaceRoutingPresetModeSelection(r.selections, r.mode, r.ids, c), r.want);
  }
  // The summary counts one mode only, so a lone only_selected token reads as nothing chosen for
  // all_except.
  EXPECT_EQ(routingPresetModeSelectionSummary({kOnly + "Work"}, "all_except", c),
            "В этом режиме пресеты не выбраны — используются пользовательские правила.");
}

}  // namespace
}  // namespace tessaline::testing
