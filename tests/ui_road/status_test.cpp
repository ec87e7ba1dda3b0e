// Status, controls and the information row: the enable table, the
// selection check and its hint, the formats, the visibility settings.
#include <QLocale>

#include "controls_fixture.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"

namespace tessaline::uitest {
namespace {

using namespace std::chrono_literals;

TEST(Formats, BytesAndDurationsWhateverTheLocale) {
  // The program's numbers never take the user's decimal comma.
  QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
  // Below 1024 the number stays whole. The unit is chosen before rounding: 1048575 is one byte
  // short of a МБ, so it is divided by 1024 and gives 1023.999, shown as 1024.0 КБ. ТБ is the
  // largest unit, so 2 << 50 becomes 2048.0 ТБ.
  struct {
    int64_t n;
    const char* want;
  } bytes[] = {
      {-5, "-5 Б"},
      {0, "0 Б"},
      {1023, "1023 Б"},
      {1024, "1.0 КБ"},
      {1536, "1.5 КБ"},
      {1048575, "1024.0 КБ"},
      {1048576, "1.0 МБ"},
      {int64_t(3) << 30, "3.0 ГБ"},
      {int64_t(5) << 40, "5.0 ТБ"},
      {int64_t(2) << 50, "2048.0 ТБ"},
  };
  for (const auto& c : bytes) EXPECT_EQ(formatBytes(c.n), c.want) << c.n;

  // A negative span counts as zero and parts of a second are cut off, not rounded: 59.9 s gives
  // 59. 3725 s are 1 h, 2 min and 5 s, and the hours run past two digits instead of turning into
  // days.
  struct {
    std::chrono::nanoseconds d;
    const char* want;
  } durations[] = {
      {-5s, "00:00:00"},
      {59900ms, "00:00:59"},
      {3725s, "01:02:05"},
      {100h, "100:00:00"},
  };
  for (const auto& c : durations) EXPECT_EQ(formatConnectionDuration(c.d), c.want);
  // The default locale holds for the whole process, so it is put back for the tests that follow.
  // The checks above are all EXPECT, which do not leave the function, so this line is reached even
  // when one fails.
  QLocale::setDefault(QLocale::c());
}

class Controls : public controlsFixture {};

TEST_F(Controls, EnableTable) {
  // The first five flags are the state put into the window, the last four what the widgets must
  // then show.
  struct Row {
    const char* what;
    bool busy, signedIn, active, pending, tickets;
    // name/password/login, combos, ticket list, new ticket
    bool signInFields, combos, ticketList, newTicket;
  } rows[] = {
      {"signed out, idle", false, false, false, false, false, true, false, false, false},
      {"signed out, busy", true, false, false, false, false, false, false, false, false},
      {"signed in, idle", false, true, false, false, true, false, true, true, true},
      {"signed in, no tickets", false, true, false, false, false, false, true, false, true},
      {"signed in, tunnel up", false, true, true, false, true, false, false, true, true},
      {"connect pending", true, true, false, true, true, false, false, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    clientUI& ui = *ui_;
    // A name of blanks only has to count as signed out, just as an empty one would.
    ui.accountResponse.Name = r.signedIn ? "demo" : "  ";
    ui.active = r.active ? std::make_shared<tunnel>() : nullptr;
    ui.connectionCancel = r.pending ? newStopSignal() : stopSignal{};
    ui.betaTicketItems.assign(r.tickets ? 1 : 0, supportTicketSummary{});
    // Comes after the other state has been set, because this call is what brings the widgets up to
    // date with it.
    setBusy(ui, r.busy);
    EXPECT_EQ(ui.nameEdit->isEnabled(), r.signInFields);
    EXPECT_EQ(ui.passEdit->isEnabled(), r.signInFields);
    EXPECT_EQ(ui.loginBtn->isEnabled(), r.signInFields);
    EXPECT_EQ(ui.serverCombo->isEnabled(), r.combos);
    EXPECT_EQ(ui.protocolCombo->isEnabled(), r.combos);
    EXPECT_EQ(ui.betaTicketList->isEnabled(), r.ticketList);
    EXPECT_EQ(ui.betaNewTicketBtn->isEnabled(), r.newTicket);
  }
}

TEST_F(Controls, SelectionReadyAndItsHint) {
  clientUI& ui = *ui_;
  // Before a sign-in nothing is ready, but no reason is given either.
  EXPECT_EQ(selectionReady(ui), std::make_pair(false, std::string()));
  // No server has the third flag, which is why the Hysteria2 row fails even for the automatic
  // choice. Франкфурт lacks the first, the one AmneziaWG 2.0 needs.
  signIn({serverWith("Амстердам", true, true, false), serverWith("Франкфурт", false, true, false),
          serverWith("Рига", true, false, false), serverWith("Осло", false, true, false),
          serverWith("Вена", true, false, false)});
  ui.reachable = 3;
  struct {
    int server, protocol;
    bool ready;
    const char* reason;
    const char* hint;  // what the server hint shows
    bool warning;
  } rows[] = {
      {0, 0, true, "", "Доступно: 3 из 5 · автовыбор и переключение при сбое", false},
      {2, 0, true, "", "Франкфурт (12 мс)", false},
      {2, 1, false, "Выбранный сервер не поддерживает AmneziaWG 2.0.",
       "Выбранный сервер не поддерживает AmneziaWG 2.0.", true},
      {0, 3, false, "Ни один доступный сервер не поддерживает Hysteria2.",
       "Ни один доступный сервер не поддерживает Hysteria2.", true},
      {3, 1, true, "", "Рига (12 мс)", false},
      {-1, 0, false, "Выберите сервер.", "Выберите сервер.", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.server) + "/" + std::to_string(r.protocol));
    // The index counts the automatic choice as 0, so 2 is Франкфурт and 3 is Рига; -1 clears the
    // selection.
    ui.serverCombo->setCurrentIndex(r.server);
    ui.protocolCombo->setCurrentIndex(r.protocol);
    EXPECT_EQ(selectionReady(ui), std::make_pair(r.ready, std::string(r.reason)));
    // Called directly, so the hint is worked out afresh for each row, even where a combo box keeps
    // the index it had.
    onSelectionChanged(ui);
    EXPECT_EQ(text(ui.serverHint), r.hint);
    EXPECT_EQ(textColorOf(ui.serverHint), toQColor(r.warning ? warningColor : mutedTextColor));
  }
}

TEST_F(Controls, StatusColoursTheDotAndDerivesThePowerState) {
  clientUI& ui = *ui_;
  setStatus(ui, "VPN выключен", "Подключение не активно", mutedTextColor);
  EXPECT_EQ(text(ui.statusTitle), "VPN выключен");
  EXPECT_EQ(text(ui.statusDetail), "Подключение не активно");
  EXPECT_EQ(textColorOf(ui.statusIndicator), toQColor(mutedTextColor));
  EXPECT_EQ(ui.powerState, powerVisualState::off);

  // A stop signal and a tunnel are both present here, and the pending connection wins: the state
  // is waiting. Once the signal is cleared, the same tunnel gives on.
  ui.connectionCancel = newStopSignal();
  ui.active = std::make_shared<tunnel>();
  setStatus(ui, "Подключение", "…", accentColor);
  EXPECT_EQ(ui.powerState, powerVisualState::waiting);
  ui.connectionCancel = {};
  setStatus(ui, "VPN защищает соединение", "…", successColor);
  EXPECT_EQ(ui.powerState, powerVisualState::on);
  EXPECT_EQ(textColorOf(ui.statusTitle), toQColor(successColor));
  // The tunnel is still set at this point, so the error has to override the state derived from it.
  setVPNError(ui, "Ошибка туннеля", "нет ответа");
  EXPECT_EQ(ui.powerState, powerVisualState::failed);
  EXPECT_EQ(textColorOf(ui.statusIndicator), toQColor(errorColor));
}

TEST_F(Controls, InformationRowFollowsItsSettings) {
  clientUI& ui = *ui_;
  QWidget* row = new QWidget(root_.get());
  ui.additionalInfoRow = row;
  // Pointers to the fields themselves, so that one list serves both to fill them and to read them
  // back.
  QWidget** cells[] = {&ui.externalIPCell, &ui.providerIPCell, &ui.sessionTimeCell,
                       &ui.serverInfoCell, &ui.locationInfoCell};
  for (QWidget** c : cells) *c = new QWidget(row);
  // One digit for each cell in the order of the list above. Hiding the provider address and the
  // location clears the second and the fifth: 10110.
  auto shown = [&] {
    std::string out;
    for (QWidget** c : cells) out += (*c)->isVisibleTo(root_.get()) ? '1' : '0';
    return out;
  };
  root_->show();

  applyAdditionalInfoVisibility(ui);
  EXPECT_TRUE(row->isVisibleTo(root_.get()));
  EXPECT_EQ(shown(), "11111");

  ui.settings.ShowProviderIP = false;
  ui.settings.ShowLocation = false;
  applyAdditionalInfoVisibility(ui);
  EXPECT_EQ(shown(), "10110");

  // Back to the defaults first, so that the zeros below come from the row's own switch.
  // isVisibleTo also looks at the parents up to the root, so a hidden row hides its cells.
  ui.settings = {};
  ui.settings.ShowAdditionalInfo = false;
  applyAdditionalInfoVisibility(ui);
  EXPECT_FALSE(row->isVisibleTo(root_.get()));
  EXPECT_EQ(shown(), "00000");
}

TEST_F(Controls, ProviderAddressIsDroppedOnceATunnelIsUp) {
  clientUI& ui = *ui_;
  applyProviderIP(ui, "198.51.100.7");
  EXPECT_EQ(text(ui.providerIPValue), "198.51.100.7");
  EXPECT_EQ(ui.settings.ProviderNetworkID, "198.51.100.7");
  // From here on a lookup may see the address of the VPN server instead of the provider's. The
  // label and the stored address must therefore keep the value found before.
  ui.active = std::make_shared<tunnel>();
  applyProviderIP(ui, "203.0.113.10");
  EXPECT_EQ(text(ui.providerIPValue), "198.51.100.7");
  EXPECT_EQ(ui.providerIP, "198.51.100.7");
}

}  // namespace
}  // namespace tessaline::uitest
