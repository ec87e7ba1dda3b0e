// The tray icon of the main window as a person uses it, in a real tray
// host: the icon with its tip and menu, the double click on releases, the
// close into the tray with its one balloon, and the ways out of the loop.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include "platform/winsim/desktop/desktop_control.h"
#include "testbed/topology/build_tree.h"
#include "tests/uitest/uitest.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/gui/gui_windows.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"
#include "vpn/client/cmd/tessaline/ui/tray_windows.h"
#include "vpn/client/cmd/tessaline/ui/ui_sync_windows.h"
#include "vpn/client/cmd/tessaline/ui/window_handle_windows.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;
namespace desktop = winsim::desktop;
namespace fs = std::filesystem;

constexpr const char* kIdleBalloon =
    "Приложение продолжает работать. Для завершения выберите «Выход» в меню значка.";
constexpr const char* kConnectedBalloon =
    "VPN остаётся подключённым. Для завершения выберите «Выход» в меню значка.";

// Counts the times a widget is shown.
class showCounter : public QObject {
 public:
  int shows = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Show) shows++;
    return false;
  }
};

// Where the pictures of this suite go, to be looked at.
fs::path pictureDir() {
  fs::path dir = tessaline::testbed::builtFile(TRAY_PICTURE_DIR);
  fs::create_directories(dir);
  return dir;
}

class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = trayClickClock();
    trayClickClock() = [this] { return now_; };
    open();
  }
  void TearDown() override {
    close();
    trayClickClock() = saved_;
  }

  void open(const clientSettings& settings = {}) {
    ui_ = std::make_unique<clientUI>();
    ui_->settings = settings;
    uiLoopStarted();
    base::Error err = createWindow(*ui_);
    ASSERT_FALSE(err) << err.message();
    uitest::showAndWait(ui_->mw);
  }
  void close() {
    if (!ui_) return;
    ui_->active = nullptr;
    uiLoopEnded();
    disposeImages(*ui_);
    delete ui_->mw.data();
    ui_.reset();
  }
  clientUI& ui() { return *ui_; }

  desktop::notifyIconState icon() {
    auto icons = desktop::notifyIcons();
    EXPECT_EQ(icons.size(), 1u);
    return icons.empty() ? desktop::notifyIconState{} : icons.front();
  }
  void release(win::UINT message, std::chrono::milliseconds at) {
    now_ = start_ + at;
    base::Error err = desktop::clickNotifyIcon(ui().tray->window(), kTrayIconID, message);
    ASSERT_FALSE(err) << err.message();
  }
  std::vector<std::string> logLines(const std::string& prefix) {
    std::vector<std::string> out;
    auto log = readDiagnosticLog();
    if (!log.ok()) return out;
    for (size_t at = log->find(prefix); at != std::string::npos; at = log->find(prefix, at + 1)) {
      out.push_back(log->substr(at, log->find('\r', at) - at));
    }
    return out;
  }

  std::unique_ptr<clientUI> ui_;
  std::function<clock::time_point()> saved_;
  const clock::time_point start_ = clock::time_point{} + 1h;
  clock::time_point now_ = start_;
};

TEST_F(Tray, TheIconShowsTheApplicationWithItsTipAndItsMenu) {
  desktop::notifyIconState shown = icon();
  EXPECT_EQ(shown.tip, "Korvestane VPN");
  EXPECT_TRUE(shown.hasIcon);
  EXPECT_FALSE(shown.hidden);
  EXPECT_TRUE(shown.inTray);

  QMenu* menu = ui().tray->menu();
  ASSERT_EQ(menu->actions().size(), 3);
  EXPECT_EQ(menu->actions()[0]->text().toStdString(), "Открыть Korvestane");
  EXPECT_TRUE(menu->actions()[0]->font().bold());
  EXPECT_EQ(menu->defaultAction(), menu->actions()[0]);
  EXPECT_TRUE(menu->actions()[1]->isSeparator());
  EXPECT_EQ(menu->actions()[2]->text().toStdString(), "Выход");
  EXPECT_FALSE(menu->actions()[2]->font().bold());

  // The picture: the shield's accent colour in the tray host's strip.
  const QColor accent = toQColor(accentColor);
  auto accentPixels = [&] {
    QImage strip = QGuiApplication::primaryScreen()->grabWindow(0).toImage().copy(824, 0, 200, 40);
    int n = 0;
    for (int y = 0; y < strip.height(); ++y) {
      for (int x = 0; x < strip.width(); ++x) {
        QColor c = strip.pixelColor(x, y);
        if (std::abs(c.red() - accent.red()) + std::abs(c.green() - accent.green()) +
                std::abs(c.blue() - accent.blue()) <
            40) {
          n++;
        }
      }
    }
    return n;
  };
  EXPECT_TRUE(QTest::qWaitFor([&] { return accentPixels() >= 100; }, 10000)) << accentPixels();
  QGuiApplication::primaryScreen()
      ->grabWindow(0)
      .copy(824, 0, 200, 40)
      .save(QString::fromStdString((pictureDir() / "icon.png").string()));

  // The menu opens where the pointer is, on a right-button release.
  release(win::WM_RBUTTONUP, 0ms);
  ASSERT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); }, 10000));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
  uitest::grab(menu).save(QString::fromStdString((pictureDir() / "menu.png").string()));
  menu->hide();
}

TEST_F(Tray, TwoReleasesAtMost500MsApartRestoreTheWindow) {
  struct row {
    std::vector<std::pair<win::UINT, int>> releases;  // message, milliseconds from the start
    bool restored;
  };
  const row rows[] = {
      {{{win::WM_LBUTTONUP, 0}, {win::WM_LBUTTONUP, 500}}, true},
      {{{win::WM_LBUTTONUP, 0}, {win::WM_LBUTTONUP, 501}}, false},
      {{{win::WM_LBUTTONUP, 0}}, false},
      // The late second release starts a pair of its own.
      {{{win::WM_LBUTTONUP, 0}, {win::WM_LBUTTONUP, 501}, {win::WM_LBUTTONUP, 1001}}, true},
      // Other buttons leave the pending release alone.
      {{{win::WM_LBUTTONUP, 0}, {win::WM_MBUTTONUP, 100}, {win::WM_LBUTTONUP, 400}}, true},
      // A third release right after a restoring pair begins a new pair.
      {{{win::WM_LBUTTONUP, 0}, {win::WM_LBUTTONUP, 100}, {win::WM_LBUTTONUP, 200}}, false},
  };
  int n = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(n++);
    ui().lastTrayClick = {};
    for (size_t i = 0; i < r.releases.size(); ++i) {
      // A restoring pair in the middle of a row shows the window; the rest
      // of the row starts from a hidden one.
      ui().mw->hide();
      release(r.releases[i].first, std::chrono::milliseconds(r.releases[i].second));
    }
    EXPECT_EQ(ui().mw->isVisible(), r.restored);
    ui().tray->menu()->hide();
  }
}

TEST_F(Tray, RestoringBringsTheWindowBackAtItsNormalSizeAndInFront) {
  const QRect normal = ui().mw->geometry();
  for (bool maximised : {false, true}) {
    SCOPED_TRACE(maximised);
    if (maximised) {
      ui().mw->showMaximized();
    } else {
      ui().mw->showMinimized();
    }
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return ui().mw->isMinimized() || ui().mw->isMaximized(); }, 5000));
    ui().mw->hide();
    ui().tray->openAction()->trigger();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(ui().mw));
    EXPECT_FALSE(ui().mw->isMinimized());
    EXPECT_FALSE(ui().mw->isMaximized());
    EXPECT_TRUE(QTest::qWaitFor([&] { return ui().mw->geometry().size() == normal.size(); }, 5000))
        << ui().mw->geometry().width() << "x" << ui().mw->geometry().height();
    EXPECT_TRUE(QTest::qWaitForWindowActive(ui().mw));
    // Shown by the program, the window draws no focus ring until the keyboard is used.
    EXPECT_TRUE(desktop::windowStateOf(hwndOf(ui().mw)).focusCuesHidden);
  }
}

TEST_F(Tray, ATitleBarCloseHidesIntoTheTrayWithOneBalloonPerRun) {
  struct row {
    std::optional<bool> closeToTray;
    bool connected;
    const char* text;
  };
  for (const row& r :
       {row{std::nullopt, false, kIdleBalloon}, row{true, true, kConnectedBalloon}}) {
    SCOPED_TRACE(r.connected);
    close();
    clientSettings s;
    s.CloseToTray = r.closeToTray;
    open(s);
    if (r.connected) ui().active = std::make_shared<tunnel>();
    for (int i = 0; i < 2; ++i) {
      uitest::showAndWait(ui().mw);
      EXPECT_FALSE(ui().mw->close());
      EXPECT_FALSE(ui().mw->isVisible());
    }
    EXPECT_FALSE(ui().exitRequested);
    auto balloons = icon().balloons;
    ASSERT_EQ(balloons.size(), 1u);
    EXPECT_EQ(balloons[0].title, "Korvestane VPN свёрнут в трей");
    EXPECT_EQ(balloons[0].text, r.text);
    EXPECT_EQ(balloons[0].flags, win::NIIF_INFO);
    EXPECT_TRUE(ui().trayHintShown);
  }
  EXPECT_EQ(logLines("window close redirected to tray; tunnel_active=").size(), 4u);
  // The balloon as the tray host shows it.
  const bool tipShown = QTest::qWaitFor(
      [] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
          if (w->isVisible() && w->inherits("QBalloonTip")) return true;
        }
        return false;
      },
      5000);
  EXPECT_TRUE(tipShown);
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && w->inherits("QBalloonTip")) {
      uitest::grab(w).save(QString::fromStdString((pictureDir() / "balloon.png").string()));
    }
  }
}

// The loop of the test, ended by the way out under test; its exit code.
int runLoop(const std::function<void()>& wayOut) {
  QTimer::singleShot(0, wayOut);
  return QApplication::exec();
}

TEST_F(Tray, ACloseWithCloseToTrayOffEndsTheLoop) {
  close();
  clientSettings s;
  s.CloseToTray = false;
  open(s);
  bool closed = false;
  EXPECT_EQ(runLoop([&] { closed = ui().mw->close(); }), 0);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(ui().exitRequested);
  EXPECT_FALSE(ui().mw->isVisible());
  EXPECT_TRUE(icon().balloons.empty());
  EXPECT_EQ(logLines("GUI shutdown requested; source=titlebar_close close_to_tray=false").size(),
            1u);
}

TEST_F(Tray, ACloseTheClientAskedForIsAccepted) {
  ui().exitRequested = true;
  ui().restartRequested = true;
  bool closed = false;
  EXPECT_EQ(runLoop([&] { closed = ui().mw->close(); }), 0);
  EXPECT_TRUE(closed);
  EXPECT_EQ(logLines("window close accepted; source=internal exit_requested=true "
                     "restart_requested=true tunnel_active=false")
                .size(),
            1u);
}

TEST_F(Tray, TheMenusExitEndsTheLoopWithoutShowingTheWindow) {
  ui().mw->hide();
  showCounter shows;
  ui().mw->installEventFilter(&shows);
  EXPECT_EQ(runLoop([&] { ui().tray->exitAction()->trigger(); }), 0);
  ui().mw->removeEventFilter(&shows);
  EXPECT_EQ(shows.shows, 0);
  EXPECT_FALSE(ui().mw->isVisible());
  EXPECT_TRUE(ui().exitRequested);
  EXPECT_EQ(logLines("GUI shutdown requested; source=tray_exit tunnel_active=false").size(), 1u);
}

TEST_F(Tray, DisposingTakesTheIconFromTheArea) {
  disposeTray(ui());
  EXPECT_FALSE(ui().tray);
  EXPECT_TRUE(desktop::notifyIcons().empty());
  disposeTray(ui());
  // Without the icon the close is the window's own again, and no balloon
  // can be shown.
  showTrayBalloon(ui(), "t", "x");
  hideToTray(ui());
  EXPECT_FALSE(ui().mw->isVisible());
  EXPECT_FALSE(ui().trayHintShown);
}

}  // namespace
}  // namespace tessaline
