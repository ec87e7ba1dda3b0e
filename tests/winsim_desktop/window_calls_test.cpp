/*
 * Checks what the host's window functions make of Qt widgets, from class names and enumeration to
 * themes, colours, focus cues and the lifetime of window records. A test builds a dialogTree or a
 * bare widget, gets handles with WindowFromWidget, calls a function on a handle and reads the
 * effect back from the widget, from a grabbed picture or from windowStateOf. A handle is good only
 * while its widget lives, and two tests end a scope early to show that. Where pixels or focus are
 * compared, the dialog is shown first.
 */
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include "base/utf16.h"
#include "platform/win/desktop_widgets.h"
#include "platform/win/dwmapi.h"
#include "platform/win/uxtheme.h"
#include "platform/win/wingdi.h"
#include "platform/win/winuser.h"
#include "tests/uitest/uitest.h"

namespace {

using namespace win;
using winsim::desktop::windowStateOf;

// A failed call gives an empty string, and the buffer is converted only after a non-zero result,
// so it is not read unset.
std::string className(QWidget* w) {
  WCHAR buf[64];
  return GetClassNameW(WindowFromWidget(w), buf, 64) ? base::fromUtf16(buf) : "";
}

// A dialog shaped as the program's are: controls inside containers.
struct dialogTree {
  // Declared first because the widgets after it are built as its descendants. It deletes them
  // through Qt's ownership, so the tree needs no destructor.
  QDialog dialog;
  QWidget* panel = new QWidget(&dialog);
  QComboBox* combo = new QComboBox(panel);
  QPushButton* button = new QPushButton("Сохранить", panel);
  QCheckBox* check = new QCheckBox("Kill Switch", panel);
  QLineEdit* edit = new QLineEdit(panel);
  QLabel* label = new QLabel("Сервер", panel);
  QListWidget* list = new QListWidget(&dialog);
  // A dialog with a parent is still a window of its own, owned and not contained; the enumeration
  // test depends on this.
  QDialog* owned = new QDialog(&dialog);
  dialogTree() {
    auto* l = new QVBoxLayout(&dialog);
    auto* p = new QVBoxLayout(panel);
    // The list type is spelled out because the pointers have different types and a bare braced
    // list could not settle on one.
    for (QWidget* w : std::initializer_list<QWidget*>{combo, button, check, edit, label}) {
      p->addWidget(w);
    }
    l->addWidget(panel);
    l->addWidget(list);
    combo->addItems({"Автоматически (рекомендуется)", "Hysteria2"});
    list->addItems({"C:\\Tools\\fetch.exe"});
    dialog.resize(320, 360);
  }
};

TEST(WindowCallsTest, ControlsHaveTheClassesOfTheirNativeKind) {
  dialogTree t;
  EXPECT_EQ(className(&t.dialog), "#32770");
  EXPECT_EQ(className(t.combo), "ComboBox");
  EXPECT_EQ(className(t.button), "Button");
  EXPECT_EQ(className(t.check), "Button");
  EXPECT_EQ(className(t.edit), "Edit");
  EXPECT_EQ(className(t.label), "Static");
  EXPECT_EQ(className(t.list), "ListBox");
  // A plain container has no native counterpart here and answers with its Qt class name.
  EXPECT_EQ(className(t.panel), "QWidget");
  // A short buffer gets a cut name that is still terminated: 4 units hold C, o, m and the zero,
  // and the result counts 3.
  WCHAR small[4];
  EXPECT_EQ(GetClassNameW(WindowFromWidget(t.combo), small, 4), 3);
  EXPECT_EQ(std::u16string(small), u"Com");
  // The parent is the direct container, not the dialog around it.
  EXPECT_EQ(GetParent(WindowFromWidget(t.combo)), WindowFromWidget(t.panel));
  EXPECT_EQ(GetParent(WindowFromWidget(&t.dialog)), nullptr);
}

// The LPARAM carries the address of the caller's vector. That works because the enumeration is
// over before EnumChildWindows returns, while the vector still exists.
BOOL collect(HWND w, LPARAM out) {
  reinterpret_cast<std::vector<HWND>*>(out)->push_back(w);
  return TRUE;
}
// A false result ends the walk: after the first handle 1 < 2 goes on, after the second 2 < 2
// stops.
BOOL stopAtSecond(HWND w, LPARAM out) {
  auto* v = reinterpret_cast<std::vector<HWND>*>(out);
  v->push_back(w);
  return v->size() < 2;
}

// Every descendant, parents first, and not the windows it owns.
TEST(WindowCallsTest, EnumChildWindowsWalksDescendantsNotOwnedWindows) {
  dialogTree t;
  std::vector<HWND> seen;
  ASSERT_TRUE(
      EnumChildWindows(WindowFromWidget(&t.dialog), collect, reinterpret_cast<LPARAM>(&seen)));
  // Gives the position in the walk, or seen.size() for a window that was not visited, so a value
  // below the size means found.
  auto at = [&](QWidget* w) {
    return std::find(seen.begin(), seen.end(), WindowFromWidget(w)) - seen.begin();
  };
  for (QWidget* w : std::initializer_list<QWidget*>{t.panel, t.combo, t.button, t.check, t.edit,
                                                    t.label, t.list}) {
    EXPECT_LT(at(w), static_cast<long>(seen.size())) << className(w);
  }
  EXPECT_LT(at(t.panel), at(t.combo));
  EXPECT_EQ(at(t.owned), static_cast<long>(seen.size())) << "an owned dialog is no child";
  std::vector<HWND> two;
  EnumChildWindows(WindowFromWidget(&t.dialog), stopAtSecond, reinterpret_cast<LPARAM>(&two));
  EXPECT_EQ(two.size(), 2u);
}

// The average colour of a widget's picture, as a grey level.
int greyOf(QWidget* w) {
  // The integer mean of qGray, from 0 for black to 255 for white. The widget must have a size,
  // because the picture's area is the divisor.
  QImage img = tessaline::uitest::grab(w);
  long sum = 0;
  for (int y = 0; y < img.height(); ++y) {
    for (int x = 0; x < img.width(); ++x) sum += qGray(img.pixel(x, y));
  }
  return static_cast<int>(sum / (img.width() * img.height()));
}

// A theme gives what it gives on Windows: dark native parts under a dark
// theme, a combo box dark only under the file dialog's one, and the
// program's own colours untouched.
TEST(WindowCallsTest, ThemesDarkenNativePartsOnly) {
  dialogTree t;
  t.list->addItems(QStringList(40, "строка"));  // a scroll bar appears
  tessaline::uitest::showAndWait(&t.dialog);
  QScrollBar* bar = t.list->verticalScrollBar();
  // Measured before a theme is set, as the base for the comparisons. A drop of more than 60 levels
  // counts as dark, and up to 8 levels of difference count as unchanged.
  int lightBar = greyOf(bar);
  int lightCombo = greyOf(t.combo);
  auto theme = [](QWidget* w, const char16_t* name) {
    EXPECT_EQ(SetWindowTheme(WindowFromWidget(w), name, nullptr), S_OK);
  };
  theme(bar, u"DarkMode_Explorer");
  theme(t.combo, u"DarkMode_Explorer");
  EXPECT_LT(greyOf(bar), lightBar - 60);
  EXPECT_NEAR(greyOf(t.combo), lightCombo, 8) << "DarkMode_Explorer leaves a combo box light";
  // The second theme call on the combo box; the count of 2 at the end comes from this one and the
  // one before.
  theme(t.combo, u"DarkMode_CFD");
  EXPECT_LT(greyOf(t.combo), lightCombo - 60);
  theme(bar, u"Explorer");
  EXPECT_NEAR(greyOf(bar), lightBar, 8);

  // A colour the program set stays its own.
  QPalette own = t.edit->palette();
  own.setColor(QPalette::Base, QColor(0xFF, 0xF4, 0xC7));
  t.edit->setPalette(own);
  theme(t.edit, u"DarkMode_Explorer");
  // The edit holds no text, so the pixel at its centre is bare background and shows the Base
  // colour.
  QImage img = tessaline::uitest::grab(t.edit);
  EXPECT_EQ(img.pixelColor(img.width() / 2, img.height() / 2), QColor(0xFF, 0xF4, 0xC7));

  auto s = windowStateOf(WindowFromWidget(t.combo));
  EXPECT_EQ(s.theme, "DarkMode_CFD");
  EXPECT_EQ(s.themeCalls, 2);
}

TEST(WindowCallsTest, DwmAttributesAreKeptPerWindow) {
  QWidget w;
  HWND h = WindowFromWidget(&w);
  BOOL dark = TRUE;
  // Two numbers, 20 and 19, for the same dark mode switch. Each is kept under its own number, as
  // the map below shows.
  EXPECT_EQ(DwmSetWindowAttribute(h, DWMWA_USE_IMMERSIVE_DARK_MODE, &dark, sizeof dark), S_OK);
  EXPECT_EQ(DwmSetWindowAttribute(h, DWMWA_USE_IMMERSIVE_DARK_MODE_BEFORE_20H1, &dark, sizeof dark),
            S_OK);
  // Both calls are refused: number 2 is not accepted, and a size of 1 does not match a BOOL of
  // four bytes. Neither leaves an entry in the map.
  EXPECT_EQ(DwmSetWindowAttribute(h, 2, &dark, sizeof dark), E_INVALIDARG);
  EXPECT_EQ(DwmSetWindowAttribute(h, 20, &dark, 1), E_INVALIDARG);
  BOOL back = FALSE;
  EXPECT_EQ(DwmGetWindowAttribute(h, 20, &back, sizeof back), S_OK);
  EXPECT_EQ(back, TRUE);
  EXPECT_EQ((windowStateOf(h).dwmAttributes), (std::map<DWORD, DWORD>{{19, 1}, {20, 1}}));
  // The inner scope destroys the widget, so the handle outlives its window and must be refused
  // from then on.
  HWND gone;
  {
    QWidget other;
    gone = WindowFromWidget(&other);
  }
  EXPECT_EQ(DwmSetWindowAttribute(gone, 20, &dark, sizeof dark), E_HANDLE);
}

// The cues follow WM_CHANGEUISTATE from any window of the top-level one, and
// keyboard navigation shows them, as on Windows.
TEST(WindowCallsTest, FocusCuesFollowUiStateAndKeyboardNavigation) {
  dialogTree t;
  tessaline::uitest::showAndWait(&t.dialog);
  HWND button = WindowFromWidget(t.button);
  // Asks by message, as a control does; a non-zero result means the focus cues are hidden.
  auto hidden = [&](QWidget* w) {
    return SendMessageW(WindowFromWidget(w), WM_QUERYUISTATE, 0, 0) & UISF_HIDEFOCUS;
  };
  EXPECT_TRUE(hidden(t.label)) << "a new window starts without cues";
  // The low word is the action and the high word the flag it acts on. The message goes to the
  // button but is checked on the label and the dialog, since they share one state.
  SendMessageW(button, WM_CHANGEUISTATE, MAKEWPARAM(UIS_CLEAR, UISF_HIDEFOCUS), 0);
  EXPECT_FALSE(hidden(t.label));
  EXPECT_FALSE(windowStateOf(WindowFromWidget(&t.dialog)).focusCuesHidden);
  // Hidden again so that the Tab below has something to bring back.
  SendMessageW(button, WM_CHANGEUISTATE, MAKEWPARAM(UIS_SET, UISF_HIDEFOCUS), 0);
  EXPECT_TRUE(hidden(t.combo));
  t.combo->setFocus();
  tessaline::uitest::keyClick(t.combo, Qt::Key_Tab);
  EXPECT_FALSE(hidden(t.combo)) << "Tab shows the cues";
  SendMessageW(button, WM_CHANGEUISTATE, MAKEWPARAM(UIS_SET, UISF_HIDEACCEL), 0);
  EXPECT_TRUE(windowStateOf(button).accelCuesHidden);
  // Tab has moved the focus, so Qt is asked where it is now.
  EXPECT_EQ(GetFocus(), WindowFromWidget(QApplication::focusWidget()));
}

// Globals, because a window procedure has no parameter of its own to bring them in. The list box
// test sets both.
WNDPROC listOwnerPrevious = nullptr;
HBRUSH listBrush = nullptr;
LRESULT listOwnerProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_CTLCOLORLISTBOX) {
    HDC dc = reinterpret_cast<HDC>(wp);
    // SetTextColor returns the former colour. Expecting black each time means that every request
    // comes with a fresh device context, not one that still holds the colour set last time.
    EXPECT_EQ(SetTextColor(dc, RGB(0xE2, 0xE8, 0xF0)), RGB(0, 0, 0));
    SetBkColor(dc, RGB(0x0D, 0x16, 0x24));
    return reinterpret_cast<LRESULT>(listBrush);
  }
  return CallWindowProcW(listOwnerPrevious, w, m, wp, lp);
}

// A list box paints with what its dialog's procedure answers, through the
// containers between them; a brush deleted while the procedure still hands
// it out is counted, and restoring the procedure first leaves nothing.
TEST(WindowCallsTest, ListBoxesAskTheirDialogForColours) {
  dialogTree t;
  t.panel->layout()->addWidget(t.list);  // inside a container, as the settings have it
  HWND dialog = WindowFromWidget(&t.dialog);
  // A base value, so brushes that already exist do not disturb the counts.
  size_t brushes = winsim::desktop::liveBrushCount();
  listBrush = CreateSolidBrush(RGB(0x0D, 0x16, 0x24));
  ASSERT_NE(listBrush, nullptr);
  EXPECT_EQ(winsim::desktop::liveBrushCount(), brushes + 1);
  listOwnerPrevious = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(dialog, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&listOwnerProc)));
  EXPECT_EQ(listOwnerPrevious, &DefWindowProcW);
  EXPECT_EQ(GetWindowLongPtrW(dialog, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(&listOwnerProc));
  tessaline::uitest::showAndWait(&t.dialog);
  // The colours come from the answer to a message, so the event loop is given time to run before
  // the palette is judged.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return t.list->palette().color(QPalette::Base) == QColor(0x0D, 0x16, 0x24); }));
  // Three pixels in from the bottom right corner lies below the single item, where only background
  // is drawn.
  QImage img = tessaline::uitest::grab(t.list->viewport());
  EXPECT_EQ(img.pixelColor(img.width() - 3, img.height() - 3), QColor(0x0D, 0x16, 0x24));
  EXPECT_EQ(t.list->palette().color(QPalette::Text), QColor(0xE2, 0xE8, 0xF0));

  // The repaint makes the list ask again, and listOwnerProc then hands out the brush just deleted,
  // which raises the counter.
  size_t uses = winsim::desktop::deletedBrushUseCount();
  ASSERT_TRUE(DeleteObject(listBrush));
  t.list->viewport()->repaint();
  EXPECT_GT(winsim::desktop::deletedBrushUseCount(), uses) << "the fault the clean-up must avoid";

  // With the former procedure back a repaint no longer reaches listOwnerProc, so the counter
  // stands still. In real use this step belongs before DeleteObject.
  SetWindowLongPtrW(dialog, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(listOwnerPrevious));
  uses = winsim::desktop::deletedBrushUseCount();
  t.list->viewport()->repaint();
  EXPECT_EQ(winsim::desktop::deletedBrushUseCount(), uses);
  EXPECT_EQ(winsim::desktop::liveBrushCount(), brushes);
  EXPECT_FALSE(DeleteObject(listBrush));
  // Index 0 is not accepted. The result 0 could also be an old value, so the last error is what
  // marks the failure.
  EXPECT_EQ(SetWindowLongPtrW(dialog, 0, 1), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(WindowCallsTest, NamesFocusPaintDpiAndCursors) {
  dialogTree t;
  tessaline::uitest::showAndWait(&t.dialog);
  HWND button = WindowFromWidget(t.button);
  // The name is set before the event because the host takes the widget's current name when the
  // event arrives. Two rounds therefore leave both names in order, with the second as the current
  // one.
  for (const char* name : {"Подключить VPN", "Отменить подключение VPN"}) {
    t.button->setAccessibleName(name);
    NotifyWinEvent(EVENT_OBJECT_NAMECHANGE, button, OBJID_CLIENT, CHILDID_SELF);
  }
  auto s = windowStateOf(button);
  EXPECT_EQ(s.accessibleName, "Отменить подключение VPN");
  EXPECT_EQ(s.nameChanges,
            (std::vector<std::string>{"Подключить VPN", "Отменить подключение VPN"}));

  t.edit->setFocus();
  EXPECT_EQ(GetFocus(), WindowFromWidget(t.edit));
  EXPECT_TRUE(InvalidateRect(button, nullptr, TRUE));
  EXPECT_EQ(windowStateOf(button).invalidations, 1);
  // 96 dots per inch is Windows' value for a scale of 100 %.
  EXPECT_EQ(GetDpiForWindow(button), 96u);

  HCURSOR hand = LoadCursorW(nullptr, IDC_HAND);
  ASSERT_NE(hand, nullptr);
  EXPECT_TRUE(SetWindowCursor(button, hand));
  EXPECT_EQ(t.button->cursor().shape(), Qt::PointingHandCursor);
  // A null instance asks for a system cursor. With another instance the same id finds nothing.
  EXPECT_EQ(LoadCursorW(reinterpret_cast<HINSTANCE>(1), IDC_HAND), nullptr);
}

// A window's record goes with its widget; handles are never reused.
TEST(WindowCallsTest, RecordsGoWithTheirWidgets) {
  size_t before = winsim::desktop::windowRecordCount();
  std::vector<HWND> handles;
  {
    // The scope is the life of the tree; the handles are kept as plain values and tried again
    // after the widgets are gone.
    dialogTree t;
    EnumChildWindows(WindowFromWidget(&t.dialog), collect, reinterpret_cast<LPARAM>(&handles));
    EXPECT_GT(winsim::desktop::windowRecordCount(), before);
    EXPECT_EQ(WidgetFromWindow(WindowFromWidget(t.combo)), t.combo);
  }
  EXPECT_EQ(winsim::desktop::windowRecordCount(), before);
  for (HWND h : handles) {
    EXPECT_FALSE(IsWindow(h));
    EXPECT_EQ(WidgetFromWindow(h), nullptr);
  }
  // A new widget may land at the memory address of a deleted one, but its handle must still differ
  // from all the old ones.
  QWidget again;
  EXPECT_EQ(std::count(handles.begin(), handles.end(), WindowFromWidget(&again)), 0);
}

}  // namespace
