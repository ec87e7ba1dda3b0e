/*
 * Runs a suite inside a throwaway host, profile and toolkit environment, and supplies the helpers
 * its tests use to drive widgets and judge pictures. run() prepares folders and environment
 * variables before it creates the QApplication, then either runs the tests or renders the
 * registered screenshots, and a completed run removes the folders. The folder paths and the list
 * of shots are process-wide state held in function-local statics. Shots enter that list during
 * static initialization, before run() is called.
 */
#include "tests/uitest/uitest.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QColor>
#include <QContextMenuEvent>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QMenu>
#include <QStyle>
#include <QStyleOptionButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include "platform/winsim/sim_control.h"
#include "testbed/topology/build_tree.h"
#include "tests/uitest/tray_host.h"
#include "vpn/client/cmd/tessaline/ui/native_texts_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"
#include "vpn/client/cmd/tessaline/ui/ui_sync_windows.h"

// The toolkit's xcb platform looks for a session bus that these machines do
// not run; libdbus keeps the buffer of that failed read for the process's
// life.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\n";
}

namespace tessaline::uitest {
namespace {

struct folders {
  std::filesystem::path root, host, profile, driveC;
};

// Filled once by makeFolders(); the paths that hostDir(), profileDir() and driveC() return are
// empty before that.
folders& dirs() {
  static folders f;
  return f;
}

void setEnv(const char* name, const std::filesystem::path& value) {
  ::setenv(name, value.c_str(), 1);
}

// A fresh host, profile and drive; nothing of the machine's own user is read
// or written (the toolkit's settings and caches included).
bool makeFolders() {
  namespace fs = std::filesystem;
  // mkdtemp replaces the XXXXXX in place, so tmpl holds the real folder name afterwards.
  std::string tmpl = (fs::temp_directory_path() / "tessaline-uitest-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return false;
  folders& f = dirs();
  f.root = tmpl;
  f.host = f.root / "host";
  f.profile = f.root / "profile";
  f.driveC = f.root / "drive_c";
  for (const auto& d : {f.host, f.profile / "AppData" / "Roaming", f.profile / "AppData" / "Local",
                        f.driveC, f.root / "runtime"}) {
    fs::create_directories(d);
  }
  ::chmod((f.root / "runtime").c_str(), 0700);
  setEnv("TESSALINE_WINSIM_DIR", f.host);
  ::unsetenv("TESSALINE_WINSIM_USER");
  setEnv("USERPROFILE", f.profile);
  setEnv("APPDATA", f.profile / "AppData" / "Roaming");
  setEnv("LOCALAPPDATA", f.profile / "AppData" / "Local");
  setEnv("HOME", f.profile);
  setEnv("XDG_CONFIG_HOME", f.profile / ".config");
  setEnv("XDG_CACHE_HOME", f.profile / ".cache");
  setEnv("XDG_DATA_HOME", f.profile / ".local" / "share");
  // The XDG convention wants this folder open to its owner alone, hence the mode 0700 above.
  setEnv("XDG_RUNTIME_DIR", f.root / "runtime");
  // mapDrive() returns an error that converts to true on failure, so the negation means success.
  return !winsim::sim::mapDrive('C', f.driveC);
}

// 96 DPI at scale 1 on every machine.
void fixToolkitEnvironment(const std::string& display) {
  if (display.empty()) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  } else {
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("DISPLAY", display.c_str(), 1);
  }
  ::setenv("QT_SCALE_FACTOR", "1", 1);
  ::setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
  ::setenv("QT_FONT_DPI", "96", 1);
  // Values inherited from a developer's desktop could still change the scale or the style, so they
  // are removed rather than set.
  for (const char* v : {"QT_SCREEN_SCALE_FACTORS", "QT_AUTO_SCREEN_SCALE_FACTOR",
                        "QT_STYLE_OVERRIDE", "QT_QPA_PLATFORMTHEME", "QT_DEVICE_PIXEL_RATIO"}) {
    ::unsetenv(v);
  }
}

bool waitForTray() {
  QDeadlineTimer deadline(std::chrono::seconds(30));
  while (!QSystemTrayIcon::isSystemTrayAvailable()) {
    if (deadline.hasExpired()) return false;
    // The tray's arrival reaches the toolkit as an event, so the wait has to process events and
    // not merely sleep.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QTest::qWait(20);
  }
  return true;
}

struct registeredShot {
  std::string name;
  std::vector<std::string> states;
  shotFactory factory;
};

std::vector<registeredShot>& shots() {
  // Registrars in other source files run in no fixed order before main; a function-local static is
  // built on first use, so the list exists whichever comes first.
  static std::vector<registeredShot> s;
  return s;
}

std::filesystem::path buildDir() {
  return tessaline::testbed::buildRoot();
}

// The offscreen platform says at every new window that it cannot pass size
// hints on; nothing else of the toolkit's talk is dropped.
void quietToolkit(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message == "This plugin does not support propagateSizeHints()") return;
  std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

int runTests(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Rendering takes the place of the test run. A variable that is set but empty counts as unset.
  if (const char* dir = std::getenv("TESSALINE_SCREENSHOT_DIR"); dir && *dir) {
    return renderScreenshots(dir) ? 0 : 1;
  }
  return RUN_ALL_TESTS();
}

}  // namespace

int run(int argc, char** argv, const options& given) {
  // A copy, because listing the tests switches the tray host off. The arguments are scanned by
  // hand here since GoogleTest parses them only later, in runTests().
  options opts = given;
  // Listing the tests needs no display.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--gtest_list_tests") opts.trayHost = false;
  }
  if (!makeFolders()) {
    std::fprintf(stderr, "uitest: cannot make the test folders\n");
    return 1;
  }
  trayHost tray;
  if (opts.trayHost) {
    if (base::Error err = tray.start()) {
      std::fprintf(stderr, "uitest: %s\n", err.message().c_str());
      return 1;
    }
  }
  // Has to come before the QApplication below, which reads these variables while it is
  // constructed.
  fixToolkitEnvironment(opts.trayHost ? tray.display() : "");
  int code;
  {
    // Installed before the application so that messages from its start-up pass through the filter
    // too.
    qInstallMessageHandler(quietToolkit);
    QApplication app(argc, argv);
    // Tests open and close windows all the time; the last one closing must not ask the application
    // to quit.
    QApplication::setQuitOnLastWindowClosed(false);
    installNativeTexts();
    QApplication::setStyle("Fusion");
    failUnansweredDialogs();
    if (opts.trayHost && !waitForTray()) {
      std::fprintf(stderr, "uitest: the tray host never took the notification area\n");
      code = 1;
    } else {
      // The window loop runs whenever a test processes events: what the
      // background hands to the UI thread arrives.
      uiLoopStarted();
      code = runTests(argc, argv);
      uiLoopEnded();
    }
    // The tests are over, so a dialog raised while the remaining windows close must no longer be
    // recorded as a test failure.
    winsim::desktop::setUnansweredHandler({});
    for (QWidget* w : QApplication::topLevelWidgets()) w->close();
  }
  // The inner block has already destroyed the QApplication, so the display goes away after its
  // client and not under it.
  tray.stop();
  std::error_code ec;
  // The error_code overload does not throw, and a folder that cannot be removed leaves the test
  // result as it was.
  std::filesystem::remove_all(dirs().root, ec);
  return code;
}

void failUnansweredDialogs() {
  winsim::desktop::setUnansweredHandler([](const std::string& what) {
    ADD_FAILURE() << "unexpected " << what << ": preset its answer or drive it";
  });
}

const std::filesystem::path& hostDir() {
  return dirs().host;
}
const std::filesystem::path& profileDir() {
  return dirs().profile;
}
const std::filesystem::path& driveC() {
  return dirs().driveC;
}

void presetBox(const std::string& title, win::INT answer) {
  // The call returns an error that is true on failure. A failed ASSERT leaves only this helper;
  // the calling test runs on, marked as failed.
  ASSERT_FALSE(winsim::presetMessageBoxAnswer(title, answer));
}

std::vector<winsim::MessageBoxRecord> boxes() {
  auto b = winsim::recordedMessageBoxes();
  EXPECT_TRUE(b.ok()) << b.error().message();
  // On a failed read the test is already marked as failed, and the empty list lets the caller
  // continue without a special case.
  return b.ok() ? *b : std::vector<winsim::MessageBoxRecord>{};
}

void clearBoxes() {
  EXPECT_FALSE(winsim::clearMessageBoxes());
  EXPECT_FALSE(winsim::desktop::clearOpenFileDialogs());
}

void presetOpenFiles(const std::string& title, const std::vector<std::string>& paths) {
  winsim::desktop::openFileAnswer a;
  a.paths = paths;
  ASSERT_FALSE(winsim::desktop::presetOpenFileAnswer(title, a));
}

std::vector<winsim::desktop::openFileRecord> openFileDialogs() {
  auto d = winsim::desktop::recordedOpenFileDialogs();
  EXPECT_TRUE(d.ok()) << d.error().message();
  return d.ok() ? *d : std::vector<winsim::desktop::openFileRecord>{};
}

void click(QWidget* w, Qt::MouseButton button, QPoint at) {
  // QPoint(0, 0) is Qt's null point, so passing it means the middle of the widget, just as the
  // default does.
  QTest::mouseClick(w, button, Qt::NoModifier, at.isNull() ? w->rect().center() : at);
}

void keyClick(QWidget* w, int key, Qt::KeyboardModifiers mods) {
  QTest::keyClick(w, static_cast<Qt::Key>(key), mods);
}

void typeText(QWidget* w, const QString& text) {
  QTest::keyClicks(w, text);
}

std::vector<std::string> contextMenuTexts(QWidget* w, QPoint at) {
  std::vector<std::string> texts;
  bool opened = false;
  // May be called many times, by the timer and once directly; opened makes sure that only the
  // first menu found is read, so entries are never listed twice.
  auto readMenu = [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu || opened) return;
    opened = true;
    for (QAction* a : menu->actions()) {
      if (a->isSeparator()) continue;
      // Cuts the shortcut after the tab, then the mnemonic mark: "E&xit\tAlt+F4" gives "Exit".
      QString text = a->text().section(QLatin1Char('\t'), 0, 0).remove(QLatin1Char('&'));
      texts.push_back(text.toStdString());
    }
    // For a menu that runs its own loop, closing it ends that loop and lets sendEvent() below
    // return.
    menu->close();
  };
  // A menu that runs its own loop inside the click is read from there; one
  // that pops up is open once the click has been handled.
  QTimer reader;
  // A zero interval fires whenever an event loop has nothing else to do, including a loop nested
  // inside the menu.
  reader.setInterval(0);
  QObject::connect(&reader, &QTimer::timeout, readMenu);
  reader.start();
  const QPoint pos = at.isNull() ? w->rect().center() : at;
  QContextMenuEvent click(QContextMenuEvent::Mouse, pos, w->mapToGlobal(pos));
  QApplication::sendEvent(w, &click);
  reader.stop();
  // Covers the menu that merely popped up; if the timer has read one already, this does nothing.
  readMenu();
  EXPECT_TRUE(opened) << "no context menu opened";
  return texts;
}

void showAndWait(QWidget* window) {
  window->show();
  EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
}

QImage grab(QWidget* w) {
  // Lets pending layout and paint events finish first. The conversion gives every caller the same
  // pixel format, whatever the platform's own is.
  QCoreApplication::processEvents();
  return w->grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

// Compares each pixel of the indicator with the colour behind and keeps the largest sum of channel
// differences, from 0 to 765. A pixel of (200, 200, 200) on white gives 3 x 55 = 165. Widget
// coordinates can index the picture directly because the harness fixes the scale at 1.
int checkBoxSquareContrast(QCheckBox* box, const QColor& behind) {
  QImage picture = grab(box->window());
  QStyleOptionButton opt;
  opt.initFrom(box);
  QRect square = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &opt, box);
  // The style gives the square relative to the box, while the picture shows the whole window.
  square.translate(box->mapTo(box->window(), QPoint(0, 0)));
  int most = 0;
  // QRect's bottom() and right() are the last pixels inside the rectangle, hence the inclusive
  // bounds.
  for (int y = square.top(); y <= square.bottom(); ++y) {
    for (int x = square.left(); x <= square.right(); ++x) {
      QColor c = picture.pixelColor(x, y);
      most =
          std::max(most, std::abs(c.red() - behind.red()) + std::abs(c.green() - behind.green()) +
                             std::abs(c.blue() - behind.blue()));
    }
  }
  return most;
}

namespace {

int colorDistance(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
         std::abs(a.blue() - b.blue());
}

}  // namespace

// Takes the strongest contrast within each side and then the weakest of the four sides, so one
// missing side is enough to lower the result. If the left side's two pixels differ by 30 and 120,
// it counts as 120; with the bottom at 90 and the others higher, the result is 90 and the bottom's
// colour.
entryFrame entryFrameOf(QWidget* entry, const QColor& behind) {
  QImage picture = grab(entry->window());
  QRect r(entry->mapTo(entry->window(), QPoint(0, 0)), entry->size());
  // The middle of each side, away from rounded corners, walked inwards.
  const QPoint mid = r.center();
  struct side {
    QPoint outer, inward;
  } sides[] = {{{r.left(), mid.y()}, {1, 0}},
               {{r.right(), mid.y()}, {-1, 0}},
               {{mid.x(), r.top()}, {0, 1}},
               {{mid.x(), r.bottom()}, {0, -1}}};
  // Starts at the largest int so that the first side always replaces it.
  entryFrame weakest{std::numeric_limits<int>::max(), {}};
  for (const side& s : sides) {
    entryFrame strongest;
    for (int step = 0; step < 2; ++step) {
      QColor c = picture.pixelColor(s.outer + s.inward * step);
      // Strictly greater, so on a tie the outer pixel's colour stays. A side that matches the
      // background exactly keeps contrast 0 and an invalid colour.
      if (int d = colorDistance(c, behind); d > strongest.contrast) strongest = {d, c};
    }
    if (strongest.contrast < weakest.contrast) weakest = strongest;
  }
  return weakest;
}

void expectMatchesBaseline(const QImage& actual, const std::string& baseline,
                           int maxDifferingPixels) {
  namespace fs = std::filesystem;
  fs::path expected = fs::path(tessaline::testbed::sourceRoot()) / baseline;
  fs::path written = buildDir() / "screenshots-actual" / expected.filename();
  fs::create_directories(written.parent_path());
  // Saved before any comparison, so the picture is there to look at when a check below fails.
  ASSERT_TRUE(actual.save(QString::fromStdString(written.string()), "PNG"));
  // Only the first character is examined, so any value that begins with 1 rewrites the baseline
  // and ends the check here.
  if (const char* update = std::getenv("TESSALINE_UPDATE_BASELINES"); update && *update == '1') {
    fs::create_directories(expected.parent_path());
    fs::copy_file(written, expected, fs::copy_options::overwrite_existing);
    return;
  }
  ASSERT_TRUE(fs::exists(expected)) << "no baseline " << expected << "; the picture is " << written;
  QImage want(QString::fromStdString(expected.string()));
  // Pictures of different sizes have no pixel-by-pixel match, so the check stops before the
  // external tool is run.
  ASSERT_EQ(want.size(), actual.size()) << "picture " << written << " against " << expected;
  // A few percent of difference per pixel is anti-aliasing; more is a fault.
  std::string cmd = "compare -metric AE -fuzz 6% '" + written.string() + "' '" + expected.string() +
                    "' null: 2>&1";
  // ImageMagick's compare prints the count on stderr, which the command redirects into the pipe.
  // It also exits with a non-zero status when the pictures differ, so the verdict comes from the
  // count.
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[128] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  buf[n] = '\0';
  long differing = std::strtol(buf, nullptr, 10);
  // A negative limit selects the default of one pixel in 200: 460 x 120 = 55200 pixels allow 276.
  // A limit of 0 is taken literally and allows none. The cast makes the product a long before it
  // is multiplied out.
  long allowed = maxDifferingPixels >= 0
                     ? maxDifferingPixels
                     : static_cast<long>(actual.width()) * actual.height() / 200;
  EXPECT_LE(differing, allowed) << "picture " << written << " against " << expected << ": " << buf;
}

// The initializer records the current theme before the body changes it, so nested scopes each
// return to the one around them.
scopedTheme::scopedTheme(bool dark) : wasDark_(darkThemeActive) {
  applyThemePalette(dark ? "dark" : "light");
}

scopedTheme::~scopedTheme() {
  applyThemePalette(wasDark_ ? "dark" : "light");
}

shotRegistrar::shotRegistrar(const char* name, std::vector<std::string> states,
                             shotFactory factory) {
  // Without this, a shot registered with no states would have nothing to loop over and would never
  // be rendered.
  if (states.empty()) states.push_back("default");
  shots().push_back({name, std::move(states), std::move(factory)});
}

// Goes through each shot, state and theme, and carries on after a failure so that one broken
// window does not hide the others; the result is false if anything failed.
bool renderScreenshots(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  bool ok = true;
  for (const auto& s : shots()) {
    for (const auto& state : s.states) {
      for (bool dark : {false, true}) {
        // Declared before the widget, so the palette is set before the factory runs and restored
        // only after the widget is destroyed.
        scopedTheme theme(dark);
        auto widget = s.factory(shot{dark, state});
        // For example settings_dialog-general-dark.png.
        std::string file = s.name + "-" + state + (dark ? "-dark" : "-light") + ".png";
        if (!widget) {
          std::fprintf(stderr, "screenshot %s: no widget\n", file.c_str());
          ok = false;
          continue;
        }
        widget->show();
        // A window that is not exposed in time makes the result false, but its picture is still
        // written.
        if (!QTest::qWaitForWindowExposed(widget.get())) ok = false;
        QImage img = grab(widget.get());
        if (!img.save(QString::fromStdString((dir / file).string()), "PNG")) ok = false;
        std::printf("%s\n", (dir / file).c_str());
      }
    }
  }
  return ok;
}

}  // namespace tessaline::uitest
