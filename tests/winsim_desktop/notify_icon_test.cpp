/*
 * Puts a tray icon through Shell_NotifyIconW and checks both the host's list of icons and the
 * messages that reach the owner window. The fixture takes the handle of a widget, replaces its
 * window procedure with trayProc and creates an icon; the tests then send requests for id 1 of
 * that window. Simulated clicks arrive in trayProc, which stores them in a global list that SetUp
 * empties for each test.
 */
#include <cstring>

#include <gtest/gtest.h>

#include <QPixmap>

#include "platform/win/desktop_widgets.h"
#include "platform/win/shellapi.h"
#include "tests/uitest/uitest.h"

namespace {

using namespace win;
constexpr UINT kTrayMessage = WM_APP + 1;

struct seenMessage {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};
std::vector<seenMessage> seen;
WNDPROC previousProc = nullptr;

// Keeps the callback messages for the tests and passes the rest to the procedure it replaced, so
// the widget's window goes on working as before.
LRESULT trayProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kTrayMessage) {
    seen.push_back({message, wParam, lParam});
    return 0;
  }
  return CallWindowProcW(previousProc, window, message, wParam, lParam);
}

// Copies the terminator too, capped at the array: a text of 3 units in an array of 8 gives min(4,
// 8) = 4 units. Keep the text shorter than N, so that its terminator fits.
template <size_t N>
void copyText(WCHAR (&to)[N], const char16_t* from) {
  size_t n = std::char_traits<char16_t>::length(from);
  std::memcpy(to, from, std::min(n + 1, N) * sizeof(WCHAR));
}

class NotifyIconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seen.clear();
    window_ = WindowFromWidget(&owner_);
    previousProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&trayProc)));
    QPixmap pm(16, 16);
    pm.fill(Qt::blue);
    icon_ = CreateIconFromQIcon(QIcon(pm));
  }
  void TearDown() override { DestroyIcon(icon_); }

  // Starts zeroed, so a field the caller does not fill is empty. The fixed window and id let a
  // later modify or delete find the icon that the add made.
  NOTIFYICONDATAW data(UINT flags) {
    NOTIFYICONDATAW d{};
    d.cbSize = sizeof d;
    d.hWnd = window_;
    d.uID = 1;
    d.uFlags = flags;
    return d;
  }

  QWidget owner_;
  HWND window_ = nullptr;
  HICON icon_ = nullptr;
};

TEST_F(NotifyIconTest, AddModifyDeleteAndBalloonsAreKept) {
  auto add = data(NIF_MESSAGE | NIF_ICON | NIF_TIP);
  add.uCallbackMessage = kTrayMessage;
  add.hIcon = icon_;
  copyText(add.szTip, u"Korvestane VPN");
  ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &add));
  EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &add)) << "one icon per window and id";

  // Names only NIF_INFO, so the tip, icon and callback message from the add must survive the
  // change; they are read back below.
  auto balloon = data(NIF_INFO);
  copyText(balloon.szInfoTitle, u"Korvestane VPN свёрнут в трей");
  copyText(balloon.szInfo, u"Приложение продолжает работать.");
  balloon.dwInfoFlags = NIIF_INFO;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &balloon));
  // Succeeds but adds no balloon, which is why one is expected after two modify calls.
  auto noBalloon = data(NIF_INFO);
  ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &noBalloon)) << "an empty text shows nothing";

  auto icons = winsim::desktop::notifyIcons();
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].window, window_);
  EXPECT_EQ(icons[0].callbackMessage, kTrayMessage);
  EXPECT_TRUE(icons[0].hasIcon);
  EXPECT_EQ(icons[0].tip, "Korvestane VPN");
  ASSERT_EQ(icons[0].balloons.size(), 1u);
  EXPECT_EQ(icons[0].balloons[0].title, "Korvestane VPN свёрнут в трей");
  EXPECT_EQ(icons[0].balloons[0].text, "Приложение продолжает работать.");
  EXPECT_EQ(icons[0].balloons[0].flags, NIIF_INFO);
  EXPECT_FALSE(icons[0].inTray) << "the offscreen platform has no tray";

  // Window and id are enough to delete, so no flags are set.
  auto del = data(0);
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &del));
  EXPECT_FALSE(Shell_NotifyIconW(NIM_DELETE, &del));
  EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &balloon));
  EXPECT_TRUE(winsim::desktop::notifyIcons().empty());
}

// A click on the icon reaches the owner's procedure as the callback message
// with the icon id and the button released.
TEST_F(NotifyIconTest, ClicksReachTheOwnersProcedure) {
  auto add = data(NIF_MESSAGE);
  add.uCallbackMessage = kTrayMessage;
  ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &add));
  for (UINT m : {WM_LBUTTONUP, WM_RBUTTONUP, WM_MBUTTONUP, NIN_BALLOONUSERCLICK}) {
    // A true result means failure, as for the absent icon 2 below; false means the click was
    // delivered.
    ASSERT_FALSE(winsim::desktop::clickNotifyIcon(window_, 1, m));
  }
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].wParam, 1u);
  EXPECT_EQ(seen[0].lParam, static_cast<LPARAM>(WM_LBUTTONUP));
  EXPECT_EQ(seen[1].lParam, static_cast<LPARAM>(WM_RBUTTONUP));
  EXPECT_EQ(seen[3].lParam, static_cast<LPARAM>(NIN_BALLOONUSERCLICK));
  EXPECT_TRUE(winsim::desktop::clickNotifyIcon(window_, 2, WM_LBUTTONUP)) << "no icon 2";

  auto bad = data(NIF_MESSAGE);
  bad.hWnd = nullptr;
  EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &bad));
  auto del = data(0);
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &del));
}

}  // namespace
