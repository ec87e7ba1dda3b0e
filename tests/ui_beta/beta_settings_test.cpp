// The beta settings dialog as the user meets it: its cards over the stored
// choices, the preset check lists kept across mode switches and saved, the
// order of its refusals against a changed catalogue, and what it shares with
// the classic dialog (the stored programs kept, the rules editor's check).
#include <algorithm>
#include <functional>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "tests/ui_beta/beta_fixture.h"
#include "vpn/client/cmd/tessaline/dialogs/beta_settings_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_entries_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/settings_dialog_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/settings_session_windows.h"
#include "vpn/client/cmd/tessaline/settings/settings.h"
#include "vpn/client/cmd/tessaline/ui/selector_indexes_windows.h"
#include "vpn/client/cmd/tessaline/ui/widget_style_windows.h"

namespace tessaline::testing {
namespace {

using json = nlohmann::json;

const char* const kAutoStartBox = "Запускать клиент и подключать VPN при входе в Windows";
// A stored preset selection is the traffic mode, the 0x1f separator and the preset's name.
const std::string kToken = std::string("all_except") + '\x1f';

// The check box of that text a person sees (both lists hold a preset of
// both modes; only one list shows).
QCheckBox* visibleBox(QWidget* root, const std::string& text) {
  // Visibility is tested as well as the text, so the box returned depends on the mode selected at
  // the time; look it up again after each switch.
  for (auto* b : root->findChildren<QCheckBox*>()) {
    if (b->text().toStdString() == text && b->isVisible()) return b;
  }
  ADD_FAILURE() << "no visible check box " << text;
  return nullptr;
}

bool waitForLabel(QWidget* root, const std::string& text) {
  // Returns as soon as the label shows and gives up after 30 seconds, since the dialog fills its
  // totals some time after it opens.
  return QTest::qWaitFor([&] { return labelShowing(root, text) != nullptr; }, 30000);
}

class BetaSettingsTest : public BetaWorldTest {
 protected:
  // The step is queued before the dialog opens because openBetaSettings returns only once the
  // dialog has closed; the step therefore has to close it, by saving or cancelling. Code after
  // withDialog can then read what was stored. A failed ASSERT inside a step leaves the step alone,
  // not the test.
  void withDialog(modalDriver::step step) {
    driver_->onNextDialog(std::move(step));
    openBetaSettings(*ui_);
  }
  static void pressSave(QDialog* d) { click(buttonNamed(d, "Сохранить")); }
};

TEST_F(BetaSettingsTest, CardsShowTheStoredChoicesAndTheRoutingTotals) {
  // The domain stands in both the manual and the effective list and is still counted once in the
  // total expected below.
  writeSettingsJSON({{"theme", "dark"},
                     {"show_additional_info", false},
                     {"routing_policy_layers_version", 1},
                     {"manual_exclude_traffic_domains", json::array({"bank.example.ru"})},
                     {"exclude_traffic_domains", json::array({"bank.example.ru"})}});
  withDialog([](QDialog* d) {
    EXPECT_EQ(d->windowTitle().toStdString(), "Настройки Korvestane Beta");
    EXPECT_EQ(d->minimumWidth(), 960);
    EXPECT_GE(d->minimumHeight(), 680);
    for (const char* title : {"Подключение", "Безопасность", "Запуск и окно", "Отображение", "Тема",
                              "Диагностика", "Маршрутизация трафика"}) {
      EXPECT_NE(labelShowing(d, title), nullptr) << title;
    }
    QCheckBox* info = checkBoxNamed(d, "Показывать дополнительную информацию");
    EXPECT_FALSE(info->isChecked());
    // The detail boxes follow their master box: "Время" is disabled while the stored choice is off
    // and becomes enabled on the click, before anything is saved.
    EXPECT_FALSE(checkBoxNamed(d, "Время")->isEnabled());
    click(info);
    EXPECT_TRUE(checkBoxNamed(d, "Время")->isEnabled());
    auto combos = comboBoxes(d);
    std::vector<std::string> current;
    // The theme selector is not looked up by name; it is enough that one of the combo boxes
    // currently shows the stored theme.
    for (QComboBox* c : combos) current.push_back(c->currentText().toStdString());
    EXPECT_NE(std::find(current.begin(), current.end(), "Тёмная"), current.end());
    EXPECT_TRUE(waitForLabel(d, "Итого доменов: 1 · приложений: 0"));
    EXPECT_NE(buttonNamed(d, "Открыть редактор правил"), nullptr);
    EXPECT_NE(buttonNamed(d, "Отправить журнал"), nullptr);
    saveExpectingClose(d);
  });
  json doc = storedSettingsJSON();
  EXPECT_EQ(doc.value("show_additional_info", false), true);
  EXPECT_EQ(doc.value("theme", ""), "dark");
  // Saving with the theme left as it was must not ask for a restart.
  EXPECT_FALSE(ui_->restartRequested);
}

TEST_F(BetaSettingsTest, ACheckedPresetSurvivesModeSwitchesAndIsSaved) {
  // Each preset belongs to one mode only, so Bank and Work are never in the visible list together,
  // and finding one of them proves which list shows.
  storeCatalog(catalogOf("r1", {preset("Bank", {"all_except"}, {"bank.example"}),
                                preset("Work", {"only_selected"}, {"work.example"})}));
  writeSettingsJSON({{"theme", "light"}});
  withDialog([](QDialog* d) {
    ASSERT_TRUE(waitForLabel(d, "Итого доменов: 0 · приложений: 0"));
    click(visibleBox(d, "Пресет Bank"));
    EXPECT_TRUE(waitForLabel(d, "Итого доменов: 1 · приложений: 0"));
    EXPECT_NE(buttonNamed(d, "Редактировать свои правила"), nullptr);
    QComboBox* mode = nullptr;
    for (QComboBox* c : comboBoxes(d)) {
      // The mode selector is recognised by an entry it offers, not by its position among the
      // dialog's combo boxes.
      if (c->findText(qtText(std::string(trafficModeLabels[1]))) >= 0) mode = c;
    }
    ASSERT_NE(mode, nullptr);
    // The starting mode is remembered rather than assumed, so the test can flip to the other entry
    // and return to the same one.
    const int start = mode->currentIndex();
    mode->setCurrentIndex(start == 0 ? 1 : 0);
    QCheckBox* work = visibleBox(d, "Пресет Work");
    ASSERT_NE(work, nullptr) << "the other mode's list shows";
    EXPECT_FALSE(work->isChecked());
    mode->setCurrentIndex(start);
    QCheckBox* bank = visibleBox(d, "Пресет Bank");
    ASSERT_NE(bank, nullptr);
    EXPECT_TRUE(bank->isChecked()) << "the choice outlived the switch";
    saveExpectingClose(d);
  });
  json doc = storedSettingsJSON();
  // The selection is stored under its mode. With no manual domains in the settings, the effective
  // list holds just the one domain that Bank brings.
  EXPECT_EQ(doc.value("routing_preset_selections", json()), json::array({kToken + "Bank"}));
  EXPECT_EQ(doc.value("exclude_traffic_domains", json()), json::array({"bank.example"}));
}

// Without the early catalogue check, what the validation finds comes first;
// the changed catalogue is told only once the rest passes, with the Run
// value as the stored choice leaves it.
TEST_F(BetaSettingsTest, AChangedCatalogueIsToldAfterTheDomainCheck) {
  struct row {
    json domains;
    std::string firstTitle;
    bool catalogueText;
  };
  // Both refusals carry the same title, so the text tells them apart: the bad domain must hide the
  // catalogue message, and the good one must let it through.
  const row rows[] = {{json::array({"bad domain!"}), "Настройки", false},
                      {json::array({"good.example"}), "Настройки", true}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.domains.dump());
    storeCatalog(catalogOf("r1", {preset("Bank", {"all_except"}, {"bank.example"})}));
    writeSettingsJSON({{"theme", "light"},
                       {"routing_policy_layers_version", 1},
                       {"manual_exclude_traffic_domains", r.domains},
                       {"exclude_traffic_domains", r.domains}});
    // The file is compared byte for byte at the end, so even a rewrite with equal values in
    // another layout would fail.
    const std::string before = settingsBytes();
    withDialog([&](QDialog* d) {
      // The catalogue is replaced while the dialog is open: the dialog was built over r1, and the
      // save finds r2 in the store.
      storeCatalog(catalogOf("r2", {preset("Bank", {"all_except"}, {"bank2.example"})}));
      // Reading the boxes also empties the record, so the count after the save covers only what
      // the save itself raised.
      newBoxes();
      // The autostart box is ticked so that a refused save has something to leak: had it been
      // applied before the checks, the Run value would exist.
      click(checkBoxNamed(d, kAutoStartBox));
      pressSave(d);
      auto shown = newBoxes();
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0].title, r.firstTitle);
      EXPECT_EQ(shown[0].flags, 48u);
      EXPECT_EQ(shown[0].text == kCatalogueChangedText, r.catalogueText) << shown[0].text;
      EXPECT_FALSE(runValue()) << "the Run value follows the stored choice, off";
      EXPECT_TRUE(d->isVisible());
      // The refusal leaves the dialog open, so the step must cancel it, or openBetaSettings would
      // not return.
      click(buttonNamed(d, "Отмена"));
    });
    EXPECT_EQ(settingsBytes(), before);
  }
}

// The rules button checks the domain text before it opens an editor: the stored bad entry gives
// one message and the dialog stays. The title differs from the one used when a save refuses the
// same text.
TEST_F(BetaSettingsTest, TheRulesButtonRefusesABadDomainTextUnderItsTitle) {
  writeSettingsJSON({{"routing_policy_layers_version", 1},
                     {"manual_exclude_traffic_domains", json::array({"bad domain!"})},
                     {"exclude_traffic_domains", json::array({"bad domain!"})}});
  withDialog([this](QDialog* d) {
    newBoxes();
    click(buttonNamed(d, "Открыть редактор правил"));
    auto shown = newBoxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Домены");
    EXPECT_EQ(shown[0].flags, 48u);
    EXPECT_TRUE(d->isVisible());
    click(buttonNamed(d, "Отмена"));
  });
}

// A stored program list the normaliser refuses survives a save in either
// dialog, and the user is told when the dialog opens.
TEST_F(BetaSettingsTest, UncheckableStoredProgramsAreKeptInBothDialogs) {
  // One absolute path and one relative path, which is the entry the message must name. Both still
  // count in the total of 2.
  const json apps = json::array({"C:\\Tools\\good.exe", "Tools\\relative.exe"});
  // Both entry points take the client state, so one body serves the two dialogs, and the trace
  // names the one that failed.
  const std::pair<const char*, std::function<void(clientUI&)>> dialogs[] = {
      {"beta", openBetaSettings}, {"classic", openClassicSettings}};
  for (const auto& [name, open] : dialogs) {
    SCOPED_TRACE(name);
    writeSettingsJSON({{"routing_policy_layers_version", 1},
                       {"manual_exclude_traffic_applications", apps},
                       {"exclude_traffic_applications", apps}});
    newBoxes();
    driver_->onNextDialog([this](QDialog* d) {
      ASSERT_TRUE(waitForLabel(d, "Итого доменов: 0 · приложений: 2"));
      // Told once the first layout's refresh ran, which the totals may precede.
      std::vector<winsim::MessageBoxRecord> shown;
      ASSERT_TRUE(QTest::qWaitFor(
          [&] {
            // Each poll empties the record, so its boxes are appended to the list; a box read in
            // one round would be lost to the next.
            for (auto& b : newBoxes()) shown.push_back(b);
            return !shown.empty();
          },
          30000));
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0].title, "Маршрутизация");
      EXPECT_EQ(shown[0].flags, 48u);
      // The message shows the path with its backslash doubled: the four in this literal stand for
      // two in the text.
      EXPECT_NE(shown[0].text.find("Tools\\\\relative.exe"), std::string::npos) << shown[0].text;
      saveExpectingClose(d);
    });
    open(*ui_);
    // The manual list and the effective one must both come back whole and in the same order, not
    // cut down to the valid path.
    EXPECT_EQ(storedSettingsJSON().value("manual_exclude_traffic_applications", json()), apps);
    EXPECT_EQ(storedSettingsJSON().value("exclude_traffic_applications", json()), apps);
  }
}

}  // namespace
}  // namespace tessaline::testing
