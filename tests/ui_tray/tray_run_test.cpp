// The tray in the client's whole run: started minimised only the icon shows,
// a second start of the program brings the window, and the menu's exit ends
// the run without ever showing a hidden window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include "platform/winsim/desktop/desktop_control.h"
#include "tests/uitest/uitest.h"
#include "vpn/client/cmd/tessaline/gui/gui_windows.h"
#include "vpn/client/cmd/tessaline/ui/gui_instance_windows.h"
#include "vpn/client/cmd/tessaline/ui/tray_windows.h"

namespace tessaline {
namespace {

namespace desktop = winsim::desktop;
namespace fs = std::filesystem;

// Runs the whole client through runGUI in the test's own process and drives it from inside. SetUp
// writes the settings file first; each test then queues its steps on a zero-delay timer, so they
// start only once an event loop is running. The steps wait for the tray icon, act on it through
// the simulated desktop, and finish through the menu's exit, which lets runGUI return. What they
// saw is kept in locals and checked after that return. If the icon never appears the loop is left
// with code 1 and those flags stay false, so the checks fail.
QWidget* mainWindow() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->windowTitle() == QStringLiteral("Korvestane VPN")) return w;
  }
  return nullptr;
}

// The main window's shows, from the moment it exists.
class runShowCounter : public QObject {
 public:
  int shows = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Show) shows++;
    // False lets the event go on to the window; the filter counts and never swallows.
    return false;
  }
};

class TrayRun : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::path dir = uitest::profileDir() / "AppData" / "Roaming" / "Tessaline";
    fs::create_directories(dir);
    std::ofstream(dir / "settings.json") << R"({"start_minimized": true})";
  }
  // The run's icon, once it is in the area.
  bool iconShown() {
    // qWaitFor keeps processing events between polls, so the client goes on working on this same
    // thread while the test waits.
    return QTest::qWaitFor(
        [] {
          auto icons = desktop::notifyIcons();
          return icons.size() == 1 && !icons[0].hidden;
        },
        20000);
  }
  // The menu's exit, as a person picks it.
  void pickExit() {
    auto icons = desktop::notifyIcons();
    ASSERT_EQ(icons.size(), 1u);
    ASSERT_FALSE(desktop::clickNotifyIcon(icons[0].window, kTrayIconID, win::WM_RBUTTONUP));
    QMenu* menu = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          for (QWidget* top : QApplication::topLevelWidgets()) {
            // The menu is found among the top-level widgets, because the click goes through the
            // desktop and hands back no pointer to it.
            if (auto* m = qobject_cast<QMenu*>(top); m && m->isVisible()) menu = m;
          }
          return menu != nullptr;
        },
        10000));
    // Exit is taken by position, as the last entry; the text check stops the test before a wrong
    // entry is triggered.
    QAction* exit = menu->actions().back();
    ASSERT_EQ(exit->text().toStdString(), "Выход");
    // Triggering an action from code does not close its popup, so the menu is hidden by hand
    // first.
    menu->hide();
    exit->trigger();
  }
};

TEST_F(TrayRun, StartedMinimisedOnlyTheIconShowsAndASecondStartBringsTheWindow) {
  // The process id keeps these names apart from those of another run of the test on the same
  // machine.
  const std::string suffix = std::to_string(::getpid());
  auto acquired = acquireGUIInstanceNamed("Local\\tray-run-gui-" + suffix,
                                          "Local\\tray-run-activate-" + suffix);
  ASSERT_TRUE(acquired.ok()) << acquired.error().message();
  ASSERT_TRUE(acquired->primary);
  bool hiddenAtFirst = false, shownBySecondStart = false;
  QTimer::singleShot(0, [&] {
    if (!iconShown()) return QCoreApplication::exit(1);
    hiddenAtFirst = mainWindow() && !mainWindow()->isVisible();
    // Signalling the same activation name stands for the second start; a true result here would be
    // an error.
    ASSERT_FALSE(signalGUIActivationNamed("Local\\tray-run-activate-" + suffix));
    shownBySecondStart =
        QTest::qWaitFor([] { return mainWindow() && mainWindow()->isVisible(); }, 20000);
    pickExit();
  });
  // Blocks until the exit is picked, so the locals captured by reference above outlive the timer's
  // steps.
  runGUI(acquired->instance);
  EXPECT_TRUE(hiddenAtFirst);
  EXPECT_TRUE(shownBySecondStart);
  EXPECT_TRUE(desktop::notifyIcons().empty());
  acquired->instance->Close();
}

TEST_F(TrayRun, TheMenusExitWhileHiddenEndsTheRunWithoutShowingTheWindow) {
  runShowCounter shows;
  bool hidden = false;
  QTimer::singleShot(0, [&] {
    if (!iconShown()) return QCoreApplication::exit(1);
    // Counting starts once the icon is up; the visibility check on the next line covers the state
    // at that moment.
    mainWindow()->installEventFilter(&shows);
    hidden = !mainWindow()->isVisible();
    pickExit();
  });
  runGUI(nullptr);
  EXPECT_TRUE(hidden);
  EXPECT_EQ(shows.shows, 0);
  EXPECT_TRUE(desktop::notifyIcons().empty());
}

}  // namespace
}  // namespace tessaline
