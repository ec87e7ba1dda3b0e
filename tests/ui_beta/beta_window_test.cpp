// The beta main window as a person meets it: what shows at start, which
// window the channel builds, the sidebar's items and badge, the ticket list
// and the theme chosen in the sidebar.
#include <QCheckBox>
#include <QDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QTest>

#include "tests/ui_beta/beta_fixture.h"
#include "tests/uitest/uitest.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_entries_windows.h"
#include "vpn/client/cmd/tessaline/gui/beta_ui_windows.h"
#include "vpn/client/cmd/tessaline/gui/gui_windows.h"
#include "vpn/client/cmd/tessaline/support/support_labels.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"
#include "vpn/client/cmd/tessaline/ui/support_beta_list_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"
#include "vpn/client/cmd/tessaline/update/update_version.h"

namespace tessaline::testing {
namespace {

std::string shown(const QLabel* l) {
  return l ? l->text().toStdString() : std::string("<none>");
}

class BetaWindowTest : public BetaWorldTest {};

TEST_F(BetaWindowTest, AFreshStartShowsTheSidebarAndTheSignInCard) {
  openWindow();
  clientUI& ui = *ui_;
  EXPECT_EQ(ui.mw->windowTitle().toStdString(), "Korvestane VPN Beta");
  EXPECT_EQ(ui.mw->size(), QSize(1120, 760));
  // The request is below the minimum in both directions, so the size must stop at 980 by 680.
  ui.mw->resize(600, 400);
  EXPECT_EQ(ui.mw->size(), QSize(980, 680)) << "the window cannot be made smaller";
  std::vector<std::string> names;
  for (betaNavItem* item : navItems()) {
    // The accessible name is compared in full and in order, so renaming, adding or moving an item
    // fails here.
    names.push_back(item->accessibleName().toStdString());
    EXPECT_EQ(item->height(), 38) << item->text();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"◉   Подключение", "◎   Серверы", "↗   Маршрутизация",
                                             "◴   Диагностика связи", "○   Аккаунт",
                                             "?   Поддержка", "⚙   Настройки"}));
  EXPECT_TRUE(navItem("◉   Подключение")->selected());
  for (headerButton* b : {ui.settingsBtn, ui.speedTestBtn, ui.accountBtn, ui.supportBtn}) {
    EXPECT_EQ(b, nullptr) << "the beta window has no header buttons";
  }
  EXPECT_TRUE(ui.authCard->isVisible());
  EXPECT_FALSE(ui.connectionCard->isVisible());
  EXPECT_FALSE(ui.updateCard->isVisible());
  ASSERT_NE(ui.updateBtn, nullptr);
  EXPECT_EQ(ui.updateButtonLabel, "Обновить");
  EXPECT_EQ(shown(ui.betaTicketHint), "Заявки появятся после входа в аккаунт.");
  EXPECT_EQ(ui.betaTicketList->count(), 0);
  EXPECT_FALSE(ui.betaNewTicketBtn->isEnabled());
  EXPECT_EQ(themeChooser()->currentText().toStdString(), "Как в Windows");
  EXPECT_EQ(ui.rememberCheck->text().toStdString(), "Запомнить");
  EXPECT_TRUE(ui.tray);
  for (QLabel* l : ui.mw->findChildren<QLabel*>()) {
    // Hidden, wrapping, empty and picture labels are passed over; the rest show text that would be
    // cut off if it were wider than the label.
    if (!l->isVisible() || l->wordWrap() || l->text().isEmpty() || !l->pixmap().isNull()) continue;
    EXPECT_LE(QFontMetrics(l->font()).horizontalAdvance(l->text()), l->width())
        << l->text().toStdString();
  }
}

// The rows fix how a channel name is read: case and surrounding spaces do not matter, but the
// whole word must match, so "beta2" gets the classic window. The support item in the sidebar
// exists only in the beta one.
TEST_F(BetaWindowTest, TheChannelChoosesTheWindow) {
  struct row {
    std::string channel;
    std::string title;
  };
  const row rows[] = {{" Beta ", "Korvestane VPN Beta"},
                      {"BETA", "Korvestane VPN Beta"},
                      {"stable", "Korvestane VPN"},
                      {"", "Korvestane VPN"},
                      {"beta2", "Korvestane VPN"}};
  for (const row& r : rows) {
    SCOPED_TRACE("channel \"" + r.channel + "\"");
    openWindow(updatePlatformFor(r.channel));
    EXPECT_EQ(ui_->mw->windowTitle().toStdString(), r.title);
    EXPECT_EQ(ui_->betaSupportNav != nullptr, r.title == "Korvestane VPN Beta");
    closeWindow();
    // Each row starts from a fresh client state, so nothing left by the previous window can decide
    // the next. The window is closed first, while its state still exists.
    ui_ = std::make_unique<clientUI>();
  }
}

// This build's own channel: its main window and its settings dialog.
TEST_F(BetaWindowTest, ThisBuildsChannelBuildsItsWindowAndOpensItsDialog) {
  // The expectations follow the channel compiled in, so the same test holds for a beta build and
  // for any other.
  const bool beta = releaseChannel() == "beta";
  EXPECT_EQ(updatePlatform(), beta ? "windows-beta" : "windows");
  ui_->settings = loadClientSettings();
  base::Error err = createWindow(*ui_);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(ui_->mw->windowTitle().toStdString(), beta ? "Korvestane VPN Beta" : "Korvestane VPN");
  std::string title;
  // The title is copied out during the step, because the dialog is gone by the time openSettings
  // returns.
  driver_->onNextDialog([&title](QDialog* d) {
    title = d->windowTitle().toStdString();
    click(buttonNamed(d, "Отмена"));
  });
  openSettings(*ui_);
  EXPECT_EQ(title, beta ? "Настройки Korvestane Beta" : "Настройки Korvestane");
}

TEST_F(BetaWindowTest, TheSupportBadgeShowsTheUnreadCountUpToNine) {
  openWindow();
  struct row {
    int64_t unread;
    std::vector<std::string> texts;
  };
  // The rows stand on both sides of each limit: 0 and -1 draw no badge, 1 and 9 show the number
  // itself, and 10 is the first to become "9+".
  const row rows[] = {{0, {"?   Поддержка"}},        {-1, {"?   Поддержка"}},
                      {1, {"?   Поддержка", "1"}},   {9, {"?   Поддержка", "9"}},
                      {10, {"?   Поддержка", "9+"}}, {12, {"?   Поддержка", "9+"}}};
  const QSize item(168, 38);
  for (const row& r : rows) {
    SCOPED_TRACE(r.unread);
    ui_->supportUnread = r.unread;
    // The recorder only ever appends, so each row needs its own.
    paintRecorder recorder(item);
    QPainter canvas(&recorder);
    EXPECT_FALSE(paintBetaSupportNav(*ui_, canvas, QRect(QPoint(0, 0), item)));
    canvas.end();
    EXPECT_EQ(recorder.texts(), r.texts);
    if (r.texts.size() > 1) {
      ASSERT_EQ(recorder.ellipses().size(), 1u);
      // The badge is placed from the right edge: 168 - 35 = 133, and with a width of 22 it ends at
      // 155, 13 pixels short of the edge. From 9 to 29 it is centred in the height of 38.
      EXPECT_EQ(recorder.ellipses()[0], QRectF(168 - 35, 9, 22, 20));
    } else {
      EXPECT_TRUE(recorder.ellipses().empty());
    }
  }
  // The sidebar's own item paints the badge in its blue.
  betaNavItem* support = navItem("?   Поддержка");
  for (int64_t unread : {0, 12}) {
    ui_->supportUnread = unread;
    QImage picture = support->grab().toImage();
    // The sampled pixel is the middle of the badge: half its width of 22 and half its height of
    // 20, added to its corner.
    const QColor at = picture.pixelColor(support->width() - 35 + 11, 9 + 10);
    EXPECT_EQ(at == QColor(0x25, 0x63, 0xEB), unread > 0)
        << unread << " " << at.name().toStdString();
  }
}

TEST_F(BetaWindowTest, TicketLinesShowTheStatusAndTheUnreadCount) {
  openWindow();
  signedInWithServers();
  // The expected time comes from the formatter the client uses, so the test checks where the time
  // stands in the line and not how it is written.
  const std::string when = supportDisplayTime("2026-03-01T10:15:00Z");
  supportTicketSummary resolved = ticket("19", "Решена", 0);
  // The helper leaves every ticket "open"; the status is changed here because the label alone does
  // not make a ticket resolved.
  resolved.Status = "resolved";
  refreshBetaSupportTickets(*ui_,
                            {ticket("17", "Открыта", 2), ticket("18", "В работе", 0), resolved});
  QListWidget* list = ui_->betaTicketList;
  ASSERT_EQ(list->count(), 2) << "a resolved ticket is not listed";
  // The unread part appears only for a count above zero, so the second line goes straight from the
  // status to the time.
  EXPECT_EQ(list->item(0)->text().toStdString(), "●  Заявка №17     Открыта   2 новых     " + when);
  EXPECT_EQ(list->item(1)->text().toStdString(), "●  Заявка №18     В работе     " + when);
  EXPECT_EQ(list->currentRow(), 0);
  EXPECT_EQ(shown(ui_->betaTicketHint), "Дважды щёлкните по заявке, чтобы открыть переписку.");
  EXPECT_TRUE(list->isEnabled());
  EXPECT_TRUE(ui_->betaNewTicketBtn->isEnabled());
  // Refreshing with nothing replaces the earlier tickets, changes the hint and disables the list.
  refreshBetaSupportTickets(*ui_, {});
  EXPECT_EQ(shown(ui_->betaTicketHint), "Активных заявок пока нет.");
  EXPECT_FALSE(list->isEnabled());
}

TEST_F(BetaWindowTest, NavigationItemsActOnTheLeftButtonOnly) {
  openWindow();
  signedInWithServers();
  // The ticket is needed for the focus check: an empty list is disabled, and a disabled widget
  // cannot take the focus.
  refreshBetaSupportTickets(*ui_, {ticket("17", "Открыта", 2)});

  QTest::mouseClick(navItem("◎   Серверы"), Qt::LeftButton);
  // The window's own focus widget is asked, which does not depend on the window being the active
  // one.
  EXPECT_EQ(ui_->mw->focusWidget(), ui_->serverCombo);
  QTest::mouseClick(navItem("?   Поддержка"), Qt::LeftButton);
  EXPECT_EQ(ui_->mw->focusWidget(), ui_->betaTicketList);
  // The focus rests on the ticket list at this point, so a right click that acted would be seen
  // moving it to the server selector.
  QTest::mouseClick(navItem("◎   Серверы"), Qt::RightButton);
  EXPECT_EQ(ui_->mw->focusWidget(), ui_->betaTicketList) << "a right click does nothing";

  int opened = 0;
  for (const char* text : {"⚙   Настройки", "↗   Маршрутизация"}) {
    SCOPED_TRACE(text);
    // The queued step is the probe: it is still pending after the right click, and the left click
    // uses it up by opening a dialog.
    driver_->onNextDialog([&opened](QDialog* d) {
      ++opened;
      click(buttonNamed(d, "Отмена"));
    });
    QTest::mouseClick(navItem(text), Qt::RightButton);
    EXPECT_EQ(driver_->pending(), 1u) << "a right click opens nothing";
    QTest::mouseClick(navItem(text), Qt::LeftButton);
    EXPECT_EQ(driver_->pending(), 0u);
  }
  EXPECT_EQ(opened, 2);
}

TEST_F(BetaWindowTest, TheSignInFieldsAndTheTicketListShowTheirFrameOnTheirCard) {
  for (const char* theme : {"light", "dark"}) {
    // The theme is written before the window opens, because openWindow reads it from the file and
    // applies the palette.
    writeSettingsJSON({{"theme", theme}});
    openWindow();
    // Read after openWindow, since applying the palette is what sets the card colour for this
    // theme.
    const QColor card = toQColor(surfaceColor);
    for (QLineEdit* field : {ui_->nameEdit, ui_->passEdit}) {
      SCOPED_TRACE(std::string(theme) + " " + field->placeholderText().toStdString());
      EXPECT_GE(uitest::entryFrameOf(field, card).contrast, 150) << "the field must be seen";
    }
    signedInWithServers();
    SCOPED_TRACE(std::string(theme) + " ticket list");
    EXPECT_GE(uitest::entryFrameOf(ui_->betaTicketList, card).contrast, 150)
        << "the list must be seen on the card";
    closeWindow();
    // The client state is replaced so that the next theme, and the sign-in data added to it, start
    // clean.
    ui_ = std::make_unique<clientUI>();
  }
  // The palette is shared by the whole process, so the dark one of the last round must not stay
  // for later tests.
  applyThemePalette("light");
}

TEST_F(BetaWindowTest, TheSidebarThemeRestartsOnlyWhenTheDarknessChanges) {
  if (!themeModeIsDark("dark")) GTEST_SKIP() << "the client's palette decision is not built yet";
  // Set before the window opens, so that "system" already means dark when the first choice is
  // made.
  windowsAppsDark(true);
  writeSettingsJSON({{"theme", "system"}});
  openWindow();
  QComboBox* chooser = themeChooser();
  ASSERT_EQ(chooser->currentText().toStdString(), "Как в Windows");

  // Going from "system" to "dark" changes the stored choice but not the colours, so it is saved
  // and the window stays without a restart.
  chooser->setCurrentIndex(2);  // "Тёмная" while Windows is dark already
  EXPECT_EQ(storedSettingsJSON().value("theme", ""), "dark");
  EXPECT_EQ(ui_->settings.Theme, "dark");
  EXPECT_FALSE(ui_->restartRequested);
  EXPECT_TRUE(ui_->mw->isVisible());

  const std::string before = settingsBytes();
  // The choice is compared without regard to case and surrounding spaces, so " DARK " equals the
  // stored "dark" and the file is not touched.
  applyBetaThemeChoice(*ui_, " DARK ");
  EXPECT_EQ(settingsBytes(), before) << "the stored item again saves nothing";

  // From dark to light the colours do change: the choice is stored, and restart and exit are both
  // requested, without any message box.
  chooser->setCurrentIndex(1);  // "Светлая"
  EXPECT_EQ(storedSettingsJSON().value("theme", ""), "light");
  EXPECT_TRUE(ui_->restartRequested);
  EXPECT_TRUE(ui_->exitRequested);
  EXPECT_TRUE(newBoxes().empty());
}

}  // namespace
}  // namespace tessaline::testing
