#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "platform/win/winuser.h"
#include "tests/uitest/uitest.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"
#include "vpn/client/cmd/tessaline/ui/window_handle_windows.h"

namespace {

using namespace tessaline;
using winsim::desktop::windowStateOf;

// A settings-like dialog: controls in a container, a list box, and a dialog
// of its own that it owns.
struct dialogTree {
  QDialog dialog;
  QWidget* panel = new QWidget(&dialog);
  QComboBox* combo = new QComboBox(panel);
  QPushButton* button = new QPushButton("Сохранить", panel);
  QLineEdit* edit = new QLineEdit(panel);
  QLabel* label = new QLabel("Сервер", panel);
  QListWidget* list = new QListWidget(panel);
  QDialog* owned = new QDialog(&dialog);
  dialogTree() {
    auto* l = new QVBoxLayout(&dialog);
    auto* p = new QVBoxLayout(panel);
    for (QWidget* w : std::initializer_list<QWidget*>{combo, button, edit, label, list}) {
      p->addWidget(w);
    }
    l->addWidget(panel);
    list->addItems({"C:\\Tools\\fetch.exe", "C:\\Tools\\mail.exe"});
    dialog.resize(320, 300);
  }
};

TEST(WindowThemeTest, NativeThemeNames) {
  EXPECT_EQ(nativeControlThemeName(" combobox ", true), "DarkMode_CFD");
  EXPECT_EQ(nativeControlThemeName("ComboBox", false), "Explorer");
  EXPECT_EQ(nativeControlThemeName("Button", true), "DarkMode_Explorer");
  EXPECT_EQ(nativeControlThemeName("", true), "DarkMode_Explorer");
}

// The title bar is asked dark through both attributes, newest first; every
// control of the window gets its theme, a combo box the file dialog's.
TEST(WindowThemeTest, AppliesToTheWindowAndEveryControl) {
  dialogTree t;
  applyWindowTheme(hwndOf(&t.dialog), true);
  auto top = windowStateOf(hwndOf(&t.dialog));
  EXPECT_EQ(top.lastDwmAttributes, (std::vector<win::DWORD>{20, 19}));
  EXPECT_EQ(top.dwmAttributes, (std::map<win::DWORD, win::DWORD>{{19, 1}, {20, 1}}));
  EXPECT_EQ(top.theme, "DarkMode_Explorer");
  EXPECT_GE(top.invalidations, 1);
  EXPECT_EQ(windowStateOf(hwndOf(t.combo)).theme, "DarkMode_CFD");
  for (QWidget* w : std::initializer_list<QWidget*>{t.panel, t.button, t.edit, t.label, t.list,
                                                    t.list->viewport()}) {
    EXPECT_EQ(windowStateOf(hwndOf(w)).theme, "DarkMode_Explorer")
        << windowStateOf(hwndOf(w)).className;
  }
  EXPECT_EQ(windowStateOf(hwndOf(t.owned)).theme, std::nullopt) << "an owned dialog themes itself";

  applyWindowTheme(hwndOf(&t.dialog), false);
  EXPECT_EQ(windowStateOf(hwndOf(&t.dialog)).dwmAttributes,
            (std::map<win::DWORD, win::DWORD>{{19, 0}, {20, 0}}));
  for (QWidget* w : std::initializer_list<QWidget*>{&t.dialog, t.panel, t.combo, t.button, t.edit,
                                                    t.label, t.list}) {
    EXPECT_EQ(windowStateOf(hwndOf(w)).theme, "Explorer");
  }
}

// Dialogs theme themselves at every bounds change, continuously while the
// user drags a border: nothing may pile up per call.
TEST(WindowThemeTest, ThousandBoundsChangesLeaveNothingBehind) {
  dialogTree t;
  struct themer : QObject {
    bool eventFilter(QObject* o, QEvent* e) override {
      if (e->type() == QEvent::Resize || e->type() == QEvent::Move) {
        applyWindowTheme(hwndOf(static_cast<QWidget*>(o)), true);
      }
      return false;
    }
  } filter;
  t.dialog.installEventFilter(&filter);
  tessaline::uitest::showAndWait(&t.dialog);
  QCoreApplication::processEvents();
  size_t records = winsim::desktop::windowRecordCount();
  size_t brushes = winsim::desktop::liveBrushCount();
  int objects = t.dialog.findChildren<QObject*>().size();
  for (int i = 0; i < 1000; ++i) {
    t.dialog.resize(320 + i % 40, 300 + i % 30);
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(winsim::desktop::windowRecordCount(), records);
  EXPECT_EQ(winsim::desktop::liveBrushCount(), brushes);
  EXPECT_EQ(t.dialog.findChildren<QObject*>().size(), objects);
  EXPECT_GE(windowStateOf(hwndOf(t.combo)).themeCalls, 900);
  EXPECT_LE(windowStateOf(hwndOf(&t.dialog)).lastDwmAttributes.size(), 8u);
}

class ListBoxColoursTest : public ::testing::Test {
 protected:
  void TearDown() override { applyThemePalette("light"); }
  static QColor listBackground(QListWidget* list) {
    QImage img = tessaline::uitest::grab(list->viewport());
    return img.pixelColor(img.width() - 3, img.height() - 3);
  }
};

TEST_F(ListBoxColoursTest, LightThemeInstallsNothing) {
  applyThemePalette("light");
  dialogTree t;
  EXPECT_FALSE(installDarkListBoxColors(hwndOf(&t.dialog)));
  EXPECT_FALSE(windowStateOf(hwndOf(&t.dialog)).procedureReplaced);
  EXPECT_FALSE(installDarkListBoxColors(nullptr));
}

// The lists of a dark dialog paint in the input colour with the text colour,
// and the clean-up puts the dialog's procedure back before the brush goes, so
// no list is ever handed a deleted brush.
TEST_F(ListBoxColoursTest, DarkListsAndACleanUpThatLeavesNoDanglingBrush) {
  applyThemePalette("dark");
  dialogTree t;
  size_t brushes = winsim::desktop::liveBrushCount();
  auto cleanup = installDarkListBoxColors(hwndOf(&t.dialog));
  ASSERT_TRUE(cleanup);
  EXPECT_TRUE(windowStateOf(hwndOf(&t.dialog)).procedureReplaced);
  EXPECT_EQ(winsim::desktop::liveBrushCount(), brushes + 1);
  tessaline::uitest::showAndWait(&t.dialog);
  EXPECT_TRUE(QTest::qWaitFor([&] { return listBackground(t.list) == toQColor(inputColor); }));
  EXPECT_EQ(t.list->palette().color(QPalette::Text), toQColor(textColor));
  EXPECT_FALSE(installDarkListBoxColors(hwndOf(&t.dialog))) << "once per window";

  size_t uses = winsim::desktop::deletedBrushUseCount();
  cleanup();
  EXPECT_FALSE(windowStateOf(hwndOf(&t.dialog)).procedureReplaced);
  EXPECT_EQ(winsim::desktop::liveBrushCount(), brushes);
  t.list->viewport()->repaint();
  EXPECT_EQ(winsim::desktop::deletedBrushUseCount(), uses);
  cleanup();  // twice is harmless
  EXPECT_EQ(winsim::desktop::liveBrushCount(), brushes);
}

win::WNDPROC laterPrevious = nullptr;
win::LRESULT laterProc(win::HWND w, win::UINT m, win::WPARAM wp, win::LPARAM lp) {
  return win::CallWindowProcW(laterPrevious, w, m, wp, lp);
}

TEST_F(ListBoxColoursTest, TheBrushOutlivesItsHandlers) {
  applyThemePalette("dark");
  size_t brushes = winsim::desktop::liveBrushCount();
  std::function<void()> cleanup;
  {
    dialogTree t;
    cleanup = installDarkListBoxColors(hwndOf(&t.dialog));
    // Another procedure put over ours: ours cannot be unwound, so the brush
    // stays while the window lives.
    laterPrevious = reinterpret_cast<win::WNDPROC>(win::SetWindowLongPtrW(
        hwndOf(&t.dialog), win::GWLP_WNDPROC, reinterpret_cast<win::LONG_PTR>(&laterProc)));
    cleanup();
    EXPECT_EQ(winsim::desktop::liveBrushCount(), brushes + 1);
    size_t uses = winsim::desktop::deletedBrushUseCount();
    tessaline::uitest::showAndWait(&t.dialog);
    EXPECT_TRUE(QTest::qWaitFor([&] { return listBackground(t.list) == toQColor(inputColor); }));
    EXPECT_EQ(winsim::desktop::deletedBrushUseCount(), uses);
  }
  cleanup();  // the window is gone: now the brush goes
  EXPECT_EQ(winsim::desktop::liveBrushCount(), brushes);
}

}  // namespace
