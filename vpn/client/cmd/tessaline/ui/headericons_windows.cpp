/*
 * Turns four embedded PNG pictures into the five header icons and stores them in the client state.
 * Each picture is recoloured pixel by pixel, cut to its visible part and wrapped in a smoothImage
 * of opacity 255. The tiles pass a brightness test that keeps the light symbol, while the
 * speed-test picture gives only its alpha and is coloured twice, once light and once dark.
 */
#include "vpn/client/cmd/tessaline/ui/headericons_windows.h"

#include <algorithm>

#include "vpn/client/cmd/tessaline/ui/embedded_pictures_windows.h"
#include "vpn/client/cmd/tessaline/ui/smoothimage_windows.h"

namespace tessaline {
namespace {

constexpr QRgb kSilhouette = 0xF4F7FB;

std::shared_ptr<smoothImage> wrap(QImage image) {
  auto out = std::make_shared<smoothImage>();
  out->source = std::move(image);
  out->opacity = 255;
  return out;
}

}  // namespace

headerPictures embeddedHeaderPictures() {
  return {embeddedPicture("header_account"), embeddedPicture("header_support"),
          embeddedPicture("header_settings"), embeddedPicture("header_speedtest")};
}

QImage cropTransparentBitmap(const QImage& image) {
  // The bounds start inside out, so the first visible pixel sets all four; right still at -1 means
  // that none was found.
  int left = image.width(), top = image.height(), right = -1, bottom = -1;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (qAlpha(image.pixel(x, y)) == 0) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  if (right < 0) return image;
  return image.copy(left, top, right - left + 1, bottom - top + 1);
}

base::Result<std::shared_ptr<smoothImage>> headerBitmap(std::span<const uint8_t> png) {
  auto out = mapPNGPixels(png, [](const uint8_t* in, uint8_t* to) {
    int a = in[3];
    // Weighted by alpha, so a translucent edge counts as darker: white at alpha 128 gives 128 and
    // is dropped below.
    int r = in[0] * a / 255, g = in[1] * a / 255, b = in[2] * a / 255;
    int lo = std::min({r, g, b}), hi = std::max({r, g, b});
    // Light, nearly grey: the symbol; the dark tile goes.
    if (lo < 150 || hi - lo > 46) return;
    to[0] = qRed(kSilhouette);
    to[1] = qGreen(kSilhouette);
    to[2] = qBlue(kSilhouette);
    // Brightness 150 to 255 is stretched to alpha 0 to 255, then scaled by the source alpha. White
    // at alpha 200 has lo 200, which gives 121 and then 94.
    to[3] = static_cast<uint8_t>(((lo * 255 - 38250) / 105) * a / 255);
  });
  if (!out) return out.error();
  return wrap(cropTransparentBitmap(*out));
}

// Takes only the shape from the picture: its colours are ignored and its alpha is scaled by
// opacity, so 128 at opacity 255 stays 128.
base::Result<std::shared_ptr<smoothImage>> monochromeHeaderBitmap(std::span<const uint8_t> png,
                                                                  uint8_t red, uint8_t green,
                                                                  uint8_t blue, uint8_t opacity) {
  auto out = mapPNGPixels(png, [&](const uint8_t* in, uint8_t* to) {
    if (in[3] == 0) return;
    to[0] = red;
    to[1] = green;
    to[2] = blue;
    to[3] = static_cast<uint8_t>(in[3] * opacity / 255);
  });
  if (!out) return out.error();
  return wrap(cropTransparentBitmap(*out));
}

base::Error loadHeaderIcons(clientUI& ui) {
  return loadHeaderIconsFrom(ui, embeddedHeaderPictures());
}

base::Error loadHeaderIconsFrom(clientUI& ui, const headerPictures& p) {
  struct step {
    std::shared_ptr<smoothImage>* field;
    std::function<base::Result<std::shared_ptr<smoothImage>>()> make;
  };
  const step steps[] = {
      {&ui.accountIcon, [&] { return headerBitmap(p.account); }},
      {&ui.supportIcon, [&] { return headerBitmap(p.support); }},
      {&ui.settingsIcon, [&] { return headerBitmap(p.settings); }},
      {&ui.speedTestIconLight,
       [&] { return monochromeHeaderBitmap(p.speedTest, 0xF4, 0xF7, 0xFB, 255); }},
      {&ui.speedTestIconDark,
       [&] { return monochromeHeaderBitmap(p.speedTest, 0x1E, 0x29, 0x3B, 255); }},
  };
  for (const auto& s : steps) {
    auto icon = s.make();
    if (!icon) return icon.error();
    *s.field = std::move(*icon);
  }
  return base::Error();
}

}  // namespace tessaline
