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

#include "process_dir.h"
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

// Builds, drives and reads the window; the test owns the host it runs on.
class windowDriver {
 protected:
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
    base::Error err = createWindowForPlatform(ui, platform_);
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

  // Typed key by key, as a person types: any letter, Cyrillic included.
  void typeInto(QLineEdit* edit, const std::string& text) {
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Backspace);
    for (QChar c : QString::fromStdString(text)) {
      QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
  }
  void click(QWidget* w) { QTest::mouseClick(w, Qt::LeftButton); }
  // A check box is clicked on its box, at its left.
  void tick(QCheckBox* box) {
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
  }
  // Types the login and presses the sign-in button.
  void signInAs(const std::string& name, const std::string& password) {
    typeInto(ui_->nameEdit, name);
    typeInto(ui_->passEdit, password);
    click(ui_->loginBtn);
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
  // The title once the window is idle again (not busy), for a flow that
  // passes through several.
  std::string titleWhenIdle(int limitMs = 60000) {
    waitUntil([&] { return !ui_->busy; }, limitMs);
    return shown(ui_->statusTitle);
  }

  std::unique_ptr<clientUI> ui_;
  // The update platform whose main window is built, whatever the build's
  // channel: "windows-beta" for the beta window.
  std::string platform_ = "windows";
};

class windowFixture : public ::testing::Test, protected windowDriver {
 protected:
  void SetUp() override {
    home_ = processDir() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    removeTestFolder(home_);
    fs::create_directories(appData());
    ::setenv("APPDATA", (home_ / "AppData" / "Roaming").c_str(), 1);
  }
  void TearDown() override {
    closeWindow();
    removeTestFolder(home_);
  }

  fs::path appData() const { return home_ / "AppData/Roaming/Tessaline"; }
  void writeSettings(const std::string& json) {
    std::ofstream(appData() / "settings.json") << json;
  }

  fs::path home_;
};

}  // namespace tessaline::uitest
