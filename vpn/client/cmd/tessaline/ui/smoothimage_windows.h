// A picture embedded as PNG, drawn smoothly at whatever pixel size a widget
// has, with a uniform opacity; the last scaled bitmap is kept, so painting at
// an unchanged size only blends it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <QImage>
#include <QRect>

#include "base/error.h"

class QPainter;

namespace tessaline {

class smoothImage {
 public:
  // Straight (not premultiplied) RGBA.
  QImage source;
  int opacity = 255;

  // The cached bitmap for that size, or none; 0 or less gives none.
  base::Result<const QImage*> bitmapFor(int width, int height);
  base::Error draw(QPainter& canvas, const QRect& rect);
  base::Error drawFit(QPainter& canvas, const QRect& rect);
  // Releases the cached bitmap; the next draw scales anew.
  void dispose();

  int cachedWidth() const { return width_; }
  int cachedHeight() const { return height_; }
  // How many times a bitmap was scaled, for the tests of the cache.
  int scalings() const { return scalings_; }

 private:
  std::optional<QImage> bitmap_;
  int width_ = 0;
  int height_ = 0;
  int scalings_ = 0;
};

base::Result<std::shared_ptr<smoothImage>> newSmoothPNG(std::span<const uint8_t> png, int opacity);
// A decoded PNG, straight RGBA; an error for bytes that do not decode.
base::Result<QImage> decodePNG(std::span<const uint8_t> png);
// A decoded PNG with every pixel made anew from the old one (both straight
// RGBA, 4 bytes each); the new image starts transparent.
base::Result<QImage> mapPNGPixels(std::span<const uint8_t> png,
                                  const std::function<void(const uint8_t* in, uint8_t* out)>& map);
// The whole source scaled to width x height with the Catmull-Rom kernel
// (stretched when shrinking), in premultiplied RGBA.
QImage catmullRomScale(const QImage& source, int width, int height);

// Drawn sizes of drawFit: the picture as large as fits, centred.
QRect fitRect(const QRect& rect, int pictureWidth, int pictureHeight);

}  // namespace tessaline
