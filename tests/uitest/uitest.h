// The harness of every window suite: a QApplication on the offscreen
// platform in a fixed environment (96 DPI, scale 1, the host's fonts, no
// quit on the last window), a fresh simulated host and user profile per
// process (drive C: is a folder of it), and helpers to answer boxes and file
// dialogs, to use widgets as a person does and to take pictures.
//
// A suite:  tessaline_ui_suite(my_suite SOURCES my_test.cpp LINK ...)
// in its CMakeLists.txt; its tests then simply use TEST/TEST_F.
//
// A screenshot of a window, in both themes and each state, is one line at
// namespace scope of any file of a suite:
//
//   TESSALINE_SCREENSHOT(settings_dialog, makeSettingsShot, "general", "routing");
//
// where makeSettingsShot(const tessaline::uitest::shot& s) returns a
// std::unique_ptr<QWidget> built for s.state with the palette of s.dark
// already applied. scripts/screenshots.sh renders every registered window of
// every suite into build/screenshots/<name>-<state>-<light|dark>.png.
// A test compares a picture with its reviewed baseline with
// expectMatchesBaseline(image, "tests/<suite>/baselines/<name>.png");
// TESSALINE_UPDATE_BASELINES=1 writes the baseline instead (look at it).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QColor>
#include <QImage>
#include <QString>
#include <QWidget>
#include <Qt>

#include "platform/win/windows_base.h"
#include "platform/winsim/desktop/desktop_control.h"
#include "platform/winsim/message_box_log.h"

class QCheckBox;

namespace tessaline::uitest {

struct options {
  // Start Xvfb and a tray host first and run on the xcb platform.
  bool trayHost = false;
};
// The harness's main: environment, application, tests, clean-up.
int run(int argc, char** argv, const options& opts);

// The process's fresh folders.
const std::filesystem::path& hostDir();
const std::filesystem::path& profileDir();
// The host folder behind drive C:.
const std::filesystem::path& driveC();

// The harness's rule, put back after a test changed it: a box or file
// dialog that nothing answers fails the test (and is answered unattended).
void failUnansweredDialogs();

// Message boxes: every box with the title gets the answer, unshown.
void presetBox(const std::string& title, win::INT answer);
std::vector<winsim::MessageBoxRecord> boxes();
void clearBoxes();
// File-open dialogs with the title answer with these Windows paths (none:
// cancel).
void presetOpenFiles(const std::string& title, const std::vector<std::string>& paths);
std::vector<winsim::desktop::openFileRecord> openFileDialogs();

// Using widgets as a person does.
void click(QWidget* w, Qt::MouseButton button = Qt::LeftButton, QPoint at = QPoint());
void keyClick(QWidget* w, int key, Qt::KeyboardModifiers mods = Qt::NoModifier);
void typeText(QWidget* w, const QString& text);
// A right click at the point (the middle by default): the entries of the
// context menu that opens, without mnemonics and shortcuts; the menu is
// closed again. A text box's menu belongs to its viewport.
std::vector<std::string> contextMenuTexts(QWidget* w, QPoint at = QPoint());
// Shows the window and waits until it is exposed.
void showAndWait(QWidget* window);

// Pictures.
QImage grab(QWidget* w);
// The strongest difference, over a check box's square as its window shows
// it, from the colour behind it: a frame that vanishes into the window or
// card leaves next to nothing.
int checkBoxSquareContrast(QCheckBox* box, const QColor& behind);
// The frame of a text box or list as its window shows it: each side's
// strongest difference from the colour behind over its outer two pixels,
// the weakest side's (a frame that vanishes into the window or card on one
// side is not seen there), and the colour that side's frame is drawn in.
struct entryFrame {
  int contrast = 0;
  QColor color;
};
entryFrame entryFrameOf(QWidget* entry, const QColor& behind);
// Writes the picture under the build folder's screenshots-actual/ and
// compares it with the baseline (a path below the source tree): at most
// maxDifferingPixels pixels may differ by more than a few percent.
void expectMatchesBaseline(const QImage& actual, const std::string& baseline,
                           int maxDifferingPixels = -1);

// The palette of a theme for the rest of the scope, and back after.
class scopedTheme {
 public:
  explicit scopedTheme(bool dark);
  ~scopedTheme();
  scopedTheme(const scopedTheme&) = delete;
  scopedTheme& operator=(const scopedTheme&) = delete;

 private:
  bool wasDark_;
};

struct shot {
  bool dark = false;
  std::string state;
};
using shotFactory = std::function<std::unique_ptr<QWidget>(const shot&)>;
struct shotRegistrar {
  shotRegistrar(const char* name, std::vector<std::string> states, shotFactory factory);
};
// Renders every registered shot into dir; false when one failed.
bool renderScreenshots(const std::filesystem::path& dir);

}  // namespace tessaline::uitest

#define TESSALINE_SCREENSHOT(name, factory, ...)                                             \
  static const ::tessaline::uitest::shotRegistrar tessalineShot_##name(#name, {__VA_ARGS__}, \
                                                                       factory)
