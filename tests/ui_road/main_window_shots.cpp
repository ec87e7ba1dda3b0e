// The classic main window in its main states, for the screenshot run.
#include <QComboBox>
#include <QLabel>
#include <QObject>
#include <QSignalBlocker>
#include <QWidget>

#include "controls_fixture.h"
#include "tests/uitest/uitest.h"
#include "vpn/client/cmd/tessaline/gui/gui_windows.h"
#include "vpn/client/cmd/tessaline/ui/monitoring_windows.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"

namespace tessaline::uitest {
namespace {

// Keeps the state of a shot's window for as long as the window lives.
class stateOfShot : public QObject {
 public:
  explicit stateOfShot(QObject* window) : QObject(window) {}
  // The body runs before the members are destroyed, so the images are released while the client
  // state still exists.
  ~stateOfShot() override {
    if (ui) disposeImages(*ui);
  }
  std::unique_ptr<clientUI> ui = std::make_unique<clientUI>();
};

// Fills the state by hand as a finished sign-in would leave it, without a service or a probe. The
// labels stand in the order of the servers, and the automatic choice goes in front, so combo entry
// n + 1 is servers[n].
void signedInWithServers(clientUI& ui) {
  ui.accountResponse.Name = "demo";
  ui.accountResponse.Tariff = "Базовый";
  ui.accountResponse.SubscriptionExpiresAt = "2099-01-31T00:00:00Z";
  ui.servers = {serverWith("Рига", true, true, false), serverWith("Франкфурт", true, true, true),
                serverWith("Осло", false, true, false)};
  ui.servers[0].Location = "Латвия";
  ui.servers[0].AmneziaWGEndpoint = "203.0.113.10:51820";
  ui.serverLabels = {"Рига (18 мс)", "Франкфурт (31 мс)", "Осло — недоступен"};
  ui.reachable = 2;
  // Adding the first item to an empty combo box changes its current index. The signals stay
  // blocked until this function returns, and the selection is evaluated once by hand at the end,
  // when the list is complete.
  const QSignalBlocker quiet(ui.serverCombo);
  ui.serverCombo->addItem(qtText("Автоматически — лучший доступный"));
  for (const auto& l : ui.serverLabels) ui.serverCombo->addItem(qtText(l));
  ui.serverCombo->setCurrentIndex(0);
  ui.subscriptionLabel->setText(qtText("Тариф: Базовый · осталось 30 дней · до 31.01.2099"));
  ui.authCard->hide();
  ui.connectionCard->show();
  onSelectionChanged(ui);
}

std::unique_ptr<QWidget> mainWindowShot(const shot& s) {
  auto holder = std::make_unique<stateOfShot>(nullptr);
  clientUI& ui = *holder->ui;
  if (base::Error err = createWindow(ui)) return nullptr;
  // Ownership turns round here. Until now the holder kept the state, so a failed createWindow
  // freed it on return; from the next line on the state is a child of the window and is deleted
  // with it.
  std::unique_ptr<QWidget> window(ui.mw.data());
  holder.release()->setParent(window.get());
  ui.providerIPValue->setText(qtText("192.168.1.2"));
  if (s.state == "signed-out") {
    setStatus(ui, "VPN выключен", "Войдите в аккаунт, чтобы получить доступные серверы.",
              mutedTextColor);
  } else {
    signedInWithServers(ui);
  }
  if (s.state == "ready") {
    setStatus(ui, "Готово к подключению",
              "Выберите сервер и протокол, затем нажмите «Подключиться».", accentColor);
  } else if (s.state == "connecting") {
    // Entry 1 is Рига, servers[0], because entry 0 is the automatic choice.
    ui.serverCombo->setCurrentIndex(1);
    ui.connectionCancel = newStopSignal();
    ui.busy = true;
    setStatus(ui, "Подключение",
              "Рига · AmneziaWG 2.0. Запускаю защищённый VPN-компонент; Windows может запросить "
              "разрешение UAC.",
              accentColor);
  } else if (s.state == "connected") {
    ui.serverCombo->setCurrentIndex(1);
    ui.active = std::make_shared<tunnel>();
    ui.externalIPValue->setText(qtText(serverPublicAddress(ui.servers[0])));
    updateConnectedServerLabels(ui, "Рига");
    // 754 seconds are 12 minutes and 34 seconds, shown as 00:12:34. The byte counts below come out
    // as 12.4 and 1.8 МБ.
    ui.durationValue->setText(qtText(formatConnectionDuration(std::chrono::seconds(754))));
    ui.downloadValue->setText(qtText("↓ " + formatBytes(13002342)));
    ui.uploadValue->setText(qtText("↑ " + formatBytes(1884211)));
    setStatus(ui, "VPN защищает соединение", "Активный протокол: AmneziaWG 2.0", successColor);
  } else if (s.state == "failed") {
    ui.serverCombo->setCurrentIndex(1);
    setVPNError(ui, "Подключение не удалось",
                "Рига · AmneziaWG 2.0: handshake с сервером не подтверждён за 90 с");
  }
  // The branches above set busy, active and connectionCancel directly, so the widgets are brought
  // in line with them once, after the last change.
  updateControls(ui);
  return window;
}

TESSALINE_SCREENSHOT(main_window, mainWindowShot, "signed-out", "ready", "connecting", "connected",
                     "failed");

}  // namespace
}  // namespace tessaline::uitest
