// The classic main window as a person meets it: built from the local state
// the way the client's run builds it, shown offscreen, driven by clicks and
// typing, read by what its labels show.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include "vpn/client/cmd/tessaline/account/protected_files.h"
#include "vpn/client/cmd/tessaline/account/service_endpoint.h"
#include "vpn/client/cmd/tessaline/gui/classic_window_windows.h"
#include "vpn/client/cmd/tessaline/gui/gui_windows.h"
#include "vpn/client/cmd/tessaline/settings/settings.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"
#include "vpn/client/cmd/tessaline/ui/monitoring_windows.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"
#include "vpn/client/cmd/tessaline/ui/ui_sync_windows.h"
#include "vpn/client/cmd/tessaline/ui/upkeep_windows.h"

namespace tessaline::uitest {

namespace fs = std::filesystem;

inline std::string shown(const QLabel* l) {
  return l ? l->text().toStdString() : std::string("<none>");
}

class windowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() /
            ("ui-road-window-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(appData());
    ::setenv("APPDATA", (home_ / "AppData" / "Roaming").c_str(), 1);
  }
  void TearDown() override {
    closeWindow();
    fs::remove_all(home_);
  }

  fs::path appData() const { return home_ / "AppData/Roaming/Tessaline"; }
  void writeSettings(const std::string& json) {
    std::ofstream(appData() / "settings.json") << json;
  }

  // The state and window of a fresh start, shown as the run shows them.
  void openWindow() {
    ui_ = std::make_unique<clientUI>();
    clientUI& ui = *ui_;
    loadedLogin remembered = loadRememberedLogin();
    ui.remembered = {accountServiceEndpoint(), remembered.login.Name, remembered.login.Password};
    ui.hasRemembered = remembered.found;
    ui.settings = loadClientSettings();
    applyThemePalette(ui.settings.Theme);
    uiLoopStarted();
    base::Error err = createWindow(ui);
    ASSERT_FALSE(err) << err.message();
    ui.mw->show();
    setStatus(ui, "VPN выключен", "Войдите в аккаунт, чтобы получить доступные серверы.",
              mutedTextColor);
    updateControls(ui);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(ui.mw));
  }
  void closeWindow() {
    if (!ui_) return;
    stopMonitoring(*ui_);
    stopAutoRefresh(*ui_);
    uiLoopEnded();
    QCoreApplication::processEvents();
    disposeImages(*ui_);
    delete ui_->mw.data();
    ui_.reset();
  }

  void typeInto(QLineEdit* edit, const std::string& text) {
    edit->clear();
    QTest::keyClicks(edit, QString::fromStdString(text));
  }
  void click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton); }
  // A check box is clicked on its box, at its left.
  void tick(QCheckBox* box) {
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
  }
  // The window as it looks now, into $TESSALINE_SCREENSHOT_DIR when set.
  void screenshot(const std::string& name) {
    const char* dir = std::getenv("TESSALINE_SCREENSHOT_DIR");
    if (!dir || !*dir || !ui_ || !ui_->mw) return;
    fs::create_directories(dir);
    ui_->mw->grab().save(QString::fromStdString((fs::path(dir) / (name + ".png")).string()));
  }
  template <class P>
  bool waitUntil(P pred, int limitMs = 60000) {
    return QTest::qWaitFor(pred, limitMs);
  }
  bool waitForTitle(const std::string& title, int limitMs = 60000) {
    return waitUntil([&] { return shown(ui_->statusTitle) == title; }, limitMs);
  }

  fs::path home_;
  std::unique_ptr<clientUI> ui_;
};

}  // namespace tessaline::uitest
