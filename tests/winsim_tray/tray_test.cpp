#include <cstring>

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>

#include "platform/win/desktop_widgets.h"
#include "platform/win/shellapi.h"
#include "tests/uitest/uitest.h"

namespace {

using namespace win;
constexpr UINT kTrayMessage = WM_APP + 7;

std::vector<LPARAM> clicks;
WNDPROC previous = nullptr;
LRESULT proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m == kTrayMessage) {
    clicks.push_back(lp);
    return 0;
  }
  return CallWindowProcW(previous, w, m, wp, lp);
}

// The notification area shows the icon, and what the tray reports at press
// time reaches the owner as the button releases Windows sends.
TEST(TrayTest, TheIconShowsInTheTrayAndItsClicksArriveAsReleases) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  QWidget owner;
  HWND window = WindowFromWidget(&owner);
  previous = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&proc)));
  QPixmap pm(22, 22);
  pm.fill(QColor(0xDC, 0x26, 0x26));
  HICON icon = CreateIconFromQIcon(QIcon(pm));

  NOTIFYICONDATAW d{};
  d.cbSize = sizeof d;
  d.hWnd = window;
  d.uID = 1;
  d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  d.uCallbackMessage = kTrayMessage;
  d.hIcon = icon;
  std::memcpy(d.szTip, u"Korvestane VPN", sizeof u"Korvestane VPN");
  ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &d));
  QSystemTrayIcon* tray = winsim::desktop::trayIconOf(window, 1);
  ASSERT_NE(tray, nullptr);
  EXPECT_TRUE(winsim::desktop::notifyIcons().at(0).inTray);
  EXPECT_EQ(tray->toolTip(), "Korvestane VPN");

  // The picture: the icon's red inside the tray host's strip (the embedded
  // icon's own geometry is relative to the tray, so the screen is searched).
  auto redPixels = [] {
    QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    int n = 0;
    for (int y = 0; y < 40; ++y) {
      for (int x = 0; x < shot.width(); ++x) {
        QColor c = shot.pixelColor(x, y);
        if (c.red() > 200 && c.green() < 60 && c.blue() < 60) ++n;
      }
    }
    return n;
  };
  EXPECT_TRUE(QTest::qWaitFor([&] { return redPixels() >= 300; }, 10000)) << redPixels();

  for (auto reason : {QSystemTrayIcon::Trigger, QSystemTrayIcon::DoubleClick,
                      QSystemTrayIcon::Context, QSystemTrayIcon::MiddleClick}) {
    emit tray->activated(reason);
  }
  EXPECT_EQ(clicks, (std::vector<LPARAM>{WM_LBUTTONUP, WM_LBUTTONUP, WM_RBUTTONUP, WM_MBUTTONUP}));

  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &d));
  EXPECT_EQ(winsim::desktop::trayIconOf(window, 1), nullptr);
  DestroyIcon(icon);
}

}  // namespace
