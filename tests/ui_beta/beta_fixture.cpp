/*
 * Gives the beta tests a main window built from stored settings, made-up signed-in data, finders
 * for its widgets and the metrics of a paint device that records drawing. openWindow loads the
 * settings, applies the palette and builds the window into ui_, so a test writes its settings file
 * first. signedInWithServers and the widget finders need that open window. TearDown closes it
 * before the base class takes its own world down.
 */
#include "tests/ui_beta/beta_fixture.h"

#include <QSignalBlocker>
#include <QTest>
#include <QWidget>

#include "platform/win/winreg.h"
#include "tests/support/files.h"
#include "vpn/client/cmd/tessaline/common/server_config.h"
#include "vpn/client/cmd/tessaline/gui/gui_windows.h"
#include "vpn/client/cmd/tessaline/settings/settings.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"
#include "vpn/client/cmd/tessaline/ui/widget_style_windows.h"

namespace tessaline::testing {

void BetaWorldTest::TearDown() {
  closeWindow();
  SettingsWorldTest::TearDown();
}

// The palette is applied before any widget is built, so the window starts in the stored theme. A
// failed ASSERT leaves only this function; the calling test runs on.
void BetaWorldTest::openWindow(const std::string& platform) {
  clientUI& ui = *ui_;
  ui.settings = loadClientSettings();
  applyThemePalette(ui.settings.Theme);
  base::Error err = createWindowForPlatform(ui, platform);
  ASSERT_FALSE(err) << err.message();
  ui.mw->show();
  setStatus(ui, "VPN выключен", "Войдите в аккаунт, чтобы получить доступные серверы.",
            mutedTextColor);
  updateControls(ui);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(ui.mw));
}

void BetaWorldTest::closeWindow() {
  if (!ui_ || !ui_->mw) return;
  disposeImages(*ui_);
  delete ui_->mw.data();
}

void BetaWorldTest::signedInWithServers() {
  clientUI& ui = *ui_;
  ui.accountResponse.Name = "demo";
  serverConfig riga;
  riga.Name = "Рига";
  ui.servers = {riga};
  // Adding the first item to an empty combo box changes its current index; the blocker keeps that
  // from reaching the window's handlers as a user's choice.
  const QSignalBlocker quiet(ui.serverCombo);
  ui.serverCombo->addItem(qtText("Автоматически — лучший доступный"));
  ui.serverCombo->addItem(qtText("Рига (18 мс)"));
  ui.authCard->hide();
  ui.connectionCard->show();
  updateControls(ui);
}

std::vector<betaNavItem*> BetaWorldTest::navItems() const {
  // The items carry no meta-object of their own, so the toolkit's search by
  // type would take every widget for one.
  std::vector<betaNavItem*> items;
  for (QWidget* w : ui_->mw->findChildren<QWidget*>()) {
    if (auto* item = dynamic_cast<betaNavItem*>(w)) items.push_back(item);
  }
  return items;
}

betaNavItem* BetaWorldTest::navItem(const std::string& text) const {
  // The match is on the full text, with the leading glyph and the three spaces after it.
  for (betaNavItem* item : navItems()) {
    if (item->text() == text) return item;
  }
  ADD_FAILURE() << "no navigation item " << text;
  return nullptr;
}

QComboBox* BetaWorldTest::themeChooser() const {
  for (QComboBox* box : comboBoxes(ui_->mw)) {
    if (box != ui_->serverCombo && box != ui_->protocolCombo) return box;
  }
  ADD_FAILURE() << "no theme chooser";
  return nullptr;
}

std::string BetaWorldTest::settingsBytes() const {
  return readFile(appDir() / "settings.json");
}

void BetaWorldTest::windowsAppsDark(bool dark) {
  win::HKEY key = nullptr;
  ASSERT_EQ(
      win::RegCreateKeyExW(win::HKEY_CURRENT_USER,
                           u"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", 0,
                           nullptr, 0, win::KEY_SET_VALUE, nullptr, &key, nullptr),
      0);
  // The value says that apps are light, so it is the inverse of the argument: dark writes 0.
  win::DWORD light = dark ? 0 : 1;
  EXPECT_EQ(win::RegSetValueExW(key, u"AppsUseLightTheme", 0, win::REG_DWORD,
                                reinterpret_cast<const win::BYTE*>(&light), sizeof light),
            0);
  win::RegCloseKey(key);
}

supportTicketSummary ticket(const std::string& number, const std::string& status, int64_t unread) {
  supportTicketSummary t;
  // The ID is derived from the number, "17" giving "t17". Status stays "open" whatever the label
  // says, so a test that needs a resolved ticket sets it afterwards.
  t.ID = "t" + number;
  t.Number = number;
  t.Status = "open";
  t.StatusLabel = status;
  t.UnreadCount = unread;
  t.Unread = unread > 0;
  t.UpdatedAt = "2026-03-01T10:15:00Z";
  return t;
}

int paintRecorder::metric(PaintDeviceMetric m) const {
  switch (m) {
    case PdmWidth:
      return size_.width();
    case PdmHeight:
      return size_.height();
    case PdmWidthMM:
      // Pixels to millimetres at 96 dpi, 25.4 / 96 kept in integers: 168 pixels give 42672 / 960 =
      // 44.
      return size_.width() * 254 / 960;
    case PdmHeightMM:
      return size_.height() * 254 / 960;
    case PdmDpiX:
    case PdmDpiY:
    case PdmPhysicalDpiX:
    case PdmPhysicalDpiY:
      return 96;
    case PdmDepth:
      return 32;
    case PdmNumColors:
      return 1 << 24;
    case PdmDevicePixelRatio:
      return 1;
    case PdmDevicePixelRatioScaled:
      return static_cast<int>(devicePixelRatioFScale());
    default:
      return 0;
  }
}

}  // namespace tessaline::testing
