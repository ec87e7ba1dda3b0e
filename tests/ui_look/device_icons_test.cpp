/*
 * Checks how an account device is mapped to a platform, a label and an icon, how its symbol is
 * tinted, and how the icon is painted into a dialog cell. The mapping works on two free-form
 * strings and the result picks one of the icon slots in the client state. Those slots are filled
 * by a loader first; a slot left empty is legal for painting and yields a bare cell. The last test
 * also fixes what a failed load leaves behind.
 */
#include <gtest/gtest.h>

#include <QPainter>

#include "tests/ui_look/look_fixture.h"
#include "tests/uitest/uitest.h"
#include "vpn/client/cmd/tessaline/ui/deviceicons_windows.h"
#include "vpn/client/cmd/tessaline/ui/smoothimage_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"

namespace {

using namespace tessaline;

// Rows and calls below fill this by position, so the order OS, then ClientType matters.
struct device {
  std::string OS;
  std::string ClientType;
};

TEST(DeviceIconsTest, PlatformsLabelsAndIcons) {
  clientUI ui;
  look_test::loadAllIcons(ui);
  struct Row {
    device d;
    devicePlatform platform;
    const char* label;
    std::shared_ptr<smoothImage> clientUI::*icon;
  };
  // The OS text decides before the client type: "Windows 11" with "android" is windows, and
  // "iPhone OS" with "mobile" is apple. "Kiosk" holds the letters "ios" and is pinned as apple
  // too. Two empty strings give other, which shares the mobile icon.
  const Row rows[] = {
      {{"Windows 11", "android"},
       devicePlatform::windows,
       "Клиент Windows",
       &clientUI::deviceWindowsIcon},
      {{"", "Android app"},
       devicePlatform::android,
       "Клиент Android",
       &clientUI::deviceAndroidIcon},
      {{"Ubuntu Linux", ""}, devicePlatform::linuxOS, "Клиент Linux", &clientUI::deviceLinuxIcon},
      {{"macOS", ""}, devicePlatform::apple, "Клиент Apple", &clientUI::deviceAppleIcon},
      {{"iPhone OS", "mobile"}, devicePlatform::apple, "Клиент Apple", &clientUI::deviceAppleIcon},
      {{"Kiosk", ""}, devicePlatform::apple, "Клиент Apple", &clientUI::deviceAppleIcon},
      {{"", "Mobile"}, devicePlatform::mobile, "Мобильный клиент", &clientUI::deviceMobileIcon},
      {{"", ""}, devicePlatform::other, "VPN-устройство", &clientUI::deviceMobileIcon},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.d.OS + " / " + r.d.ClientType);
    EXPECT_EQ(platformForAccountDevice(r.d), r.platform);
    EXPECT_EQ(devicePlatformLabel(r.d), r.label);
    // This compares pointers, so the very object in the slot must come back. The icons have to be
    // loaded, or two null pointers would match.
    EXPECT_EQ(devicePlatformIcon(ui, r.d), ui.*r.icon);
  }
}

// The symbol's light parts take the tint; darker ones keep their grey.
TEST(DeviceIconsTest, TintsTheLightPartsOnly) {
  // The format is not premultiplied: the faint pixel is stored as 255 with alpha 100 and becomes
  // 100 per channel only when multiplied.
  QImage symbol(4, 1, QImage::Format_RGBA8888);
  symbol.setPixelColor(0, 0, QColor(255, 255, 255, 255));
  symbol.setPixelColor(1, 0, QColor(0x6B, 0x72, 0x80, 255));
  symbol.setPixelColor(2, 0, QColor(255, 255, 255, 100));  // faint edge: premultiplied 100
  symbol.setPixelColor(3, 0, QColor(140, 140, 140, 255));  // 420: light enough
  auto icon = deviceBitmap(look_test::pngOf(symbol), 0x16, 0xA3, 0x4A);
  ASSERT_TRUE(icon.ok());
  const QImage& s = (*icon)->source;
  EXPECT_EQ(s.pixelColor(0, 0), QColor(0x16, 0xA3, 0x4A, 255));
  // The channels add up to 107 + 114 + 128 = 349 and the grey stays, while the 420 of the last
  // pixel is tinted; the limit lies between them.
  EXPECT_EQ(s.pixelColor(1, 0), QColor(0x6B, 0x72, 0x80, 255));
  // The faint pixel sums to 300, so it is left untinted and keeps its multiplied channels.
  EXPECT_EQ(s.pixelColor(2, 0), QColor(100, 100, 100, 100));
  EXPECT_EQ(s.pixelColor(3, 0), QColor(0x16, 0xA3, 0x4A, 255));
}

// A 40 x 40 cell draws a 32 x 32 icon on the card colour, a penguin 36 x 36.
TEST(DeviceIconsTest, TheCellOfTheAccountDialog) {
  clientUI ui;
  look_test::loadAllIcons(ui);
  QImage canvas(40, 40, QImage::Format_ARGB32_Premultiplied);
  QPainter p(&canvas);
  ASSERT_FALSE(paintAccountDeviceIcon(ui, p, QRect(0, 0, 40, 40), device{"Windows 10", ""}));
  // The width cached by the last draw shows the size used. A 32 pixel icon leaves 8 of the 40
  // pixels over, so (1, 1) shows the background.
  EXPECT_EQ(ui.deviceWindowsIcon->cachedWidth(), 32);
  EXPECT_EQ(canvas.pixelColor(1, 1), toQColor(surfaceColor));
  EXPECT_EQ(canvas.pixelColor(12, 12), QColor(0x31, 0x55, 0x6F)) << "a pane of the logo";
  ASSERT_FALSE(paintAccountDeviceIcon(ui, p, QRect(0, 0, 40, 40), device{"Linux", ""}));
  EXPECT_EQ(ui.deviceLinuxIcon->cachedWidth(), 36);

  clientUI none;
  ASSERT_FALSE(paintAccountDeviceIcon(none, p, QRect(0, 0, 40, 40), device{"", ""}))
      << "no icon: the cell only";
  clientUI broken;
  devicePictures pictures = embeddedDevicePictures();
  std::vector<uint8_t> junk{9};
  pictures.apple = junk;
  // Loading stops at the first picture that fails and keeps what came before: windows, android and
  // linux are set, while mobile stays empty although its own picture is intact.
  EXPECT_TRUE(loadDeviceIconsFrom(broken, pictures));
  EXPECT_TRUE(broken.deviceWindowsIcon && broken.deviceAndroidIcon && broken.deviceLinuxIcon);
  EXPECT_FALSE(broken.deviceAppleIcon || broken.deviceMobileIcon);
}

}  // namespace
