// The pictures of the settings dialogs for scripts/screenshots.sh: the
// settings dialog, the preset chooser and the rules editor over a stored
// selection and own rules, each taken as it shows while running modally.
#include <QDialog>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>

#include "tests/support/files.h"
#include "tests/ui_settings/settings_fixture.h"
#include "tests/uitest/uitest.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_entries_windows.h"
#include "vpn/client/cmd/tessaline/routing/routing_presets_cache.h"
#include "vpn/client/cmd/tessaline/settings/settings.h"

namespace tessaline::testing {
namespace {

using json = nlohmann::json;

void storeShotWorld() {
  (void)saveRoutingPresetCatalog(
      catalogOf("r1", {preset("Bank", {"all_except"}, {"bank.example"}),
                       preset("Work", {"only_selected"}, {"work.example"}),
                       preset("Both", {"only_selected", "all_except"}, {"both.example"})}));
  const json apps = json::array({"C:\\Program Files\\Browser\\browser.exe", "C:\\Games\\game.exe"});
  const json domains = json::array({"bank.example.ru", "gosuslugi.example"});
  json doc = {{"routing_preset_selections", json::array({std::string("all_except\x1f") + "Bank"})},
              {"routing_preset_selection_version", 2},
              {"routing_catalog_revision", "r1"},
              {"routing_policy_layers_version", 1},
              {"manual_exclude_traffic_applications", apps},
              {"exclude_traffic_applications", apps},
              {"manual_exclude_traffic_domains", domains},
              {"exclude_traffic_domains", domains}};
  auto path = settingsPath();
  if (path.ok()) writeFile(*path, doc.dump(2));
}

// Opens the settings dialog, walks to the dialog the state names and takes
// its picture; the picture is what the screenshot shows.
std::unique_ptr<QWidget> settingsShot(const uitest::shot& s) {
  storeShotWorld();
  clientUI ui;
  ui.settings = loadClientSettings();
  QPixmap picture;
  modalDriver driver;
  auto take = [&picture](QDialog* d) {
    picture = d->grab();
    click(buttonNamed(d, "Отмена"));
  };
  if (s.state == "settings") {
    driver.onNextDialog(take);
  } else {
    std::string button =
        s.state == "presets" ? "Выбрать пресеты этого режима (1)" : "Редактировать свои правила";
    driver.onNextDialog([button](QDialog* d) {
      click(buttonNamed(d, button));
      click(buttonNamed(d, "Отмена"));
    });
    driver.onNextDialog(take);
  }
  openSettings(ui);
  auto label = std::make_unique<QLabel>();
  label->setPixmap(picture);
  label->resize(picture.size());
  return label;
}

TESSALINE_SCREENSHOT(settings_dialogs, settingsShot, "settings", "presets", "rules");

}  // namespace
}  // namespace tessaline::testing
