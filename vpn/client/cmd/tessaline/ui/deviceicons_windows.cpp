/*
 * Sorts account devices into platforms by words in their OS and client type, and gives each
 * platform a label and an icon. loadDeviceIcons tints the embedded symbols and stores them in
 * clientUI; paintPlatformIcon later picks one of those fields and fits it into the given
 * rectangle. Labels need no loading, while an icon not yet loaded leaves just the filled
 * background.
 */
#include "vpn/client/cmd/tessaline/ui/deviceicons_windows.h"

#include <QPainter>

#include "base/strings.h"
#include "vpn/client/cmd/tessaline/ui/smoothimage_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"

namespace tessaline {

// The order of the tests settles texts that match several: "Android" with "mobile" is android, not
// mobile.
devicePlatform platformForDevice(std::string_view os, std::string_view clientType) {
  std::string text = base::toLowerASCII(std::string(os) + " " + std::string(clientType));
  auto has = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words) {
      if (text.find(w) != std::string::npos) return true;
    }
    return false;
  };
  if (has({"windows"})) return devicePlatform::windows;
  if (has({"android"})) return devicePlatform::android;
  if (has({"linux"})) return devicePlatform::linuxOS;
  // Must come before the mobile test, because "iphone" contains "phone".
  if (has({"ios", "iphone", "ipad", "macos", "darwin", "apple"})) return devicePlatform::apple;
  if (has({"mobile", "phone"})) return devicePlatform::mobile;
  return devicePlatform::other;
}

std::string platformLabel(devicePlatform platform) {
  switch (platform) {
    case devicePlatform::windows:
      return "Клиент Windows";
    case devicePlatform::android:
      return "Клиент Android";
    case devicePlatform::linuxOS:
      return "Клиент Linux";
    case devicePlatform::apple:
      return "Клиент Apple";
    case devicePlatform::mobile:
      return "Мобильный клиент";
    default:
      return "VPN-устройство";
  }
}

std::shared_ptr<smoothImage> platformIcon(const clientUI& ui, devicePlatform platform) {
  switch (platform) {
    case devicePlatform::windows:
      return ui.deviceWindowsIcon;
    case devicePlatform::android:
      return ui.deviceAndroidIcon;
    case devicePlatform::linuxOS:
      return ui.deviceLinuxIcon;
    case devicePlatform::apple:
      return ui.deviceAppleIcon;
    default:
      // Both mobile and other end here, so an unrecognised device still gets a picture.
      return ui.deviceMobileIcon;
  }
}

base::Error paintPlatformIcon(clientUI& ui, QPainter& canvas, const QRect& rect,
                              devicePlatform platform) {
  if (!canvas.isActive()) return base::newError("paint device icon: the canvas is not painting");
  // Filled before the icon check, so a missing icon still leaves no old pixels in the rectangle
  // and counts as success.
  canvas.fillRect(rect, toQColor(surfaceColor));
  auto icon = platformIcon(ui, platform);
  if (!icon) return base::Error();
  // The penguin is drawn 4 pixels larger than the others.
  int side = std::min(rect.width(), rect.height()) - (platform == devicePlatform::linuxOS ? 4 : 8);
  // Centres the square: a 40 x 32 rectangle at the origin gives side 24, placed at (8, 4).
  QRect square(rect.x() + (rect.width() - side) / 2, rect.y() + (rect.height() - side) / 2, side,
               side);
  return icon->drawFit(canvas, square);
}

base::Result<std::shared_ptr<smoothImage>> deviceBitmap(std::span<const uint8_t> png, uint8_t red,
                                                        uint8_t green, uint8_t blue) {
  auto out = mapPNGPixels(png, [&](const uint8_t* in, uint8_t* to) {
    int a = in[3];
    int r = in[0] * a / 255, g = in[1] * a / 255, b = in[2] * a / 255;
    // The sum is taken after weighting by alpha, so faint white keeps its weighted grey: white at
    // alpha 130 sums to exactly 390 and stays, at 131 it sums to 393 and takes the tint. Alpha
    // itself is copied unchanged.
    bool light = r + g + b > 390;
    to[0] = light ? red : static_cast<uint8_t>(r);
    to[1] = light ? green : static_cast<uint8_t>(g);
    to[2] = light ? blue : static_cast<uint8_t>(b);
    to[3] = static_cast<uint8_t>(a);
  });
  if (!out) return out.error();
  auto image = std::make_shared<smoothImage>();
  image->source = std::move(*out);
  image->opacity = 255;
  return image;
}

base::Error loadDeviceIcons(clientUI& ui) {
  return loadDeviceIconsFrom(ui, embeddedDevicePictures());
}

base::Error loadDeviceIconsFrom(clientUI& ui, const devicePictures& p) {
  struct step {
    std::shared_ptr<smoothImage>* field;
    std::span<const uint8_t> png;
    uint8_t r, g, b;
  };
  const step steps[] = {
      {&ui.deviceWindowsIcon, p.windows, 0x31, 0x55, 0x6F},
      {&ui.deviceAndroidIcon, p.android, 0x16, 0xA3, 0x4A},
      {&ui.deviceLinuxIcon, p.linuxLogo, 0x33, 0x41, 0x55},
      {&ui.deviceAppleIcon, p.apple, 0x47, 0x55, 0x69},
      {&ui.deviceMobileIcon, p.mobile, 0x47, 0x55, 0x69},
  };
  // A failure on the third picture leaves the Windows and Android icons replaced and the other
  // three fields as they were.
  for (const auto& s : steps) {
    auto icon = deviceBitmap(s.png, s.r, s.g, s.b);
    if (!icon) return icon.error();
    *s.field = std::move(*icon);
  }
  return base::Error();
}

}  // namespace tessaline
