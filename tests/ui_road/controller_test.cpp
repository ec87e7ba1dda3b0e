// The connection controller with a fake worker start: pending attempts,
// cancels, stale workers, the candidates a choice hands on, and the exit.
#include <atomic>
#include <mutex>
#include <thread>

#include "controls_fixture.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"
#include "vpn/client/cmd/tessaline/ui/monitoring_windows.h"
#include "vpn/client/cmd/tessaline/ui/session_windows.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_errors.h"

namespace tessaline::uitest {
namespace {

using namespace std::chrono_literals;

// What the controller asked of the worker side, and how the fake answers.
struct fakeWorkers {
  std::mutex mu;
  int starts = 0, stops = 0;
  std::string transport, mode;
  bool automatic = false;
  serverConfig server;
  std::vector<std::string> fallbackNames;
  // Blocks until the attempt's cancel closes, then comes up anyway.
  bool upDespiteCancel = false;
  // Blocks until the attempt's cancel closes, then reports the cancel.
  bool waitForCancel = false;
  base::Error failWith;
  std::shared_ptr<base::Channel<bool>> release;  // a start waits for it when set
};

class Controller : public controlsFixture {
 protected:
  void SetUp() override {
    controlsFixture::SetUp();
    saved_ = connectionControllerOperations();
    auto f = fake_;
    connectionControllerOperations().startTunnel =
        [f](std::string_view transport, const std::vector<serverConfig>& fallbacks,
            std::string_view mode, bool automatic, win::HWND, const serverConfig& server,
            const base::ContextPtr& cancel) -> base::Result<std::shared_ptr<tunnel>> {
      std::shared_ptr<base::Channel<bool>> release;
      {
        std::lock_guard lock(f->mu);
        f->starts++;
        f->transport = transport;
        f->mode = mode;
        f->automatic = automatic;
        f->server = server;
        f->fallbackNames.clear();
        for (const auto& s : fallbacks) f->fallbackNames.push_back(s.ServerName);
        release = f->release;
      }
      if (release) release->recv();
      if (f->waitForCancel || f->upDespiteCancel) cancel->wait();
      if (f->waitForCancel) return errConnectionCancelledByUser;
      if (f->failWith) return f->failWith;
      auto t = std::make_shared<tunnel>();
      t->activeConfig = server;
      t->activeTransport = std::string(transport);
      return t;
    };
    connectionControllerOperations().stopTunnel = [f](tunnel&) {
      std::lock_guard lock(f->mu);
      f->stops++;
      return base::Error();
    };
    signIn({serverWith("Рига", true, true, false), serverWith("Осло", true, false, false),
            serverWith("Вена", false, true, false)});
  }
  void TearDown() override {
    if (ui_) stopMonitoring(*ui_);
    controlsFixture::TearDown();
    connectionControllerOperations() = saved_;
  }
  int stops() {
    std::lock_guard lock(fake_->mu);
    return fake_->stops;
  }
  int starts() {
    std::lock_guard lock(fake_->mu);
    return fake_->starts;
  }
  // Waits for the fake's start on this thread alone, so what the attempt
  // handed to it stays queued.
  bool startedWithoutTurningTheQueue() {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (starts() == 0) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  }

  std::shared_ptr<fakeWorkers> fake_ = std::make_shared<fakeWorkers>();
  connectionControllerOps saved_;
};

TEST_F(Controller, ManualChoiceConnectsItsOwnTransportsOnly) {
  clientUI& ui = *ui_;
  ui.serverCombo->setCurrentIndex(2);
  togglePower(ui);
  EXPECT_TRUE(ui.busy);
  EXPECT_EQ(ui.powerState, powerVisualState::waiting);
  ASSERT_TRUE(waitUntil([&] { return ui.active != nullptr; }));
  EXPECT_EQ(fake_->server.ServerName, "Осло");
  EXPECT_FALSE(fake_->automatic);
  EXPECT_EQ(fake_->transport, "amneziawg");
  EXPECT_EQ(fake_->fallbackNames, (std::vector<std::string>{"Рига", "Вена"}));
  EXPECT_EQ(text(ui.statusTitle), "VPN защищает соединение");
  EXPECT_EQ(text(ui.statusDetail), "Активный протокол: AmneziaWG 2.0");
  EXPECT_EQ(ui.powerState, powerVisualState::on);
  EXPECT_FALSE(ui.busy);
  EXPECT_FALSE(ui.connectionCancel);
  EXPECT_EQ(text(ui.serverValue), "Осло");
  EXPECT_EQ(text(ui.externalIPValue), "127.0.0.10");
  EXPECT_EQ(text(ui.downloadValue), "↓ 0 Б");
  auto saved = loadLastSession();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->ServerName, "Осло");
}

TEST_F(Controller, AutomaticChoiceHandsOnEveryServerOfTheMode) {
  clientUI& ui = *ui_;
  ui.protocolCombo->setCurrentIndex(2);  // REALITY: Рига and Вена offer it
  togglePower(ui);
  EXPECT_EQ(text(ui.statusTitle), "Автоматический выбор");
  ASSERT_TRUE(waitUntil([&] { return ui.active != nullptr; }));
  EXPECT_TRUE(fake_->automatic);
  EXPECT_EQ(fake_->transport, "reality_direct");
  EXPECT_EQ(fake_->fallbackNames.size(), 1u);
  EXPECT_EQ(text(ui.statusDetail), "Активный протокол: VLESS + Reality Direct-TUN");
}

TEST_F(Controller, NoServerForTheProtocolStartsNothing) {
  clientUI& ui = *ui_;
  ui.protocolCombo->setCurrentIndex(3);
  const uint64_t before = ui.connectionAttempt;
  // The button is disabled in this state; the controller holds the line too.
  beginConnectAuto(ui, ui.servers, "hysteria2");
  EXPECT_EQ(text(ui.statusTitle), "Подключение не удалось");
  EXPECT_EQ(text(ui.statusDetail), "Нет серверов для выбранного протокола.");
  EXPECT_EQ(ui.powerState, powerVisualState::failed);
  EXPECT_EQ(ui.connectionAttempt, before);
  EXPECT_FALSE(ui.busy);
  QTest::qWait(0);
  EXPECT_EQ(starts(), 0);
}

TEST_F(Controller, APressWhileStartingCancelsAtOnce) {
  clientUI& ui = *ui_;
  fake_->waitForCancel = true;
  togglePower(ui);
  ASSERT_TRUE(ui.connectionDone);
  auto done = ui.connectionDone;
  // The attempt's own status is still queued for this thread when the
  // press cancels it: it must not show the attempt as running again.
  ASSERT_TRUE(startedWithoutTurningTheQueue());
  togglePower(ui);
  EXPECT_EQ(text(ui.statusTitle), "VPN выключен");
  EXPECT_EQ(text(ui.statusDetail), "Попытка подключения отменена пользователем.");
  EXPECT_FALSE(ui.busy);
  EXPECT_EQ(ui.powerState, powerVisualState::off);
  // The background half hands its outcome to this thread before it reports.
  ASSERT_TRUE(waitUntil([&] { return done->closed(); }));
  auto reported = done->tryRecv();
  ASSERT_TRUE(reported.has_value());
  EXPECT_FALSE(*reported);
  EXPECT_EQ(ui.active, nullptr);
  EXPECT_EQ(text(ui.statusTitle), "VPN выключен");
}

TEST_F(Controller, AWorkerThatCameUpAfterTheCancelIsStopped) {
  clientUI& ui = *ui_;
  fake_->upDespiteCancel = true;
  togglePower(ui);
  auto done = ui.connectionDone;
  ASSERT_TRUE(waitUntil([&] { return starts() == 1; }));
  togglePower(ui);
  ASSERT_TRUE(waitUntil([&] { return done->closed(); }));
  EXPECT_EQ(stops(), 1);
  EXPECT_EQ(ui.active, nullptr);
  EXPECT_FALSE(loadLastSession().has_value());
}

TEST_F(Controller, FailuresShowTheirUserText) {
  struct {
    base::Error err;
    const char* want;
  } rows[] = {
      {base::wrap("старт", errPreviousWorkerTeardownTimeout),
       "Предыдущее VPN-подключение не завершило безопасную очистку за 20 секунд. Новое "
       "подключение не запущено. Закройте другие экземпляры Korvestane и повторите попытку."},
      {base::wrap("abort", errWorkerTeardownUnconfirmed),
       "Не удалось безопасно завершить неудачную попытку подключения. Подождите несколько "
       "секунд и повторите. Если ошибка повторится, перезапустите Korvestane."},
      {base::newError("маршрут: очистка VPN-туннеля не завершена"),
       "Не удалось безопасно завершить неудачную попытку подключения. Подождите несколько "
       "секунд и повторите. Если ошибка повторится, перезапустите Korvestane."},
      {base::newError("не удалось подготовить конфиг: x"), "не удалось подготовить конфиг: x"},
  };
  for (const auto& r : rows) EXPECT_EQ(userFacingConnectionError(r.err), r.want);

  clientUI& ui = *ui_;
  fake_->failWith = base::wrap("abort", errWorkerTeardownUnconfirmed);
  togglePower(ui);
  auto done = ui.connectionDone;
  ASSERT_TRUE(waitUntil([&] { return !ui.busy; }));
  EXPECT_EQ(text(ui.statusTitle), "Подключение не удалось");
  EXPECT_EQ(text(ui.statusDetail), rows[1].want);
  EXPECT_EQ(ui.powerState, powerVisualState::failed);
  // The unconfirmed abort is reported to whoever waits for the attempt.
  ASSERT_TRUE(waitUntil([&] { return done->closed(); }));
  auto reported = done->tryRecv();
  ASSERT_TRUE(reported.has_value());
  EXPECT_TRUE(base::is(*reported, errWorkerTeardownUnconfirmed));
}

TEST_F(Controller, TheExitCancelsAPendingAttemptAndWaitsForIt) {
  clientUI& ui = *ui_;
  fake_->upDespiteCancel = true;
  togglePower(ui);
  ASSERT_TRUE(waitUntil([&] { return starts() == 1; }));
  // The loop ends first: the decision is never made, so the background half
  // stops its worker itself instead of waiting for the UI thread.
  uiLoopEnded();
  cancelPendingConnectionAtExit(ui, 30s);
  EXPECT_EQ(stops(), 1);
  EXPECT_FALSE(ui.connectionCancel);
  EXPECT_EQ(ui.active, nullptr);
}

TEST_F(Controller, TheStateGoesOnlyAfterItsPendingAttemptHasEnded) {
  fake_->upDespiteCancel = true;
  togglePower(*ui_);
  auto done = ui_->connectionDone;
  ASSERT_TRUE(waitUntil([&] { return starts() == 1; }));
  // Nothing cancelled the attempt before the state goes: going cancels it,
  // and the worker that came up anyway is stopped by the background half,
  // which has ended (its hand-backs with it) when the state is gone.
  uiLoopEnded();
  ui_.reset();
  EXPECT_TRUE(done->closed());
  EXPECT_EQ(stops(), 1);
}

TEST(ProtocolIndex, MapsBothWays) {
  EXPECT_EQ(protocolModeIndex("amneziawg"), 1);
  EXPECT_EQ(protocolModeIndex("reality_direct"), 2);
  EXPECT_EQ(protocolModeIndex("hysteria2"), 3);
  EXPECT_EQ(protocolModeIndex("hy2"), 0);
  EXPECT_EQ(protocolModeIndex("auto"), 0);
  for (int i : {-1, 0, 4}) EXPECT_EQ(protocolModeFromIndex(i), "auto");
  for (int i : {1, 2, 3}) EXPECT_EQ(protocolModeIndex(protocolModeFromIndex(i)), i);
  EXPECT_TRUE(connectionSwitchDisabled("  DISABLED "));
  EXPECT_TRUE(connectionSwitchDisabled("disabled"));
  EXPECT_FALSE(connectionSwitchDisabled("enabled"));
  EXPECT_FALSE(connectionSwitchDisabled(""));
}

}  // namespace
}  // namespace tessaline::uitest
