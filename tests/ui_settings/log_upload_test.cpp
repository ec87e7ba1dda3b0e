// "Отправить журнал" of the settings dialog: without account data nothing
// is logged or sent and the user is told to sign in first.
#include <QDialog>
#include <QPushButton>

#include "tests/support/files.h"
#include "tests/ui_settings/settings_fixture.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_entries_windows.h"

namespace tessaline::testing {
namespace {

class LogUploadTest : public SettingsWorldTest {};

TEST_F(LogUploadTest, SignedOutAsksToSignInAndSendsNothing) {
  driver_->onNextDialog([this](QDialog* settings) {
    click(buttonNamed(settings, "Отправить журнал"));
    auto shown = newBoxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Диагностика");
    EXPECT_EQ(shown[0].flags, 48u);
    EXPECT_EQ(shown[0].text,
              "Сначала войдите в аккаунт: данные аккаунта недоступны — обновите список серверов "
              "или войдите заново");
    EXPECT_TRUE(buttonNamed(settings, "Отправить журнал")->isEnabled());
    click(buttonNamed(settings, "Отмена"));
  });
  openSettings(*ui_);
  EXPECT_EQ(readFile(appDir() / "diagnostic.log").find("diagnostic snapshot"), std::string::npos);
}

}  // namespace
}  // namespace tessaline::testing
