// The classic main window at start: what a person sees before signing in,
// the remembered login, the protocol the settings ask for, and the account
// action before sign-in.
#include <QFontMetrics>

#include "tests/uitest/uitest.h"
#include "window_fixture.h"

namespace tessaline::uitest {
namespace {

// Opens the real main window offscreen and checks what it shows before anyone signs in, from a
// fresh host to a remembered login, both themes and the protocol taken from the settings. The
// fixture gives each test its own empty home folder and points APPDATA into it. openWindow loads
// login and settings once, so a test writes its files there first. Tests that go through several
// settings close the window and open it anew on each pass. Input goes through simulated clicks and
// keys, so the window's own handlers run.
class Window : public windowFixture {};

TEST_F(Window, AFreshHostShowsTheSignInCard) {
  openWindow();
  clientUI& ui = *ui_;
  EXPECT_EQ(ui.mw->windowTitle().toStdString(), "Korvestane VPN");
  EXPECT_EQ(ui.mw->minimumSize(), QSize(760, 760));
  EXPECT_EQ(ui.mw->size(), QSize(820, 850));
  EXPECT_EQ(shown(ui.statusTitle), "VPN выключен");
  EXPECT_EQ(shown(ui.statusDetail), "Войдите в аккаунт, чтобы получить доступные серверы.");
  EXPECT_TRUE(ui.authCard->isVisible());
  EXPECT_FALSE(ui.connectionCard->isVisible());
  EXPECT_FALSE(ui.updateCard->isVisible());
  for (QLabel* l : {ui.externalIPValue, ui.providerIPValue, ui.serverValue, ui.locationValue})
    EXPECT_EQ(shown(l), "—");
  EXPECT_EQ(shown(ui.durationValue), "00:00:00");
  EXPECT_EQ(shown(ui.downloadValue), "↓ 0 Б");
  EXPECT_EQ(shown(ui.uploadValue), "↑ 0 Б");
  EXPECT_EQ(shown(ui.protectionValue), "Полный · Kill Switch");
  EXPECT_EQ(ui.serverCombo->count(), 0);
  EXPECT_EQ(ui.protocolCombo->currentText().toStdString(), "Автоматически (рекомендуется)");
  EXPECT_TRUE(ui.nameEdit->text().isEmpty());
  EXPECT_EQ(ui.nameEdit->placeholderText().toStdString(), "Имя пользователя");
  EXPECT_EQ(ui.passEdit->echoMode(), QLineEdit::Password);
  EXPECT_FALSE(ui.rememberCheck->isChecked());
  EXPECT_TRUE(ui.loginBtn->isEnabled());
  // Qt turns autoDefault on by itself for buttons inside a QDialog, where Enter could then press
  // the button without a click.
  EXPECT_FALSE(ui.loginBtn->autoDefault());
  screenshot("main-signed-out");
  // Every label shows its whole text.
  for (QLabel* l : ui.mw->findChildren<QLabel*>()) {
    // Hidden labels may not have been laid out yet, and a wrapped label spreads its text over
    // several lines, so comparing one line's advance with the width means something only for
    // visible, unwrapped text.
    if (!l->isVisible() || l->wordWrap() || l->text().isEmpty()) continue;
    EXPECT_LE(QFontMetrics(l->font()).horizontalAdvance(l->text()), l->width())
        << l->text().toStdString();
  }
}

TEST_F(Window, ARememberedLoginFillsTheCardAndUncheckingForgetsIt) {
  // Saved before openWindow, under the same endpoint that openWindow puts into the remembered
  // state; the Cyrillic password with a space must come back unchanged.
  ASSERT_FALSE(saveRememberedLogin(accountServiceEndpoint(), "demo", "пароль 1"));
  openWindow();
  clientUI& ui = *ui_;
  EXPECT_EQ(ui.nameEdit->text().toStdString(), "demo");
  EXPECT_EQ(ui.passEdit->text().toStdString(), "пароль 1");
  EXPECT_TRUE(ui.rememberCheck->isChecked());
  tick(ui.rememberCheck);
  EXPECT_FALSE(ui.rememberCheck->isChecked());
  EXPECT_FALSE(fs::exists(appData() / "credentials.dat"));
  // Ticking the box again does not bring the file back: the tick alone writes no login.
  tick(ui.rememberCheck);
  EXPECT_TRUE(ui.rememberCheck->isChecked());
  EXPECT_FALSE(fs::exists(appData() / "credentials.dat"));
}

TEST_F(Window, TheEmptyRememberBoxShowsOnTheCardInBothThemes) {
  for (const char* theme : {"light", "dark"}) {
    SCOPED_TRACE(theme);
    // The raw literal ends just after the value's opening quote and the last literal closes it, so
    // "dark" gives {"theme": "dark"}.
    writeSettings(std::string(R"({"theme": ")") + theme + "\"}");
    openWindow();
    ASSERT_FALSE(ui_->rememberCheck->isChecked());
    EXPECT_GE(checkBoxSquareContrast(ui_->rememberCheck, toQColor(surfaceColor)), 150)
        << "the empty box must be seen on the card";
    // openWindow replaces ui_ outright, so the old window has to be stopped and deleted here
    // before the next pass.
    closeWindow();
  }
  // The palette belongs to the process, not to the window, and the dark pass ran last; without
  // this line dark colours would outlive the test.
  applyThemePalette("light");
}

TEST_F(Window, TheSignInFieldsShowTheirFrameOnTheCardAndTheAccentRingWithFocus) {
  // Read once, from the palette in force before either theme is applied: the ring in both themes
  // is held to this one hue, within 6 degrees.
  const int accentHue = toQColor(accentColor).hslHue();
  for (const char* theme : {"light", "dark"}) {
    writeSettings(std::string(R"({"theme": ")") + theme + "\"}");
    openWindow();
    // Read after openWindow, which applies the theme; earlier it would still be the previous
    // palette's colour.
    const QColor card = toQColor(surfaceColor);
    QLineEdit* fields[] = {ui_->nameEdit, ui_->passEdit};
    for (QLineEdit* field : fields) {
      SCOPED_TRACE(std::string(theme) + " " + field->placeholderText().toStdString());
      // The other field holds the focus, so this one shows its plain frame.
      click(field == ui_->nameEdit ? ui_->passEdit : ui_->nameEdit);
      ASSERT_FALSE(field->hasFocus());
      EXPECT_GE(entryFrameOf(field, card).contrast, 150) << "the frame must be seen on the card";
      click(field);
      ASSERT_TRUE(field->hasFocus());
      entryFrame ring = entryFrameOf(field, card);
      EXPECT_GE(ring.contrast, 150) << "the focus ring must be seen on the card";
      EXPECT_NEAR(ring.color.hslHue(), accentHue, 6) << "the focus ring is the accent's";
    }
    closeWindow();
  }
  applyThemePalette("light");
}

TEST_F(Window, TheSignInFieldsMenusReadInRussian) {
  openWindow();
  const std::vector<std::string> russian = {"Отменить", "Повторить", "Вырезать",    "Копировать",
                                            "Вставить", "Удалить",   "Выделить все"};
  for (QLineEdit* field : {ui_->nameEdit, ui_->passEdit}) {
    SCOPED_TRACE(field->placeholderText().toStdString());
    typeInto(field, "demo");
    // Whole vectors are compared, so an extra entry, a missing one or a changed order fails, for
    // the password field as well as the name field.
    EXPECT_EQ(contextMenuTexts(field), russian);
  }
}

// The mode is matched after trimming and without regard to case (" AWG " selects AmneziaWG 2.0),
// prefer_reality alone selects Reality, and an unknown mode such as "quic" falls back to the
// automatic entry.
TEST_F(Window, TheProtocolListFollowsTheSettings) {
  struct {
    const char* settings;
    const char* shownProtocol;
  } rows[] = {
      {R"({"protocol_mode": "hy2"})", "Hysteria2"},
      {R"({"prefer_reality": true})", "VLESS + Reality Direct-TUN"},
      {R"({"protocol_mode": " AWG "})", "AmneziaWG 2.0"},
      {R"({"protocol_mode": "quic"})", "Автоматически (рекомендуется)"},
  };
  for (const auto& r : rows) {
    writeSettings(r.settings);
    openWindow();
    EXPECT_EQ(ui_->protocolCombo->currentText().toStdString(), r.shownProtocol) << r.settings;
    closeWindow();
  }
}

TEST_F(Window, TheAccountActionBeforeSignInSaysSo) {
  openWindow();
  clearBoxes();
  // The answer is set before the action runs, since openAccountPage raises its box during the call
  // and no person is there to press OK.
  presetBox("Аккаунт", win::IDOK);
  openAccountPage(*ui_);
  auto shownBoxes = boxes();
  // Fatal on purpose: the checks below index the first box.
  ASSERT_EQ(shownBoxes.size(), 1u);
  EXPECT_EQ(shownBoxes[0].title, "Аккаунт");
  EXPECT_EQ(shownBoxes[0].text, "Сначала войдите в аккаунт.");
  EXPECT_EQ(shownBoxes[0].flags, 64u);
}

}  // namespace
}  // namespace tessaline::uitest
