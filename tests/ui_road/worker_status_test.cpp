// The worker's status lines as the window shows them, and the labels of the
// connected server.
#include "controls_fixture.h"
#include "vpn/client/cmd/tessaline/ui/monitoring_windows.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"

namespace tessaline::uitest {
namespace {

// Feeds worker status lines straight into a signed-in window and checks the title, detail, colour,
// power state and server labels they lead to. The connected tunnel is put together by hand in
// SetUp, with Рига active and Осло as the other candidate, so the tests call applyWorkerStatus
// themselves instead of waiting for a worker to write. The window keeps its state from one line to
// the next, which makes the order of calls within a test part of what is checked.
class WorkerStatus : public controlsFixture {
 protected:
  void SetUp() override {
    controlsFixture::SetUp();
    signIn({serverWith("Рига", true, true, false), serverWith("Осло", true, false, false)});
    // Set before the tunnel takes its candidates and active server from this list, so they carry
    // the location too.
    ui_->servers[0].Location = "Латвия";
    // A connected tunnel whose candidates are both servers' AmneziaWG.
    auto t = std::make_shared<tunnel>();
    for (const auto& s : ui_->servers) t->candidates.push_back({s, "amneziawg"});
    // With Рига active, an "up" line naming Рига changes nothing about the connection, while one
    // naming Осло is a switch.
    t->activeConfig = ui_->servers[0];
    t->activeTransport = "amneziawg";
    ui_->active = t;
    setStatus(*ui_, "VPN защищает соединение", "", successColor);
  }
};

TEST_F(WorkerStatus, LinesMapOntoTheWindow) {
  // One line and the window expected after it. Rows build on each other: the bare "up" restores
  // title and detail but names no server, so the label still reads "переподключение…" from the row
  // before. "reconnecting" without a colon shows the line itself as the detail, while
  // "reconnecting:" with nothing after it shows the stock sentence.
  struct Row {
    const char* line;
    const char* title;  // "" = unchanged
    const char* detail;
    colorRef color;
    powerVisualState power;
    const char* server;  // serverValue afterwards
    // Expected only after "down-error:"; the "up" row that follows must clear it again.
    bool retry;
  } rows[] = {
      {"up: Рига · AmneziaWG 2.0", "VPN защищает соединение", "Активный протокол: AmneziaWG 2.0",
       successColor, powerVisualState::on, "Рига", false},
      {"reconnecting: handshake lost", "Переподключение", "handshake lost", warningColor,
       powerVisualState::waiting, "переподключение…", false},
      {"reconnecting", "Переподключение", "reconnecting", warningColor, powerVisualState::waiting,
       "переподключение…", false},
      {"reconnecting:", "Переподключение", "Связь с сервером потеряна, выполняется восстановление…",
       warningColor, powerVisualState::waiting, "переподключение…", false},
      {"up", "VPN защищает соединение", "Активный протокол: AmneziaWG 2.0", successColor,
       powerVisualState::on, "переподключение…", false},
      {"degraded: no handshake for 180 s", "Соединение потеряно", "no handshake for 180 s",
       errorColor, powerVisualState::failed, "нет соединения", false},
      {"error: adapter vanished", "Ошибка туннеля", "adapter vanished", errorColor,
       powerVisualState::failed, "нет соединения", false},
      {"stopping: освобождаю маршруты и сетевые компоненты", "", "", 0, powerVisualState::failed,
       "нет соединения", false},
      {"down", "", "", 0, powerVisualState::failed, "нет соединения", false},
      {"", "", "", 0, powerVisualState::failed, "нет соединения", false},
      {"down-error:", "Отключение не завершено", "", errorColor, powerVisualState::failed,
       "нет соединения", true},
      {"  up: Рига · AmneziaWG 2.0  ", "VPN защищает соединение",
       "Активный протокол: AmneziaWG 2.0", successColor, powerVisualState::on, "Рига", false},
  };
  // The expected texts carry over between rows. After "error: adapter vanished", the "stopping",
  // "down" and empty lines must all leave "Ошибка туннеля" and "adapter vanished" standing.
  std::string title = text(ui_->statusTitle), detail = text(ui_->statusDetail);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    applyWorkerStatus(*ui_, r.line);
    // The title decides whether a row changes the texts, not the detail: "down-error:" has a title
    // but expects an empty detail. Rows without a title hold 0 as a filler colour, so colour is
    // checked only here.
    if (*r.title) {
      title = r.title;
      detail = r.detail;
      EXPECT_EQ(textColorOf(ui_->statusTitle), toQColor(r.color));
    }
    EXPECT_EQ(text(ui_->statusTitle), title);
    EXPECT_EQ(text(ui_->statusDetail), detail);
    EXPECT_EQ(ui_->powerState, r.power);
    EXPECT_EQ(text(ui_->serverValue), r.server);
    EXPECT_EQ(ui_->disconnectRetry, r.retry);
  }
}

TEST_F(WorkerStatus, AFailedInternetCheckKeepsUpShownAsFailed) {
  // With a problem noted, an "up" line may not claim protection; a later "reconnecting" line still
  // gets its own title.
  ui_->connectivityProblem = "Туннель поднят, но проверка доступа в интернет не прошла.";
  applyWorkerStatus(*ui_, "up: Рига · AmneziaWG 2.0");
  EXPECT_EQ(text(ui_->statusTitle), "Интернет через VPN недоступен");
  EXPECT_EQ(ui_->powerState, powerVisualState::failed);
  applyWorkerStatus(*ui_, "reconnecting: x");
  EXPECT_EQ(text(ui_->statusTitle), "Переподключение");
}

TEST_F(WorkerStatus, AnotherCandidateUpIsSavedAsTheLastSessionOnce) {
  // Осло is a candidate but not the active one, so this line moves the active connection to it and
  // saves the session.
  applyWorkerStatus(*ui_, "up: Осло · AmneziaWG 2.0");
  EXPECT_EQ(text(ui_->serverValue), "Осло");
  EXPECT_EQ(ui_->active->ActiveConnection().first.ServerName, "Осло");
  ASSERT_TRUE(fs::exists(home_ / "AppData/Roaming/Tessaline/session.dat"));
  // Removed so that a second save would show; the repeated line finds Осло already active and must
  // not write the file again.
  fs::remove(home_ / "AppData/Roaming/Tessaline/session.dat");
  applyWorkerStatus(*ui_, "up: Осло · AmneziaWG 2.0");
  EXPECT_FALSE(fs::exists(home_ / "AppData/Roaming/Tessaline/session.dat"));
}

TEST_F(WorkerStatus, ServerLabelsAndPublicAddress) {
  // The lower-case name still finds Рига and its location, while the label shows the name exactly
  // as passed.
  updateConnectedServerLabels(*ui_, "рига");
  EXPECT_EQ(text(ui_->serverValue), "рига");
  EXPECT_EQ(text(ui_->locationValue), "Латвия");
  EXPECT_EQ(text(ui_->externalIPValue), "127.0.0.10");
  // A name that matches no server resets the location to a dash but leaves the external address as
  // it was.
  updateConnectedServerLabels(*ui_, "Неизвестный");
  EXPECT_EQ(text(ui_->locationValue), "—");
  EXPECT_EQ(text(ui_->externalIPValue), "127.0.0.10");

  // Spaces, the port and IPv6 brackets are stripped: " [2001:db8::7]:443 " gives 2001:db8::7. An
  // endpoint of spaces counts as absent, so the third row takes the Reality host. No row fills two
  // endpoints, so their precedence is not checked here.
  struct {
    const char *awg, *reality, *hysteria, *want;
  } rows[] = {
      {"", "", "", "—"},
      {" [2001:db8::7]:443 ", "", "", "2001:db8::7"},
      {"  ", "node.example.test:443", "", "node.example.test"},
      {"", "", " 203.0.113.12 ", "203.0.113.12"},
      {"[2001:db8::9]", "", "", "2001:db8::9"},
  };
  for (const auto& r : rows) {
    serverConfig s;
    s.AmneziaWGEndpoint = r.awg;
    s.RealityEndpoint = r.reality;
    s.HysteriaEndpoint = r.hysteria;
    EXPECT_EQ(serverPublicAddress(s), r.want) << r.awg << r.reality << r.hysteria;
  }
}

}  // namespace
}  // namespace tessaline::uitest
