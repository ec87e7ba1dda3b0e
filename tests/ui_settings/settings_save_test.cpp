// The settings dialog's save as the user meets it: what it shows for the
// stored file, what a click on "Сохранить" writes, every refusal (with the
// file and the Run value left alone), and the three mends of the save:
// unreadable stored programs kept, a journal that would not switch off
// reported, a Run value that could not be put back reported and shown.
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QPushButton>

#include "platform/win/windows_base.h"
#include "platform/winsim/net_faults.h"
#include "tests/support/files.h"
#include "tests/ui_settings/settings_fixture.h"
#include "vpn/client/cmd/tessaline/diag/dns_routing_log_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_entries_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/settings_session_windows.h"
#include "vpn/client/cmd/tessaline/settings/settings.h"

namespace tessaline::testing {
namespace {

using json = nlohmann::json;

// The keys stand in the same order as the boxes below, but the tests walk the two lists
// separately, so nothing pairs them by index.
const char* const kOptionalFlags[] = {
    "kill_switch",      "close_to_tray",     "show_additional_info", "show_external_ip",
    "show_provider_ip", "show_session_time", "show_server",          "show_location"};
const char* const kOptionalBoxes[] = {"Kill Switch — не выпускать трафик при падении туннеля",
                                      "При закрытии сворачивать в трей",
                                      "Отображать дополнительную информацию",
                                      "Внешний IP",
                                      "IP провайдера",
                                      "Время сессии",
                                      "Сервер",
                                      "Локация"};
const char* const kSaveAutoStartBox = "Запускать клиент и подключать VPN при входе в Windows";

// Two ways to press the same button: save() treats a dialog that stays open as a failure and
// cancels it, while pressSave() is for expected refusals, after which the step must call cancel()
// itself.
class SettingsSaveTest : public SettingsWorldTest {
 protected:
  // Opens the dialog, runs the step on it, and returns once it has closed.
  void withDialog(modalDriver::step step) {
    driver_->onNextDialog(std::move(step));
    openSettings(*ui_);
  }
  static void cancel(QDialog* d) { click(buttonNamed(d, "Отмена")); }
  static void save(QDialog* d) { saveExpectingClose(d); }
  static void pressSave(QDialog* d) { click(buttonNamed(d, "Сохранить")); }
  // The raw text, not the parsed document, so that a rewrite with equal values but other
  // formatting also counts as a change.
  std::string settingsBytes() const { return readFile(appDir() / "settings.json"); }
};

TEST_F(SettingsSaveTest, AbsentFlagsShowCheckedAndEverySaveWritesThemExplicitly) {
  writeSettingsJSON({{"prefer_reality", true}, {"theme", "light"}});
  withDialog([](QDialog* d) {
    for (const char* box : kOptionalBoxes) EXPECT_TRUE(checkBoxNamed(d, box)->isChecked()) << box;
    // The older prefer_reality flag is shown as a choice of the protocol selector. The save then
    // writes it as protocol_mode and drops the old key.
    EXPECT_EQ(comboBoxes(d).at(1)->currentText().toStdString(), "VLESS + Reality Direct-TUN");
    save(d);
  });
  json doc = storedSettingsJSON();
  // The fallback is null, which does not equal true, so a missing key fails as surely as a false
  // one.
  for (const char* key : kOptionalFlags) EXPECT_EQ(doc.value(key, json()), true) << key;
  EXPECT_EQ(doc.value("protocol_mode", ""), "reality_direct");
  EXPECT_FALSE(doc.contains("prefer_reality"));
  EXPECT_TRUE(newBoxes().empty());
}

TEST_F(SettingsSaveTest, SelectorsShowAndSaveTheStoredWordsByTable) {
  struct row {
    json stored;
    int combo;
    std::string shown;
    std::string key, saved;
  };
  // Unknown words fall back to the default of their selector: "sepia" becomes "system" and
  // "nonsense" becomes "exclude_domains". Known words are matched after trimming and lowering, so
  // "  Light " is "light", and "vless" is accepted as another word for "reality_direct". The save
  // writes the canonical word in each case.
  const row rows[] = {
      {{{"theme", "sepia"}}, 0, "Как в Windows", "theme", "system"},
      {{{"theme", "  Light "}}, 0, "Светлая", "theme", "light"},
      {{{"protocol_mode", "wireguard-ish"}},
       1,
       "Автоматически (рекомендуется)",
       "protocol_mode",
       "auto"},
      {{{"protocol_mode", "vless"}},
       1,
       "VLESS + Reality Direct-TUN",
       "protocol_mode",
       "reality_direct"},
      {{{"protocol_mode", "hysteria2"}}, 1, "Hysteria2", "protocol_mode", "hysteria2"},
      {{{"traffic_mode", "nonsense"}},
       2,
       "Весь трафик через VPN, кроме указанных сайтов и программ",
       "traffic_mode",
       "exclude_domains"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.stored.dump());
    // Each row replaces the whole file, so a selector saved by one row does not carry over into
    // the next.
    writeSettingsJSON(r.stored);
    withDialog([&](QDialog* d) {
      EXPECT_EQ(comboBoxes(d).at(r.combo)->currentText().toStdString(), r.shown);
      save(d);
    });
    EXPECT_EQ(storedSettingsJSON().value(r.key, ""), r.saved);
  }
}

TEST_F(SettingsSaveTest, CellBoxesFollowAdditionalInformationAndKeepTheirStates) {
  writeSettingsJSON({{"show_server", false}});
  withDialog([](QDialog* d) {
    QCheckBox* info = checkBoxNamed(d, "Отображать дополнительную информацию");
    // Switching this off disables the five cell boxes without unchecking them. The saved file
    // shows it: show_server stays false as stored, and show_location keeps its default of true.
    click(info);
    for (const char* box : {"Внешний IP", "IP провайдера", "Время сессии", "Сервер", "Локация"}) {
      EXPECT_FALSE(checkBoxNamed(d, box)->isEnabled()) << box;
    }
    save(d);
  });
  json doc = storedSettingsJSON();
  EXPECT_EQ(doc.value("show_additional_info", json()), false);
  EXPECT_EQ(doc.value("show_server", json()), false);
  EXPECT_EQ(doc.value("show_location", json()), true);
}

TEST_F(SettingsSaveTest, OnlySelectedModeWithoutAnyRuleIsRefusedAndNothingIsWritten) {
  writeSettingsJSON({{"theme", "light"}});
  const std::string before = settingsBytes();
  withDialog([this](QDialog* d) {
    // Gives the save a Run value to write as well, so that the check after the dialog can show the
    // refusal came without leaving one.
    click(checkBoxNamed(d, kSaveAutoStartBox));
    // Index 1 is the mode that sends only the listed sites and programs through the VPN; with no
    // rule stored or typed, it has nothing to work on.
    comboBoxes(d).at(2)->setCurrentIndex(1);
    pressSave(d);
    EXPECT_TRUE(d->isVisible());
    auto shown = newBoxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Настройки");
    EXPECT_EQ(shown[0].text, kOnlyModeEmptyText);
    EXPECT_EQ(shown[0].flags, 48u);
    cancel(d);
  });
  EXPECT_EQ(settingsBytes(), before);
  EXPECT_FALSE(runValue());
}

TEST_F(SettingsSaveTest, CatalogueChangedWhileOpenRefusesEverySaveBeforeTheRunValueMoves) {
  storeCatalog(catalogOf("r1", {preset("Bank", {"all_except"}, {"bank.example"})}));
  writeSettingsJSON({{"theme", "light"}});
  const std::string before = settingsBytes();
  withDialog([this](QDialog* d) {
    // The catalogue is replaced after the dialog has opened on "r1", so the dialog's choices rest
    // on presets that are no longer the stored ones.
    storeCatalog(catalogOf("r2", {preset("Bank", {"all_except"}, {"bank2.example"})}));
    click(checkBoxNamed(d, kSaveAutoStartBox));
    // Pressed twice because the first refusal must not make the dialog accept "r2" as its new
    // base; the second attempt has to be refused just the same.
    for (int attempt = 0; attempt < 2; ++attempt) {
      pressSave(d);
      auto shown = newBoxes();
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0].text, kCatalogueChangedText);
      EXPECT_EQ(shown[0].flags, 48u);
      EXPECT_FALSE(runValue());
    }
    cancel(d);
  });
  EXPECT_EQ(settingsBytes(), before);
}

TEST_F(SettingsSaveTest, StoredRoutingChangedWhileOpenPutsTheRunValueBack) {
  writeSettingsJSON({{"theme", "light"}});
  withDialog([this](QDialog* d) {
    // The change goes through the file and not through ui_, as a background writer's would, so the
    // open dialog's copy knows nothing of it.
    clientSettings other = loadClientSettings();
    other.ManualExcludeTrafficDomains = {"background.example"};
    other.RoutingPolicyLayersVersion = 1;
    ASSERT_FALSE(saveClientSettings(other));
    click(checkBoxNamed(d, kSaveAutoStartBox));
    pressSave(d);
    auto shown = newBoxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].text, kCatalogueChangedText);
    EXPECT_FALSE(runValue()) << "the Run value follows the stored choice, off";
    // The box keeps the user's unsaved wish although the registry was put back to the stored
    // choice.
    EXPECT_TRUE(checkBoxNamed(d, kSaveAutoStartBox)->isChecked());
    cancel(d);
  });
  // The other writer's rule survives the refused save. The test set just the manual list, so the
  // effective list read here was derived from it when those settings were stored.
  EXPECT_EQ(storedSettingsJSON().value("exclude_traffic_domains", json::array()),
            json::array({"background.example"}));
}

// Opening canonicalises the selection; a file that still holds it in an
// older spelling must not read as changed behind the dialog's back.
TEST_F(SettingsSaveTest, SelectionInAnOlderSpellingStillSaves) {
  storeCatalog(catalogOf("r1", {preset("Bank", {"all_except"}, {"bank.example"})}));
  // A selection is the mode, the character 0x1F and the preset's id. The character is added on its
  // own because in one literal the escape would swallow the hex digits that follow, such as the
  // "BA" of "BANK".
  const std::string token = std::string("all_except") + '\x1f';
  const json rows[] = {
      {{"routing_preset_ids", json::array({"bank"})}, {"routing_catalog_revision", "r1"}},
      {{"routing_preset_selections", json::array({token + "BANK"})},
       {"routing_preset_selection_version", 2},
       {"routing_catalog_revision", "r1"}},
  };
  for (const json& stored : rows) {
    SCOPED_TRACE(stored.dump());
    writeSettingsJSON(stored);
    withDialog([](QDialog* d) { save(d); });
    EXPECT_TRUE(newBoxes().empty());
    json doc = storedSettingsJSON();
    EXPECT_EQ(doc.value("routing_preset_selections", json()), json::array({token + "Bank"}));
    EXPECT_EQ(doc.value("exclude_traffic_domains", json()), json::array({"bank.example"}));
  }
}

TEST_F(SettingsSaveTest, CancelLeavesFileRunValueAndJournalMarkerAlone) {
  writeSettingsJSON({{"log_dns_routes", true}});
  // Puts the marker file in place, so there is something that a cancelled dialog could wrongly
  // remove.
  setDNSRoutingLogEnabled(true);
  const std::string before = settingsBytes();
  withDialog([](QDialog* d) {
    // Both boxes are toggled first; a cancel with nothing changed would prove nothing.
    click(checkBoxNamed(d, kSaveAutoStartBox));
    click(checkBoxNamed(d, "Подробно записывать маршрутизацию DNS"));
    cancel(d);
  });
  EXPECT_EQ(settingsBytes(), before);
  EXPECT_FALSE(runValue());
  EXPECT_TRUE(std::filesystem::exists(appDir() / "dns-routing.log.enabled"));
}

// A stored program list the normaliser refuses (a hand-edited file, an older
// client) must survive a save untouched, and the user is told.
TEST_F(SettingsSaveTest, UncheckableStoredProgramsAreKeptAndReported) {
  // One entry is valid and one is relative. The refusal concerns the second, yet the whole list
  // has to come back from the save, both entries in their order.
  const json apps = json::array({"C:\\Tools\\good.exe", "Tools\\relative.exe"});
  writeSettingsJSON({{"routing_policy_layers_version", 1},
                     {"manual_exclude_traffic_applications", apps},
                     {"exclude_traffic_applications", apps}});
  withDialog([this](QDialog* d) {
    // The warning is already in the log when the step begins, so it belongs to the opening and not
    // to the save.
    auto shown = newBoxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Маршрутизация");
    EXPECT_EQ(shown[0].flags, 48u);
    // The literal stands for two backslashes in the message: the path is shown there in escaped
    // form, not as it is stored.
    EXPECT_NE(shown[0].text.find("Tools\\\\relative.exe"), std::string::npos) << shown[0].text;
    // The entry that could not be checked is still counted.
    EXPECT_NE(labelShowing(d, "Итого доменов: 0 · приложений: 2"), nullptr);
    save(d);
  });
  EXPECT_EQ(storedSettingsJSON().value("manual_exclude_traffic_applications", json()), apps);
}

TEST_F(SettingsSaveTest, JournalThatCannotBeSwitchedOffIsReported) {
  writeSettingsJSON({{"log_dns_routes", true}});
  setDNSRoutingLogEnabled(true);
  withDialog([](QDialog* d) {
    click(checkBoxNamed(d, "Подробно записывать маршрутизацию DNS"));
    // The deletion is made to fail just around the save and allowed again right after it, so that
    // opening the dialog and the later steps are not affected.
    ASSERT_FALSE(winsim::netfaults::failCall("DeleteFileW", 1, win::ERROR_ACCESS_DENIED, 20));
    save(d);
    ASSERT_FALSE(winsim::netfaults::clearAll());
  });
  auto shown = newBoxes();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].flags, 16u);
  EXPECT_EQ(shown[0].text.rfind(
                "Настройки сохранены, но журнал маршрутизации DNS выключить не удалось", 0),
            0u)
      << shown[0].text;
  // Unlike the optional flags, which are written out explicitly, this switch is stored as off by
  // leaving its key out.
  EXPECT_FALSE(storedSettingsJSON().contains("log_dns_routes"));
  // The client state follows the saved choice as well, even though the journal itself could not be
  // switched off.
  EXPECT_FALSE(ui_->settings.LogDNSRoutes);
}

TEST_F(SettingsSaveTest, RunValueThatCannotBePutBackIsReportedAndShown) {
  writeSettingsJSON({{"theme", "light"}});
  withDialog([this](QDialog* d) {
    // Another writer's change of routing makes the save fail after the Run value has been written,
    // which is what forces the attempt to put it back.
    clientSettings other = loadClientSettings();
    other.TrafficMode = "only_domains";
    other.ManualOnlyTrafficDomains = {"work.example"};
    other.RoutingPolicyLayersVersion = 1;
    ASSERT_FALSE(saveClientSettings(other));
    QCheckBox* autoStart = checkBoxNamed(d, kSaveAutoStartBox);
    click(autoStart);
    // No Run value existed before, so putting it back means deleting it, and that deletion is made
    // to fail.
    ASSERT_FALSE(winsim::netfaults::failCall("RegDeleteValueW", 1, win::ERROR_ACCESS_DENIED));
    pressSave(d);
    auto shown = newBoxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].flags, 16u);
    // One box carries both messages: the usual text for a changed catalogue comes first, followed
    // by the actual state of the autostart.
    EXPECT_EQ(shown[0].text.rfind(std::string(kCatalogueChangedText), 0), 0u);
    EXPECT_NE(shown[0].text.find("Сейчас автозапуск включён."), std::string::npos) << shown[0].text;
    // The value the save wrote is still in the registry, and the box stays checked to match it.
    EXPECT_TRUE(runValue());
    EXPECT_TRUE(autoStart->isChecked());
    cancel(d);
  });
}

}  // namespace
}  // namespace tessaline::testing
