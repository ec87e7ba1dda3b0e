// The pictures of the beta windows for scripts/screenshots.sh: the main
// window signed out and connected with tickets and unread messages, the
// settings dialog over a stored selection, each in both themes.
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QObject>
#include <QPixmap>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTest>

#include "tests/support/files.h"
#include "tests/ui_beta/beta_fixture.h"
#include "tests/uitest/uitest.h"
#include "vpn/client/cmd/tessaline/dialogs/beta_settings_windows.h"
#include "vpn/client/cmd/tessaline/gui/gui_windows.h"
#include "vpn/client/cmd/tessaline/routing/routing_presets_cache.h"
#include "vpn/client/cmd/tessaline/settings/settings.h"
#include "vpn/client/cmd/tessaline/ui/monitoring_windows.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"
#include "vpn/client/cmd/tessaline/ui/support_beta_list_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"
#include "vpn/client/cmd/tessaline/ui/widget_style_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_launch_windows.h"

namespace tessaline::testing {
namespace {

using json = nlohmann::json;

// Keeps the state of a shot's window for as long as the window lives.
class stateOfShot : public QObject {
 public:
  // As a child of the window, this object is deleted with it, so the client state the widgets
  // refer to outlives the function that built the shot.
  explicit stateOfShot(QObject* window) : QObject(window) {}
  ~stateOfShot() override {
    if (ui) disposeImages(*ui);
  }
  std::unique_ptr<clientUI> ui = std::make_unique<clientUI>();
};

// Fills the window with fixed values, so that the picture does not depend on a server, a tunnel or
// a clock. It needs a window that is already built.
void connectedWithTickets(clientUI& ui) {
  ui.accountResponse.Name = "demo";
  serverConfig riga;
  riga.Name = "Рига";
  riga.Location = "Латвия";
  ui.servers = {riga};
  {
    // The scope ends the blocking right after the selection, so neither the new items nor the
    // chosen index is handled as a user's choice, while later changes signal as usual.
    const QSignalBlocker quiet(ui.serverCombo);
    ui.serverCombo->addItem(qtText("Автоматически — лучший доступный"));
    ui.serverCombo->addItem(qtText("Рига (18 мс)"));
    ui.serverCombo->setCurrentIndex(1);
  }
  ui.subscriptionLabel->setText(qtText("Тариф: Базовый · осталось 30 дней · до 31.01.2099"));
  ui.authCard->hide();
  ui.connectionCard->show();
  // A default tunnel object marks the client as connected; no connection is started for it.
  ui.active = std::make_shared<tunnel>();
  ui.externalIPValue->setText(qtText("203.0.113.10"));
  updateConnectedServerLabels(ui, "Рига");
  // 754 seconds are 12 minutes and 34 seconds.
  ui.durationValue->setText(qtText(formatConnectionDuration(std::chrono::seconds(754))));
  ui.downloadValue->setText(qtText("↓ " + formatBytes(13002342)));
  ui.uploadValue->setText(qtText("↑ " + formatBytes(1884211)));
  // Matches the unread messages of the ticket below; the sidebar badge shows 12 as "9+".
  ui.supportUnread = 12;
  refreshBetaSupportTickets(ui,
                            {ticket("1042", "Ожидает ответа", 12), ticket("1017", "В работе", 0)});
  setStatus(ui, "VPN защищает соединение", "Активный протокол: AmneziaWG 2.0", successColor);
}

std::unique_ptr<QWidget> betaWindowShot(const uitest::shot& s) {
  // Without a parent at first: if the window cannot be built, the holder frees the state on the
  // early return.
  auto holder = std::make_unique<stateOfShot>(nullptr);
  clientUI& ui = *holder->ui;
  ui.settings.Theme = s.dark ? "dark" : "light";
  if (base::Error err = createWindowForPlatform(ui, "windows-beta")) return nullptr;
  std::unique_ptr<QWidget> window(ui.mw.data());
  // Ownership passes from the holder to the window. The state object itself does not move, so the
  // reference above stays valid.
  holder.release()->setParent(window.get());
  ui.providerIPValue->setText(qtText("192.168.1.2"));
  if (s.state == "signed-out") {
    setStatus(ui, "VPN выключен", "Войдите в аккаунт, чтобы получить доступные серверы.",
              mutedTextColor);
    refreshBetaSupportTickets(ui, {});
  } else {
    connectedWithTickets(ui);
  }
  // Runs last, because the controls are set from the state filled in above.
  updateControls(ui);
  return window;
}

TESSALINE_SCREENSHOT(beta_window, betaWindowShot, "signed-out", "connected");

// The dialog is modal, so its picture is taken from inside a driver step and returned on a label.
// The catalogue and the settings go to disk first, since the client state is loaded from there.
std::unique_ptr<QWidget> betaSettingsShot(const uitest::shot& s) {
  (void)saveRoutingPresetCatalog(
      catalogOf("r1", {preset("Bank", {"all_except"}, {"bank.example"}),
                       preset("Work", {"only_selected"}, {"work.example"}),
                       preset("Both", {"only_selected", "all_except"}, {"both.example"})}));
  const json apps = json::array({"C:\\Program Files\\Browser\\browser.exe"});
  const json domains = json::array({"bank.example.ru", "gosuslugi.example"});
  // The separator and the preset name are joined from two strings, because "\x1fBank" in one
  // literal would take "Ba" into the hex escape. The expected total of 3 domains is the two manual
  // ones and the one from Bank.
  json doc = {{"theme", s.dark ? "dark" : "light"},
              {"routing_preset_selections", json::array({std::string("all_except\x1f") + "Bank"})},
              {"routing_preset_selection_version", 2},
              {"routing_catalog_revision", "r1"},
              {"routing_policy_layers_version", 1},
              {"manual_exclude_traffic_applications", apps},
              {"exclude_traffic_applications", apps},
              {"manual_exclude_traffic_domains", domains},
              {"exclude_traffic_domains", domains}};
  auto path = settingsPath();
  if (path.ok()) writeFile(*path, doc.dump(2));
  clientUI ui;
  ui.settings = loadClientSettings();
  QPixmap picture;
  modalDriver driver;
  driver.onNextDialog([&picture](QDialog* d) {
    // Taken once the first layout's refresh has filled the totals and the
    // layout has made room for the captions it changed.
    (void)QTest::qWaitFor(
        [d] {
          // Both conditions must hold: the totals have arrived, and no visible button is narrower
          // than its caption needs. On a timeout the picture is taken as it stands.
          if (!labelShowing(d, "Итого доменов: 3 · приложений: 1")) return false;
          for (auto* b : d->findChildren<QPushButton*>()) {
            if (b->isVisible() && b->width() < b->sizeHint().width()) return false;
          }
          return true;
        },
        30000);
    // Grabbed before the cancel, while the dialog still exists; the pixmap belongs to the outer
    // function and outlives it.
    picture = d->grab();
    click(buttonNamed(d, "Отмена"));
  });
  openBetaSettings(ui);
  auto label = std::make_unique<QLabel>();
  label->setPixmap(picture);
  // No layout will size this label, so it takes the size of the picture.
  label->resize(picture.size());
  return label;
}

TESSALINE_SCREENSHOT(beta_settings, betaSettingsShot, "settings");

}  // namespace
}  // namespace tessaline::testing
