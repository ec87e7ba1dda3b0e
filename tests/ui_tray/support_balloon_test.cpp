// The tray balloon for support answers as a person meets it: the main
// window with its icon in a real tray host, signed in at the testbed's
// support desk, the minute checks on a ticker the test drives. One balloon
// per change of the unread news, none for what the user already saw.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QWidget>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/win/shellapi.h"
#include "platform/winsim/desktop/desktop_control.h"
#include "testbed/account-service/account_service.h"
#include "testbed/account-service/support_desk.h"
#include "tests/support/manual_ticker.h"
#include "tests/uitest/uitest.h"
#include "vpn/client/cmd/tessaline/account/login.h"
#include "vpn/client/cmd/tessaline/gui/gui_windows.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"
#include "vpn/client/cmd/tessaline/ui/support_checks_windows.h"
#include "vpn/client/cmd/tessaline/ui/ui_sync_windows.h"

namespace tessaline {
namespace {

namespace desktop = winsim::desktop;
using testing::manualTicker;

constexpr const char* kListPath = "/api/v1/client/support";
constexpr const char* kTitle = "Техническая поддержка Korvestane";
constexpr int kWaitMs = 20000;  // only a fault takes this long

// The texts of the balloon the tray host shows now, empty without one.
std::vector<std::string> shownBalloonTexts() {
  std::vector<std::string> texts;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (!w->isVisible() || !w->inherits("QBalloonTip")) continue;
    for (QLabel* label : w->findChildren<QLabel*>()) texts.push_back(label->text().toStdString());
  }
  return texts;
}

class SupportBalloon : public ::testing::Test {
 protected:
  void SetUp() override {
    testbed::accountService::options opts;
    opts.keepAlive = false;
    auto svc = testbed::accountService::start(opts);
    ASSERT_TRUE(svc.ok()) << svc.error().message();
    svc_ = std::move(*svc);
    testbed::accountFixture a;
    a.name = "alice";
    a.password = "correct horse battery";
    svc_->addAccount(a);

    supportCheckHooks hooks;
    hooks.connection = [this](const clientUI& ui) {
      return accountConnectionOf(ui.servers, ui.accountResponse, svc_->gateway(), svc_->leafPin());
    };
    hooks.fetch = [this](const accountConnection& c, const std::string& etag) {
      ++inFlight_;
      auto r = fetchSupportTicketsConditional(c.gateway, c.fingerprint, c.token, etag);
      --inFlight_;
      return r;
    };
    hooks.waitTick = manualTicker::waiter(ticker_);
    setSupportCheckHooks(hooks);

    ui_ = std::make_unique<clientUI>();
    uiLoopStarted();
    base::Error err = createWindow(*ui_);
    ASSERT_FALSE(err) << err.message();
    uitest::showAndWait(ui_->mw);
    loginDeviceInfo info{"key-alice", "install-alice", "PC"};
    auto r = loginWithInstallationID(svc_->gateway(), "alice", "correct horse battery",
                                     svc_->leafPin(), info);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ui_->accountResponse = *r;
  }

  void TearDown() override {
    if (ui_) {
      stopSupportChecks(*ui_);
      // Every request the test started hands back before the window goes.
      EXPECT_TRUE(QTest::qWaitFor([&] { return inFlight_ == 0; }, kWaitMs));
      QCoreApplication::processEvents();
      ui_->active = nullptr;
      uiLoopEnded();
      disposeImages(*ui_);
      delete ui_->mw.data();
      ui_.reset();
    }
    setSupportCheckHooks({});
    if (svc_) svc_->stop();
  }

  size_t listRequests() const {
    size_t n = 0;
    for (auto& r : svc_->requests()) n += r.method == "GET" && r.path == kListPath;
    return n;
  }
  // One minute check, to its end on the UI thread.
  void check() {
    size_t before = listRequests();
    ticker_->tick();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return listRequests() == before + 1 && inFlight_ == 0 && !ui_->supportCheckBusy; },
        kWaitMs));
  }
  std::vector<desktop::balloonRecord> balloons() {
    auto icons = desktop::notifyIcons();
    EXPECT_EQ(icons.size(), 1u);
    return icons.empty() ? std::vector<desktop::balloonRecord>{} : icons.front().balloons;
  }
  // The balloon the tray host shows carries the text.
  bool showing(const std::string& text) {
    return QTest::qWaitFor(
        [&] {
          auto texts = shownBalloonTexts();
          return std::find(texts.begin(), texts.end(), text) != texts.end();
        },
        kWaitMs);
  }
  std::string addTicket() { return svc_->support().addTicket("alice", supportTicketSummary{}); }

  std::unique_ptr<testbed::accountService> svc_;
  std::shared_ptr<manualTicker> ticker_ = std::make_shared<manualTicker>();
  std::atomic<int> inFlight_{0};
  std::unique_ptr<clientUI> ui_;
};

TEST_F(SupportBalloon, OneBalloonPerChangeAndAgainForANewerStaffReply) {
  std::string first = addTicket(), second = addTicket();
  svc_->support().markUnread(first, 1);
  svc_->support().markUnread(second, 2);
  startSupportChecks(*ui_);

  for (int i = 0; i < 3; ++i) check();
  EXPECT_EQ(ui_->supportUnread, 3);
  auto shown = balloons();
  ASSERT_EQ(shown.size(), 1u) << "the same news announced once over three checks";
  EXPECT_EQ(shown[0].title, kTitle);
  EXPECT_EQ(shown[0].text, "В техподдержке 3 новых сообщений и изменений.");
  EXPECT_EQ(shown[0].flags, win::NIIF_INFO);
  EXPECT_TRUE(showing("В техподдержке 3 новых сообщений и изменений."));

  // Staff answer the ticket that was already unread: newer news on it.
  svc_->support().staffReply(first, "Попробуйте другой сервер", "Анна");
  check();
  EXPECT_EQ(ui_->supportUnread, 4);
  shown = balloons();
  ASSERT_EQ(shown.size(), 2u) << "a newer reply is announced again";
  EXPECT_EQ(shown[1].title, kTitle);
  EXPECT_EQ(shown[1].text, "В техподдержке 4 новых сообщений и изменений.");
  EXPECT_TRUE(showing("В техподдержке 4 новых сообщений и изменений."));

  check();
  EXPECT_EQ(balloons().size(), 2u) << "nothing new, nothing shown";
}

TEST_F(SupportBalloon, WhatTheUserLookedAtIsNotAnnounced) {
  std::string ticket = addTicket();
  startSupportChecks(*ui_);
  check();
  EXPECT_TRUE(balloons().empty()) << "nothing unread";

  // The user opens the list as the answer arrives: they see it there.
  svc_->support().staffReply(ticket, "Готово", "Анна");
  bool looked = false;
  refreshSupportTicketsAsync(*ui_, false, [&](auto&, const base::Error& err) {
    EXPECT_FALSE(err) << err.message();
    looked = true;
  });
  ASSERT_TRUE(QTest::qWaitFor([&] { return looked; }, kWaitMs));
  EXPECT_EQ(ui_->supportUnread, 1);
  check();
  EXPECT_TRUE(balloons().empty()) << "seen in the list, so no balloon";

  svc_->support().staffReply(ticket, "Ещё один вопрос", "Анна");
  check();
  svc_->support().markUnread(ticket, 1);
  check();
  auto shown = balloons();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].text, "В техподдержке 2 новых сообщений и изменений.");
  EXPECT_EQ(shown[1].text, "В техподдержке есть новый ответ.");
}

}  // namespace
}  // namespace tessaline
