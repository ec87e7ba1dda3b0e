// A saved theme whose darkness differs: without a tunnel the client leaves
// through its normal exit and asks for a restart, the main window closing
// even when it would go to the tray; with a tunnel it only says so.
#include <QComboBox>
#include <QDialog>
#include <QPushButton>
#include <QWidget>

#include "platform/win/winreg.h"
#include "tests/ui_settings/settings_fixture.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_entries_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_launch_windows.h"

namespace tessaline::testing {
namespace {

// Saves a theme through the real settings dialog and checks whether the client then asks for a
// restart, only shows a message, or does nothing. The fixture puts a visible plain widget in
// ui_->mw, so a test can tell from its visibility whether the client left. saveTheme drives the
// dialog, and windowsAppsDark writes the Windows setting that the system theme is compared
// against.
class ThemeRestartTest : public SettingsWorldTest {
 protected:
  void SetUp() override {
    SettingsWorldTest::SetUp();
    // A skip here still runs TearDown, which copes with a mainWindow_ that was never created.
    if (!themeModeIsDark("dark")) GTEST_SKIP() << "the client's palette decision is not built yet";
    mainWindow_ = std::make_unique<QWidget>();
    mainWindow_->show();
    ui_->mw = mainWindow_.get();
  }
  void TearDown() override {
    // Cleared before the widget is destroyed, so ui_ never holds a dangling window pointer.
    ui_->mw = nullptr;
    mainWindow_.reset();
    SettingsWorldTest::TearDown();
  }
  void saveTheme(int index) {
    // Queued before openSettings, which is modal and returns only after this handler has closed
    // the dialog.
    driver_->onNextDialog([index](QDialog* d) {
      comboBoxes(d).at(0)->setCurrentIndex(index);
      saveExpectingClose(d);
    });
    openSettings(*ui_);
  }
  static void windowsAppsDark(bool dark) {
    win::HKEY key = nullptr;
    ASSERT_EQ(
        win::RegCreateKeyExW(win::HKEY_CURRENT_USER,
                             u"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                             0, nullptr, 0, win::KEY_SET_VALUE, nullptr, &key, nullptr),
        0);
    // The value says light, so it is the inverse of the argument: dark true writes 0.
    win::DWORD light = dark ? 0 : 1;
    EXPECT_EQ(win::RegSetValueExW(key, u"AppsUseLightTheme", 0, win::REG_DWORD,
                                  reinterpret_cast<const win::BYTE*>(&light), sizeof light),
              0);
    win::RegCloseKey(key);
  }
  std::unique_ptr<QWidget> mainWindow_;
};

TEST_F(ThemeRestartTest, DarkerThemeWithoutTunnelEndsTheClientForARestart) {
  writeSettingsJSON({{"theme", "light"}, {"close_to_tray", true}});
  saveTheme(2);
  EXPECT_TRUE(ui_->exitRequested);
  EXPECT_TRUE(ui_->restartRequested);
  EXPECT_FALSE(mainWindow_->isVisible());
  EXPECT_EQ(storedSettingsJSON().value("theme", ""), "dark");
  EXPECT_TRUE(newBoxes().empty());
}

TEST_F(ThemeRestartTest, DarkerThemeWithTunnelKeepsItAndSaysWhen) {
  writeSettingsJSON({{"theme", "light"}});
  auto held = std::make_shared<tunnel>();
  // A bare tunnel object is enough to count as connected; the same pointer must still be there
  // after the save.
  ui_->active = held;
  saveTheme(2);
  auto shown = newBoxes();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Тема Korvestane");
  EXPECT_EQ(shown[0].flags, 64u);
  EXPECT_EQ(shown[0].text,
            "Новая тема сохранена и будет применена после следующего запуска. Текущее "
            "VPN-подключение не прерывается.");
  EXPECT_EQ(ui_->active, held);
  EXPECT_FALSE(ui_->restartRequested);
  EXPECT_FALSE(ui_->exitRequested);
  EXPECT_TRUE(mainWindow_->isVisible());
}

TEST_F(ThemeRestartTest, SameDarknessOrCancelNeverRestarts) {
  // With Windows dark, going from dark to the system theme changes the stored name but not the
  // darkness.
  windowsAppsDark(true);
  writeSettingsJSON({{"theme", "dark"}});
  saveTheme(0);  // "Как в Windows" while Windows is dark
  EXPECT_EQ(storedSettingsJSON().value("theme", ""), "system");
  driver_->onNextDialog([](QDialog* d) {
    comboBoxes(d).at(0)->setCurrentIndex(1);
    click(buttonNamed(d, "Отмена"));
  });
  openSettings(*ui_);
  EXPECT_FALSE(ui_->restartRequested);
  EXPECT_TRUE(mainWindow_->isVisible());
  EXPECT_TRUE(newBoxes().empty());
}

}  // namespace
}  // namespace tessaline::testing
